// libFuzzer target for the console's record file "srvinfo.dat". The input is a file; most inputs
// get a correct checksum so that the reader gets past it. Properties:
//  - a file that reads, written back from its record, keeps its size and every byte after the
//    record, and differs elsewhere only where the writer normalises (the reserved header word is
//    0, the name's unused units are 0); that file reads as the same record and writing it again
//    gives the same bytes;
//  - a file whose checksum fails is never read and never overwritten;
//  - nothing but the file's own folder is written.
#include <zlib.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "platform/testing/fuzz/fuzzkit.h"
#include "support/srvinfo/consolerecord.h"

namespace {

constexpr wchar_t kPath[] = L"C:\\Console\\srvinfo.dat";
constexpr size_t kEnd = srvinfo::kRecordOffset + srvinfo::kRecordBytes;

std::string Folder() { return fuzzkit::Sysroot() + "/c/Console"; }
std::string HostFile() { return Folder() + "/srvinfo.dat"; }

uint32_t Crc(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()) + 8, static_cast<uInt>(bytes.size() - 8)));
}

bool CrcHolds(const std::string& bytes) {
  if (bytes.size() < 8) return false;
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[4 + i])) << (8 * i);
  return stored == Crc(bytes);
}

bool SameRecord(const CONSOLE_RECORD& a, const CONSOLE_RECORD& b) {
  return a.multiServer == b.multiServer && a.major == b.major && a.minor == b.minor &&
         std::wcscmp(a.subKey, b.subKey) == 0 &&
         std::memcmp(a.multiServerData, b.multiServerData, sizeof(a.multiServerData)) == 0 &&
         a.migrationPeriod == b.migrationPeriod;
}

// The file as the writer gives it back: reserved word 0, the name's units after its terminator 0.
std::string Normalised(std::string file) {
  std::memset(file.data(), 0, 4);
  const size_t nameAt = srvinfo::kRecordOffset + 3;
  // The stored name's terminator (exchanging a byte's halves keeps a zero byte zero).
  size_t unit = 0;
  while (unit < MAX_PATH && (file[nameAt + 2 * unit] != 0 || file[nameAt + 2 * unit + 1] != 0)) ++unit;
  for (size_t i = nameAt + 2 * unit; i < nameAt + 2 * MAX_PATH; ++i) file[i] = 0;
  const uint32_t crc = Crc(file);
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<char>(crc >> (8 * i));
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit::Sysroot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0 && file.size() >= 8) {  // most inputs: a correct checksum
    const uint32_t crc = Crc(file);
    for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<char>(crc >> (8 * i));
  }
  fuzzkit::ResetFolder(Folder());
  fuzzkit::WriteHost(HostFile(), file);
  const fuzzkit::WriteFence fence({Folder()});

  CONSOLE_RECORD record{};
  int error = -1;
  const bool read = srvinfo::ReadConsoleRecordFile(&record, kPath, &error);
  FUZZ_CHECK(error == 0, "a file that opens gave error " + std::to_string(error));
  FUZZ_CHECK(srvinfo::VerifyConsoleRecordFile(kPath) == CrcHolds(file), "the checksum check disagrees with zlib");
  if (!read) {
    if (!CrcHolds(file)) {
      CONSOLE_RECORD other{};
      std::wcscpy(other.subKey, L"hubsvc1000.exe");
      FUZZ_CHECK(!srvinfo::WriteConsoleRecordFile(&other, kPath, &error), "overwrote a file whose checksum fails");
      FUZZ_CHECK(fuzzkit::ReadHost(HostFile()) == file, "a refused write changed the file");
    }
    return 0;
  }
  FUZZ_CHECK(CrcHolds(file) && file.size() >= kEnd, "read a file whose checksum fails or that is short");

  FUZZ_CHECK(srvinfo::WriteConsoleRecordFile(&record, kPath, &error), "writing back a record that read failed");
  const std::string written = fuzzkit::ReadHost(HostFile());
  FUZZ_CHECK(written.size() == file.size(), "writing back changed the file's size");
  FUZZ_CHECK(written.compare(kEnd, std::string::npos, file, kEnd) == 0, "the bytes after the record changed");
  FUZZ_CHECK(written == Normalised(file), "writing back changed more than the writer normalises");

  CONSOLE_RECORD again{};
  FUZZ_CHECK(srvinfo::ReadConsoleRecordFile(&again, kPath, &error) && SameRecord(record, again),
             "the written file reads as another record");
  FUZZ_CHECK(srvinfo::WriteConsoleRecordFile(&again, kPath, &error) && fuzzkit::ReadHost(HostFile()) == written,
             "writing the same record twice gives other bytes");
  return 0;
}
