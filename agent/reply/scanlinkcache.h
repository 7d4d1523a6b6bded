// The protection product's command module SCANLINK.DLL as the process binds it: loaded and initialised
// once, by the first protection-product context that starts, kept for the life of the library, and
// uninitialised and released when the library is unloaded. The entries are bound by name (this
// platform has no ordinals); the number in each comment is the entry's number in the product's table.
#pragma once

#include <string>

#include "platform/base/module.h"
#include "platform/wintypes.h"

typedef BOOL (*PFN_AV_EMERGENCY_CALLBACK)(DWORD moduleId, DWORD emergencyId);

struct ScanLinkEntries {
  BOOL (*setCommand)(DWORD id, const char* payload, ULONGLONG* extra) = nullptr;               // 1
  BOOL (*getResponse)(DWORD id, char** text, ULONGLONG* cookie) = nullptr;                     // 2
  BOOL (*freeText)(char* text, ULONGLONG* cookie) = nullptr;                                   // 3
  BOOL (*registerCallback)(PFN_AV_EMERGENCY_CALLBACK callback, ULONG_PTR reserved) = nullptr;  // 6
  BOOL (*unregisterCallback)() = nullptr;                                                      // 7
  BOOL (*initialize)() = nullptr;                                                              // 4
  BOOL (*uninitialize)() = nullptr;                                                            // 5
};

// The export names, in the order they are resolved.
inline constexpr const char* kScanLinkSetCommand = "SLSetCommand";
inline constexpr const char* kScanLinkGetResponse = "SLGetResponse";
inline constexpr const char* kScanLinkFreeText = "SLFreeText";
inline constexpr const char* kScanLinkRegister = "SLRegisterEmergencyCallback";
inline constexpr const char* kScanLinkUnregister = "SLUnregisterEmergencyCallback";
inline constexpr const char* kScanLinkInitialize = "SLInitialize";
inline constexpr const char* kScanLinkUninitialize = "SLUninitialize";

namespace scanlinkcache {

// Steps 1 to 5 of a context's start under the cache's lock: the module of `productFolder` (with its
// trailing backslash) loaded and initialised unless the cache holds it already; one more reference.
// False, with nothing kept, when it cannot be loaded, lacks an entry or its initialisation fails (the
// next call tries again).
bool Acquire(const std::wstring& productFolder, HMODULE& module, ScanLinkEntries& entries);
// A later step of the same start failed.
void Release();
// How many times the module was loaded and initialised in this process (for the tests).
unsigned LoadCount();
// Uninitialises and releases the module as the library's unload does, so that a test can bind another
// product in the same process.
void ResetForTests();

}  // namespace scanlinkcache
