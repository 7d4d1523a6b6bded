// The update manager's checks: installed, and supporting this agent version by its interface module.
#include <string>

#include "deploy/libs/prepsetup/prepsetup.h"
#include "deploy/libs/prepsetup/prepsetup_internal.h"
#include "platform/base/module.h"
#include "platform/registry/registry.h"
#include "support/agentutil/agentutil.h"
#include "support/editioninfo/editioninfo.h"

namespace prepsetup {
namespace {

// The update manager's interface module; its name belongs to the update manager.
constexpr const WCHAR* kInterfaceModule = L"updmgrai.dll";
// Only the base name: GetRegAppPathByVersionW turns it into the key that is read. The stand-alone
// check gets its key from StandAloneUmKey instead.
constexpr const WCHAR* kUmKeyBase = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\updmgr.exe";

using InitFn = DWORD (*)();
using SupportedFn = BYTE (*)(const BYTE*);

// Owns one load of a module, so that the early returns below release it without a FreeLibrary of
// their own. Function pointers taken from it are valid only while this object lives.
class Module {
 public:
  // The altered search path makes the loader look for the module's own dependencies in the
  // module's folder first, instead of the folder of the running program.
  explicit Module(const std::wstring& path)
      : module_(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {}
  ~Module() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // A copy would free the same handle twice.
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

// Loads the interface module at `path` and asks it whether it supports this agent version, read
// from the agent folder (`fromAgentFolder`) or from this library's own folder.
bool AskInterfaceModule(const std::wstring& path, bool fromAgentFolder) {
  if (path.size() >= kPathChars) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"LoadLibraryEx failed for %s", path.c_str());
    return false;
  }
  Module module(path);
  if (module.get() == nullptr) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"LoadLibraryEx failed for %s", path.c_str());
    return false;
  }
  auto init = reinterpret_cast<InitFn>(GetProcAddress(module.get(), "InitAI"));
  auto deinit = reinterpret_cast<InitFn>(GetProcAddress(module.get(), "DeInitAI"));
  auto supported = reinterpret_cast<SupportedFn>(GetProcAddress(module.get(), "IsSupportedWithClient"));
  // All three must be found before one is called; otherwise a module lacking DeInitAI could be
  // initialised and never closed.
  if (init == nullptr || deinit == nullptr || supported == nullptr) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"Invalid function pointers.");
    return false;
  }
  // The version is read before InitAI, so a failure to read it can return without calling
  // DeInitAI.
  BYTE version[4] = {};
  DWORD error = 0;
  if (fromAgentFolder) {
    WCHAR folder[kPathChars] = {};
    if (!GetClientAgentRootDir(folder, kPathChars)) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetClientAgentRootDir failed");
      return false;
    }
    if (!GetVersionNumericW(version, folder, nullptr, &error)) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetProductVersion failed");
      return false;
    }
  } else if (!GetVersionNumericW(version, nullptr, nullptr, &error)) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetProductVersion failed");
    return false;
  }
  // Zero means failure for each of the three functions. After a failed InitAI, DeInitAI is not
  // called.
  if (init() == 0) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"pfnInitAI failed");
    return false;
  }
  if (supported(version) == 0) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"pfnIsSupportedWithClient failed.");
    // InitAI has succeeded by now, so a refusal must still be paired with DeInitAI. Its result is
    // ignored because the answer is already false.
    deinit();
    return false;
  }
  // A failed close turns even a supported version into false.
  if (deinit() == 0) {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"pfnDeInitAI failed");
    return false;
  }
  return true;
}

// The "Path" value of an App Paths key; false, logged, when it cannot be read or is empty.
bool ReadUmPath(const WCHAR* key, std::wstring* path) {
  // One character more than the size passed below. It stays zero, so a value that fills all
  // kPathChars without a terminator still ends inside the buffer.
  WCHAR buffer[kPathChars + 1] = {};
  const LONG err =
      GetRegValueExW(HKEY_LOCAL_MACHINE, key, L"Path", reinterpret_cast<BYTE*>(buffer), kPathChars * sizeof(WCHAR));
  // A value that reads well but is empty is refused too, and logged with error 0. Callers can thus
  // rely on a non-empty path, which the stand-alone check needs for its look at the last
  // character.
  if (err != ERROR_SUCCESS || buffer[0] == L'\0') {
    PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetRegValueExW Failed (Err -> %ld)", static_cast<long>(err));
    return false;
  }
  path->assign(buffer);
  return true;
}

}  // namespace
}  // namespace prepsetup

using namespace prepsetup;

PREPSETUP_API bool PrepSetupIsUmInstalled() {
  return Guarded([] {
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Entry");
    WCHAR key[kPathChars] = {};
    if (!GetRegAppPathByVersionW(kUmKeyBase, key, kPathChars)) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetRegAppPathByVersion failed.");
      return false;
    }
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"RegPath (%s), lRet (%ld)", key, 0L);
    std::wstring path;
    // The value must exist and be non-empty, but its text goes no further: the folder used below
    // comes from PrepSetupGetUmInstallationPath.
    if (!ReadUmPath(key, &path)) return false;
    WCHAR folder[kPathChars] = {};
    if (!PrepSetupGetUmInstallationPath(folder)) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"PrepSetupGetUmInstallationPath failed");
      return false;
    }
    // The module name is appended directly, so the folder must end in a backslash.
    return AskInterfaceModule(std::wstring(folder) + kInterfaceModule, true);
  });
}

// Unlike the check above, this one takes the folder straight from the key's "Path" value and
// compares against the version found from the library's own folder, so it does not ask for the
// agent folder.
PREPSETUP_API bool PrepSetupIsStdAloneUmInstalled() {
  return Guarded([] {
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Entry");
    std::wstring key;
    if (!StandAloneUmKey(&key)) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"GetProductVersion failed");
      return false;
    }
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"RegPath (%s)", key.c_str());
    std::wstring path;
    if (!ReadUmPath(key.c_str(), &path)) return false;
    // The folder as the stand-alone update manager wrote it; one written without its backslash
    // still names the folder, not a file beside it.
    if (path.back() != L'\\') path += L'\\';
    return AskInterfaceModule(path + kInterfaceModule, false);
  });
}

PREPSETUP_API bool PrepSetupGetUmStdAloneSiteURL(WCHAR* url) {
  return Guarded([&] {
    if (url == nullptr) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"NULL Parameter Received");
      return false;
    }
    WCHAR folder[kPathChars] = {};
    // The default installation wins; the stand-alone one is looked up only when the first is
    // absent, and false follows only when both are.
    if (!PrepSetupGetUmInstallationPath(folder)) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"Default Update manager is not installed");
      if (!PrepSetupGetUmStdAloneInstallationPath(folder)) {
        PREPSETUP_LOG(LOG_LEVEL_ERROR, L"ADMN Stand alone Update manager is also not installed");
        return false;
      }
    }
    const std::wstring path = std::wstring(folder) + kInterfaceModule;
    // Loaded just to see whether it can be: none of its functions is called, and it is unloaded
    // again on return.
    Module module(path);
    if (path.size() >= kPathChars || module.get() == nullptr) {
      PREPSETUP_LOG(LOG_LEVEL_ERROR, L"LoadLibraryEx failed for %s", path.c_str());
      return false;
    }
    return true;
  });
}
