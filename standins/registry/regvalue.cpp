#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/textconv.h"
#include "standins/registry/registry_helper.h"

namespace {

// Reads a string value as wide text, without its terminators.
LSTATUS ReadText(HKEY root, std::wstring keyPath, const WCHAR* valueName, std::wstring& text) {
  std::replace(keyPath.begin(), keyPath.end(), L'|', L'\\');
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) return rc;
  std::unique_ptr<HKEY__, decltype(&RegCloseKey)> closer(key, &RegCloseKey);
  DWORD type = 0;
  DWORD bytes = 0;
  rc = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
  std::vector<WCHAR> data(bytes / sizeof(WCHAR) + 1, L'\0');
  rc = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  text.assign(data.data());  // up to the first terminator, whether or not the writer stored one
  return ERROR_SUCCESS;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

REGHELPER_API BOOL GetRegValueW(HKEY root, const WCHAR* keyPath, const WCHAR* valueName, WCHAR* buffer, WORD chars) {
  if (keyPath == nullptr || buffer == nullptr || chars == 0) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring text;
  const LSTATUS rc = ReadText(root, keyPath, valueName != nullptr && *valueName != L'\0' ? valueName : nullptr, text);
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  if (text.size() + 1 > chars) return Fail(ERROR_MORE_DATA);
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return TRUE;
}

REGHELPER_API BOOL GetRegValue(HKEY root, const char* keyPath, const char* valueName, char* buffer, WORD bytes) {
  if (keyPath == nullptr || buffer == nullptr || bytes == 0) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring widePath;
  std::wstring wideName;
  if (!plat::Utf8ToWide(keyPath, widePath) || (valueName != nullptr && !plat::Utf8ToWide(valueName, wideName))) {
    return Fail(ERROR_NO_UNICODE_TRANSLATION);
  }
  std::wstring text;
  const LSTATUS rc = ReadText(root, widePath, wideName.empty() ? nullptr : wideName.c_str(), text);
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  std::string narrow;
  if (!plat::WideToUtf8(text, narrow)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  if (narrow.size() + 1 > bytes) return Fail(ERROR_MORE_DATA);
  narrow.copy(buffer, narrow.size());
  buffer[narrow.size()] = '\0';
  return TRUE;
}
