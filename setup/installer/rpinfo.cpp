/*
 * Reads and writes the product record in its file, whole or one section at a time, behind a
 * checksum. A read proves the checksum over the stored bytes first, then seeks to the wanted part
 * and exchanges its nibbles back. A write exchanges them in the caller's own buffer, puts the
 * bytes in place and writes the header last, since the checksum is computed by reading the file
 * back.
 */
#include "setup/installer/rpinfo.h"

#include <cstring>
#include <string>

#include "agent/core/crc32.h"
#include "platform/base/files.h"
#include "platform/base/scope_guard.h"
#include "platform/base/textconv.h"

namespace setup {
namespace {

constexpr uint32_t kBlock = 1024;

struct Section {
  // Counted from the start of the file, so it is the record's offset plus the 8 header bytes: the
  // connection part, at 151 in the record, lies at 159. The sections adjoin, and the last ends at
  // 5365 + 2058 = 7423, the full file size.
  uint32_t fileOffset;
  uint32_t size;
};
constexpr Section kStatus{8, kRPStatusSize};
constexpr Section kCloudId{9, kRPCloudIdSize};
constexpr Section kConn{159, kRPConnSize};
constexpr Section kTail{5365, kRPTailSize};

// A zero code becomes ERROR_INVALID_DATA, because a short transfer can succeed as a call and leave
// no system error behind.
bool Fail(DWORD* error, DWORD code) {
  if (error != nullptr) *error = code == 0 ? ERROR_INVALID_DATA : code;
  return false;
}

bool Seek(HANDLE file, uint32_t offset) {
  return SetFilePointer(file, static_cast<LONG>(offset), nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
}

bool ReadAll(HANDLE file, unsigned char* buffer, uint32_t size) {
  DWORD got = 0;
  return ReadFile(file, buffer, size, &got, nullptr) && got == size;
}

bool WriteAll(HANDLE file, const unsigned char* buffer, uint32_t size) {
  DWORD put = 0;
  return WriteFile(file, buffer, size, &put, nullptr) && put == size;
}

void PutU32(unsigned char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t GetU32(const unsigned char* in) {
  // The top byte is widened first: shifted by 24 as an int, a byte of 0x80 or more would reach the
  // sign bit.
  return in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

HANDLE OpenForReading(const wchar_t* path) {
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The header must be whole and its checksum (the second u32; the first is not checked) right.
bool HeaderHolds(HANDLE file) {
  unsigned char header[kRPHeaderSize];
  DWORD crc = 0;
  // The checksum run leaves the position at the end of the file, so callers must seek again before
  // reading a part.
  return Seek(file, 0) && ReadAll(file, header, kRPHeaderSize) && GetRPDatFileCrc(file, &crc) &&
         crc == GetU32(header + 4);
}

// Must come after the parts are written, on a handle that can also read: the checksum is taken
// from the bytes now in the file.
bool WriteHeader(HANDLE file) {
  DWORD crc = 0;
  if (!GetRPDatFileCrc(file, &crc)) return false;
  unsigned char header[kRPHeaderSize] = {};
  PutU32(header + 4, crc);
  return Seek(file, 0) && WriteAll(file, header, kRPHeaderSize);
}

// A build address stored without a terminator ends at its last character slot.
void TerminateBuildUrl(unsigned char* url) {
  // Steps by whole UTF-16 units, so a zero high byte followed by the next character's zero low
  // byte is not taken for the end.
  for (uint32_t i = 0; i + 1 < kRPBuildUrlSize; i += 2) {
    if (url[i] == 0 && url[i + 1] == 0) return;
  }
  url[kRPBuildUrlSize - 2] = 0;
  url[kRPBuildUrlSize - 1] = 0;
}

bool ReadSection(const Section& s, unsigned char* out, const wchar_t* path, DWORD* error) {
  if (out == nullptr || path == nullptr || error == nullptr) return false;
  *error = 0;
  std::memset(out, 0, s.size);
  HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) return Fail(error, GetLastError());
  ScopeGuard close([&] { CloseHandle(file); });
  if (!HeaderHolds(file)) return Fail(error, ERROR_INVALID_DATA);
  if (!Seek(file, s.fileOffset) || !ReadAll(file, out, s.size)) return Fail(error, ERROR_INVALID_DATA);
  RestoreNibbles(out, s.size);
  // Only the tail holds the build address, which starts 5367 - 5357 = 10 bytes into it.
  if (s.fileOffset == kTail.fileOffset) TerminateBuildUrl(out + (kRPBuildUrlOffset - kRPTailOffset));
  return true;
}

bool WriteSection(const Section& s, unsigned char* part, const wchar_t* path, DWORD* error) {
  if (part == nullptr || path == nullptr || error == nullptr) return false;
  *error = 0;
  // Checked before any change: the new header covers whatever the file holds, so damage in another
  // section would otherwise get a matching checksum.
  if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES && !IsRPDatFileValid(path)) {
    return Fail(error, ERROR_INVALID_DATA);
  }
  // OPEN_ALWAYS keeps the other sections of an existing file; read access is needed for the
  // checksum run.
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(error, GetLastError());
  ScopeGuard close([&] { CloseHandle(file); });
  // Done in place, so passing the same buffer again without RestoreNibbles would turn it back and
  // store it plain.
  SwapNibbles(part, s.size);
  if (!Seek(file, s.fileOffset) || !WriteAll(file, part, s.size) || !WriteHeader(file)) {
    return Fail(error, GetLastError());
  }
  return true;
}

}  // namespace

// Exchanging the halves is its own inverse: 0x3A is stored as 0xA3 and comes back as 0x3A.
uint32_t RestoreNibbles(unsigned char* buffer, uint32_t length) { return SwapNibbles(buffer, length); }

bool GetRPDatFileCrc(HANDLE file, DWORD* crc) {
  if (crc == nullptr || !Seek(file, kRPHeaderSize)) return false;
  // CRC-32 starts with all bits set and is inverted at the end; a file of just the 8 header bytes
  // therefore gives 0.
  uint32_t running = 0xFFFFFFFFu;
  unsigned char block[kBlock];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, block, kBlock, &got, nullptr)) return false;
    if (got == 0) break;
    UpdateCrc32(StandardCrc32Table(), block, got, &running);
  }
  *crc = running ^ 0xFFFFFFFFu;
  return true;
}

