// The console record file "srvinfo.dat": an 8-byte header (a reserved word written as 0, then the
// CRC-32 of every byte from offset 8 to the end of the file) and the 541-byte console record with
// the two halves of every byte exchanged. Bytes after the record are kept as found.
//
// A file whose checksum fails is neither read nor overwritten. A write replaces the file whole
// under the writers' lock (platform/base/file_rewrite.h), so a write cut short never leaves a file
// whose checksum no longer matches, and two writers of different fields never lose a change.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "support/srvinfo/srvinfo.h"

namespace srvinfo {

inline constexpr size_t kRecordOffset = 8;
inline constexpr size_t kRecordBytes = 541;
inline constexpr const wchar_t* kRecordFileName = L"srvinfo.dat";

// The record in its plain file form (before the nibble exchange). False for a name that does not
// fit 260 UTF-16 units with its terminator.
bool EncodeConsoleRecord(const CONSOLE_RECORD& record, uint8_t (&bytes)[kRecordBytes]);
// False for a name without a terminator or one that is not valid UTF-16.
bool DecodeConsoleRecord(const uint8_t (&bytes)[kRecordBytes], CONSOLE_RECORD& record);

// Error 100 (SRVINFO_ERROR_NO_RECORD_FILE) when the file cannot be opened.
bool ReadConsoleRecordFile(CONSOLE_RECORD* record, const wchar_t* path, int* error);
bool WriteConsoleRecordFile(const CONSOLE_RECORD* record, const wchar_t* path, int* error);
// True when the file cannot be opened or its checksum holds; false for a short header or a
// checksum that fails.
bool VerifyConsoleRecordFile(const wchar_t* path);
// The CRC-32 of the open file from offset 8 to its end.
bool ComputeConsoleRecordCrc(HANDLE file, uint32_t* crc);
// Replaces the file at `path` with the header, the record and `tail`.
bool ReplaceConsoleRecordFile(const CONSOLE_RECORD& record, const std::wstring& path, const std::string& tail);
// Changes the stored record: reads it, lets `change` alter it and writes it back, keeping the
// bytes after it, all under the writers' lock. A missing file starts from a zero record when
// `startIfMissing` (and fails otherwise); a damaged file, or a `change` that returns false, leaves
// the file as it is.
using RecordChange = std::function<bool(CONSOLE_RECORD& record)>;
bool UpdateConsoleRecordFile(const std::wstring& path, bool startIfMissing, const RecordChange& change);

// The console's folder (from its App Paths entry) and the record file in it.
bool ConsoleRecordPath(std::wstring& path);

}  // namespace srvinfo
