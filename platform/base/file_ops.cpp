// Calls on names: delete, move, copy, attributes, folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <vector>

#include "platform/base/delayedmove.h"
#include "platform/base/file_args.h"
#include "platform/base/file_info.h"
#include "platform/base/handles.h"
#include "platform/base/files.h"
#include "platform/base/hostfs.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"

using namespace plat::files;  // the helpers shared by the file calls

namespace {

// Runs a call of the wide family with a narrow (UTF-8) path.
template <class F>
auto WithWidePath(const char* path, F call, decltype(call(nullptr)) failure) {
  std::wstring wide;
  const WCHAR* widePath;
  return WidenPath(path, wide, widePath) ? call(widePath) : failure;
}

// Flushes a folder so that a rename in it survives a crash.
void SyncFolder(const std::string& folder) {
  plat::HostFs& fs = plat::GetHostFs();
  const int fd = fs.Open(folder, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return;
  fs.Sync(fd);
  fs.Close(fd);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Copies a regular file's bytes, attributes and last-write time; a target left half-written is
// removed. The target is created or truncated; the caller has checked what may be replaced.
BOOL CopyHostFile(const std::string& from, const struct stat& fromSt, const std::string& to, bool writeThrough) {
  plat::HostFs& fs = plat::GetHostFs();
  const int in = fs.Open(from, O_RDONLY, 0);
  if (in < 0) return FailHost(errno, from);
  // A new copy of a program runs as its source does: the execute bits come along.
  const int out = fs.Open(to, O_WRONLY | O_CREAT | O_TRUNC, 0666 | (fromSt.st_mode & 0111));
  if (out < 0) {
    const int err = errno;
    fs.Close(in);
    return FailHost(err, to);
  }
  int err = 0;
  // Inside the kernel while the host can (no copy through this process). Reads and writes go on
  // from where that stopped: where it cannot (another file system, a wrapped one), and to the end
  // (a file whose size the host does not know, as of /proc, looks empty to the kernel's copy).
  for (;;) {
    const ssize_t n = fs.CopyRange(in, out, size_t(1) << 30);
    if (n > 0) continue;
    if (n < 0 && errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF) {
      err = errno;
    }
    break;
  }
  std::vector<char> buffer(err != 0 ? 0 : 1 << 16);
  while (err == 0) {
    const ssize_t n = fs.Read(in, buffer.data(), buffer.size());
    if (n <= 0) {
      if (n < 0) err = errno;
      break;
    }
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = fs.Write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w <= 0) {
        err = w < 0 ? errno : ENOSPC;
      } else {
        done += w;
      }
    }
    if (err != 0) break;
  }
  if (err == 0 && writeThrough && fs.Sync(out) != 0) err = errno;
  fs.Close(in);
  fs.Close(out);
  if (err == 0) {
    const struct timespec times[2] = {fromSt.st_atim, fromSt.st_mtim};
    if (fs.SetTimes(to, times) != 0 || !CopyStoredAttributes(from, fromSt, to)) err = errno;
  }
  if (err != 0) {
    // A partial copy is worse than none: the caller would take it for the file.
    fs.Unlink(to);
    SetLastError(static_cast<DWORD>(plat::ErrnoToWinError(err)));
    return FALSE;
  }
  return TRUE;
}

// The host path of `to` as the caller spelled its last component, for a rename that only changes
// the case of a name (the mapping would otherwise find the existing name).
std::string SpelledTarget(const WCHAR* to, const std::string& mappedTo) {
  std::wstring_view given(to);
  const auto cut = given.find_last_of(L"\\/");
  std::string last;
  if (!plat::WideToUtf8(cut == std::wstring_view::npos ? given : given.substr(cut + 1), last) || last.empty()) {
    return mappedTo;
  }
  return HostParent(mappedTo) + "/" + last;
}

}  // namespace

extern "C" BOOL DeleteFileW(const WCHAR* path) {
  std::string host;
  if (!ResolvePath(path, host)) return FALSE;
  struct stat st;
  if (!StatHost(host, st)) return FailHost(errno, host);
  if (S_ISDIR(st.st_mode) || IsReadOnlyFile(st)) return Fail(ERROR_ACCESS_DENIED);
  if (plat::GetHostFs().Unlink(host) != 0) return FailHost(errno, host);
  return TRUE;
}

extern "C" BOOL DeleteFileA(const char* path) { return WithWidePath(path, DeleteFileW, FALSE); }

