/*
 * Turns path arguments into host paths and host errors into last-error codes. ResolvePath
 * normalizes, checks the length and maps; after a failed host call, FailHost picks the code
 * through HostError, which looks at the parent folder for ENOENT.
 */
#include "platform/base/file_args.h"

#include <cerrno>

#include "platform/base/hostfs.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"

namespace plat::files {

bool ResolvePath(const WCHAR* path, std::string& host, size_t maxChars) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::wstring_view given(path);
  const bool extended = given.size() >= 4 && given.substr(0, 4) == L"\\\\?\\";
  std::wstring normalized;
  if (!NormalizeWindowsPath(given, normalized)) return false;
  // The limit applies to the normalized path, not to the text as given; the prefix was looked for
  // in the given text.
  if (!extended && normalized.size() > maxChars) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return MapPath(normalized, host);
}

bool WidenPath(const char* path, std::wstring& wide, const WCHAR*& result) {
  result = nullptr;
  if (path == nullptr) return true;
  if (!Utf8ToWide(path, wide)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  result = wide.c_str();
  return true;
}

std::string HostParent(const std::string& host) {
  const auto slash = host.rfind('/');
  // "/a/b" gives "/a"; "/a" and a name without a slash give "/".
  return slash == std::string::npos || slash == 0 ? std::string("/") : host.substr(0, slash);
}

bool StatHost(const std::string& host, struct stat& st) { return GetHostFs().Stat(host, &st) == 0; }

DWORD MissingError(const std::string& host) {
  struct stat st;
  const std::string parent = HostParent(host);
  return StatHost(parent, st) && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD HostError(int err, const std::string& host) {
  if (err == ENOENT) return MissingError(host);
  if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return static_cast<DWORD>(ErrnoToWinError(err));
}

// The error is passed by value because the parent lookup may overwrite errno.
BOOL FailHost(int err, const std::string& host) { return Fail(HostError(err, host)); }

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace plat::files
