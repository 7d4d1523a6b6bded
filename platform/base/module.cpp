#include "platform/base/module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/file_args.h"
#include "platform/base/handles.h"
#include "platform/base/hostfs.h"
#include "platform/base/knownfolders.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"

namespace plat {
namespace {

// A module known to the layer. `refs` counts the loads through LoadLibrary (and the counted forms
// of GetModuleHandleExW) that FreeLibrary has not undone; while it is above 0 the object holds one
// reference of the host's loader. A module found by GetModuleHandleW without such a load is only
// looked at (the system's call takes no reference either), so it can still be unloaded by its last
// FreeLibrary. The program is pinned.
class ModuleObject final : public Object {
 public:
  ModuleObject(void* dl, std::string host, bool pinned, bool ownsLoaderRef)
      : refs(ownsLoaderRef ? 1 : 0), ownsLoaderRef(ownsLoaderRef), dl_(dl), host_(std::move(host)), pinned_(pinned) {}
  ~ModuleObject() override {
    if (ownsLoaderRef && !pinned_) dlclose(dl_);
  }
  void* dl() const { return dl_; }
  const std::string& host() const { return host_; }
  bool pinned() const { return pinned_; }
  int refs;            // guarded by the registry's mutex
  bool ownsLoaderRef;  // guarded by the registry's mutex

 private:
  void* const dl_;
  const std::string host_;
  const bool pinned_;
};

struct Registry {
  std::mutex mutex;
  std::map<void*, HANDLE> byLoaderHandle;
  HANDLE program = nullptr;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // modules may be freed while the process exits
  return *registry;
}

std::string HostFolderOf(const std::string& file) { return files::HostParent(file); }

std::string ProgramPath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The folder of the platform layer's own library: the agent folder of the build.
std::string LayerFolder() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&LayerFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) return {};
  return HostFolderOf(resolved);
}

// The module file name as the system completes it: ".dll" when the name has no extension; a
// trailing dot asks for the name exactly as it is.
std::wstring CompleteName(std::wstring_view name) {
  std::wstring n(name);
  const auto cut = n.find_last_of(L"\\/");
  const std::wstring_view base = std::wstring_view(n).substr(cut == std::wstring::npos ? 0 : cut + 1);
  if (base.find(L'.') == std::wstring_view::npos) {
    n += L".dll";
  } else if (n.back() == L'.') {
    n.pop_back();
  }
  return n;
}

bool IsPathName(std::wstring_view name) {
  return name.find_first_of(L"\\/") != std::wstring_view::npos || (name.size() >= 2 && name[1] == L':');
}

bool IsRegularFile(const std::string& host) {
  struct stat st;
  return GetHostFs().Stat(host, &st) == 0 && S_ISREG(st.st_mode);
}

// A file of `folder` whose name equals `name` ignoring case.
bool FindInFolder(const std::string& folder, const std::string& name, std::string& host) {
  if (folder.empty()) return false;
  if (IsRegularFile(folder + "/" + name)) {
    host = folder + "/" + name;
    return true;
  }
  std::vector<std::string> names;
  if (GetHostFs().ReadDir(folder, names) != 0) return false;
  const std::wstring wanted = Utf8ToWideLossy(name);
  for (const auto& n : names) {
    if (EqualsNoCase(Utf8ToWideLossy(n), wanted) && IsRegularFile(folder + "/" + n)) {
      host = folder + "/" + n;
      return true;
    }
  }
  return false;
}

bool ResolveModule(const WCHAR* name, std::string& host) {
  const std::wstring complete = CompleteName(name);
  if (IsPathName(complete)) return files::ResolvePath(complete.c_str(), host) && IsRegularFile(host);
  std::string narrow;
  if (!WideToUtf8(complete, narrow)) return false;
  std::vector<std::string> folders = {HostFolderOf(ProgramPath()), LayerFolder()};
  std::string system;
  if (SysrootDir() && MapPath(kSystemFolder, system)) folders.push_back(system);
  for (const auto& folder : folders) {
    if (FindInFolder(folder, narrow, host)) return true;
  }
  return false;
}

bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa, sb;
  return GetHostFs().Stat(a, &sa) == 0 && GetHostFs().Stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

HMODULE AsModule(HANDLE h) { return reinterpret_cast<HMODULE>(h); }

