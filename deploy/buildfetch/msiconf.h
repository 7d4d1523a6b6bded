// The protection product's MSICONF.DAT: a marker, the CRC-32 of everything after the 8-byte
// header, the 2642-byte main record, then two lists of the product's own entries.
#pragma once

#include "platform/wintypes.h"

namespace buildfetch {

inline constexpr DWORD kMsiConfHeaderBytes = 8;
inline constexpr DWORD kMsiConfMainRecordBytes = 2642;
inline constexpr DWORD kMsiConfMajorOffset = 2634;
inline constexpr DWORD kMsiConfMinorOffset = 2635;

// Copies the main record into `record` (2642 bytes). The file's checksum is tested at the first
// read of the process only. A damaged file: false with *error 0; an unreadable one: the system's
// error code.
bool ReadMsiConfMainRecord(const WCHAR* path, BYTE* record, DWORD* error);

// Forgets that the checksum was verified (each test runs as a fresh process would).
void ResetMsiConfVerified();

}  // namespace buildfetch
