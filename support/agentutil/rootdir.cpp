// The agent's folders. The root folder is read once per process from the App Paths entry of the
// installed version's agentsvc.exe and kept; the sub-folders are built on it at every call.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/base/files.h"
#include "platform/base/module.h"
#include "platform/registry/registry.h"
#include "standins/registry/registry_helper.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/guard.h"
#include "support/editioninfo/editioninfo.h"

namespace {

// The App Paths key of agentsvc.exe; editioninfo puts the version into the file name and the
// registry helper reads "|" as the key separator.
constexpr wchar_t kAppPathsBase[] = L"SOFTWARE|Microsoft|Windows|CurrentVersion|App Paths|agentsvc.exe";

// The cache: filled at most once, never cleared. The flag is set (release) only after the text is
// complete, so a reader that sees it (acquire) without the lock sees the whole path.
std::mutex gRootLock;
std::atomic<bool> gRootCached{false};
wchar_t gRoot[MAX_PATH];

// Every path of the agent holds at most 260 characters, so a caller's size beyond that never
// lets a copy run past a buffer of 260 that was described in bytes.
DWORD Capacity(DWORD size) { return std::min<DWORD>(size, MAX_PATH); }

bool CopyOut(const std::wstring& text, wchar_t* buffer, DWORD size) {
  if (text.size() + 1 > Capacity(size)) return false;
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

bool ReadRootFromRegistry(std::wstring& root) {
  wchar_t key[MAX_PATH] = {};
  if (!GetRegAppPathByVersionW(kAppPathsBase, key, MAX_PATH)) return false;
  wchar_t value[MAX_PATH] = {};
  if (!GetRegValueW(HKEY_LOCAL_MACHINE, key, L"Path", value, MAX_PATH) || value[0] == L'\0') return false;
  root.assign(value);
  if (root.back() != L'\\') root.push_back(L'\\');
  return true;
}

// The root folder followed by `tail`, in the caller's buffer (cleared first).
bool SubFolder(wchar_t* buffer, DWORD size, const wchar_t* tail) {
  if (buffer == nullptr || size == 0) return false;
  std::wmemset(buffer, L'\0', Capacity(size));
  wchar_t root[MAX_PATH] = {};
  if (!GetClientAgentRootDir(root, MAX_PATH)) return false;
  return CopyOut(std::wstring(root) + tail, buffer, size);
}

}  // namespace

AGENTUTIL_API bool GetClientAgentRootDir(wchar_t* buffer, DWORD size) {
  return agentutil::Guard([&] {
    if (buffer == nullptr || size == 0) return false;
    if (gRootCached.load(std::memory_order_acquire)) return CopyOut(gRoot, buffer, size);
    std::lock_guard<std::mutex> lock(gRootLock);
    if (!gRootCached.load(std::memory_order_relaxed)) {
      std::wstring root;
      // A root that is missing or does not fit stays uncached, so a later call tries again.
      if (!ReadRootFromRegistry(root) || root.size() + 1 > MAX_PATH) return false;
      std::wmemcpy(gRoot, root.c_str(), root.size() + 1);
      gRootCached.store(true, std::memory_order_release);
    }
    return CopyOut(gRoot, buffer, size);
  });
}

AGENTUTIL_API bool GetClientAgentConfigDir(wchar_t* buffer, DWORD size) {
  return agentutil::Guard([&] { return SubFolder(buffer, size, L"config\\"); });
}

AGENTUTIL_API bool GetClientAgentTempDir(wchar_t* buffer, DWORD size) {
  return agentutil::Guard([&] { return SubFolder(buffer, size, L"temp\\"); });
}

AGENTUTIL_API bool GetClientAgentEventLogDir(wchar_t* buffer, DWORD size) {
  return agentutil::Guard([&] {
    if (!SubFolder(buffer, size, L"eventlog")) return false;
    const DWORD attributes = GetFileAttributesW(buffer);
    const bool isFolder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!isFolder && !CreateDirectoryW(buffer, nullptr)) return false;
    return CopyOut(std::wstring(buffer) + L"\\", buffer, size);
  });
}

AGENTUTIL_API bool GetModulePathW(wchar_t* buffer) {
  return agentutil::Guard([&] {
    if (buffer == nullptr) return false;
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    const std::wstring module(path, n);
    const size_t cut = module.rfind(L'\\');
    if (cut == std::wstring::npos) return false;
    // The host keeps no short names: the long form is the only form.
    return CopyOut(module.substr(0, cut + 1), buffer, MAX_PATH);
  });
}