// Records a module the loader has just given a reference to. A load (`counted`) keeps that
// reference in the object unless the object already holds one; a look-up hands it straight back.
HMODULE Register(void* dl, const std::string& host, bool pinned, bool counted) {
  Registry& r = GetRegistry();
  std::unique_lock<std::mutex> lock(r.mutex);
  auto it = r.byLoaderHandle.find(dl);
  if (it != r.byLoaderHandle.end()) {
    // A module only looked up earlier may have been unloaded since, and the loader may give its
    // handle value to another file: such an entry is forgotten.
    if (auto old = LookupHandleAs<ModuleObject>(it->second); !old || !SameFile(old->host(), host)) {
      if (old && !old->ownsLoaderRef) RemoveHandle(it->second);
      r.byLoaderHandle.erase(it);
      it = r.byLoaderHandle.end();
    }
  }
  if (it != r.byLoaderHandle.end()) {
    const HANDLE existing = it->second;
    bool keepReference = false;
    if (auto m = LookupHandleAs<ModuleObject>(existing); m && counted) {
      ++m->refs;
      keepReference = !m->ownsLoaderRef;
      m->ownsLoaderRef = true;
    }
    lock.unlock();
    if (!keepReference) dlclose(dl);
    return AsModule(existing);
  }
  const HANDLE h = InsertHandle(std::make_shared<ModuleObject>(dl, host, pinned, counted || pinned));
  r.byLoaderHandle.emplace(dl, h);
  lock.unlock();
  if (!counted && !pinned) dlclose(dl);  // a look-up only: the loader keeps the module for its other users
  return AsModule(h);
}

HMODULE ProgramModule() {
  Registry& r = GetRegistry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.program != nullptr) return AsModule(r.program);
  }
  void* dl = dlopen(nullptr, RTLD_NOW);
  const HMODULE m = Register(dl, ProgramPath(), true, false);
  std::lock_guard<std::mutex> lock(r.mutex);
  r.program = m;
  return m;
}

std::shared_ptr<ModuleObject> LookupModule(HMODULE module) {
  auto m = LookupHandleAs<ModuleObject>(module == nullptr ? ProgramModule() : module);
  if (!m) SetLastError(ERROR_MOD_NOT_FOUND);
  return m;
}

// Host paths of the objects the loader has in the process (the program itself as "").
std::vector<std::string> LoadedObjects() {
  std::vector<std::string> paths;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name ? info->dlpi_name : "");
        return 0;
      },
      &paths);
  return paths;
}

std::string BaseName(const std::string& host) { return host.substr(host.rfind('/') + 1); }

}  // namespace
}  // namespace plat

