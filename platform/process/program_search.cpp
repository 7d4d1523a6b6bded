/*
 * Turns the name of a program into the host path of an existing regular file. A name with a folder
 * or drive in it is mapped directly; a bare name is tried in a list of folders, and the first that
 * holds the file wins. Both public functions rely on MapFile, which normalizes the Windows path,
 * maps it to the host and checks the result with stat. hostPath is written on success alone, and a
 * failure is reported as ERROR_FILE_NOT_FOUND whatever the cause.
 */
#include "platform/process/program_search.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "platform/base/knownfolders.h"
#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/wintypes.h"

namespace plat::proc {
namespace {

bool IsBareName(std::wstring_view name) { return name.find_first_of(L"\\/:") == std::wstring_view::npos; }

// A dot counts in the last part of the path alone: C:\v1.2\tool becomes C:\v1.2\tool.exe, while
// tool.bin stays as it is.
std::wstring WithExtension(std::wstring_view name) {
  const size_t slash = name.find_last_of(L"\\/:");
  const std::wstring_view last = slash == std::wstring_view::npos ? name : name.substr(slash + 1);
  std::wstring out(name);
  if (last.find(L'.') == std::wstring_view::npos) out += L".exe";
  return out;
}

// A regular file at that Windows path (a folder of that name does not count).
bool MapFile(std::wstring_view winPath, std::string& hostPath) {
  std::wstring normalized;
  std::string host;
  if (!NormalizeWindowsPath(winPath, normalized) || !MapPath(normalized, host)) return false;
  struct stat st;
  if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  hostPath = std::move(host);
  return true;
}

std::wstring ProgramFolder() {
  std::wstring path(4 * MAX_PATH, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // If the call returned 0, the path becomes empty, no backslash is found, and FindProgram skips
  // the empty folder.
  path.resize(n);
  const size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The Windows folders of PATH (";"-separated, each a drive path); the host's own entries are not.
std::vector<std::wstring> PathFolders() {
  std::vector<std::wstring> folders;
  const char* value = std::getenv("PATH");
  if (value == nullptr) return folders;
  const std::wstring path = Utf8ToWideLossy(value);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring entry = path.substr(start, end - start);
    while (!entry.empty() && entry.front() == L' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == L' ') entry.pop_back();
    // A host PATH such as /usr/bin:/bin has no semicolon and forms one entry; its second character
    // is no colon, so it is dropped.
    const bool drivePath = entry.size() >= 2 && entry[1] == L':' &&
                           ((entry[0] >= L'A' && entry[0] <= L'Z') || (entry[0] >= L'a' && entry[0] <= L'z'));
    if (drivePath) folders.push_back(entry);
    start = end + 1;
  }
  return folders;
}

}  // namespace

bool FindProgram(std::wstring_view name, std::string& hostPath) {
  const std::wstring file = WithExtension(name);
  bool found = false;
  if (!name.empty() && !IsBareName(name)) {
    found = MapFile(file, hostPath);
  } else if (!name.empty()) {
    // The order decides which of several files with the same name is taken; the folders of PATH
    // come last.
    std::vector<std::wstring> folders = {ProgramFolder(), CurrentDirectory(), kSystemFolder, kWindowsFolder};
    for (auto& folder : PathFolders()) folders.push_back(std::move(folder));
    for (const auto& folder : folders) {
      if (!folder.empty() && MapFile(folder + L"\\" + file, hostPath)) {
        found = true;
        break;
      }
    }
  }
  if (!found) SetLastError(ERROR_FILE_NOT_FOUND);
  return found;
}

// Unlike FindProgram, this adds no extension and searches no folders.
bool MapProgramPath(std::wstring_view path, std::string& hostPath) {
  if (!path.empty() && MapFile(path, hostPath)) return true;
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
}

}  // namespace plat::proc
