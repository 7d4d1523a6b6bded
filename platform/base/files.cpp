// Opening files and the calls on an open file handle.
#include "platform/base/files.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>

#include "platform/base/devicepaths.h"
#include "platform/base/file_args.h"
#include "platform/base/file_info.h"
#include "platform/base/handles.h"
#include "platform/base/hostfs.h"
#include "platform/base/time.h"

namespace plat::files {
namespace {

// An open host file (or folder, for its times) behind a file handle.
class FileObject final : public Object {
 public:
  FileObject(int fd, bool readable, bool writable) : fd_(fd), readable_(readable), writable_(writable) {}
  // Runs when the last shared_ptr to the object goes, so the descriptor is closed exactly once,
  // and never while a call still holds the object.
  ~FileObject() override { GetHostFs().Close(fd_); }

  int fd() const { return fd_; }
  bool readable() const { return readable_; }
  bool writable() const { return writable_; }
  // A name for calls that take a path (extended attributes, times): the open file itself, wherever
  // it has been moved since.
  std::string self() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  const int fd_;
  // The rights are kept apart from the descriptor because the two can differ: a handle opened with
  // neither read nor write access still has an O_RDONLY descriptor, and ReadFile must refuse it.
  const bool readable_;
  const bool writable_;
};

// The callers hold the returned pointer for the whole call, so closing the handle on another
// thread cannot close the descriptor under them.
std::shared_ptr<FileObject> LookupFile(HANDLE handle) { return LookupHandleAs<FileObject>(handle); }

bool CanRead(DWORD access) { return (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0; }
// FILE_APPEND_DATA alone counts as writing. The result decides the host open mode as well as the
// writable flag that WriteFile, SetEndOfFile, FlushFileBuffers and SetFileTime check.
bool CanWrite(DWORD access) {
  return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}
// Only FILE_APPEND_DATA: every write goes to the end of the file.
bool AppendOnly(DWORD access) {
  // Any broader write right cancels append mode: FILE_APPEND_DATA with GENERIC_READ appends, while
  // FILE_APPEND_DATA with FILE_WRITE_DATA writes at the handle's position.
  return (access & FILE_APPEND_DATA) != 0 && (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) == 0;
}

// The attributes a creator can choose; CreateFileW's other attribute bits are masked away by this
// before anything is stored.
constexpr DWORD kCreationAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

HANDLE FailOpen(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// A folder handle is never readable, so ReadFile on it fails with ERROR_ACCESS_DENIED. Write
// access is recorded although the descriptor is O_RDONLY, because SetFileTime asks for it before
// changing a folder's times.
HANDLE OpenFolder(const std::string& host, DWORD access) {
  const int fd = plat::GetHostFs().Open(host, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return FailOpen(HostError(errno, host));
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::make_shared<FileObject>(fd, false, CanWrite(access)));
}

// Gives a file the system does create or replace the attributes asked for (ARCHIVE included).
void ApplyCreationAttributes(int fd, const std::string& host, DWORD attributes, bool existed) {
  attributes &= kCreationAttributes;
  // A replaced file goes on even with no attributes asked for, so that ARCHIVE alone is stored for
  // it in place of what the old file had.
  if (attributes == 0 && !existed) return;  // a new file reports ARCHIVE without storing anything
  struct stat st;
  if (GetHostFs().FStat(fd, &st) == 0) StoreAttributes(host, st, attributes | FILE_ATTRIBUTE_ARCHIVE);
}

}  // namespace
}  // namespace plat::files

using namespace plat::files;  // the helpers shared by the file calls

namespace {
// Null until an opener is set. Atomic, because CreateFileW may read it on one thread while another
// sets it.
std::atomic<plat::DeviceOpener> g_deviceOpener{nullptr};
}  // namespace

void plat::SetDeviceOpener(DeviceOpener opener) { g_deviceOpener.store(opener); }

// Looks at the name first and then opens it, because the checks and the last error depend on
// whether the file exists. An existing file is opened without O_CREAT and a missing one with
// O_CREAT and O_EXCL, so a change between look and open shows up as an error and starts another
// round.
extern "C" HANDLE CreateFileW(const WCHAR* path, DWORD access, DWORD /*share*/, LPSECURITY_ATTRIBUTES /*security*/,
                              DWORD disposition, DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
  // The dispositions are consecutive numbers, so a range check covers them. TRUNCATE_EXISTING
  // needs write access, since it empties the file.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
      (disposition == TRUNCATE_EXISTING && !CanWrite(access))) {
    return FailOpen(ERROR_INVALID_PARAMETER);
  }
  if (const plat::DeviceOpener opener = g_deviceOpener.load();
      opener != nullptr && path != nullptr && std::wcsncmp(path, L"\\\\.\\", 4) == 0) {
    // Null from the opener means the path is not one of its devices, and the path goes on as an
    // ordinary file. INVALID_HANDLE_VALUE is not null, so an opener's failure is returned as it
    // is.
    if (HANDLE device = opener(path, access); device != nullptr) return device;
  }
  std::string host;
  if (!ResolvePath(path, host)) return INVALID_HANDLE_VALUE;
  const bool writable = CanWrite(access);
  // With neither right the file is still opened O_RDONLY, which serves the calls that only ask for
  // size or times.
  int flags = CanRead(access) && writable ? O_RDWR : (writable ? O_WRONLY : O_RDONLY);
  if (AppendOnly(access)) flags |= O_APPEND;
  // The low 16 bits hold the file attributes; flags such as FILE_FLAG_BACKUP_SEMANTICS lie above
  // them and are tested on the full value.
  const DWORD attributes = flagsAndAttributes & 0xFFFFu;

