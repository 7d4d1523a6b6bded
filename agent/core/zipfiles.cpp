// The file side of the zip routines: minizip's file functions over the platform's files, and the
// narrow-path helpers (dates, sizes, folders).
#include <cerrno>
#include <cstring>
#include <string>

#include <zlib.h>

#include "agent/core/ansipath.h"
#include "agent/core/shortpath.h"
#include "agent/core/textconv.h"
#include "agent/core/ziparchive.h"
#include "platform/base/files.h"
#include "platform/base/time.h"

namespace ziparchive {
namespace {

FILE* OpenNarrow(const char* path, const wchar_t* mode) {
  std::wstring wide;
  if (path == nullptr || !AnsiPathToWide(path, wide)) return nullptr;
  return _wfopen(wide.c_str(), mode);
}

voidpf OpenStream(voidpf, const void* path, int mode) {
  const wchar_t* how = nullptr;
  // The read and write bits are compared together because minizip also sets the read bit when it
  // creates or appends. Read, write and create together therefore fail this test and reach "wb",
  // which empties the file.
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
    how = L"rb";
  } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
    how = L"r+b";
  } else if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
    how = L"wb";
  }
  if (how == nullptr) return nullptr;
  return OpenNarrow(static_cast<const char*>(path), how);
}

uLong ReadStream(voidpf, voidpf stream, void* buffer, uLong size) {
  return static_cast<uLong>(std::fread(buffer, 1, size, static_cast<FILE*>(stream)));
}

uLong WriteStream(voidpf, voidpf stream, const void* buffer, uLong size) {
  return static_cast<uLong>(std::fwrite(buffer, 1, size, static_cast<FILE*>(stream)));
}

ZPOS64_T TellStream(voidpf, voidpf stream) {
  const off_t at = ftello(static_cast<FILE*>(stream));
  // An unsigned position cannot be negative, so failure is passed on as the all-ones value.
  return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
}

long SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  // An origin that is neither current nor end is taken as the start of the file.
  int whence = SEEK_SET;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) whence = SEEK_CUR;
  if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
  return fseeko(static_cast<FILE*>(stream), static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}

int CloseStream(voidpf, voidpf stream) { return std::fclose(static_cast<FILE*>(stream)); }

int StreamError(voidpf, voidpf stream) { return std::ferror(static_cast<FILE*>(stream)); }

zlib_filefunc64_def LayerFiles() {
  zlib_filefunc64_def def{};
  def.zopen64_file = OpenStream;
  def.zread_file = ReadStream;
  def.zwrite_file = WriteStream;
  def.ztell64_file = TellStream;
  def.zseek64_file = SeekStream;
  def.zclose_file = CloseStream;
  def.zerror_file = StreamError;
  def.opaque = nullptr;
  return def;
}

// MS-DOS dates count years from 1980 and seconds in pairs; earlier times are given as 1980-01-01.
uint32_t ToDos(const SYSTEMTIME& t) {
  // Month 1 and day 1 with year offset 0 give 0x0021 in the upper half; the time half stays zero.
  if (t.wYear < 1980) return (1u << 5 | 1u) << 16;
  // For 2024-03-15 13:45:31 the date is 44, 3 and 15 packed as 0x586F and the time 13, 45 and 15
  // packed as 0x6DAF; unpacking gives 13:45:30, as the odd second is lost.
  const uint32_t date = static_cast<uint32_t>(((t.wYear - 1980) << 9) | (t.wMonth << 5) | t.wDay);
  const uint32_t time = static_cast<uint32_t>((t.wHour << 11) | (t.wMinute << 5) | (t.wSecond / 2));
  return (date << 16) | time;
}

SYSTEMTIME FromDos(uint32_t dos) {
  SYSTEMTIME t{};
  const uint32_t date = dos >> 16;
  const uint32_t time = dos & 0xFFFF;
  t.wYear = static_cast<WORD>(1980 + (date >> 9));
  t.wMonth = static_cast<WORD>((date >> 5) & 0x0F);
  t.wDay = static_cast<WORD>(date & 0x1F);
  t.wHour = static_cast<WORD>(time >> 11);
  t.wMinute = static_cast<WORD>((time >> 5) & 0x3F);
  t.wSecond = static_cast<WORD>((time & 0x1F) * 2);
  return t;
}

}  // namespace

unzFile OpenArchive(const char* path) {
  if (path == nullptr) return nullptr;
  // A local table is enough, since minizip copies it into its own state while opening.
  zlib_filefunc64_def files = LayerFiles();
  return unzOpen2_64(path, &files);
}

// False also covers a file that cannot be opened or is shorter than 22 bytes, so it does not prove
// that the archive has entries.
bool IsEmptyArchive(const char* path) {
  // The end record alone: its signature, zero disks and entries, a zero-sized central directory
  // at offset 0, and a comment that ends with the file.
  constexpr size_t kEndRecord = 22;
  FILE* file = OpenNarrow(path, L"rb");
  if (file == nullptr) return false;
  unsigned char record[kEndRecord];
  const bool read = std::fread(record, 1, kEndRecord, file) == kEndRecord;
  const bool atEnd = read && fseeko(file, 0, SEEK_END) == 0;
  const off_t size = atEnd ? ftello(file) : -1;
  std::fclose(file);
  if (!read || size < 0) return false;
  static const unsigned char kSignature[4] = {'P', 'K', 5, 6};
  if (std::memcmp(record, kSignature, 4) != 0) return false;
  for (size_t i = 4; i < 20; ++i) {
    if (record[i] != 0) return false;
  }
  // The comment length is stored low byte first: bytes 5 and 1 mean 261, so the file must be
  // exactly 283 bytes long.
  const size_t comment = record[20] | record[21] << 8;
  return static_cast<size_t>(size) == kEndRecord + comment;
}

