#include "platform/base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/base/hostfs.h"
#include "platform/base/knownfolders.h"
#include "platform/base/textconv.h"

namespace plat {
namespace {

std::mutex g_cwdMutex;
std::wstring g_cwd;  // empty until first asked for

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }
bool IsLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
wchar_t Upper(wchar_t letter) { return letter >= L'a' ? static_cast<wchar_t>(letter - 32) : letter; }

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// "X:" followed by the end or a separator.
bool IsDriveRoot(std::wstring_view path) {
  return path.size() >= 2 && IsLetter(path[0]) && path[1] == L':' && (path.size() == 2 || IsSep(path[2]));
}

// The first component of `path` equals `name` (case ignored).
bool FirstComponentIs(std::wstring_view path, std::wstring_view name) {
  return path.size() >= name.size() && EqualsNoCase(path.substr(0, name.size()), name) &&
         (path.size() == name.size() || IsSep(path[name.size()]));
}

// The names that stand for a device wherever they are the last component, in any case and with
// any extension ("nul", "Com1.txt", "aux .log"): the system opens the device, never a file.
bool IsDeviceName(std::wstring_view name) {
  std::wstring_view base = name.substr(0, name.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL"}) {
    if (EqualsNoCase(base, device)) return true;
  }
  if (base.size() != 4 || !(EqualsNoCase(base.substr(0, 3), L"COM") || EqualsNoCase(base.substr(0, 3), L"LPT"))) {
    return false;
  }
  const wchar_t n = base[3];
  return (n >= L'1' && n <= L'9') || n == L'\u00B9' || n == L'\u00B2' || n == L'\u00B3';
}

bool HasInvalidChar(std::wstring_view name) {
  for (const wchar_t c : name) {
    if (c < 32 || std::wstring_view(L"<>\":|?*").find(c) != std::wstring_view::npos) return true;
  }
  return false;
}

// Applies the components of `rest` to `parts`: "." stays, ".." goes up but never above the root,
// and trailing dots and blanks are no part of a name ("file.txt. " is "file.txt"); a component of
// nothing else names the folder it is in. The system drops them from the last component and a dot
// from the others; dropping them everywhere keeps a normalised path normalised, and names no
// folder that a plain path could not reach.
bool AddComponents(std::wstring_view rest, std::vector<std::wstring>& parts) {
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !IsSep(rest[j])) ++j;
    std::wstring_view comp = rest.substr(i, j - i);
    i = j;
    if (comp == L"..") {
      if (parts.empty()) return Fail(ERROR_PATH_NOT_FOUND);
      parts.pop_back();
      continue;
    }
    while (!comp.empty() && (comp.back() == L'.' || comp.back() == L' ')) comp.remove_suffix(1);
    if (comp.empty()) continue;
    if (HasInvalidChar(comp)) return Fail(ERROR_INVALID_NAME);
    parts.emplace_back(comp);
  }
  return true;
}

// The current directory a process starts with. A program started through CreateProcess gets its
// caller's current directory as its host folder, so a host folder on a drive of the machine is
// taken back as it is; anything else (a program started from the build tree or a shell) gets the
// System folder, as a service does: a relative name never leads out of the machine.
std::wstring InitialDirectory() {
  std::wstring initial = kSystemFolder;
  std::vector<char> buf(PATH_MAX);
  if (getcwd(buf.data(), buf.size()) == nullptr) return initial;
  const std::wstring inherited = HostToWindowsPath(buf.data());
  std::wstring normalized;
  if (Upper(inherited[0]) != kHostDrive && NormalizeWindowsPath(inherited, normalized)) initial = normalized;
  return initial;
}

