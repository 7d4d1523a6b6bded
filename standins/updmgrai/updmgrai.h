// updmgrai.dll: the update manager's interface module, loaded from the update manager's folder.
//
// This stand-in answers from the file "updmgrai.ini" beside the module, section [UpdateManager]:
//
//   [UpdateManager]
//   InitAI=1            ; InitAI's answer (default 1)
//   Supported=10.6 9.5  ; the agent versions (major.minor, blank-separated) IsSupportedWithClient accepts
//   DeInitAI=1          ; DeInitAI's answer (default 1)
//
// Without the file every version is unsupported.
#pragma once

#include "platform/wintypes.h"

#define UPDMGRAI_API extern "C" __attribute__((visibility("default")))

namespace updmgrai {
inline constexpr const wchar_t* kSettingsFile = L"updmgrai.ini";
inline constexpr const wchar_t* kSection = L"UpdateManager";
}  // namespace updmgrai

// Non-zero on success.
UPDMGRAI_API DWORD InitAI();
// Non-zero when the agent version (two bytes, major then minor) is supported.
UPDMGRAI_API BYTE IsSupportedWithClient(const BYTE* version);
UPDMGRAI_API DWORD DeInitAI();
