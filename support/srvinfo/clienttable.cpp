// The client table "catable.dat" of consoles up to major version 4.
#include <cstring>

#include "platform/base/files.h"
#include "support/srvinfo/oldconsole.h"
#include "support/srvinfo/srvinfolog.h"

namespace srvinfo {
namespace {

class Stream {
 public:
  explicit Stream(FILE* f) : f_(f) {}
  ~Stream() {
    if (f_ != nullptr) std::fclose(f_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  FILE* get() const { return f_; }

 private:
  FILE* f_;
};

// Read-only, and no other process may write the table while it is read.
FILE* OpenTable(const wchar_t* path) { return _wfsopen(path, L"rb", _SH_DENYWR); }

uint32_t U32At(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool GetClientTableHeader(FILE* file, uint8_t* header) {
  SRVINFO_LOG(LOG_LEVEL_INFO, L"Entry");
  if (header == nullptr) {
    SRVINFO_LOG(LOG_LEVEL_INFO, L"NULL Parameter Received");
    return false;
  }
  if (file == nullptr) {
    SRVINFO_LOG(LOG_LEVEL_INFO, L"Invalid File Descriptor");
    return false;
  }
  if (fseeko(file, 0, SEEK_SET) != 0) {
    SRVINFO_LOG(LOG_LEVEL_INFO, L"lseek Failed(%u)", GetLastError());
    return false;
  }
  if (std::fread(header, 1, kClientTableHeader, file) != kClientTableHeader) {
    SRVINFO_LOG(LOG_LEVEL_ERROR, L"Read failed for (%u)", GetLastError());
    return false;
  }
  SRVINFO_LOG(LOG_LEVEL_INFO, L"After Read");
  if (std::memcmp(header, "ACCT", 4) != 0) {
    SRVINFO_LOG(LOG_LEVEL_ERROR, L"memcmp failed(%u)", GetLastError());
    return false;
  }
  SRVINFO_LOG(LOG_LEVEL_INFO, L"Exit");
  return true;
}

bool GetClientTableRecordCount(const wchar_t* path, int* count) {
  SRVINFO_LOG(LOG_LEVEL_INFO, L"Entry");
  if (path == nullptr || count == nullptr) {
    SRVINFO_LOG(LOG_LEVEL_ERROR, L"NULL Parameter received");
    return false;
  }
  const Stream table(OpenTable(path));
  if (table.get() == nullptr) {
    SRVINFO_LOG(LOG_LEVEL_ERROR, L"open failed for %s(%u)", path, GetLastError());
    return false;
  }
  SRVINFO_LOG(LOG_LEVEL_INFO, L"File Opened Successfully");
  uint8_t header[kClientTableHeader];
  if (!GetClientTableHeader(table.get(), header)) {
    SRVINFO_LOG(LOG_LEVEL_ERROR, L"GetClientTableHeader Failed");
    return false;
  }
  *count = static_cast<int>(U32At(header + 4));
  SRVINFO_LOG(LOG_LEVEL_INFO, L"Exit");
  return true;
}

bool GetAdminScannerEditionInfo(const wchar_t* path, BYTE* version, BYTE* date, WORD* word) {
  SRVINFO_LOG(LOG_LEVEL_INFO, L"Entry");
  if (path == nullptr || version == nullptr || date == nullptr || word == nullptr) {
    SRVINFO_LOG(LOG_LEVEL_ERROR, L"NULL Parameter received");
    return false;
  }
  const Stream table(OpenTable(path));
  if (table.get() == nullptr) {
    SRVINFO_LOG(LOG_LEVEL_ERROR, L"open failed for %s(%u)", path, GetLastError());
    return false;
  }
  SRVINFO_LOG(LOG_LEVEL_INFO, L"After open");
  uint8_t header[kClientTableHeader];
  if (!GetClientTableHeader(table.get(), header)) {
    SRVINFO_LOG(LOG_LEVEL_ERROR, L"GetClientTableHeader Failed");
    return false;
  }
  if (fseeko(table.get(), static_cast<off_t>(kClientTableHeader), SEEK_SET) != 0) {
    SRVINFO_LOG(LOG_LEVEL_ERROR, L"lseek failed for %s(%u)", path, GetLastError());
    return false;
  }
  uint8_t record[kClientRecordBytes];
  for (;;) {
    const size_t got = std::fread(record, 1, sizeof(record), table.get());
    if (got == 0 && std::feof(table.get())) break;
    if (got != sizeof(record)) {
      SRVINFO_LOG(LOG_LEVEL_ERROR, L"read failed for %s(%u)", path, GetLastError());
      return false;
    }
    SRVINFO_LOG(LOG_LEVEL_INFO, L"After Read ");
    if (U32At(record + kClientFlagsAt) & kConsoleMachineFlag) {
      SRVINFO_LOG(LOG_LEVEL_INFO, L"Required Record Found");
      std::memcpy(version, record + kProductVersionAt, 10);
      std::memcpy(date, record + kVdbDateAt, 18);
      *word = static_cast<WORD>(record[kProductVersionAt + 4] | record[kProductVersionAt + 5] << 8);
      return true;
    }
  }
  SRVINFO_LOG(LOG_LEVEL_INFO, L"Exit");
  return false;
}

}  // namespace srvinfo
