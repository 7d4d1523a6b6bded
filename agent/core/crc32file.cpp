// CRC-32 of whole files, read in 1 KiB blocks so that any size is summed in constant memory.
#include <cstdio>
#include <memory>
#include <string>

#include "agent/core/crc32.h"
#include "agent/core/ansipath.h"
#include "platform/base/files.h"
#include "platform/base/handles.h"

namespace {

constexpr DWORD kBlock = 1024;

}  // namespace

// Through the runtime's buffered stream, in binary mode. A read error fails the call: a sum over
// part of a file must not pass for the file's sum.
bool GetFileCrc32(const uint32_t* table, const char* path, uint32_t* crc) {
  std::wstring wide;
  if (table == nullptr || path == nullptr || crc == nullptr || !AnsiPathToWide(path, wide)) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> file(_wfopen(wide.c_str(), L"rb"), std::fclose);
  if (!file) return false;
  unsigned char block[kBlock];
  uint32_t c = 0xFFFFFFFFu;
  size_t n;
  while ((n = std::fread(block, 1, sizeof(block), file.get())) != 0)
    UpdateCrc32(table, block, static_cast<uint32_t>(n), &c);
  if (std::ferror(file.get())) return false;
  *crc = ~c;
  return true;
}

// Through the unbuffered file calls. Files here carry no text translation mode, so the bytes summed
// are the file's own bytes, as in GetFileCrc32.
bool GetFileCrc32Raw(const uint32_t* table, const char* path, uint32_t* crc) {
  std::wstring wide;
  if (table == nullptr || path == nullptr || crc == nullptr || !AnsiPathToWide(path, wide)) return false;
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  unsigned char block[kBlock];
  uint32_t c = 0xFFFFFFFFu;
  DWORD n = 0;
  bool ok;
  while ((ok = ReadFile(file, block, kBlock, &n, nullptr) != FALSE) && n != 0) UpdateCrc32(table, block, n, &c);
  CloseHandle(file);
  if (!ok) return false;
  *crc = ~c;
  return true;
}
