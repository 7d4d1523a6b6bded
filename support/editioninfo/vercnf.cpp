#include "support/editioninfo/vercnf.h"

#include <cstring>

#include "agent/core/crc32.h"
#include "agent/core/filerewrite.h"
#include "agent/core/textconv.h"
#include "platform/base/files.h"
#include "platform/base/handles.h"
#include "support/editioninfo/editioninfo.h"

namespace editioninfo {
namespace {

constexpr DWORD kPiece = 1024;  // the checksum is taken over the file in pieces of this size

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

// The checksum of a whole file: the CRC-32 of every byte from offset 8.
DWORD Checksum(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  UpdateCrc32(StandardCrc32Table(), reinterpret_cast<const unsigned char*>(bytes.data()) + kHeaderSize,
              static_cast<uint32_t>(bytes.size() - kHeaderSize), &crc);
  return ~crc;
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
    UpdateCrc32(StandardCrc32Table(), piece, got, &crc);
  }
  if (~crc != LoadDword(header + 4)) return Fail(EDITIONINFO_ERROR_CHECKSUM);
  return {true, EDITIONINFO_ERROR_NONE};
}

// Checks a whole file held in memory as CheckFile checks an open one: the header, the checksum
// over everything from offset 8, and room for the record.
VerCnfStatus CheckContent(const std::string& bytes) {
  if (bytes.size() < kHeaderSize) return Fail(EDITIONINFO_ERROR_READ);
  if (Checksum(bytes) != LoadDword(reinterpret_cast<const BYTE*>(bytes.data()) + 4)) {
    return Fail(EDITIONINFO_ERROR_CHECKSUM);
  }
  if (bytes.size() < kRecordOffset + kRecordSize) return Fail(EDITIONINFO_ERROR_READ);
  return {true, EDITIONINFO_ERROR_NONE};
}

// The code of a rewrite that failed before or after the record was changed.
// The last error is the rewrite's.
VerCnfStatus RewriteFailure(DWORD failedStep) {
  switch (failedStep) {
    case REWRITE_STEP_OPEN:
      return OpenFailure();
    case REWRITE_STEP_READ:
      return Fail(EDITIONINFO_ERROR_READ);
    default:
      return Fail(EDITIONINFO_ERROR_WRITE);
  }
}

}  // namespace

DWORD GetRecordDword(const VERSIONCNF_STRUCT& record, size_t at) { return LoadDword(record.bytes + at); }

void SetRecordDword(VERSIONCNF_STRUCT& record, size_t at, DWORD value) { StoreDword(record.bytes + at, value); }

VerCnfStatus ReadVersionRecord(const std::string& path, VERSIONCNF_STRUCT& record) {
  File file(
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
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

VerCnfStatus UpdateVersionRecord(const std::string& path, const RecordChange& change) {
  std::wstring widePath;
  if (!ConvertUTF8ToWideExact(path, widePath)) return Fail(EDITIONINFO_ERROR_NONE);
  VerCnfStatus status{true, EDITIONINFO_ERROR_NONE};
  const auto edit = [&](const std::string* current, std::string& replacement) -> DWORD {
    if (current == nullptr) {
      status = Fail(EDITIONINFO_ERROR_NO_FILE);
      SetLastError(ERROR_FILE_NOT_FOUND);
      return REWRITE_FILE_REFUSE;
    }
    status = CheckContent(*current);
    VERSIONCNF_STRUCT record;
    if (status.ok) {
      std::memcpy(record.bytes, current->data() + kRecordOffset, kRecordSize);
      SwapNibbles(record.bytes, kRecordSize);
      if (!change(record)) status = Fail(EDITIONINFO_ERROR_NONE);
    }
    if (!status.ok) {
      SetLastError(ERROR_INVALID_DATA);
      return REWRITE_FILE_REFUSE;
    }
    // Every byte but the record's and the checksum's stays as it was.
    SwapNibbles(record.bytes, kRecordSize);
    replacement = *current;
    std::memcpy(replacement.data() + kRecordOffset, record.bytes, kRecordSize);
    StoreDword(reinterpret_cast<BYTE*>(replacement.data()) + 4, Checksum(replacement));
    return REWRITE_FILE_REPLACE;
  };
  DWORD failedStep = REWRITE_STEP_NONE;
  if (RewriteFileContent(widePath.c_str(), 0, 0, edit, &failedStep)) return {true, EDITIONINFO_ERROR_NONE};
  return failedStep == REWRITE_STEP_EDIT ? status : RewriteFailure(failedStep);
}

}  // namespace editioninfo