bool IsRPDatFileValid(const wchar_t* path) {
  if (path == nullptr) return false;
  HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) return true;
  ScopeGuard close([&] { CloseHandle(file); });
  return HeaderHolds(file);
}

bool ReadRPDatFileContents(unsigned char* record, const wchar_t* path, DWORD* error) {
  if (record == nullptr || path == nullptr || error == nullptr) return false;
  *error = 0;
  std::memset(record, 0, kRPRecordSize);
  HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) return Fail(error, GetLastError());
  ScopeGuard close([&] { CloseHandle(file); });
  if (!HeaderHolds(file) || !Seek(file, kRPHeaderSize)) return Fail(error, ERROR_INVALID_DATA);
  // The parts adjoin in this order, so the one seek to offset 8 serves all four. A file holding
  // only a status passes the checksum but fails here at the second part.
  for (const Section& s : {kStatus, kCloudId, kConn, kTail}) {
    unsigned char* part = record + (s.fileOffset - kRPHeaderSize);
    if (!ReadAll(file, part, s.size)) return Fail(error, ERROR_INVALID_DATA);
    RestoreNibbles(part, s.size);
  }
  TerminateBuildUrl(record + kRPBuildUrlOffset);
  return true;
}

bool WriteRPDatFile(unsigned char* record, const wchar_t* path, DWORD* error) {
  if (record == nullptr || path == nullptr || error == nullptr) return false;
  *error = 0;
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(error, GetLastError());
  bool written = Seek(file, kRPHeaderSize);
  for (const Section& s : {kStatus, kCloudId, kConn, kTail}) {
    if (!written) break;
    unsigned char* part = record + (s.fileOffset - kRPHeaderSize);
    SwapNibbles(part, s.size);
    written = WriteAll(file, part, s.size);
  }
  written = written && WriteHeader(file);
  // Saved before CloseHandle and DeleteFileW, which may replace the last error. The handle does
  // not share delete access, so it has to be closed before the file can be deleted.
  const DWORD cause = GetLastError();
  CloseHandle(file);
  if (written) return true;
  DeleteFileW(path);
  return Fail(error, cause);
}

bool ReadRPDatStatus(unsigned char* status, const wchar_t* path, DWORD* error) {
  return ReadSection(kStatus, status, path, error);
}
bool ReadRPDatCloudIdInfo(unsigned char* cloudId, const wchar_t* path, DWORD* error) {
  return ReadSection(kCloudId, cloudId, path, error);
}
bool ReadRPDatConnInfo(unsigned char* connInfo, const wchar_t* path, DWORD* error) {
  return ReadSection(kConn, connInfo, path, error);
}
bool ReadRPDatTail(unsigned char* tail, const wchar_t* path, DWORD* error) {
  return ReadSection(kTail, tail, path, error);
}
bool WriteRPDatStatus(unsigned char* status, const wchar_t* path, DWORD* error) {
  return WriteSection(kStatus, status, path, error);
}
bool WriteRPDatCloudIdInfo(unsigned char* cloudId, const wchar_t* path, DWORD* error) {
  return WriteSection(kCloudId, cloudId, path, error);
}
bool WriteRPDatConnInfo(unsigned char* connInfo, const wchar_t* path, DWORD* error) {
  return WriteSection(kConn, connInfo, path, error);
}
bool WriteRPDatTail(unsigned char* tail, const wchar_t* path, DWORD* error) {
  return WriteSection(kTail, tail, path, error);
}

std::wstring RPDatBuildUrl(const unsigned char* record) {
  const unsigned char* url = record + kRPBuildUrlOffset;
  uint32_t units = 0;
  while (units < kRPBuildUrlMaxChars && (url[2 * units] != 0 || url[2 * units + 1] != 0)) ++units;
  if (units == 0) return L"";
  std::wstring text(units, L'\0');
  // The text is cut to the count the conversion reports; zero or less gives an empty address.
  const int n = UTF16LEToWideChar(url, static_cast<int>(2 * units), text.data(), static_cast<int>(units));
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

}  // namespace setup