  // The name may appear or vanish between the look and the open; a few rounds settle it.
  for (int round = 0; round < 4; ++round) {
    struct stat st;
    if (StatHost(host, st)) {
      if (disposition == CREATE_NEW) return FailOpen(ERROR_FILE_EXISTS);
      if (S_ISDIR(st.st_mode)) {
        // A folder opens only when the caller asks for it with FILE_FLAG_BACKUP_SEMANTICS, and
        // only with a disposition that would neither create nor empty it.
        const bool canOpen = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0 &&
                             (disposition == OPEN_EXISTING || disposition == OPEN_ALWAYS);
        return canOpen ? OpenFolder(host, access) : FailOpen(ERROR_ACCESS_DENIED);
      }
      const bool replaces = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
      // This and the hidden/system check must come before the open, because O_TRUNC discards the
      // old content at once.
      if (IsReadOnlyFile(st) && (writable || replaces)) return FailOpen(ERROR_ACCESS_DENIED);
      if (disposition == CREATE_ALWAYS) {
        // Replacing a hidden or system file must say so, or the system refuses.
        const DWORD current = AttributesOf(host, st);
        const DWORD guarded = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        // Refuses when the file has a guarded attribute that the caller did not name: a hidden and
        // system file replaced with only HIDDEN given leaves SYSTEM over and fails.
        if ((current & guarded & ~attributes) != 0) return FailOpen(ERROR_ACCESS_DENIED);
      }
      const int fd = plat::GetHostFs().Open(host, flags | (replaces ? O_TRUNC : 0), 0);
      if (fd < 0) {
        // The file vanished after the look. The next round treats it as missing, so OPEN_ALWAYS
        // creates it and OPEN_EXISTING fails.
        if (errno == ENOENT) continue;
        return FailOpen(HostError(errno, host));
      }
      if (disposition == CREATE_ALWAYS) ApplyCreationAttributes(fd, host, attributes, true);
      // The call succeeds either way; ERROR_ALREADY_EXISTS is how a caller of CREATE_ALWAYS or
      // OPEN_ALWAYS learns that the file was there before.
      SetLastError(disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
      return plat::InsertHandle(std::make_shared<FileObject>(fd, CanRead(access), writable));
    }
    if (errno != ENOENT) return FailOpen(HostError(errno, host));
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return FailOpen(MissingError(host));
    // A new file's creator may run it, as the system grants the creator full access: a program
    // written on the machine (a download, an installer's copy) starts without a later change.
    const mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0555 : 0777;
    // O_EXCL makes sure this call created the file. The mode limits later opens only, so a
    // read-only file can still be written through the handle that creates it.
    const int fd = plat::GetHostFs().Open(host, flags | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
      // Someone else created the file first. The next round applies the rules for an existing
      // file, so CREATE_NEW then fails with ERROR_FILE_EXISTS.
      if (errno == EEXIST) continue;
      return FailOpen(HostError(errno, host));
    }
    ApplyCreationAttributes(fd, host, attributes, false);
    SetLastError(ERROR_SUCCESS);
    return plat::InsertHandle(std::make_shared<FileObject>(fd, CanRead(access), writable));
  }
  return FailOpen(ERROR_SHARING_VIOLATION);
}

extern "C" HANDLE CreateFileA(const char* path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  std::wstring wide;
  const WCHAR* widePath;
  if (!WidenPath(path, wide, widePath)) return INVALID_HANDLE_VALUE;
  return CreateFileW(widePath, access, share, security, disposition, flagsAndAttributes, templateFile);
}

extern "C" BOOL ReadFile(HANDLE file, void* buffer, DWORD bytes, DWORD* bytesRead, LPOVERLAPPED overlapped) {
  // Cleared before any check, so a call that fails early reports no bytes.
  if (bytesRead != nullptr) *bytesRead = 0;
  auto f = LookupFile(file);
  if (!f) return FALSE;
  if (overlapped != nullptr || (buffer == nullptr && bytes != 0)) return Fail(ERROR_INVALID_PARAMETER);
  if (!f->readable()) return Fail(ERROR_ACCESS_DENIED);
  DWORD done = 0;
  // The host may return less than asked, so reading goes on until the buffer is full or the file
  // ends. Asking for 10000 bytes with 6000 left gives TRUE and 6000; at the end of the file it
  // gives TRUE and 0.
  while (done < bytes) {
    const ssize_t n = plat::GetHostFs().Read(f->fd(), static_cast<char*>(buffer) + done, bytes - done);
    if (n < 0) {
      if (bytesRead != nullptr) *bytesRead = done;
      return Fail(static_cast<DWORD>(plat::ErrnoToWinError(errno)));
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (bytesRead != nullptr) *bytesRead = done;
  return TRUE;
}

extern "C" BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes, DWORD* bytesWritten, LPOVERLAPPED overlapped) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  auto f = LookupFile(file);
  if (!f) return FALSE;
  if (overlapped != nullptr || (buffer == nullptr && bytes != 0)) return Fail(ERROR_INVALID_PARAMETER);
  if (!f->writable()) return Fail(ERROR_ACCESS_DENIED);
  DWORD done = 0;
  while (done < bytes) {
    const ssize_t n = plat::GetHostFs().Write(f->fd(), static_cast<const char*>(buffer) + done, bytes - done);
    // A write of no bytes counts as a full disk; otherwise the loop would never end. The bytes
    // written before the failure are still reported.
    if (n <= 0) {
      if (bytesWritten != nullptr) *bytesWritten = done;
      return Fail(n < 0 ? static_cast<DWORD>(plat::ErrnoToWinError(errno)) : ERROR_DISK_FULL);
    }
    done += static_cast<DWORD>(n);
  }
  if (bytesWritten != nullptr) *bytesWritten = done;
  return TRUE;
}

namespace {

// Moves the handle's position; false with the last error set.
bool MoveFilePosition(HANDLE file, int64_t distance, DWORD method, int64_t& position) {
  // Turns every move into an absolute one: find the base, add the distance, check the sum and seek
  // from the start. The range errors are thus found before the position changes.
  auto f = LookupFile(file);
  if (!f) return false;
  plat::HostFs& fs = plat::GetHostFs();
  int64_t base = 0;
  if (method == FILE_CURRENT) {
    base = fs.Seek(f->fd(), 0, SEEK_CUR);
  } else if (method == FILE_END) {
    struct stat st;
    // The -1 joins the failed-seek case below, where errno still holds the reason.
    base = fs.FStat(f->fd(), &st) == 0 ? st.st_size : -1;
  } else if (method != FILE_BEGIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (base < 0) {
    SetLastError(static_cast<DWORD>(plat::ErrnoToWinError(errno)));
    return false;
  }
  // The base is not negative here, so adding a negative distance cannot overflow, and the positive
  // case is compared without adding. Base 100 with distance -101 gives ERROR_NEGATIVE_SEEK.
  if ((distance < 0 && base + distance < 0) || (distance > 0 && base > INT64_MAX - distance)) {
    SetLastError(distance < 0 ? ERROR_NEGATIVE_SEEK : ERROR_INVALID_PARAMETER);
    return false;
  }
  position = fs.Seek(f->fd(), static_cast<off_t>(base + distance), SEEK_SET);
  if (position < 0) {
    SetLastError(static_cast<DWORD>(plat::ErrnoToWinError(errno)));
    return false;
  }
  return true;
}

}  // namespace

extern "C" DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
  // Without a high part the distance is a signed 32-bit number, so -1 moves back one byte. With
  // one, the low part is unsigned: high 0 and low -1 move forward 4294967295 bytes, while high -1
  // and low -1 move back one.
  const int64_t move = distanceHigh == nullptr
                           ? static_cast<int64_t>(distance)
                           : static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                                  static_cast<uint32_t>(distance));
  int64_t position = 0;
  if (!MoveFilePosition(file, move, moveMethod, position)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh == nullptr && position > 0xFFFFFFFELL) {
    // The caller could not tell this position from a failure.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(position) >> 32);
  // A low half of 0xFFFFFFFF equals INVALID_SET_FILE_POINTER, so a caller that passed distanceHigh
  // needs the cleared last error to recognise success.
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(position & 0xFFFFFFFF);
}

extern "C" BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod) {
  int64_t position = 0;
  if (!MoveFilePosition(file, distance.QuadPart, moveMethod, position)) return FALSE;
  if (newPosition != nullptr) newPosition->QuadPart = position;
  return TRUE;
}

namespace {

bool FileSize(HANDLE file, int64_t& size) {
  auto f = LookupFile(file);
  if (!f) return false;
  struct stat st;
  if (plat::GetHostFs().FStat(f->fd(), &st) != 0) {
    SetLastError(static_cast<DWORD>(plat::ErrnoToWinError(errno)));
    return false;
  }
  size = st.st_size;
  return true;
}

}  // namespace

extern "C" DWORD GetFileSize(HANDLE file, DWORD* sizeHigh) {
  int64_t size = 0;
  if (!FileSize(file, size)) return INVALID_FILE_SIZE;
  // A size of 0x140000000 gives 1 here and returns 0x40000000; without sizeHigh the caller sees
  // only the low half.
  if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size) >> 32);
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(size & 0xFFFFFFFF);
}

