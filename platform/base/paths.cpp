#include "platform/base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/base/hostfs.h"
#include "platform/base/textconv.h"

namespace plat {
namespace {

std::mutex g_cwdMutex;
std::wstring g_cwd;  // empty until first asked for

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring ProgramFolder() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return L"C:\\Windows\\System32";
  std::string exe(buf, static_cast<size_t>(n));
  const auto slash = exe.rfind('/');
  return HostToWindowsPath(slash == 0 ? "/" : exe.substr(0, slash));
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
  if (in.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::wstring path(in);
  if (path.size() >= 4 && IsSep(path[0]) && IsSep(path[1]) && path[2] == L'?' && IsSep(path[3])) {
    path.erase(0, 4);
  }
  if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) {
    SetLastError(ERROR_BAD_NETPATH);
    return false;
  }
  std::wstring drive;
  std::wstring rest;
  if (path.size() >= 2 && path[1] == L':') {
    const wchar_t d = path[0];
    if (!((d >= L'a' && d <= L'z') || (d >= L'A' && d <= L'Z'))) {
      SetLastError(ERROR_INVALID_DRIVE);
      return false;
    }
    drive = std::wstring(1, static_cast<wchar_t>(d >= L'a' ? d - 32 : d)) + L":";
    rest = path.substr(2);
    if (rest.empty() || !IsSep(rest[0])) {
      // Drive-relative ("C:foo"): relative to the root of that drive.
      rest = L"\\" + rest;
    }
  } else if (!path.empty() && IsSep(path[0])) {
    const std::wstring cwd = CurrentDirectory();
    drive = cwd.substr(0, 2);
    rest = path;
  } else {
    const std::wstring cwd = CurrentDirectory();
    drive = cwd.substr(0, 2);
    rest = cwd.substr(2) + L"\\" + path;
  }
  std::vector<std::wstring> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !IsSep(rest[j])) ++j;
    if (j > i) {
      std::wstring comp = rest.substr(i, j - i);
      if (comp == L".") {
      } else if (comp == L"..") {
        if (parts.empty()) {
          SetLastError(ERROR_PATH_NOT_FOUND);
          return false;
        }
        parts.pop_back();
      } else {
        if (comp.find_first_of(L"<>\"|?*") != std::wstring::npos || comp.find(L':') != std::wstring::npos) {
          SetLastError(ERROR_INVALID_NAME);
          return false;
        }
        parts.push_back(std::move(comp));
      }
    }
    i = j;
  }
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
  if (drive == L'Z') {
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
      if (letter >= 'a' && letter <= 'y' &&
          (host.size() == prefix.size() + 1 || host[prefix.size() + 1] == '/')) {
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
  std::lock_guard<std::mutex> lock(g_cwdMutex);
  if (g_cwd.empty()) {
    std::wstring folder = ProgramFolder();
    g_cwd = folder;
  }
  return g_cwd;
}

bool SetCurrentDirectoryPath(std::wstring_view winPath) {
  std::wstring norm;
  if (!NormalizeWindowsPath(winPath, norm)) return false;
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
