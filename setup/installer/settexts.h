// The installer's message texts: read by number from the message-text module (agentres.dll beside
// the program), each with a built-in text used when the module or the number is missing, and the
// program's own folder, where every file beside the program lives.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace setup {

inline constexpr UINT kTextBrand = 3001;
inline constexpr UINT kTextProductFolder = 3002;
inline constexpr UINT kTextDefaultProductPath = 3004;
inline constexpr UINT kTextNotAdministrator = 3007;
inline constexpr UINT kTextAlreadyInstalled = 3040;
inline constexpr UINT kTextInstalled = 3041;
inline constexpr UINT kTextInstallFailed = 3042;
inline constexpr UINT kTextPackagerCaption = 3043;
inline constexpr UINT kTextNoDiskSpace = 3044;
inline constexpr UINT kTextUnsupportedSystem = 3045;
inline constexpr UINT kTextUninstallName = 144;
inline constexpr UINT kTextPublisher = 3137;

// The texts a message-text module read in a buffer of this many characters.
inline constexpr int kTextChars = 260;

// The built-in text of `id`; null for a number the installer does not read.
const wchar_t* BuiltInText(UINT id);

// Text `id` of `messages` (null: no module), else its built-in text (empty for an unknown number).
// The brand (3001 of the module, else "Kestrix") takes the place of the first "%s" only: the text
// is no format, so any other "%" stays as it is and nothing else is read.
std::wstring InstallerText(HMODULE messages, UINT id);

// The program's own folder with its final backslash. False for a null buffer or a failed call.
bool GetProgramFolder(WCHAR* buffer, DWORD chars);

}  // namespace setup
