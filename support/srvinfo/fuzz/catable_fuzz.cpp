// libFuzzer target for the old console's client table "catable.dat": an 8-byte header ("ACCT", the
// record count) and records of 3760 bytes. Properties: the count is the header's when the header
// is there and nothing otherwise; the console machine's facts come from the first whole record
// that carries the console flag, and no record after a cut one is read; nothing is written outside
// the library's own (missing) log folder.
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/testing/fuzz/fuzzkit.h"
#include "support/srvinfo/oldconsole.h"

namespace {

constexpr wchar_t kPath[] = L"C:\\Console\\catable.dat";

std::string Folder() { return fuzzkit::Sysroot() + "/c/Console"; }

uint32_t U32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

// The log folder beside the program (the library is linked into it): a folder nobody made, so
// its lines go nowhere, but the attempt is allowed.
std::string LogFolder() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string exe(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return exe.substr(0, exe.rfind('/')) + "/eventlog";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit::Sysroot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4 * srvinfo::kClientRecordBytes) return 0;
  const std::string file(reinterpret_cast<const char*>(data), size);
  fuzzkit::ResetFolder(Folder());
  fuzzkit::WriteHost(Folder() + "/catable.dat", file);
  static const std::string logFolder = LogFolder();
  const fuzzkit::WriteFence fence({Folder(), logFolder});

  const bool header = file.size() >= srvinfo::kClientTableHeader && file.compare(0, 4, "ACCT") == 0;
  int count = -12345;
  FUZZ_CHECK(srvinfo::GetClientTableRecordCount(kPath, &count) == header, "the header check disagrees");
  FUZZ_CHECK(header ? count == static_cast<int>(U32(file, 4)) : count == -12345, "wrong record count");

  BYTE version[10];
  BYTE date[18];
  WORD word = 0;
  const bool found = srvinfo::GetAdminScannerEditionInfo(kPath, version, date, &word);
  // The expected answer: the first whole record with the flag, unless a cut record comes first.
  bool expected = false;
  size_t at = srvinfo::kClientTableHeader;
  if (header) {
    for (; at + srvinfo::kClientRecordBytes <= file.size(); at += srvinfo::kClientRecordBytes) {
      if (U32(file, at + srvinfo::kClientFlagsAt) & srvinfo::kConsoleMachineFlag) {
        expected = true;
        break;
      }
    }
  }
  FUZZ_CHECK(found == expected, "found a console record where there is none, or missed one");
  if (found) {
    FUZZ_CHECK(std::memcmp(version, file.data() + at + srvinfo::kProductVersionAt, 10) == 0 &&
                   std::memcmp(date, file.data() + at + srvinfo::kVdbDateAt, 18) == 0 &&
                   word == static_cast<WORD>(version[4] | version[5] << 8),
               "the console's facts are not its record's");
  }
  return 0;
}
