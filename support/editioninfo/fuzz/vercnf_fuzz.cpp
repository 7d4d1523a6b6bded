// libFuzzer target for the version file "ver.cnf". The input is a file (most inputs get a correct
// checksum, so that the reader gets past it) and a new version pair. Properties:
//  - a file that reads is written back to the same bytes when its own version or patch is set;
//  - setting another version changes exactly the two version bytes and the checksum, reads back,
//    and setting the old version again restores the file byte for byte;
//  - a file that does not read is never changed by a write, and the code says why (checksum, short);
//  - nothing but the file's own folder is written;
//  - the names parsed back from any text do not crash or overrun.
#include <zlib.h>

#include <string>

#include "platform/testing/fuzz/fuzzkit.h"
#include "support/editioninfo/editioninfo.h"

namespace {

constexpr wchar_t kFolder[] = L"C:\\Program Files\\Vuzori";
constexpr wchar_t kFile[] = L"ver.cnf";
constexpr size_t kVersionAt = 16 + 1056;  // file offsets of the version and patch pairs
constexpr size_t kPatchAt = 16 + 1058;
constexpr size_t kMinSize = 16 + 1060;

std::string Folder() { return fuzzkit::Sysroot() + "/c/Program Files/Vuzori"; }
std::string HostFile() { return Folder() + "/ver.cnf"; }

uint32_t Crc(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()) + 8, static_cast<uInt>(bytes.size() - 8)));
}

void StoreCrc(std::string& bytes) {
  const uint32_t crc = Crc(bytes);
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>(crc >> (8 * i));
}

bool CrcHolds(const std::string& bytes) {
  if (bytes.size() < 8) return false;
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[4 + i])) << (8 * i);
  return stored == Crc(bytes);
}

// The stored form of a byte: its two halves exchanged.
char Swapped(BYTE b) { return static_cast<char>(((b & 0x0F) << 4) | (b >> 4)); }

using SetFn = BOOL (*)(const BYTE*, LPCWSTR, LPCWSTR, DWORD*);

void CheckSetBack(SetFn set, const BYTE* pair, const std::string& original, const char* what) {
  DWORD error = 0xBAD;
  FUZZ_CHECK(set(pair, kFolder, kFile, &error) && error == EDITIONINFO_ERROR_NONE, std::string(what) + " failed");
  FUZZ_CHECK(fuzzkit::ReadHost(HostFile()) == original, std::string(what) + " with the same value changed the file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit::Sysroot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 16384) return 0;
  // First byte: keep the checksum as given (odd) or make it right; then the new version pair.
  const bool keepChecksum = data[0] & 1;
  const BYTE newVersion[2] = {data[1], data[2]};
  std::string file(reinterpret_cast<const char*>(data) + 3, size - 3);
  if (!keepChecksum && file.size() >= 8) StoreCrc(file);

  fuzzkit::ResetFolder(Folder());
  fuzzkit::WriteHost(HostFile(), file);
  const fuzzkit::WriteFence fence({Folder()});

  BYTE product[4] = {};
  DWORD error = 0xBAD;
  const bool read = GetProductVersionW(product, kFolder, kFile, &error);
  if (!read) {
    const bool checksum = CrcHolds(file);
    FUZZ_CHECK(error == (checksum ? EDITIONINFO_ERROR_READ : EDITIONINFO_ERROR_CHECKSUM) ||
                   (file.size() < 8 && error == EDITIONINFO_ERROR_READ),
               "unexpected error " + std::to_string(error));
    FUZZ_CHECK(!checksum || file.size() < kMinSize, "a well-formed file did not read");
    error = 0xBAD;
    FUZZ_CHECK(!SetVersionW(newVersion, kFolder, kFile, &error), "wrote a file that does not read");
    FUZZ_CHECK(fuzzkit::ReadHost(HostFile()) == file, "a failed write changed the file");
    return 0;
  }
  FUZZ_CHECK(error == EDITIONINFO_ERROR_NONE && file.size() >= kMinSize && CrcHolds(file), "read a bad file");
  FUZZ_CHECK(file[kVersionAt] == Swapped(product[0]) && file[kVersionAt + 1] == Swapped(product[1]) &&
                 file[kPatchAt] == Swapped(product[2]) && file[kPatchAt + 1] == Swapped(product[3]),
             "the version read is not the one stored");

  CheckSetBack(SetVersionW, product, file, "setting the version");
  CheckSetBack(SetPatchVersionW, product + 2, file, "setting the patch");

  error = 0xBAD;
  FUZZ_CHECK(SetVersionW(newVersion, kFolder, kFile, &error) && error == EDITIONINFO_ERROR_NONE, "set failed");
  const std::string changed = fuzzkit::ReadHost(HostFile());
  std::string expected = file;
  expected[kVersionAt] = Swapped(newVersion[0]);
  expected[kVersionAt + 1] = Swapped(newVersion[1]);
  StoreCrc(expected);
  FUZZ_CHECK(changed == expected, "setting the version changed other bytes");
  BYTE version[2] = {};
  FUZZ_CHECK(
      GetVersionNumericW(version, kFolder, kFile, &error) && version[0] == newVersion[0] && version[1] == newVersion[1],
      "the new version does not read back");
  CheckSetBack(SetVersionW, newVersion, changed, "setting the new version again");
  FUZZ_CHECK(SetVersionW(product, kFolder, kFile, &error), "restoring the version failed");
  FUZZ_CHECK(fuzzkit::ReadHost(HostFile()) == file, "restoring the version did not restore the file");

  // Names carry the version; any text parses back without harm.
  std::wstring name;
  for (size_t i = 3; i < size && i < 64 && data[i] != 0; ++i) name += static_cast<wchar_t>(data[i]);
  for (WORD kind = 1; kind <= 10; ++kind) {
    BYTE parsed[2] = {0xEE, 0xEE};
    GetVersionByStringW(kind, name.c_str(), parsed);
    wchar_t out[64];
    if (GetStringByVersionW(kind, name.c_str(), out, static_cast<int>(std::size(out)), kFolder, kFile)) {
      FUZZ_CHECK(wcsnlen(out, std::size(out)) < std::size(out), "a name without its terminator");
    }
  }
  return 0;
}
