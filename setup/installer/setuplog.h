// The installer's own log writer: it runs before the agent (and its logging library) is installed.
// One line per call is appended to a UTF-16LE file (no byte-order mark), opened and closed for each
// line so that several processes may append to one file:
//
//   05-03-2026 14:07:09 00001A2B setupagent.exe Function message\r\n
//
// The file is created readable and writable by its owner only. Callers never pass secrets (a client
// GUID, a key, a password) in a message: the log is a plain text file.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace setup {

inline constexpr DWORD kLogError = 1;
inline constexpr DWORD kLogInfo = 2;
inline constexpr int kLogMessageChars = 2048;

// The writer's process-wide settings, set by the program at start.
struct SetupLogSettings {
  BYTE enabled = 1;     // 0 stops all writing
  DWORD levelMask = 3;  // a line is written only when its level has a bit here
  // The log file; null (or a path of 260 characters or more) gives the default: the program's own
  // path with ".log" in place of its extension.
  const wchar_t* filePath = nullptr;
  // The program column; null shows the program's file name.
  const wchar_t* programName = L"setupagent.exe";
};
SetupLogSettings& SetupLog();

// The line as written, without the file: `localTime` null gives 17 blanks for the time stamp.
std::wstring FormatSetupLogLine(const SYSTEMTIME* localTime, DWORD threadId, const wchar_t* program,
                                const wchar_t* function, const wchar_t* message);

// The log beside the program: its path with ".log" in place of a three-letter extension, else
// "kvxlog.log" in the current folder.
std::wstring DefaultSetupLogPath(std::wstring programPath);
// The file lines go to now, and the program column.
std::wstring SetupLogFilePath();
std::wstring SetupLogProgramName();

// Writes one line with the formatted message (the system's wide printf). Always 0.
int WriteSetupLog(DWORD level, const wchar_t* function, const wchar_t* format, ...);
// The same with a message buffer of `chars` characters (0 writes nothing).
void WriteSetupLogSized(DWORD level, const wchar_t* function, size_t chars, const wchar_t* format, ...);
// Appends one line with `message` as it is; a file that cannot be opened is skipped silently.
void WriteSetupLogLine(const wchar_t* function, const wchar_t* message);

}  // namespace setup