extern "C" BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  int64_t value = 0;
  if (!FileSize(file, value)) return FALSE;
  size->QuadPart = value;
  return TRUE;
}

extern "C" BOOL SetEndOfFile(HANDLE file) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  if (!f->writable()) return Fail(ERROR_ACCESS_DENIED);
  plat::HostFs& fs = plat::GetHostFs();
  // The new end is the handle's current position, so callers seek first: at position 100 a
  // 4096-byte file keeps its first 100 bytes.
  const off_t position = fs.Seek(f->fd(), 0, SEEK_CUR);
  if (position < 0 || fs.Truncate(f->fd(), position) != 0) {
    return Fail(static_cast<DWORD>(plat::ErrnoToWinError(errno)));
  }
  return TRUE;
}

extern "C" BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, void* info,
                                             DWORD infoBytes) {
  if (infoClass != FileStandardInfo || info == nullptr || infoBytes < sizeof(FILE_STANDARD_INFO)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  auto f = LookupFile(file);
  if (!f) return FALSE;
  struct stat st;
  if (plat::GetHostFs().FStat(f->fd(), &st) != 0) return Fail(static_cast<DWORD>(plat::ErrnoToWinError(errno)));
  FILE_STANDARD_INFO facts{};
  // st_blocks counts units of 512 bytes whatever the file system's own block size, so 8 blocks are
  // 4096 bytes.
  facts.AllocationSize.QuadPart = static_cast<int64_t>(st.st_blocks) * 512;
  facts.EndOfFile.QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  facts.NumberOfLinks = static_cast<DWORD>(st.st_nlink);
  // A link count of zero means the last name was removed while this handle kept the file open.
  facts.DeletePending = st.st_nlink == 0 ? 1 : 0;
  facts.Directory = S_ISDIR(st.st_mode) ? 1 : 0;
  std::memcpy(info, &facts, sizeof facts);
  return TRUE;
}

extern "C" BOOL FlushFileBuffers(HANDLE file) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  if (!f->writable()) return Fail(ERROR_ACCESS_DENIED);
  if (plat::GetHostFs().Sync(f->fd()) != 0) return Fail(static_cast<DWORD>(plat::ErrnoToWinError(errno)));
  return TRUE;
}