extern "C" HMODULE LoadLibraryExW(const WCHAR* name, HANDLE /*reserved*/, DWORD /*flags*/) {
  if (name == nullptr || *name == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string host;
  if (!plat::ResolveModule(name, host)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* dl = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return plat::Register(dl, host, false, true);
}

extern "C" HMODULE LoadLibraryW(const WCHAR* name) { return LoadLibraryExW(name, nullptr, 0); }

extern "C" HMODULE LoadLibraryExA(const char* name, HANDLE reserved, DWORD flags) {
  std::wstring wide;
  const WCHAR* widePath;
  if (!plat::files::WidenPath(name, wide, widePath)) return nullptr;
  return LoadLibraryExW(widePath, reserved, flags);
}

extern "C" HMODULE LoadLibraryA(const char* name) { return LoadLibraryExA(name, nullptr, 0); }

extern "C" BOOL FreeLibrary(HMODULE module) {
  auto m = plat::LookupHandleAs<plat::ModuleObject>(module);
  if (!m) return FALSE;
  plat::Registry& r = plat::GetRegistry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (m->pinned() || m->refs == 0 || --m->refs > 0) return TRUE;
    r.byLoaderHandle.erase(m->dl());
  }
  plat::RemoveHandle(module);
  return TRUE;  // the loader lets go when the last user of the object does
}

extern "C" FARPROC GetProcAddress(HMODULE module, const char* name) {
  auto m = plat::LookupModule(module);
  if (!m) return nullptr;
  if (reinterpret_cast<uintptr_t>(name) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* symbol = dlsym(m->dl(), name);
  // The loader also searches the module's dependencies; the system only its own exports.
  Dl_info info;
  link_map* owner = nullptr;
  link_map* self = nullptr;
  if (symbol == nullptr || dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 ||
      dlinfo(m->dl(), RTLD_DI_LINKMAP, &self) != 0 || owner != self) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

namespace plat {
namespace {

// A module the loader has in the process, by file name or path; `counted` as for Register.
HMODULE FindLoaded(const WCHAR* name, bool counted) {
  if (name == nullptr) return ProgramModule();
  const std::wstring complete = CompleteName(name);
  std::string wantedHost;
  const bool byPath = IsPathName(complete);
  if (byPath && !files::ResolvePath(complete.c_str(), wantedHost)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const std::wstring wantedBase = FoldCase(complete.substr(complete.find_last_of(L"\\/") + 1));
  // A path names a file, however the loader spelled it when it loaded the module.
  struct stat wanted {};
  if (byPath && GetHostFs().Stat(wantedHost, &wanted) != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The program's file as the process registered it when it started using modules: the name the
  // system gives the program for its whole life, and no link read again at every look-up.
  const std::shared_ptr<ModuleObject> programModule = LookupModule(ProgramModule());
  const std::string program = programModule ? programModule->host() : ProgramPath();
  for (std::string path : LoadedObjects()) {
    const bool isProgram = path.empty();
    if (isProgram) path = program;
    if (path.empty()) continue;
    struct stat st;
    const bool match =
        byPath ? GetHostFs().Stat(path, &st) == 0 && st.st_dev == wanted.st_dev && st.st_ino == wanted.st_ino
               : FoldCase(Utf8ToWideLossy(BaseName(path))) == wantedBase;
    if (!match) continue;
    if (isProgram) return ProgramModule();
    void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (dl != nullptr) return Register(dl, path, false, counted);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

// The module whose image holds `address`.
HMODULE FindByAddress(const void* address, bool counted) {
  // The loader's own look-up of the object holding an address, without dladdr's search of its
  // symbols for the nearest one, which nothing here needs.
  dl_find_object found{};
  link_map* const owner = _dl_find_object(const_cast<void*>(address), &found) == 0 ? found.dlfo_link_map : nullptr;
  if (owner == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The program's own entry has no name.
  if (owner->l_name == nullptr || owner->l_name[0] == '\0') return ProgramModule();
  if (!counted) {
    // A look-up of a module already known: the loader's handle of a loaded object is its link map,
    // so the entry under that handle is the one, when it names this very file (an entry left by a
    // module unloaded since would name another); no loader call is needed.
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (auto it = r.byLoaderHandle.find(owner); it != r.byLoaderHandle.end()) {
      if (auto known = LookupHandleAs<ModuleObject>(it->second); known && known->host() == owner->l_name) {
        return AsModule(it->second);
      }
    }
  }
  void* dl = dlopen(owner->l_name, RTLD_NOW | RTLD_NOLOAD);
  if (dl == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return Register(dl, owner->l_name, false, counted);
}

}  // namespace
}  // namespace plat

extern "C" HMODULE GetModuleHandleW(const WCHAR* name) { return plat::FindLoaded(name, false); }

extern "C" BOOL GetModuleHandleExW(DWORD flags, const WCHAR* name, HMODULE* module) {
  constexpr DWORD kKnown = GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  if (module != nullptr) *module = nullptr;
  if (module == nullptr || (flags & ~kKnown) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const bool counted = (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0;
  *module = (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0
                ? plat::FindByAddress(reinterpret_cast<const void*>(name), counted)
                : plat::FindLoaded(name, counted);
  return *module != nullptr ? TRUE : FALSE;
}

namespace {

// The system's rule for a name that does not fit: as much as fits with a terminator, the buffer's
// size as the result, ERROR_INSUFFICIENT_BUFFER.
template <class Char, class Text>
DWORD CopyModuleName(const Text& text, size_t fits, Char* buffer, DWORD bufferChars) {
  if (bufferChars == 0 || buffer == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() + 1 > bufferChars) {
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(fits), buffer);
    buffer[fits] = Char{};
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return bufferChars;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = Char{};
  return static_cast<DWORD>(text.size());
}

}  // namespace

extern "C" DWORD GetModuleFileNameW(HMODULE module, WCHAR* buffer, DWORD bufferChars) {
  auto m = plat::LookupModule(module);
  if (!m) return 0;
  const std::wstring path = plat::HostToWindowsPath(m->host());
  return CopyModuleName(path, bufferChars > 0 ? bufferChars - 1 : 0, buffer, bufferChars);
}

extern "C" DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD bufferChars) {
  auto m = plat::LookupModule(module);
  if (!m) return 0;
  const std::string path = plat::WideToUtf8Lossy(plat::HostToWindowsPath(m->host()));
  // Never cut a character in half.
  size_t fits = bufferChars > 0 ? std::min<size_t>(bufferChars - 1, path.size()) : 0;
  while (fits > 0 && fits < path.size() && (static_cast<unsigned char>(path[fits]) & 0xC0) == 0x80) --fits;
  return CopyModuleName(path, fits, buffer, bufferChars);
}
