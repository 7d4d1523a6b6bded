/*
 * Converts a console record to and from its stored bytes and guards them with a checksum. Reading
 * goes from the header through the checksum to the nibble exchange and the decoder, so bytes that
 * fail the check are not decoded. Writing runs the other way: encode, exchange, append the tail,
 * then compute the checksum over the result. The replace, write and update calls share one rewrite
 * routine and differ in the callback that picks the record and tail from the current content.
 */
#include "support/srvinfo/consolerecord.h"

#include <cstring>
#include <cwchar>
#include <functional>
#include <string>

#include "agent/core/crc32.h"
#include "agent/core/filerewrite.h"
#include "agent/core/textconv.h"
#include "platform/base/files.h"
#include "support/srvinfo/apppaths.h"

namespace srvinfo {
namespace {

// Each offset builds on the one before: 3 single bytes, 260 two-byte units (3 + 520 = 523), 16
// data bytes (539) and a two-byte period that ends at 541. The assertion stops the build when a
// changed field no longer adds up to the record size.
constexpr size_t kNameAt = 3;
constexpr size_t kNameUnits = MAX_PATH;
constexpr size_t kMultiServerAt = kNameAt + 2 * kNameUnits;  // 523
constexpr size_t kPeriodAt = kMultiServerAt + 16;            // 539
static_assert(kPeriodAt + 2 == kRecordBytes);

class File {
 public:
  explicit File(HANDLE h) : h_(h) {}
  ~File() {
    if (ok()) CloseHandle(h_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

HANDLE OpenForReading(const wchar_t* path) {
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Seeks from the start each time, so the result does not depend on where an earlier read left the
// file pointer. A short read counts as failure: a 5-byte file cannot fill the 8-byte header.
bool ReadAt(HANDLE file, DWORD offset, void* buffer, DWORD bytes) {
  DWORD got = 0;
  return SetFilePointer(file, static_cast<LONG>(offset), nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
         ReadFile(file, buffer, bytes, &got, nullptr) && got == bytes;
}

uint32_t LittleEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Must keep the same start value and final inversion as ComputeConsoleRecordCrc, or files written
// here would fail the check on reading.
uint32_t Crc(const std::string& bytes) {
  uint32_t table[256];
  InitCrc32Table(table);
  uint32_t crc = 0xFFFFFFFFu;
  UpdateCrc32(table, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &crc);
  return ~crc;
}

// The whole file: the header with the checksum, the record with its halves exchanged, the tail.
bool FileContent(const CONSOLE_RECORD& record, const std::string& tail, std::string& content) {
  uint8_t bytes[kRecordBytes];
  if (!EncodeConsoleRecord(record, bytes)) return false;
  // The checksum covers the exchanged bytes, as they lie in the file, so the exchange has to come
  // before it. The tail is not exchanged.
  SwapNibbles(bytes, sizeof(bytes));
  std::string body(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  body += tail;
  const uint32_t crc = Crc(body);
  content.assign(kRecordOffset, '\0');
  // Low byte first, as LittleEndian32 reads it: 0x11223344 lands at offsets 4 to 7 as 44 33 22 11,
  // while offsets 0 to 3 keep their zeros.
  for (int i = 0; i < 4; ++i) content[4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  content += body;
  return true;
}

// The bytes after the record of a file whose checksum holds; false for a damaged file, which is
// kept for whoever can mend it, never overwritten.
bool CheckedTail(const std::string& content, std::string& tail) {
  if (content.size() < kRecordOffset) return false;
  const std::string body = content.substr(kRecordOffset);
  if (Crc(body) != LittleEndian32(reinterpret_cast<const uint8_t*>(content.data()) + 4)) return false;
  // A body of 541 bytes or fewer gives an empty tail and still succeeds, so a caller that needs
  // the old record must check the length itself.
  tail = body.size() > kRecordBytes ? body.substr(kRecordBytes) : std::string();
  return true;
}

// Replaces the file with `record` and the tail that `tailOf` takes from the current file (null
// when there is none); `tailOf` returning false leaves the file as it is.
using TailOf = std::function<bool(const std::string* current, CONSOLE_RECORD& record, std::string& tail)>;
bool RewriteRecordFile(const std::wstring& path, const TailOf& tailOf) {
  const auto edit = [&](const std::string* current, std::string& replacement) -> DWORD {
    CONSOLE_RECORD record{};
    std::string tail;
    if (!tailOf(current, record, tail) || !FileContent(record, tail, replacement)) {
      SetLastError(ERROR_INVALID_DATA);
      return REWRITE_FILE_REFUSE;
    }
    return REWRITE_FILE_REPLACE;
  };
  return RewriteFileContent(path.c_str(), 0, 0, edit);
}

}  // namespace

bool EncodeConsoleRecord(const CONSOLE_RECORD& record, uint8_t (&bytes)[kRecordBytes]) {
  std::memset(bytes, 0, sizeof(bytes));
  const size_t length = wcsnlen(record.subKey, kNameUnits);
  if (length == kNameUnits) return false;
  std::string name;
  // A character beyond 0xFFFF takes two units, so the length is checked again after conversion:
  // 130 such characters make 520 bytes and are refused, because the terminator needs the last two.
  // The zeros from the memset then end the name.
  if (!ConvertWideToUTF16LE(std::wstring_view(record.subKey, length), name) || name.size() >= 2 * kNameUnits) {
    return false;
  }
  bytes[0] = record.multiServer;
  bytes[1] = record.major;
  bytes[2] = record.minor;
  std::memcpy(bytes + kNameAt, name.data(), name.size());
  std::memcpy(bytes + kMultiServerAt, record.multiServerData, sizeof(record.multiServerData));
  bytes[kPeriodAt] = static_cast<uint8_t>(record.migrationPeriod & 0xFF);
  bytes[kPeriodAt + 1] = static_cast<uint8_t>(record.migrationPeriod >> 8);
  return true;
}

bool DecodeConsoleRecord(const uint8_t (&bytes)[kRecordBytes], CONSOLE_RECORD& record) {
  record = CONSOLE_RECORD{};
  size_t units = 0;
  while (units < kNameUnits && (bytes[kNameAt + 2 * units] != 0 || bytes[kNameAt + 2 * units + 1] != 0)) ++units;
  if (units == kNameUnits) return false;
  std::wstring name;
  if (!ConvertUTF16LEToWide(std::string_view(reinterpret_cast<const char*>(bytes + kNameAt), 2 * units), name)) {
    return false;
  }
  record.multiServer = bytes[0];
  record.major = bytes[1];
  record.minor = bytes[2];
  std::wmemcpy(record.subKey, name.c_str(), name.size() + 1);
  std::memcpy(record.multiServerData, bytes + kMultiServerAt, sizeof(record.multiServerData));
  record.migrationPeriod = static_cast<WORD>(bytes[kPeriodAt] | bytes[kPeriodAt + 1] << 8);
  return true;
}

bool ComputeConsoleRecordCrc(HANDLE file, uint32_t* crc) {
  if (crc == nullptr) return false;
  if (SetFilePointer(file, static_cast<LONG>(kRecordOffset), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
    return false;
  }
  uint32_t table[256];
  InitCrc32Table(table);
  uint32_t sum = 0xFFFFFFFFu;
  unsigned char piece[1024];
  // Reads to the end in pieces, so a tail of whatever length counts too; a read of zero bytes
  // marks the end. The result is stored only after that, and the file pointer stays at the end.
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, piece, sizeof(piece), &got, nullptr)) return false;
    if (got == 0) break;
    UpdateCrc32(table, piece, got, &sum);
  }
  *crc = ~sum;
  return true;
}

bool VerifyConsoleRecordFile(const wchar_t* path) {
  const File file(OpenForReading(path));
  if (!file.ok()) return true;
  uint8_t header[kRecordOffset];
  if (!ReadAt(file.get(), 0, header, sizeof(header))) return false;
  uint32_t crc = 0;
  // The record's length is not checked here: a 100-byte file with a matching checksum passes,
  // though ReadConsoleRecordFile fails on it.
  return ComputeConsoleRecordCrc(file.get(), &crc) && crc == LittleEndian32(header + 4);
}

bool ReadConsoleRecordFile(CONSOLE_RECORD* record, const wchar_t* path, int* error) {
  if (record == nullptr || path == nullptr || error == nullptr) return false;
  *error = 0;
  *record = CONSOLE_RECORD{};
  const File file(OpenForReading(path));
  if (!file.ok()) {
    *error = SRVINFO_ERROR_NO_RECORD_FILE;
    return false;
  }
  uint8_t header[kRecordOffset];
  uint32_t crc = 0;
  // From here on a failure leaves the error at 0, which tells a damaged file from one that could
  // not be opened.
  if (!ReadAt(file.get(), 0, header, sizeof(header)) || !ComputeConsoleRecordCrc(file.get(), &crc) ||
      crc != LittleEndian32(header + 4)) {
    return false;
  }
  uint8_t bytes[kRecordBytes];
  if (!ReadAt(file.get(), kRecordOffset, bytes, sizeof(bytes))) return false;
  SwapNibbles(bytes, sizeof(bytes));
  return DecodeConsoleRecord(bytes, *record);
}

// Ignores the current content, so it also replaces a file whose checksum fails, unlike
// WriteConsoleRecordFile.
bool ReplaceConsoleRecordFile(const CONSOLE_RECORD& record, const std::wstring& path, const std::string& tail) {
  return RewriteRecordFile(path, [&](const std::string*, CONSOLE_RECORD& out, std::string& outTail) {
    out = record;
    outTail = tail;
    return true;
  });
}

bool WriteConsoleRecordFile(const CONSOLE_RECORD* record, const wchar_t* path, int* error) {
  if (record == nullptr || path == nullptr || error == nullptr) return false;
  *error = 0;
  return RewriteRecordFile(path, [&](const std::string* current, CONSOLE_RECORD& out, std::string& tail) {
    out = *record;
    return current == nullptr || CheckedTail(*current, tail);
  });
}

bool UpdateConsoleRecordFile(const std::wstring& path, bool startIfMissing, const RecordChange& change) {
  return RewriteRecordFile(path, [&](const std::string* current, CONSOLE_RECORD& record, std::string& tail) {
    if (current == nullptr) {
      record = CONSOLE_RECORD{};
      return startIfMissing && change(record);
    }
    // A matching checksum does not prove that a whole record is there, so the size must reach 549
    // (8 + 541) before the copy below. The change runs last, on a decoded record.
    if (!CheckedTail(*current, tail) || current->size() < kRecordOffset + kRecordBytes) return false;
    uint8_t bytes[kRecordBytes];
    std::memcpy(bytes, current->data() + kRecordOffset, sizeof(bytes));
    SwapNibbles(bytes, sizeof(bytes));
    return DecodeConsoleRecord(bytes, record) && change(record);
  });
}

bool ConsoleRecordPath(std::wstring& path) {
  std::wstring folder;
  if (!GetAppPathFolder(kConsoleSubKey, folder)) return false;
  path = folder + L"\\" + kRecordFileName;
  return true;
}

}  // namespace srvinfo
