#include "standins/common/module_file.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/profile/profile.h"

namespace standins {

bool FileBesideModule(const void* addressInModule, const wchar_t* name, std::wstring& path) {
  Dl_info info;
  if (dladdr(addressInModule, &info) == 0 || info.dli_fname == nullptr) return false;
  std::wstring module = plat::HostToWindowsPath(info.dli_fname);
  const size_t cut = module.find_last_of(L'\\');
  if (cut == std::wstring::npos) return false;
  path = module.substr(0, cut + 1) + name;
  return true;
}

bool ReadModuleSetting(const std::wstring& iniPath, const wchar_t* section, const wchar_t* key, std::wstring& value) {
  std::wstring buffer(4096, L'\0');
  const DWORD n = GetPrivateProfileStringW(section, key, L"", buffer.data(), static_cast<DWORD>(buffer.size()),
                                           iniPath.c_str());
  // The profile functions tell a present key from a missing one (or a missing file) by the last error.
  const DWORD error = GetLastError();
  if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) return false;
  value.assign(buffer.data(), n);
  return true;
}

bool CopyNarrow(const std::wstring& text, char* buffer, size_t bytes) {
  std::string narrow;
  if (buffer == nullptr || !plat::WideToUtf8(text, narrow) || narrow.size() + 1 > bytes) return false;
  std::memcpy(buffer, narrow.c_str(), narrow.size() + 1);
  return true;
}

}  // namespace standins