extern "C" BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  struct stat st;
  if (plat::GetHostFs().FStat(f->fd(), &st) != 0) return Fail(static_cast<DWORD>(plat::ErrnoToWinError(errno)));
  // Goes through the open descriptor's own name, so a file renamed since it was opened still gives
  // its own creation time.
  if (creation != nullptr) *creation = plat::IntToFileTime(CreationTimeOf(f->self(), st));
  if (lastAccess != nullptr) *lastAccess = plat::IntToFileTime(plat::TimespecTo100ns(st.st_atim));
  if (lastWrite != nullptr) *lastWrite = plat::IntToFileTime(plat::TimespecTo100ns(st.st_mtim));
  return TRUE;
}

extern "C" BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                            const FILETIME* lastWrite) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  if (!f->writable()) return Fail(ERROR_ACCESS_DENIED);
  // Zero means "leave it", and so does all ones (the system's "stop updating it" request, which
  // the host cannot honour).
  auto given = [](const FILETIME* ft) {
    return ft != nullptr && plat::FileTimeToInt(*ft) != 0 && plat::FileTimeToInt(*ft) != -1;
  };
  for (const FILETIME* ft : {creation, lastAccess, lastWrite}) {
    // All three times are checked before the first is applied, so an invalid one leaves the file
    // unchanged. The top bit would make the 64-bit time negative.
    if (given(ft) && (ft->dwHighDateTime & 0x80000000u) != 0) return Fail(ERROR_INVALID_PARAMETER);
  }
  const std::string self = f->self();
  if (given(lastAccess) || given(lastWrite)) {
    struct timespec times[2];
    // UTIME_OMIT leaves that time alone, so one of the two can be set without reading and
    // rewriting the other.
    times[0] = given(lastAccess) ? plat::TimespecFrom100ns(plat::FileTimeToInt(*lastAccess)) : timespec{0, UTIME_OMIT};
    times[1] = given(lastWrite) ? plat::TimespecFrom100ns(plat::FileTimeToInt(*lastWrite)) : timespec{0, UTIME_OMIT};
    if (plat::GetHostFs().SetTimes(self, times) != 0) return Fail(static_cast<DWORD>(plat::ErrnoToWinError(errno)));
  }
  if (given(creation)) {
    struct stat st;
    if (plat::GetHostFs().FStat(f->fd(), &st) != 0 || !StoreCreationTime(self, st, plat::FileTimeToInt(*creation))) {
      return Fail(static_cast<DWORD>(plat::ErrnoToWinError(errno)));
    }
  }
  return TRUE;
}
