// The checksums of agentreply over the agent's one CRC-32 definition: the table is built once for
// the process and every sum is the shared routine with this library's start and final values.
#include "agent/core/crc32.h"
#include "agent/reply/replyhelpers.h"
#include "platform/base/files.h"

namespace agentreply {

bool BufferCrc32(const unsigned char* bytes, uint32_t length, uint32_t* crc) {
  return GetBufferCrc32(StandardCrc32Table(), bytes, length, crc);
}

bool TextCrc32A(const char* text, uint32_t* crc) { return GetStringCrc32A(StandardCrc32Table(), text, crc); }

bool TextCrc32W(const wchar_t* text, uint32_t* crc) { return GetStringCrc32W(StandardCrc32Table(), text, crc); }

bool FileCrc32(const char* path, uint32_t* crc) { return GetFileCrc32Raw(StandardCrc32Table(), path, crc); }

bool FileCrc32ByHandle(HANDLE file, uint32_t* crc) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE || crc == nullptr) return false;
  unsigned char block[1024];
  uint32_t c = 0xFFFFFFFFu;
  DWORD n = 0;
  while (ReadFile(file, block, sizeof(block), &n, nullptr)) {
    if (n == 0) {
      *crc = ~c;
      return true;
    }
    UpdateCrc32(StandardCrc32Table(), block, n, &c);
  }
  return false;
}

}  // namespace agentreply
