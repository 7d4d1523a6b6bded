// adminprefs.dll: the console's preferences module, loaded from the product folder by the package
// preparation. Its entries answer non-zero when they filled their outputs.
//
// This stand-in answers from the file "adminprefs.ini" beside the module, section [AdminPrefs]:
//
//   [AdminPrefs]
//   BuildInfo=Kestrix 10.6 Build 1200   ; GetKvxBuildInfo: the build text
//   Status=2                            ; ReadVZKVXFeatureByID 17: the client status, 0 to 255
//   BuildUrl=https://console/build      ; GetGenericData kind 2: the build address
//   ConnInfo=opaque text                ; GetDataByType 1/1/3: the connection information, as its
//                                       ; UTF-8 bytes, zero-padded to the size asked for
//   ProxyUse=1                          ; GetACAdminSetting 22: the console's proxy settings item
//   ProxyType=0                         ;   (each key missing: 0 or empty)
//   ProxyServer=proxy.example
//   ProxyPort=8080
//   ProxyUser=name
//   ProxyPassword=secret
//
// An entry whose key is missing (or a missing file) answers 0 and leaves its outputs alone.
#pragma once

#include "platform/wintypes.h"

#define ADMINPREFS_API extern "C" __attribute__((visibility("default")))

namespace adminprefs {
inline constexpr const wchar_t* kSettingsFile = L"adminprefs.ini";
inline constexpr const wchar_t* kSection = L"AdminPrefs";
inline constexpr DWORD kStatusFeature = 17;
inline constexpr DWORD kBuildUrlKind = 2;
// Item 22, the proxy settings: byte 0 use proxy, byte 1 type, UTF-16LE texts (zero-terminated when
// they leave room for it, else cut at their field's end) of the server at 2, the user name at 527
// and the password at 1039, the 16-bit port at 522.
inline constexpr DWORD kProxyItem = 22;
inline constexpr size_t kProxyItemBytes = 1560;
inline constexpr size_t kProxyServerAt = 2;
inline constexpr size_t kProxyPortAt = 522;
inline constexpr size_t kProxyUserAt = 527;
inline constexpr size_t kProxyPasswordAt = 1039;
}  // namespace adminprefs

// The build information record: the console's text object (not filled here), then the build text.
struct KVX_BUILD_INFO {
  void* textObject;
  WCHAR buildInfo[MAX_PATH];
};

ADMINPREFS_API BOOL GetKvxBuildInfo(KVX_BUILD_INFO* info, DWORD* error);
// Feature 17 writes the client status byte at offset 0 of `record`; other features are unknown.
ADMINPREFS_API BOOL ReadVZKVXFeatureByID(DWORD featureId, BYTE* record, DWORD* error);
// Kind 2 copies the build address into `buffer` of `bytes` bytes as the system counts them (two a
// character), terminated.
ADMINPREFS_API BOOL GetGenericData(DWORD kind, WCHAR* buffer, DWORD bytes, DWORD* error);
ADMINPREFS_API HANDLE OpenDatabase();
// Ids 1/1 of type 3: the connection information into `out` (`size` bytes).
ADMINPREFS_API BOOL GetDataByType(HANDLE database, DWORD id, DWORD subId, DWORD type, DWORD size, BYTE* out);
ADMINPREFS_API BOOL CloseDatabase(HANDLE database);
// Item `item` (only 22) into memory of the module's own (*data) with a context for its release;
// `sub` and `flags` 0.
ADMINPREFS_API BOOL GetACAdminSetting(DWORD item, DWORD sub, DWORD flags, BYTE** data, void** context);
ADMINPREFS_API BOOL FreeACAdminSetting(DWORD item, DWORD sub, BYTE* data, void* context);
