// rpinfo.dat, the product information file an installation package may carry: the agent's cloud
// identity, connection information and build address, which the installer stores in the client
// database. The file holds a header {0, CRC-32 of every byte from offset 8 on, as stored} and then
// the record's parts, each byte stored with its two 4-bit halves exchanged.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wintypes.h"

namespace setup {

// The record in memory (RP_DAT_RECORD), 7415 bytes.
inline constexpr uint32_t kRPStatusOffset = 0;  // RP_CLIENT_STATUS, one byte
inline constexpr uint32_t kRPStatusSize = 1;
inline constexpr uint32_t kRPCloudIdOffset = 1;  // RP_CLOUD_ID_INFO
inline constexpr uint32_t kRPCloudIdSize = 150;
inline constexpr uint32_t kRPVersionOffset = 1;  // narrow product version, 50 bytes with terminator
inline constexpr uint32_t kRPVersionSize = 50;
inline constexpr uint32_t kRPBuildInfoOffset = 51;  // narrow build information, 100 bytes
inline constexpr uint32_t kRPBuildInfoSize = 100;
inline constexpr uint32_t kRPConnOffset = 151;  // CLOUD_CONN_INFO, opaque
inline constexpr uint32_t kRPConnSize = 5206;
inline constexpr uint32_t kRPTailOffset = 5357;  // 10 reserved bytes, then the build address
inline constexpr uint32_t kRPTailSize = 2058;
inline constexpr uint32_t kRPBuildUrlOffset = 5367;  // RP_CLIENT_BUILD_URL, UTF-16LE
inline constexpr uint32_t kRPBuildUrlSize = 2048;
inline constexpr uint32_t kRPBuildUrlMaxChars = 1023;
inline constexpr uint32_t kRPRecordSize = 7415;

// The file: the header, then the parts in the record's order.
inline constexpr uint32_t kRPHeaderSize = 8;
inline constexpr uint32_t kRPFileSize = kRPHeaderSize + kRPRecordSize;

uint32_t RestoreNibbles(unsigned char* buffer, uint32_t length);

// The CRC-32 of the open file from offset 8 to its end (the file position moves).
bool GetRPDatFileCrc(HANDLE file, DWORD* crc);
// A file that cannot be opened counts as valid; else its header must be whole and its checksum right.
bool IsRPDatFileValid(const wchar_t* path);

// The whole record. The build address always ends inside its field: one stored without a
// terminator is cut at 1023 characters. False (out error set) for a missing, short or altered file.
bool ReadRPDatFileContents(unsigned char* record, const wchar_t* path, DWORD* error);
// Writes a new file from the record; the record is left in stored (swapped) form. A file that could
// not be completed is deleted.
bool WriteRPDatFile(unsigned char* record, const wchar_t* path, DWORD* error);

bool ReadRPDatStatus(unsigned char* status, const wchar_t* path, DWORD* error);
bool ReadRPDatCloudIdInfo(unsigned char* cloudId, const wchar_t* path, DWORD* error);
bool ReadRPDatConnInfo(unsigned char* connInfo, const wchar_t* path, DWORD* error);
bool ReadRPDatTail(unsigned char* tail, const wchar_t* path, DWORD* error);
// Section writers: a file whose checksum is wrong is refused; a missing file is created. The
// caller's part is left in stored form.
bool WriteRPDatStatus(unsigned char* status, const wchar_t* path, DWORD* error);
bool WriteRPDatCloudIdInfo(unsigned char* cloudId, const wchar_t* path, DWORD* error);
bool WriteRPDatConnInfo(unsigned char* connInfo, const wchar_t* path, DWORD* error);
bool WriteRPDatTail(unsigned char* tail, const wchar_t* path, DWORD* error);

// The build address of a record, never read past its field.
std::wstring RPDatBuildUrl(const unsigned char* record);

// Assembles the record from the product's information module (prodquery.dll) and the console's
// (adminprefs.dll) in `productFolder`. Out error 100 when the product module does not answer.
bool CollectRPDatInfo(const wchar_t* productFolder, unsigned char* record, DWORD* error);
inline constexpr DWORD kRPErrorNoProductInfo = 100;

}  // namespace setup
