#include "support/editioninfo/version_file.h"

#include <atomic>

#include "agent/core/textconv.h"
#include "platform/base/files.h"
#include "platform/base/module.h"

namespace editioninfo {
namespace {

// The module handle of this library: the module that holds this very function, looked up without
// taking a reference (the library must not keep itself loaded). It is looked up at the first need
// rather than while the library is being loaded, when the loader is still busy with it.
HMODULE OwnModule() {
  static std::atomic<HMODULE> self{nullptr};
  HMODULE module = self.load();
  if (module != nullptr) return module;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<const WCHAR*>(&OwnModule), &module)) {
    return nullptr;
  }
  self.store(module);
  return module;
}

}  // namespace

bool ModuleFolder(std::wstring& folder) {
  const HMODULE self = OwnModule();
  if (self == nullptr) return false;
  WCHAR path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  const std::wstring_view full(path, n);
  const size_t slash = full.rfind(L'\\');
  if (slash == std::wstring_view::npos) return false;
  folder.assign(full.substr(0, slash));
  return true;
}

bool VersionFilePath(const std::wstring* folder, const std::wstring* file, std::string& path) {
  std::wstring base;
  if (folder != nullptr) {
    base = *folder;
  } else if (!ModuleFolder(base)) {
    return false;
  }
  if (Utf16Units(base) > kMaxText) return false;
  const std::wstring full = base + L"\\" + (file != nullptr ? *file : std::wstring(L"ver.cnf"));
  if (Utf16Units(full) > kMaxText) return false;
  return ConvertWideToUTF8Exact(full, path);
}

bool PathExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace editioninfo
