// The protection product's data text, asked of its information module.
#include <cstring>
#include <string>

#include "platform/base/module.h"
#include "platform/registry/registry.h"
#include "support/agentutil/clientdb/persistinfo.h"
#include "support/agentutil/guard.h"
#include "support/agentutil/settings.h"

namespace {

constexpr wchar_t kScannerAppPath[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe";
constexpr wchar_t kInfoModule[] = L"prodquery.dll";
constexpr size_t kTextBytes = 260;

// The entry fills the zeroed text buffer and may fill the caller's value.
typedef BOOL (*GetProductDataFn)(char* text, void* detail);

// The product folder (with its backslash): "Path" of the scanner's App Paths entry.
bool ProductFolder(std::wstring& folder) {
  RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kScannerAppPath, 0, KEY_READ, key.out()) != ERROR_SUCCESS) return false;
  wchar_t value[MAX_PATH + 1] = {};
  // One element less than the array holds, so the last one stays zero whatever the registry
  // returns.
  DWORD bytes = MAX_PATH * sizeof(wchar_t);
  DWORD type = 0;
  const LSTATUS status = RegQueryValueExW(key.get(), L"Path", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
  // Both string types are taken as stored; variables in a REG_EXPAND_SZ value are not expanded
  // here.
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  value[MAX_PATH - 1] = L'\0';
  folder.assign(value);
  return true;
}

// Owns one loaded library and unloads it at scope end, on every return path. Copying is deleted
// because two owners would free the same handle twice.
class Module {
 public:
  // With a full path, this flag makes the loader look for the module's own dependencies in the
  // module's folder instead of the executable's.
  explicit Module(const char* path) : module_(LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {}
  ~Module() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

}  // namespace

// Finds the product folder in the registry, loads the module from it, lets its entry fill a local
// text and copies that out. The caller's buffer is written only after every check has passed, so a
// false result from them leaves it unchanged.
AGENTUTIL_API bool GetAvData(char* buffer, DWORD size) {
  return agentutil::Guard([&] {
    if (buffer == nullptr || size == 0) return false;
    std::wstring folder;
    std::string path;
    if (!ProductFolder(folder) || !agentutil::WideToAnsi(folder + kInfoModule, path)) return false;
    Module module(path.c_str());
    if (module.get() == nullptr) return false;
    auto entry = reinterpret_cast<GetProductDataFn>(GetProcAddress(module.get(), "GSV"));
    if (entry == nullptr) return false;
    char text[kTextBytes] = {};
    DWORD detail = 0;
    if (!entry(text, &detail)) return false;
    const size_t length = strnlen(text, sizeof(text) - 1);
    // The text is never cut short: 10 characters need a size of at least 11. As the length is at
    // most 259, a buffer of 260 bytes is enough for any result.
    if (length + 1 > size) return false;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return true;
  });
}