zipFile CreateArchive(const char* path) {
  if (path == nullptr) return nullptr;
  zlib_filefunc64_def files = LayerFiles();
  // The create status starts a fresh archive, so existing content at this path is dropped.
  return zipOpen2_64(path, APPEND_STATUS_CREATE, nullptr, &files);
}

bool NarrowPath(const wchar_t* path, char* out) {
  if (out == nullptr) return false;
  // The caller's buffer must hold MAX_PATH characters. Clearing it first leaves an empty string
  // when no short or long path can be had.
  std::memset(out, 0, MAX_PATH);
  wchar_t shortPath[MAX_PATH];
  return ShortOrLongPathW(path, shortPath, MAX_PATH) && ConvertWideCharToAnsi(shortPath, out, MAX_PATH);
}

FILE* OpenFile(const char* path, const wchar_t* mode) { return OpenNarrow(path, mode); }

bool GetFileDosTime(const char* path, uint32_t* dosDateTime) {
  std::wstring wide;
  if (path == nullptr || dosDateTime == nullptr || !AnsiPathToWide(path, wide)) return false;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(wide.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  FILETIME local;
  SYSTEMTIME t;
  // Zip entries carry local time, hence the conversion before packing. On failure the caller's
  // value stays untouched, so ZipWriterAddFile, which ignores the result, goes on with its initial
  // 0.
  if (!FileTimeToLocalFileTime(&found.ftLastWriteTime, &local) || !FileTimeToSystemTime(&local, &t)) return false;
  *dosDateTime = ToDos(t);
  return true;
}

bool IsLargeFile(const char* path) {
  FILE* file = OpenNarrow(path, L"rb");
  if (file == nullptr) return false;
  // A size of 4294967295 already counts as large, because zip reserves 0xFFFFFFFF in its 32-bit
  // size fields as the zip64 marker.
  const bool large = fseeko(file, 0, SEEK_END) == 0 && ftello(file) > static_cast<off_t>(0xFFFFFFFEu);
  std::fclose(file);
  return large;
}

bool FileExists(const char* path) { return path != nullptr && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

// Returns 0 or -1. Once the arguments pass, the checksum is written even on failure: 0 for an
// unopened file, or the sum of the bytes read before an error.
int GetFileCrc32(const char* path, void* buffer, unsigned long bufferSize, unsigned long* crc) {
  if (buffer == nullptr || bufferSize == 0 || crc == nullptr) return -1;
  unsigned long sum = 0;
  FILE* file = OpenNarrow(path, L"rb");
  int result = file != nullptr ? 0 : -1;
  while (file != nullptr) {
    const size_t got = std::fread(buffer, 1, bufferSize, file);
    sum = crc32(sum, static_cast<const Bytef*>(buffer), static_cast<uInt>(got));
    // A short read means end or error, and feof tells which. A file of exactly two buffers takes a
    // third read of 0 bytes, which leaves the sum unchanged.
    if (got < bufferSize) {
      if (!std::feof(file)) result = -1;
      break;
    }
  }
  if (file != nullptr) std::fclose(file);
  *crc = sum;
  return result;
}

void SetFileDateFromDos(const char* path, uint32_t dosDateTime) {
  std::wstring wide;
  if (path == nullptr || !AnsiPathToWide(path, wide)) return;
  const SYSTEMTIME t = FromDos(dosDateTime);
  FILETIME local;
  FILETIME utc;
  if (!SystemTimeToFileTime(&t, &local) || !LocalFileTimeToFileTime(&local, &utc)) return;
  const HANDLE file = CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // The null keeps the creation time; last access and last write both get the archived time.
  SetFileTime(file, &utc, nullptr, &utc);
  CloseHandle(file);
}

int MakeDirectory(const char* path) { return path != nullptr && CreateDirectoryA(path, nullptr) ? 0 : -1; }

// Returns 1 for success and 0 for failure, unlike MakeDirectory, whose success is 0.
int MakeDirectoryPath(const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  std::string folder(path);
  if (folder.back() == '/') folder.pop_back();
  if (MakeDirectory(folder.c_str()) == 0) return 1;
  // Each folder along the way in turn; one that exists already is passed, one whose parent is
  // missing ends the walk.
  for (size_t at = 1; at <= folder.size(); ++at) {
    // For "a/b/c" the prefixes tried are "a", "a/b" and "a/b/c"; starting at 1 keeps a leading
    // slash from giving an empty one.
    if (at < folder.size() && folder[at] != '/' && folder[at] != '\\') continue;
    const std::string prefix = folder.substr(0, at);
    if (MakeDirectory(prefix.c_str()) != 0 && GetLastError() == ERROR_PATH_NOT_FOUND) return 0;
  }
  return 1;
}

}  // namespace ziparchive
