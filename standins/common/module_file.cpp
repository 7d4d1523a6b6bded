#include "standins/common/module_file.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/base/module.h"
#include "platform/base/textconv.h"
#include "platform/profile/profile.h"

namespace standins {

bool FileBesideModule(const void* addressInModule, const wchar_t* name, std::wstring& path) {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<const WCHAR*>(addressInModule), &self)) {
    return false;
  }
  std::wstring module(32768, L'\0');  // the longest path the system has
  const DWORD chars = GetModuleFileNameW(self, module.data(), static_cast<DWORD>(module.size()));
  if (chars == 0 || chars >= module.size()) return false;
  module.resize(chars);
  const size_t cut = module.find_last_of(L'\\');
  if (cut == std::wstring::npos) return false;
  path = module.substr(0, cut + 1) + name;
  return true;
}

bool ReadModuleSetting(const std::wstring& iniPath, const wchar_t* section, const wchar_t* key, std::wstring& value) {
  std::wstring buffer(4096, L'\0');
  const DWORD n =
      GetPrivateProfileStringW(section, key, L"", buffer.data(), static_cast<DWORD>(buffer.size()), iniPath.c_str());
  // The profile functions tell a present key from a missing one (or a missing file) by the last error.
  const DWORD error = GetLastError();
  if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) return false;
  value.assign(buffer.data(), n);
  return true;
}

bool CopyNarrow(const std::wstring& text, char* buffer, size_t bytes) {
  if (buffer == nullptr || text.size() > static_cast<size_t>(INT_MAX / 4)) return false;
  // The whole text, in the ANSI code page (UTF-8 here), refusing what does not convert.
  std::string narrow(4 * text.size(), '\0');
  const int n = text.empty()
                    ? 0
                    : WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                          narrow.data(), static_cast<int>(narrow.size()), nullptr, nullptr);
  if (n == 0 && !text.empty()) return false;
  narrow.resize(static_cast<size_t>(n));
  if (narrow.size() + 1 > bytes) return false;
  std::memcpy(buffer, narrow.c_str(), narrow.size() + 1);
  return true;
}

}  // namespace standins
