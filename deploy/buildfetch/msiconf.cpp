/*
 * Takes the main record out of the product's configuration file once the file has proved
 * undamaged. ReadMsiConfMainRecord has ChecksumMatches run over the whole file, then seeks back to
 * the record and reads it through ReadExact. A process-wide flag remembers a passed checksum, so
 * later calls, whatever their path, skip that pass until ResetMsiConfVerified.
 */
#include "deploy/buildfetch/msiconf.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "agent/core/crc32.h"
#include "platform/base/files.h"
#include "platform/base/scope_guard.h"

namespace buildfetch {
namespace {

std::atomic<bool> gChecksumVerified{false};

bool ReadExact(HANDLE file, BYTE* buffer, DWORD bytes, DWORD* error) {
  DWORD read = 0;
  if (!ReadFile(file, buffer, bytes, &read, nullptr) || read != bytes) {
    *error = GetLastError();
    // ReadFile counts a read cut short by the end of the file as a success, so the last error may
    // be 0, which callers take to mean a damaged file.
    if (*error == 0) *error = ERROR_HANDLE_EOF;
    return false;
  }
  return true;
}

// Compares the header's CRC-32 with that of every byte after it.
bool ChecksumMatches(HANDLE file, DWORD* error, bool* matches) {
  BYTE header[kMsiConfHeaderBytes] = {};
  if (!ReadExact(file, header, sizeof(header), error)) return false;
  uint32_t table[256];
  InitCrc32Table(table);
  uint32_t crc = 0xFFFFFFFFu;
  BYTE chunk[4096];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, chunk, sizeof(chunk), &read, nullptr)) {
      *error = GetLastError();
      return false;
    }
    if (read == 0) break;
    UpdateCrc32(table, chunk, read, &crc);
  }
  // The checksum is stored lowest byte first: 78 56 34 12 is 0x12345678. The marker in bytes 0 to
  // 3 is not compared.
  const uint32_t stored = static_cast<uint32_t>(header[4]) | static_cast<uint32_t>(header[5]) << 8 |
                          static_cast<uint32_t>(header[6]) << 16 | static_cast<uint32_t>(header[7]) << 24;
  *matches = stored == ~crc;
  return true;
}

}  // namespace

void ResetMsiConfVerified() { gChecksumVerified = false; }

bool ReadMsiConfMainRecord(const WCHAR* path, BYTE* record, DWORD* error) {
  if (path == nullptr || record == nullptr || error == nullptr) return false;
  *error = 0;
  HANDLE file =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  ScopeGuard closeFile([&] { CloseHandle(file); });
  if (!gChecksumVerified) {
    bool matches = false;
    if (!ChecksumMatches(file, error, &matches)) return false;
    if (!matches) return false;  // damaged: refused without a system error
    gChecksumVerified = true;
  }
  // The checksum pass leaves the file pointer at the end of the file, so it must be set back.
  if (SetFilePointer(file, kMsiConfHeaderBytes, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
    *error = GetLastError();
    return false;
  }
  // The local buffer keeps the caller's record untouched when the read fails.
  BYTE buffer[kMsiConfMainRecordBytes];
  if (!ReadExact(file, buffer, sizeof(buffer), error)) return false;
  std::memcpy(record, buffer, sizeof(buffer));
  return true;
}

}  // namespace buildfetch
