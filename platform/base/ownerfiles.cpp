#include "platform/base/ownerfiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>

#include "platform/base/hostfs.h"
#include "platform/base/mappedfiles.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"

namespace plat {
namespace {

constexpr mode_t kOthers = S_IRWXG | S_IRWXO;
constexpr const char* kSideFiles[] = {"-wal", "-shm", "-journal"};

// Takes the rights of group and others off a regular file; a missing file is left alone.
void DropOthers(HostFs& fs, const std::string& path) {
  struct stat st {};
  if (fs.Stat(path, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & kOthers) == 0) return;
  fs.Chmod(path, st.st_mode & 07777 & ~kOthers);
}

void DropOthersFromSideFiles(HostFs& fs, const std::string& hostPath) {
  for (const char* suffix : kSideFiles) DropOthers(fs, hostPath + suffix);
}

// Closing any descriptor of a file drops every POSIX lock this process holds on it, SQLite's
// included. A file made here is new, so no connection of this process has it yet; the lock keeps
// every other caller in this process from opening it before the descriptor is closed again.
std::mutex& CreateLock() {
  static std::mutex lock;
  return lock;
}

// The host path MapPath gives when every component of `normalized` exists as spelled: the mapping
// prefers the exact spelling, so then it is this one. Empty when a name cannot be a host name.
std::string ExactSpelling(const std::wstring& normalized) {
  std::string host;
  if (normalized[0] != kHostDrive) {
    auto root = SysrootDir();
    if (!root) return {};
    host = *root + "/" + static_cast<char>(normalized[0] + 32);
  }
  std::string tail;
  if (normalized.size() <= 3 || !WideToUtf8(std::wstring_view(normalized).substr(3), tail)) return {};
  for (char& c : tail) c = c == '\\' ? '/' : c;
  return host + "/" + tail;
}

// The owner-only fix-up of a file that exists, `st` its status.
void DropOthersFromExisting(HostFs& fs, const std::string& hostPath, const struct stat& st) {
  // The usual case costs nothing more: side files are made with the main file's mode, so they need
  // tightening only together with a main file an earlier version left readable by others.
  if (!S_ISREG(st.st_mode) || (st.st_mode & kOthers) == 0) return;
  fs.Chmod(hostPath, st.st_mode & 07777 & ~kOthers);
  DropOthersFromSideFiles(fs, hostPath);
}

}  // namespace

void PrepareOwnerOnlyDatabase(const std::string& hostPath) {
  HostFs& fs = GetHostFs();
  struct stat st {};
  if (fs.Stat(hostPath, &st) != 0) {
    if (errno != ENOENT) return;
    {
      std::lock_guard<std::mutex> lock(CreateLock());
      const int fd = fs.Open(hostPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) fs.Close(fd);
    }
    DropOthersFromSideFiles(fs, hostPath);  // left behind by a database that was deleted
    return;
  }
  DropOthersFromExisting(fs, hostPath, st);
}

// The host file of an existing database whose path is spelled as the file is (every open of the
// agent's own), found with one stat, which also serves the owner-only check, in place of one per
// component; false for any other path, which then takes the full mapping.
static bool MapExistingDatabase(const std::wstring& path, std::string& host, struct stat& st) {
  std::wstring normalized;
  if (!NormalizeWindowsPath(path, normalized)) return false;
  host = ExactSpelling(normalized);
  return !host.empty() && GetHostFs().Stat(host, &st) == 0;
}

bool MapDatabasePath(const char* path, std::string& host, struct stat& st, bool& existing) {
  // The agent opens its database at every call: the answer for an existing file is remembered,
  // and checked against the file by one stat (mappedfiles.h).
  existing = RecallMappedFile(path, host, st);
  if (existing) return true;
  std::wstring wide;
  if (!Utf8ToWide(path, wide)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  existing = MapExistingDatabase(wide, host, st);
  if (existing) {
    RememberMappedFile(path, host, st);
    return true;
  }
  return MapPath(wide, host);
}

}  // namespace plat

extern "C" DWORD GetDatabaseHostPathA(LPCSTR path, DWORD flags, LPSTR buffer, DWORD bufferBytes) {
  return GetDatabaseHostPathExA(path, flags, buffer, bufferBytes, nullptr);
}

extern "C" DWORD GetDatabaseHostPathExA(LPCSTR path, DWORD flags, LPSTR buffer, DWORD bufferBytes,
                                        DATABASE_FILE_ID* fileId) {
  if (fileId != nullptr) *fileId = {};
  if (path == nullptr || (flags & ~DATABASE_PATH_OWNER_ONLY) != 0 || (buffer == nullptr && bufferBytes != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    std::string host;
    struct stat st {};
    bool existing = false;
    if (!plat::MapDatabasePath(path, host, st, existing)) return 0;
    if (host.size() >= UINT32_MAX) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    if (fileId != nullptr && existing) *fileId = {st.st_dev, st.st_ino};
    if (host.size() >= bufferBytes) {
      return static_cast<DWORD>(host.size() + 1);
    }
    if (flags & DATABASE_PATH_OWNER_ONLY) {
      if (existing) {
        plat::DropOthersFromExisting(plat::GetHostFs(), host, st);
      } else {
        plat::PrepareOwnerOnlyDatabase(host);
      }
    }
    host.copy(buffer, host.size());
    buffer[host.size()] = '\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(host.size());
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}
