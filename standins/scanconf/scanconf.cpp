/*
 * Builds a fixed-layout binary record from text settings. ReadInternetSettings calls Fill, which
 * reads the settings, encodes numbers and texts at their offsets in a local record and copies that
 * to the caller as the last step, so a failure leaves the caller's record as it was.
 */
#include "standins/scanconf/scanconf.h"

#include <cstring>
#include <string>

#include "platform/base/textconv.h"
#include "standins/common/module_file.h"

namespace {

bool Setting(const wchar_t* key, std::wstring& value) {
  std::wstring ini;
  return standins::FileBesideModule(reinterpret_cast<const void*>(&Setting), scanconf::kSettingsFile, ini) &&
         standins::ReadModuleSetting(ini, scanconf::kSection, key, value);
}

// Lowest byte first on any host: 8080 is 0x1F90 and is stored as 90 1F 00 00.
void PutU32(BYTE* at, unsigned long v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(v >> (8 * i));
}

// A text field as UTF-16LE; false when it does not fit with its terminator.
bool PutText(BYTE* at, size_t bytes, const std::wstring& text) {
  const int needed = text.empty() ? 0 : WideCharToUTF16LE(text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  // Sizes are in bytes, and 2 are kept for the terminator: in the 520-byte server field 259
  // characters take 518 + 2 and fit, 260 do not.
  if (!text.empty() && (needed <= 0 || static_cast<size_t>(needed) + 2 > bytes)) return false;
  std::memset(at, 0, bytes);
  return text.empty() || WideCharToUTF16LE(text.c_str(), static_cast<int>(text.size()), at, needed) == needed;
}

bool Fill(BYTE* record) {
  std::wstring flag, server, port, user, password, bypass;
  // Only this setting is required. The others stay empty when missing, which gives port 0 and
  // zeroed text fields.
  if (!Setting(L"UseProxy", flag)) return false;
  Setting(L"Server", server);
  Setting(L"Port", port);
  Setting(L"User", user);
  Setting(L"Password", password);
  Setting(L"Bypass", bypass);
  BYTE out[scanconf::kRecordBytes] = {};
  PutU32(out + scanconf::kFlagAt, std::wcstoul(flag.c_str(), nullptr, 10));
  PutU32(out + scanconf::kPortAt, std::wcstoul(port.c_str(), nullptr, 10));
  if (!PutText(out + scanconf::kServerAt, scanconf::kServerBytes, server) ||
      !PutText(out + scanconf::kUserAt, scanconf::kUserBytes, user) ||
      !PutText(out + scanconf::kPasswordAt, scanconf::kPasswordBytes, password) ||
      !PutText(out + scanconf::kBypassAt, scanconf::kBypassBytes, bypass)) {
    return false;
  }
  std::memcpy(record, out, sizeof out);
  return true;
}

}  // namespace

SCANCONF_API BOOL ReadInternetSettings(BYTE* record, DWORD /*flags*/) {
  try {
    return record != nullptr && Fill(record) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}