// Finds the entry of `dir` whose name equals `name` case-insensitively; exact matches win.
bool FindEntryNoCase(const std::string& dir, const std::string& name, std::string& found) {
  HostFs& fs = GetHostFs();
  struct stat st;
  if (fs.Stat(dir + "/" + name, &st) == 0) {
    found = name;
    return true;
  }
  std::vector<std::string> names;
  if (fs.ReadDir(dir, names) != 0) return false;
  const std::wstring want = Utf8ToWideLossy(name);
  for (const auto& entry : names) {
    if (EqualsNoCase(Utf8ToWideLossy(entry), want)) {
      found = entry;
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> SysrootDir() {
  const char* root = std::getenv("AGENT_SYSROOT");
  if (root == nullptr || *root == '\0') return std::nullopt;
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

bool NormalizeWindowsPath(std::wstring_view in, std::wstring& normalized) {
  if (in.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  std::wstring_view path = in;
  const bool twoSeps = path.size() >= 2 && IsSep(path[0]) && IsSep(path[1]);
  if (twoSeps && path.size() >= 4 && path[2] == L'?' && IsSep(path[3])) {
    // The long form takes a drive path only: "\\?\UNC\..." names a share, which this machine
    // has none of, and any other object is nothing here.
    path.remove_prefix(4);
    if (FirstComponentIs(path, L"UNC")) return Fail(ERROR_BAD_NETPATH);
    if (!IsDriveRoot(path)) return Fail(ERROR_PATH_NOT_FOUND);
  } else if (twoSeps && path.size() >= 3 && path[2] == L'.' && (path.size() == 3 || IsSep(path[3]))) {
    return Fail(ERROR_FILE_NOT_FOUND);  // "\\.\...": the machine has no devices
  } else if (twoSeps) {
    return Fail(ERROR_BAD_NETPATH);
  }

  std::wstring drive;
  std::wstring rest;
  if (path.size() >= 2 && path[1] == L':') {
    if (!IsLetter(path[0])) return Fail(ERROR_INVALID_DRIVE);
    drive = {Upper(path[0]), L':'};
    rest = path.substr(2);
    if (rest.empty() || !IsSep(rest[0])) {
      // Drive-relative ("C:foo"): relative to the root of that drive; the host's tree is never
      // reached that way.
      if (drive[0] == kHostDrive) return Fail(ERROR_PATH_NOT_FOUND);
      rest = L"\\" + rest;
    }
  } else {
    // Relative to the current directory, which is always on a drive of the machine.
    const std::wstring cwd = CurrentDirectory();
    drive = cwd.substr(0, 2);
    rest = IsSep(path[0]) ? std::wstring(path) : cwd.substr(2) + L"\\" + std::wstring(path);
  }
  std::vector<std::wstring> parts;
  if (!AddComponents(rest, parts)) return false;
  if (!parts.empty() && IsDeviceName(parts.back())) return Fail(ERROR_FILE_NOT_FOUND);
  normalized = drive;
  for (const auto& p : parts) normalized += L"\\" + p;
  if (parts.empty()) normalized += L"\\";
  return true;
}

bool MapPath(std::wstring_view winPath, std::string& hostPath) {
  std::wstring norm;
  if (!NormalizeWindowsPath(winPath, norm)) return false;
  const wchar_t drive = norm[0];
  std::string base;
  if (drive == kHostDrive) {
    base = "";
  } else {
    auto root = SysrootDir();
    if (!root) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    base = *root + "/" + static_cast<char>(drive + 32);
    // A drive exists when its folder does (C always does): nothing on another drive is reachable,
    // so no call can make a drive appear by writing to it.
    struct stat st;
    if (drive != L'C' && !(GetHostFs().Stat(base, &st) == 0 && S_ISDIR(st.st_mode))) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
  }
  std::string current = base;
  bool exists = true;
  size_t i = 3;
  while (i <= norm.size() && i < norm.size()) {
    size_t j = norm.find(L'\\', i);
    if (j == std::wstring::npos) j = norm.size();
    std::string comp;
    if (!WideToUtf8(std::wstring_view(norm).substr(i, j - i), comp)) {
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
    std::string found;
    if (exists && FindEntryNoCase(current.empty() ? "/" : current, comp, found)) {
      current += "/" + found;
    } else {
      exists = false;
      current += "/" + comp;
    }
    i = j + 1;
  }
  hostPath = current.empty() ? "/" : current;
  return true;
}

std::wstring HostToWindowsPath(std::string_view hostPath) {
  std::string host(hostPath);
  if (auto root = SysrootDir()) {
    const std::string prefix = *root + "/";
    if (host.size() >= prefix.size() + 1 && host.compare(0, prefix.size(), prefix) == 0) {
      const char letter = host[prefix.size()];
      if (letter >= 'a' && letter <= 'y' && (host.size() == prefix.size() + 1 || host[prefix.size() + 1] == '/')) {
        std::wstring out(1, static_cast<wchar_t>(letter - 32));
        out += L":";
        std::wstring rest = Utf8ToWideLossy(host.substr(prefix.size() + 1));
        for (auto& c : rest) c = (c == L'/') ? L'\\' : c;
        out += rest.empty() ? L"\\" : rest;
        return out;
      }
    }
  }
  std::wstring rest = Utf8ToWideLossy(host);
  for (auto& c : rest) c = (c == L'/') ? L'\\' : c;
  if (rest.empty() || rest[0] != L'\\') rest = L"\\" + rest;
  return L"Z:" + rest;
}

std::wstring CurrentDirectory() {
  {
    std::lock_guard<std::mutex> lock(g_cwdMutex);
    if (!g_cwd.empty()) return g_cwd;
  }
  const std::wstring initial = InitialDirectory();
  std::lock_guard<std::mutex> lock(g_cwdMutex);
  if (g_cwd.empty()) g_cwd = initial;
  return g_cwd;
}

bool SetCurrentDirectoryPath(std::wstring_view winPath) {
  std::wstring norm;
  if (!NormalizeWindowsPath(winPath, norm)) return false;
  // Relative names resolve against the current directory, and they stay inside the machine.
  if (norm[0] == kHostDrive) return Fail(ERROR_ACCESS_DENIED);
  std::string host;
  if (!MapPath(norm, host)) return false;
  struct stat st;
  if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::lock_guard<std::mutex> lock(g_cwdMutex);
  g_cwd = norm;
  return true;
}

}  // namespace plat

extern "C" DWORD GetCurrentDirectoryW(DWORD bufferChars, WCHAR* buffer) {
  const std::wstring cwd = plat::CurrentDirectory();
  if (buffer == nullptr || bufferChars < cwd.size() + 1) return static_cast<DWORD>(cwd.size() + 1);
  cwd.copy(buffer, cwd.size());
  buffer[cwd.size()] = L'\0';
  return static_cast<DWORD>(cwd.size());
}

extern "C" BOOL SetCurrentDirectoryW(const WCHAR* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return plat::SetCurrentDirectoryPath(path) ? TRUE : FALSE;
}
