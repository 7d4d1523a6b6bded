/*
 * Reads one text value from the registry into a buffer the caller supplies, for wide and for ANSI
 * callers. Both entries leave the lookup to ReadText, which works in wide text; GetRegValue
 * converts path and name before it and the result after it. The buffer is written only once the
 * whole text is known to fit, so a failure leaves it untouched and gives its reason through the
 * last error.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "platform/base/textconv.h"
#include "standins/registry/registry_helper.h"

namespace {

// Reads a string value as wide text, without its terminators.
LSTATUS ReadText(HKEY root, std::wstring keyPath, const WCHAR* valueName, std::wstring& text) {
  // Callers may write '|' between key names: "Software|Demo" opens Software\Demo. The path is
  // taken by value, so the caller's text keeps its form.
  std::replace(keyPath.begin(), keyPath.end(), L'|', L'\\');
  RegKey key;
  LSTATUS rc = RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_QUERY_VALUE, key.out());
  if (rc != ERROR_SUCCESS) return rc;
  DWORD type = 0;
  DWORD bytes = 0;
  rc = RegQueryValueExW(key.get(), valueName, nullptr, &type, nullptr, &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
  // One element more than the value needs, left at zero: a text stored without a terminator still
  // ends inside the vector, and a value of 0 bytes gives an empty text.
  std::vector<WCHAR> data(bytes / sizeof(WCHAR) + 1, L'\0');
  rc = RegQueryValueExW(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  text.assign(data.data());  // up to the first terminator, whether or not the writer stored one
  return ERROR_SUCCESS;
}

// A text of the ANSI code page (UTF-8 here) as wide text; false when it does not convert.
bool Widen(const char* text, std::wstring& wide) {
  // A length of -1 makes the count include the terminator: "abc" gives 4 and an empty text 1, so 0
  // can only mean failure.
  const int chars = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (chars <= 0) return false;
  std::wstring converted(static_cast<size_t>(chars), L'\0');
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, converted.data(), chars) != chars) return false;
  converted.resize(static_cast<size_t>(chars) - 1);  // without the terminator
  wide.swap(converted);
  return true;
}

// Wide text in the ANSI code page; false when it does not convert.
bool Narrow(const std::wstring& text, std::string& narrow) {
  const int bytes = WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  std::string converted(static_cast<size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, text.c_str(), -1, converted.data(), bytes, nullptr, nullptr) !=
      bytes) {
    return false;
  }
  converted.resize(static_cast<size_t>(bytes) - 1);
  narrow.swap(converted);
  return true;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

REGHELPER_API BOOL GetRegValueW(HKEY root, const WCHAR* keyPath, const WCHAR* valueName, WCHAR* buffer, WORD chars) {
  if (keyPath == nullptr || buffer == nullptr || chars == 0) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring text;
  // An empty name is passed on as null, which selects the key's default value.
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
  if (!Widen(keyPath, widePath) || (valueName != nullptr && !Widen(valueName, wideName))) {
    return Fail(ERROR_NO_UNICODE_TRANSLATION);
  }
  std::wstring text;
  const LSTATUS rc = ReadText(root, widePath, wideName.empty() ? nullptr : wideName.c_str(), text);
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  std::string narrow;
  if (!Narrow(text, narrow)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  // The limit counts bytes after conversion, not characters: a single "é" takes 2 bytes in UTF-8
  // and so needs a buffer of 3.
  if (narrow.size() + 1 > bytes) return Fail(ERROR_MORE_DATA);
  narrow.copy(buffer, narrow.size());
  buffer[narrow.size()] = '\0';
  return TRUE;
}
