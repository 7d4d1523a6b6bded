// CRC-32 with the reflected polynomial 0xEDB88320, the one definition that the record files, the
// package description, the product information file and the build checks share. The caller builds
// the table once and passes it to every call. Each entry point has its own start and final value;
// the record files start at 0xFFFFFFFF and invert the result, which gives the standard CRC-32.
#pragma once

#include <cstdint>

void InitCrc32Table(uint32_t* table);

// The table for the polynomial above, built once for the process (safe from any thread).
const uint32_t* StandardCrc32Table();

// crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8) over the bytes; no inversion, so a running value
// continues across calls. False for a null table, byte pointer or crc.
bool UpdateCrc32(const uint32_t* table, const unsigned char* bytes, uint32_t length, uint32_t* crc);

// From 0xFFFFFFFF, returned without the final inversion.
bool GetBufferCrc32(const uint32_t* table, const unsigned char* bytes, uint32_t length, uint32_t* crc);
// From 0xFFFFFFFF and inverted: the standard CRC-32 of the text's bytes (terminator excluded).
bool GetStringCrc32A(const uint32_t* table, const char* text, uint32_t* crc);
// The same over the text's UTF-16LE bytes.
bool GetStringCrc32W(const uint32_t* table, const wchar_t* text, uint32_t* crc);
// The standard CRC-32 of a whole file (narrow path in the ANSI code page). False, with *crc
// untouched, when the file cannot be opened or read.
bool GetFileCrc32(const uint32_t* table, const char* path, uint32_t* crc);
bool GetFileCrc32Raw(const uint32_t* table, const char* path, uint32_t* crc);

// Exchanges the two 4-bit halves of every byte in place (the same call undoes it); returns length.
uint32_t SwapNibbles(unsigned char* buffer, uint32_t length);