extern "C" BOOL MoveFileExW(const WCHAR* from, const WCHAR* to, DWORD flags) {
  if ((flags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0) return plat::RecordDelayedMove(from, to, flags);
  const DWORD known = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;
  if ((flags & ~known) != 0 || to == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string src, dst;
  if (!ResolvePath(from, src) || !ResolvePath(to, dst)) return FALSE;
  struct stat srcSt, dstSt;
  if (!StatHost(src, srcSt)) return FailHost(errno, src);
  if (StatHost(dst, dstSt)) {
    if (SameFile(srcSt, dstSt)) {
      // Only the case of the name changes (or nothing at all).
      dst = SpelledTarget(to, dst);
    } else {
      if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) return Fail(ERROR_ALREADY_EXISTS);
      if (S_ISDIR(dstSt.st_mode) || S_ISDIR(srcSt.st_mode) || IsReadOnlyFile(dstSt)) return Fail(ERROR_ACCESS_DENIED);
    }
  }
  plat::HostFs& fs = plat::GetHostFs();
  if (fs.Rename(src, dst) != 0) {
    if (errno != EXDEV) return FailHost(errno, dst);
    if ((flags & MOVEFILE_COPY_ALLOWED) == 0 || S_ISDIR(srcSt.st_mode)) return Fail(ERROR_NOT_SAME_DEVICE);
    if (!CopyHostFile(src, srcSt, dst, (flags & MOVEFILE_WRITE_THROUGH) != 0)) return FALSE;
    // The copy is whole; a source that cannot go leaves two files rather than none.
    if (fs.Unlink(src) != 0) return FailHost(errno, src);
  }
  if ((flags & MOVEFILE_WRITE_THROUGH) != 0) SyncFolder(HostParent(dst));
  return TRUE;
}

extern "C" BOOL MoveFileW(const WCHAR* from, const WCHAR* to) { return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED); }

