// The installed products as buildfetch sees them: the protection product's folder, its version from
// MSICONF.DAT and the program and service names derived from it, the App Paths entries and services
// of the agent and the console's agent server, the company and product names, and the copy type.
// None of them logs.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace buildfetch {

// The protection product's folder (the installer helpers' lookup); false for a null buffer or a
// size of 0 before anything is read.
bool CFGetNorvalePathW(WCHAR* folder, DWORD chars);

// The product's version from MSICONF.DAT beside the running program, else in the product folder.
bool GetMsiConfVersion(int16_t* major, int16_t* minor);
// The kind's program and service names for that version ("AGENTSVC1001.EXE", "AGENT SERVER 10.1").
bool GetProductExeName(WCHAR* text, DWORD chars, int kind);
bool GetProductServiceName(WCHAR* text, DWORD chars, int kind);

// The "Path" value of the kind's App Paths entry (at most `chars` characters, terminator included).
bool GetProductAppPath(WCHAR* folder, DWORD chars, int kind);
// Whether that value can be read; the console's agent server is looked for in the 32-bit view.
bool IsProductAppPathPresent(int kind);
// Whether the App Paths entry is there and the kind's service opens.
bool IsProductServiceInstalled(int kind);

// Company and product names: prodquery.dll's answer, else texts 101 and 102 of the product's resource
// module, both in the product folder.
inline constexpr const WCHAR* kProductResourceModule = L"SCANRES.DLL";
bool ReadProductInfoEx(WCHAR* company, DWORD companyChars, WCHAR* product, DWORD productChars);
// The product's copy type: the decimal text "CType" of HKLM\SOFTWARE\<company>\<product>.
bool GetCType(int16_t* copyType);
// Whether this machine is a client of a console: true when the copy type is unknown, 3 or 4, else
// whether the client agent's service is installed.
bool IsClientOfConsole();

// MultiByteToWideChar of the ANSI code page; on failure *error is the system error.
bool AnsiToWide(const char* text, WCHAR* out, DWORD chars, DWORD* error);

}  // namespace buildfetch
