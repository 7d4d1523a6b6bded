// The agent's TLS settings for the management server, in the advanced settings (ovraadv.ini,
// [ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]), read at every exchange:
//   servercafile      a PEM file of further CAs to trust beside the system's store (a Windows path)
//   servertlsrelaxed  "1" turns the certificate checks off for a lab server; anything else, or no
//                     value, keeps every check (the default)
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace serverlink {

inline constexpr const wchar_t* kServerCaFileKey = L"servercafile";
inline constexpr const wchar_t* kServerTlsRelaxedKey = L"servertlsrelaxed";

// The CA file, or empty.
std::wstring ServerCaFile();
// The security flags that relax the checks: 0 unless the setting asks for it.
DWORD ServerTlsRelaxFlags();

}  // namespace serverlink
