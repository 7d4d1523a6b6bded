/*
 * Turns the name of a settings file into a full path and reads or writes single keys there.
 * SettingsPath asks ConfigFolder for the folder, which comes from the root-folder lookup, and lets
 * JoinPath add the name; the readers and writers then take that path, so it has to be built first.
 * Most numbers travel as text and go through Number, while ReadInteger leaves the parsing to the
 * platform. The signed and unsigned writers format their value and end in WriteText.
 */
#include "support/agentutil/settings.h"

#include <climits>
#include <cwctype>
#include <vector>

#include "agent/core/textconv.h"
#include "platform/base/textconv.h"
#include "platform/profile/profile.h"
#include "support/agentutil/agentutil.h"

namespace agentutil {

bool JoinPath(std::wstring_view folder, std::wstring_view name, std::wstring& path) {
  // The extra 1 is the terminator: a folder of 250 characters takes a name of 9 but not one of 10.
  // On failure path is left as it was. No separator is added, so folder must already end in a
  // backslash, and name must not be a view into path, which is overwritten first.
  if (folder.size() + name.size() + 1 > MAX_PATH) return false;
  path.assign(folder);
  path.append(name);
  return true;
}

bool ConfigFolder(std::wstring& folder) {
  wchar_t buffer[MAX_PATH] = {};
  if (!GetClientAgentConfigDir(buffer, MAX_PATH) || buffer[0] == L'\0') return false;
  folder.assign(buffer);
  return true;
}

bool SettingsPath(const wchar_t* fileName, std::wstring& path) {
  std::wstring folder;
  return ConfigFolder(folder) && JoinPath(folder, fileName, path);
}

std::wstring ReadText(const std::wstring& file, const wchar_t* section, const wchar_t* key, const wchar_t* def,
                      DWORD chars) {
  wchar_t small[MAX_PATH];
  // Declared outside the branch so that the storage behind buffer lives until the result has been
  // copied from it.
  std::vector<wchar_t> large;
  wchar_t* buffer = small;
  if (chars > MAX_PATH) {
    large.resize(chars);
    buffer = large.data();
  }
  const DWORD n = GetPrivateProfileStringW(section, key, def != nullptr ? def : L"", buffer, chars, file.c_str());
  return std::wstring(buffer, n);
}

std::wstring ReadTextOrDefault(const std::wstring& file, const wchar_t* section, const wchar_t* key, const wchar_t* def,
                               DWORD chars) {
  std::wstring text = ReadText(file, section, key, def, chars);
  // The default gets the same limit as a stored value: with chars at 5, at most four characters of
  // it are returned.
  if (text.empty() && def != nullptr) text = std::wstring(def).substr(0, chars - 1);
  return text;
}

int32_t ReadInteger(const std::wstring& file, const wchar_t* section, const wchar_t* key, int32_t def) {
  return static_cast<int32_t>(GetPrivateProfileIntW(section, key, def, file.c_str()));
}

bool KeyPresent(const std::wstring& file, const wchar_t* section, const wchar_t* key) {
  wchar_t probe[2];
  GetPrivateProfileStringW(section, key, L"", probe, 2, file.c_str());
  // The profile functions tell a present key from a missing one (or a missing file) by the last error.
  const DWORD error = GetLastError();
  // The probe has room for one character, so a longer value is cut short; ERROR_MORE_DATA
  // therefore still means that the key is there.
  return error == ERROR_SUCCESS || error == ERROR_MORE_DATA;
}

int32_t Number(std::wstring_view text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    // Holding the value at 2147483648 after each digit keeps a long run of digits from
    // overflowing, and leaves room for the lowest negative number: "-3000000000" ends as
    // -2147483648, while "3000000000" is lowered to 2147483647 below.
    if (value > static_cast<long long>(INT32_MAX) + 1) value = static_cast<long long>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

bool WriteText(const std::wstring& file, const wchar_t* section, const wchar_t* key, std::wstring_view value) {
  const std::wstring text(value);
  return WritePrivateProfileStringW(section, key, text.c_str(), file.c_str()) != FALSE;
}

bool WriteSigned(const std::wstring& file, const wchar_t* section, const wchar_t* key, long long value) {
  return WriteText(file, section, key, std::to_wstring(value));
}

bool WriteUnsigned(const std::wstring& file, const wchar_t* section, const wchar_t* key, unsigned long long value) {
  return WriteText(file, section, key, std::to_wstring(value));
}

bool AnsiToWide(std::string_view text, std::wstring& wide) { return ConvertUTF8ToWideExact(text, wide); }

bool WideToAnsi(std::wstring_view text, std::string& narrow) { return ConvertWideToUTF8Exact(text, narrow); }

bool SameTextIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size() || a.size() > static_cast<size_t>(INT_MAX)) return false;
  // Two empty texts are equal without a call, since an empty view may carry a null pointer.
  return a.empty() || CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                           TRUE) == CSTR_EQUAL;
}

// The bound is tested before the character, so a field filled to the last place gives size and is
// not read beyond it.
size_t FieldLength(const char* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  return n;
}

size_t FieldLength(const wchar_t* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != L'\0') ++n;
  return n;
}

}  // namespace agentutil