extern "C" BOOL CopyFileW(const WCHAR* from, const WCHAR* to, BOOL failIfExists) {
  std::string src, dst;
  if (!ResolvePath(from, src) || !ResolvePath(to, dst)) return FALSE;
  struct stat srcSt, dstSt;
  if (!StatHost(src, srcSt)) return FailHost(errno, src);
  if (S_ISDIR(srcSt.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (StatHost(dst, dstSt)) {
    if (failIfExists) return Fail(ERROR_FILE_EXISTS);
    if (SameFile(srcSt, dstSt)) return Fail(ERROR_SHARING_VIOLATION);
    if (S_ISDIR(dstSt.st_mode) || IsReadOnlyFile(dstSt)) return Fail(ERROR_ACCESS_DENIED);
  } else if (errno != ENOENT) {
    return FailHost(errno, dst);
  }
  return CopyHostFile(src, srcSt, dst, false);
}

extern "C" BOOL CopyFileA(const char* from, const char* to, BOOL failIfExists) {
  std::wstring wideTo;
  const WCHAR* toPath;
  if (!WidenPath(to, wideTo, toPath)) return FALSE;
  return WithWidePath(
      from, [&](const WCHAR* fromPath) { return CopyFileW(fromPath, toPath, failIfExists); }, FALSE);
}

extern "C" DWORD GetFileAttributesW(const WCHAR* path) {
  std::string host;
  if (!ResolvePath(path, host)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (!StatHost(host, st)) {
    SetLastError(HostError(errno, host));
    return INVALID_FILE_ATTRIBUTES;
  }
  // A symbolic link is a reparse point to the system: callers that must stay inside a folder see it.
  struct stat link;
  const DWORD reparse = ::lstat(host.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT : 0;
  return AttributesOf(host, st) | reparse;
}

extern "C" DWORD GetFileAttributesA(const char* path) {
  return WithWidePath(path, GetFileAttributesW, INVALID_FILE_ATTRIBUTES);
}

extern "C" DWORD GetLongPathNameW(const WCHAR* shortPath, WCHAR* longPath, DWORD longPathChars) {
  if (shortPath == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (GetFileAttributesW(shortPath) == INVALID_FILE_ATTRIBUTES) return 0;
  const size_t length = std::wcslen(shortPath);
  if (longPath == nullptr || longPathChars <= length) return static_cast<DWORD>(length + 1);
  std::wmemmove(longPath, shortPath, length + 1);
  return static_cast<DWORD>(length);
}

// The narrow form: the wide result in the ANSI code page (UTF-8 here), counted in bytes.
extern "C" DWORD GetLongPathNameA(const char* shortPath, char* longPath, DWORD longPathChars) {
  if (shortPath == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring wideShort;
  const WCHAR* widePath;
  if (!WidenPath(shortPath, wideShort, widePath)) return 0;
  const DWORD needed = GetLongPathNameW(widePath, nullptr, 0);
  if (needed == 0) return 0;
  std::wstring wideLong(needed, L'\0');
  const DWORD length = GetLongPathNameW(widePath, wideLong.data(), needed);
  if (length == 0) return 0;
  wideLong.resize(length);
  std::string narrow;
  if (!plat::WideToUtf8(wideLong, narrow)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (longPath == nullptr || longPathChars <= narrow.size()) return static_cast<DWORD>(narrow.size() + 1);
  std::memcpy(longPath, narrow.c_str(), narrow.size() + 1);
  return static_cast<DWORD>(narrow.size());
}

extern "C" BOOL SetFileAttributesW(const WCHAR* path, DWORD attributes) {
  std::string host;
  if (!ResolvePath(path, host)) return FALSE;
  struct stat st;
  if (!StatHost(host, st)) return FailHost(errno, host);
  if (!StoreAttributes(host, st, attributes)) return FailHost(errno, host);
  return TRUE;
}

extern "C" BOOL CreateDirectoryW(const WCHAR* path, LPSECURITY_ATTRIBUTES /*security*/) {
  std::string host;
  if (!ResolvePath(path, host, kMaxFolderPathChars)) return FALSE;
  // The root of a drive is the drive itself: it cannot be made, only refused.
  std::wstring normalized;
  if (plat::NormalizeWindowsPath(path, normalized) && normalized.size() == 3) return Fail(ERROR_ACCESS_DENIED);
  if (plat::GetHostFs().MkDir(host, 0777) != 0) return FailHost(errno, host);
  return TRUE;
}

extern "C" BOOL CreateDirectoryA(const char* path, LPSECURITY_ATTRIBUTES security) {
  return WithWidePath(
      path, [&](const WCHAR* widePath) { return CreateDirectoryW(widePath, security); }, FALSE);
}

extern "C" BOOL RemoveDirectoryW(const WCHAR* path) {
  std::string host;
  if (!ResolvePath(path, host)) return FALSE;
  struct stat st;
  if (!StatHost(host, st)) return FailHost(errno, host);
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if ((AttributesOf(host, st) & FILE_ATTRIBUTE_READONLY) != 0) return Fail(ERROR_ACCESS_DENIED);
  if (plat::GetHostFs().RmDir(host) != 0) return FailHost(errno, host);
  return TRUE;
}

extern "C" BOOL MoveFileA(const char* from, const char* to) {
  std::wstring wideTo;
  const WCHAR* toPath;
  if (!WidenPath(to, wideTo, toPath)) return FALSE;
  return WithWidePath(
      from, [&](const WCHAR* fromPath) { return MoveFileW(fromPath, toPath); }, FALSE);
}

extern "C" BOOL SetFileAttributesA(const char* path, DWORD attributes) {
  return WithWidePath(
      path, [&](const WCHAR* widePath) { return SetFileAttributesW(widePath, attributes); }, FALSE);
}

extern "C" BOOL RemoveDirectoryA(const char* path) { return WithWidePath(path, RemoveDirectoryW, FALSE); }

namespace {

std::wstring TempName(const std::wstring& folder, const std::wstring& prefix, UINT unique) {
  std::wstring name = folder;
  if (!name.empty() && name.back() != L'\\' && name.back() != L'/') name += L'\\';
  wchar_t number[16];
  std::swprintf(number, 16, L"%X", unique);
  return name + prefix.substr(0, 3) + number + L".TMP";
}

}  // namespace

extern "C" UINT GetTempFileNameW(const WCHAR* folder, const WCHAR* prefix, UINT unique, WCHAR* tempFileName) {
  if (folder == nullptr || tempFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring pre = prefix != nullptr ? prefix : L"";
  auto fits = [](const std::wstring& name) { return name.size() < MAX_PATH; };
  if (unique != 0) {
    const std::wstring name = TempName(folder, pre, unique);
    if (!fits(name)) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    std::wmemcpy(tempFileName, name.c_str(), name.size() + 1);
    return unique;
  }
  // The system counts up in 16 bits from a start of its own until a name is free.
  UINT number = (static_cast<UINT>(::getpid()) * 2654435761u + static_cast<UINT>(time(nullptr))) & 0xFFFFu;
  for (UINT tries = 0; tries < 0xFFFFu; ++tries, number = (number & 0xFFFFu) + 1) {
    if (number == 0 || number > 0xFFFFu) number = 1;
    const std::wstring name = TempName(folder, pre, number);
    if (!fits(name)) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      std::wmemcpy(tempFileName, name.c_str(), name.size() + 1);
      SetLastError(ERROR_SUCCESS);
      return number;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return 0;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

extern "C" UINT GetTempFileNameA(const char* folder, const char* prefix, UINT unique, char* tempFileName) {
  if (tempFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring widePrefix;
  const WCHAR* prefixPath = nullptr;
  if (prefix != nullptr && !WidenPath(prefix, widePrefix, prefixPath)) return 0;
  WCHAR wide[MAX_PATH];
  const UINT result = WithWidePath(
      folder, [&](const WCHAR* widePath) { return GetTempFileNameW(widePath, prefixPath, unique, wide); }, 0u);
  if (result == 0) return 0;
  const std::string narrow = plat::WideToUtf8Lossy(wide);
  if (narrow.size() >= MAX_PATH) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  std::memcpy(tempFileName, narrow.c_str(), narrow.size() + 1);
  return result;
}
