// The version file "ver.cnf": an 8-byte header (a word kept as found, then the CRC-32 of every byte
// from offset 8 to the end), 8 bytes kept as found, the version record with the two halves of every
// byte exchanged, and any further bytes, kept as found. Reading checks the whole file; writing
// replaces the record, recomputes the checksum and leaves every other byte as it was.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/wintypes.h"

namespace editioninfo {

constexpr size_t kHeaderSize = 8;
constexpr size_t kRecordOffset = 16;
constexpr size_t kRecordSize = 1060;

// Places within the restored record.
constexpr size_t kFirstNumberAt = 0;
constexpr size_t kFirstTextAt = 4;
constexpr size_t kSecondTextAt = 524;
constexpr size_t kTextBytes = 520;  // UTF-16, 260 code units with the terminator
constexpr size_t kSecondNumberAt = 1044;
constexpr size_t kVersionAt = 1056;  // major, minor
constexpr size_t kPatchAt = 1058;    // major, minor

// The version record as restored from the file, kept as its bytes so that the fields this library
// does not interpret go back exactly as they came.
struct VERSIONCNF_STRUCT {
  BYTE bytes[kRecordSize];
};

// The outcome of reading or writing the file: `code` is one of the EDITIONINFO_ERROR_* codes, and
// 0 for a failure that has no code (an open that failed for another reason than a missing file).
struct VerCnfStatus {
  bool ok;
  DWORD code;
};

// Reads and checks the file at `path` (ANSI code page) and restores its record.
VerCnfStatus ReadVersionRecord(const std::string& path, VERSIONCNF_STRUCT& record);

// Changes the record of the existing file at `path`: reads and checks the file, lets `change`
// alter its record, and writes the file back with the new record and checksum, all under the
// writers' lock (platform/base/file_rewrite.h), so that two writers of different fields never lose
// each other's change. The file is replaced whole or not at all, so a failure half-way never
// leaves a file with a stale checksum. A `change` that returns false leaves the file as it is and
// gives a failure without a code.
using RecordChange = std::function<bool(VERSIONCNF_STRUCT& record)>;
VerCnfStatus UpdateVersionRecord(const std::string& path, const RecordChange& change);

// Little-endian 32-bit fields of the record.
DWORD GetRecordDword(const VERSIONCNF_STRUCT& record, size_t at);
void SetRecordDword(VERSIONCNF_STRUCT& record, size_t at, DWORD value);

}  // namespace editioninfo
