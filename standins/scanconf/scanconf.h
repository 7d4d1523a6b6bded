// SCANCONF.DLL: the protection product's settings module, loaded from the product folder. Its
// entry ReadInternetSettings fills the product's proxy settings record of 1540 bytes.
//
// This stand-in answers from the file "scanconf.ini" beside the module, section [InternetSettings]
// (a missing file or section: no settings, the entry answers 0):
//
//   [InternetSettings]
//   UseProxy=1             ; 1 when a proxy is set
//   Server=proxy.example   ; proxy server
//   Port=8080
//   User=someone
//   Password=secret
//   Bypass=*.local
//
// Record layout (little-endian, texts UTF-16LE, zero-terminated and zero-padded):
//   offset    0,   4 bytes: proxy flag
//   offset    4, 520 bytes: server (259 characters at most)
//   offset  524,   4 bytes: port
//   offset  528, 256 bytes: user (127 characters at most)
//   offset  784, 256 bytes: password (127 characters at most)
//   offset 1040, 500 bytes: bypass list (249 characters at most)
#pragma once

#include "platform/wintypes.h"

#define SCANCONF_API extern "C" __attribute__((visibility("default")))

namespace scanconf {
inline constexpr const wchar_t* kSettingsFile = L"scanconf.ini";
inline constexpr const wchar_t* kSection = L"InternetSettings";
inline constexpr size_t kRecordBytes = 1540;
inline constexpr size_t kFlagAt = 0, kServerAt = 4, kServerBytes = 520, kPortAt = 524;
inline constexpr size_t kUserAt = 528, kUserBytes = 256, kPasswordAt = 784, kPasswordBytes = 256;
inline constexpr size_t kBypassAt = 1040, kBypassBytes = 500;
}  // namespace scanconf

// Fills `record` (1540 bytes); `flags` is 0. Non-zero when the settings were there and fit.
SCANCONF_API BOOL ReadInternetSettings(BYTE* record, DWORD flags);
