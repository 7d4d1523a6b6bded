/*
 * Keeps one loaded SCANLINK.DLL and its bound entries in g_cache, guarded by one mutex. Acquire
 * loads and initialises the module when none is held, counts the caller and copies out the handle
 * and the entries; Release only lowers the count. The module goes away in Unload, reached from the
 * destructor of g_cache or from ResetForTests, and copies handed out earlier are invalid from then
 * on.
 */
#include "agent/reply/scanlinkcache.h"

#include <mutex>

#include "agent/reply/replylog.h"

namespace scanlinkcache {

namespace {

class ModuleCache {
 public:
  // Entry 5 and the release happen here, when the library goes away.
  ~ModuleCache() { Unload(); }

  // Takes no lock itself; ResetForTests already holds it. The uninitialize entry runs before
  // FreeLibrary because its code lies in the module.
  void Unload() {
    if (!loaded) return;
    if (entries.uninitialize != nullptr) entries.uninitialize();
    FreeLibrary(module);
    loaded = false;
    references = 0;
    module = nullptr;
    entries = ScanLinkEntries{};
  }

  std::mutex lock;
  bool loaded = false;
  DWORD references = 0;
  unsigned loads = 0;
  HMODULE module = nullptr;
  ScanLinkEntries entries;
};

ModuleCache g_cache;

template <class F>
bool Resolve(HMODULE module, const char* name, F& entry) {
  entry = reinterpret_cast<F>(GetProcAddress(module, name));
  if (entry == nullptr) REPLY_LOG_ERROR("GetProcAddress failed for %s", name);
  return entry != nullptr;
}

// Runs under Acquire's lock. It leaves loaded alone; Acquire sets it after success.
bool Load(const std::wstring& productFolder) {
  const std::wstring path = productFolder + L"SCANLINK.DLL";
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    REPLY_LOG_ERROR("LoadLibraryEx failed for SCANLINK.DLL. Error:%lu", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  ScanLinkEntries e;
  // The chain stops at the first missing entry, so just that one is logged. The entries go into a
  // local, so a failure leaves g_cache unchanged.
  if (!Resolve(module, kScanLinkSetCommand, e.setCommand) || !Resolve(module, kScanLinkGetResponse, e.getResponse) ||
      !Resolve(module, kScanLinkFreeText, e.freeText) || !Resolve(module, kScanLinkRegister, e.registerCallback) ||
      !Resolve(module, kScanLinkUnregister, e.unregisterCallback) ||
      !Resolve(module, kScanLinkInitialize, e.initialize) || !Resolve(module, kScanLinkUninitialize, e.uninitialize)) {
    FreeLibrary(module);
    return false;
  }
  if (!e.initialize()) {
    // Released, so that the next start loads and initialises it afresh.
    REPLY_LOG_ERROR("Initialization of SCANLINK.DLL failed");
    FreeLibrary(module);
    return false;
  }
  g_cache.module = module;
  g_cache.entries = e;
  ++g_cache.loads;
  return true;
}

}  // namespace

bool Acquire(const std::wstring& productFolder, HMODULE& module, ScanLinkEntries& entries) {
  std::lock_guard<std::mutex> lock(g_cache.lock);
  if (!g_cache.loaded && !Load(productFolder)) return false;
  ++g_cache.references;
  g_cache.loaded = true;
  module = g_cache.module;
  entries = g_cache.entries;
  return true;
}

void Release() {
  std::lock_guard<std::mutex> lock(g_cache.lock);
  // The count cannot wrap below zero, and reaching zero does not unload the module.
  if (g_cache.references > 0) --g_cache.references;
}

void ResetForTests() {
  std::lock_guard<std::mutex> lock(g_cache.lock);
  g_cache.Unload();
  g_cache.loads = 0;
}

unsigned LoadCount() {
  std::lock_guard<std::mutex> lock(g_cache.lock);
  return g_cache.loads;
}

}  // namespace scanlinkcache
