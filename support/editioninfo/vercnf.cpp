#include "support/editioninfo/vercnf.h"

#include <atomic>
#include <cstring>

#include "agent/core/crc32.h"
#include "platform/base/files.h"
#include "platform/base/handles.h"
#include "platform/base/paths.h"
#include "platform/base/process_ids.h"
#include "platform/base/textconv.h"
#include "support/editioninfo/editioninfo.h"

namespace editioninfo {
namespace {

constexpr DWORD kPiece = 1024;  // the checksum is taken over the file in pieces of this size

const uint32_t* CrcTable() {
  static const struct Table {
    uint32_t entries[256];
    Table() { InitCrc32Table(entries); }
  } table;
  return table.entries;
}

// Owns a file handle of the platform for the length of one call.
class File {
 public:
  explicit File(HANDLE handle) : handle_(handle) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  void Close() {
    if (valid()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

VerCnfStatus Fail(DWORD code) { return {false, code}; }

// The code of a failed open: only a missing file has one.
VerCnfStatus OpenFailure() {
  const DWORD error = GetLastError();
  const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  return Fail(missing ? EDITIONINFO_ERROR_NO_FILE : EDITIONINFO_ERROR_NONE);
}

bool ReadExactly(HANDLE file, void* buffer, DWORD bytes) {
  DWORD got = 0;
  return ReadFile(file, buffer, bytes, &got, nullptr) && got == bytes;
}

bool WriteExactly(HANDLE file, const void* buffer, DWORD bytes) {
  DWORD put = 0;
  return WriteFile(file, buffer, bytes, &put, nullptr) && put == bytes;
}

bool MoveTo(HANDLE file, LONG offset) {
  return SetFilePointer(file, offset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
}

DWORD LoadDword(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}

void StoreDword(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// Reads the header and checks the checksum over the rest of the file. Leaves the file position at
// the end of the file.
VerCnfStatus CheckFile(HANDLE file, BYTE (&header)[kHeaderSize]) {
  if (!ReadExactly(file, header, kHeaderSize)) return Fail(EDITIONINFO_ERROR_READ);
  uint32_t crc = 0xFFFFFFFFu;
  BYTE piece[kPiece];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, piece, kPiece, &got, nullptr)) return Fail(EDITIONINFO_ERROR_READ);
    if (got == 0) break;
    UpdateCrc32(CrcTable(), piece, got, &crc);
  }
  if (~crc != LoadDword(header + 4)) return Fail(EDITIONINFO_ERROR_CHECKSUM);
  return {true, EDITIONINFO_ERROR_NONE};
}

// A name beside the file for its new content, unique to this call. It is written in the long-path
// form, since the file's own path may already use the whole of the usual limit.
bool TemporaryPath(const std::string& path, std::wstring& widePath, std::string& temporary) {
  static std::atomic<unsigned> counter{0};
  std::wstring absolute;
  if (!plat::Utf8ToWide(path, widePath) || !plat::NormalizeWindowsPath(widePath, absolute)) return false;
  temporary = "\\\\?\\" + plat::WideToUtf8Lossy(absolute) + ".~" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(counter.fetch_add(1)) + ".tmp";
  return true;
}

// Copies the checked file `source` from offset 8 into `target` (after a placeholder header), with
// the stored record in place of the old one, and gives the checksum of the new content.
VerCnfStatus CopyWithRecord(HANDLE source, HANDLE target, const BYTE* stored, uint32_t& crc) {
  if (!MoveTo(source, kHeaderSize)) return Fail(EDITIONINFO_ERROR_READ);
  const BYTE blank[kHeaderSize] = {};
  if (!WriteExactly(target, blank, kHeaderSize)) return Fail(EDITIONINFO_ERROR_WRITE);
  crc = 0xFFFFFFFFu;
  size_t offset = kHeaderSize;
  BYTE piece[kPiece];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(source, piece, kPiece, &got, nullptr)) return Fail(EDITIONINFO_ERROR_READ);
    if (got == 0) break;
    // The part of this piece that the record covers.
    const size_t from = offset > kRecordOffset ? offset : kRecordOffset;
    const size_t to = offset + got < kRecordOffset + kRecordSize ? offset + got : kRecordOffset + kRecordSize;
    if (from < to) std::memcpy(piece + (from - offset), stored + (from - kRecordOffset), to - from);
    UpdateCrc32(CrcTable(), piece, got, &crc);
    if (!WriteExactly(target, piece, got)) return Fail(EDITIONINFO_ERROR_WRITE);
    offset += got;
  }
  // The record was checked whole before; a file that shrank since then is not written.
  if (offset < kRecordOffset + kRecordSize) return Fail(EDITIONINFO_ERROR_READ);
  crc = ~crc;
  return {true, EDITIONINFO_ERROR_NONE};
}

}  // namespace

DWORD GetRecordDword(const VERSIONCNF_STRUCT& record, size_t at) { return LoadDword(record.bytes + at); }

void SetRecordDword(VERSIONCNF_STRUCT& record, size_t at, DWORD value) { StoreDword(record.bytes + at, value); }

VerCnfStatus ReadVersionRecord(const std::string& path, VERSIONCNF_STRUCT& record) {
  File file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr));
  if (!file.valid()) return OpenFailure();
  BYTE header[kHeaderSize];
  const VerCnfStatus checked = CheckFile(file.get(), header);
  if (!checked.ok) return checked;
  if (!MoveTo(file.get(), kRecordOffset) || !ReadExactly(file.get(), record.bytes, kRecordSize)) {
    return Fail(EDITIONINFO_ERROR_READ);
  }
  SwapNibbles(record.bytes, kRecordSize);
  return {true, EDITIONINFO_ERROR_NONE};
}

// The file is opened for reading and writing and shared as the system's writers share it, so that
// opens collide as they would for an in-place rewrite. Its new content is built in a temporary file
// and moved over it only once complete: a failure at any step leaves the old file as it was.
VerCnfStatus WriteVersionRecord(const std::string& path, const VERSIONCNF_STRUCT& record) {
  VERSIONCNF_STRUCT stored = record;
  SwapNibbles(stored.bytes, kRecordSize);

  File source(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!source.valid()) return OpenFailure();
  BYTE header[kHeaderSize];
  VerCnfStatus status = CheckFile(source.get(), header);
  if (!status.ok) return status;

  std::wstring widePath;
  std::string temporary;
  if (!TemporaryPath(path, widePath, temporary)) return Fail(EDITIONINFO_ERROR_WRITE);
  File target(CreateFileA(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!target.valid()) return Fail(EDITIONINFO_ERROR_WRITE);
  uint32_t crc = 0;
  status = CopyWithRecord(source.get(), target.get(), stored.bytes, crc);
  if (status.ok) {
    StoreDword(header + 4, crc);  // the first header word stays as it was read
    if (!MoveTo(target.get(), 0)) {
      status = Fail(EDITIONINFO_ERROR_READ);
    } else if (!WriteExactly(target.get(), header, kHeaderSize) || !FlushFileBuffers(target.get())) {
      status = Fail(EDITIONINFO_ERROR_WRITE);
    }
  }
  target.Close();
  source.Close();
  if (status.ok && !MoveFileExW(plat::Utf8ToWideLossy(temporary).c_str(), widePath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    status = Fail(EDITIONINFO_ERROR_WRITE);
  }
  if (!status.ok) DeleteFileA(temporary.c_str());
  return status;
}

}  // namespace editioninfo
