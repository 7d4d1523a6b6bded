// Helpers that agentreply carries beside the response generator: checksums, calendar records,
// text shifting, web and folder addresses, starting a program and loading libraries. They belong
// to this library alone (other deliverables have starters and folder helpers of the same kind with
// other behaviour), hence their namespace.
#pragma once

#include <ctime>
#include <string>

#include "platform/base/module.h"
#include "platform/wintypes.h"

namespace agentreply {

// ---- CRC-32 (reflected polynomial 0xEDB88320, one table for the process) ----
// From 0xFFFFFFFF, without the final inversion. False for a null buffer or result.
bool BufferCrc32(const unsigned char* bytes, uint32_t length, uint32_t* crc);
// From 0xFFFFFFFF and inverted (the standard CRC-32): of a narrow text's bytes, of a wide text's
// UTF-16LE bytes (the form the system stores wide text in), terminators excluded.
bool TextCrc32A(const char* text, uint32_t* crc);
bool TextCrc32W(const wchar_t* text, uint32_t* crc);
// The standard CRC-32 of a file, read in 1024-byte blocks, by path (ANSI code page) or through an
// open handle from its current position to its end. A read error fails the call: a sum over part
// of a file must not pass for the file's sum.
bool FileCrc32(const char* path, uint32_t* crc);
bool FileCrc32ByHandle(HANDLE file, uint32_t* crc);

// ---- Calendar records ----
// A date-and-time record as broken-down calendar time (year - 1900, month - 1, day of the week
// and of the year; daylight saving unknown) and back (milliseconds 0). False for a null argument
// or a month outside 1 to 12 (0 to 11).
bool SystemTimeToTm(const SYSTEMTIME* time, std::tm* calendar);
bool TmToSystemTime(const std::tm* calendar, SYSTEMTIME* time);

// ---- Text shifting ----
// Moves every character of a counted text up or down by 2, in place; the pair undoes each other for
// every value (the arithmetic wraps), and a character that becomes 0 does not cut the text.
void ShiftTextUpA(char* text, size_t length);
void ShiftTextDownA(char* text, size_t length);
void ShiftTextUpW(wchar_t* text, size_t length);
void ShiftTextDownW(wchar_t* text, size_t length);

// ---- Addresses ----
// "http://<SERVER_NAME>:<SERVER_PORT>" followed by SCRIPT_NAME up to "/cgi/" and then "/html/",
// from the environment of a web server's script. False when one of the three is missing or the
// script path has no "/cgi/".
bool WebHtmlAddress(std::string& address);
// The calling program's folder followed by "..\html\" ("C:\Agent\bin\..\html\").
bool ProgramHtmlFolder(std::wstring& folder);
// The short form of the calling program's folder, with its trailing backslash.
bool ShortProgramFolder(std::wstring& folder);

// ---- Programs and libraries ----
// Starts a command line with the given show state (SW_HIDE, SW_SHOWNORMAL, ...); with
// `fromAgentFolder` the program named first on it is taken from the agent's installation folder.
// With `wait` it waits for the program's end. TRUE when the program was started.
BOOL ExecFile(const wchar_t* commandLine, BOOL fromAgentFolder, WORD showWindow, BOOL wait);

HMODULE LoadModule(const wchar_t* name);
FARPROC ModuleProc(HMODULE module, const char* name);
BOOL FreeModule(HMODULE module);

}  // namespace agentreply
