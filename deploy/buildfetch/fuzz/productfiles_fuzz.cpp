// libFuzzer target for the protection product's files that buildfetch reads: MSICONF.DAT and
// scanchk.dat. Properties:
//  - a main record is returned only from a file that holds one after its header, and its version
//    bytes are those of the file;
//  - a damaged or short file is refused, never read past its end;
//  - the product information reader answers names of at most 511 characters, or the defaults.
#include <cstdint>
#include <cstring>
#include <string>

#include "deploy/buildfetch/errorlog.h"
#include "deploy/buildfetch/msiconf.h"
#include "platform/testing/fuzz/fuzzkit.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit::Sysroot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  fuzzkit::WriteHost(fuzzkit::Sysroot() + "/c/product.dat", bytes);

  buildfetch::ResetMsiConfVerified();
  BYTE record[buildfetch::kMsiConfMainRecordBytes] = {};
  DWORD error = 0;
  if (buildfetch::ReadMsiConfMainRecord(L"C:\\product.dat", record, &error)) {
    FUZZ_CHECK(size >= buildfetch::kMsiConfHeaderBytes + buildfetch::kMsiConfMainRecordBytes, "a record past the end");
    FUZZ_CHECK(std::memcmp(record, data + buildfetch::kMsiConfHeaderBytes, sizeof(record)) == 0,
               "a record that is not the file's");
  }

  std::wstring company, product;
  const bool read = buildfetch::ReadProductInfo(L"C:\\product.dat", &company, &product);
  FUZZ_CHECK(!company.empty() && !product.empty(), "an empty name");
  FUZZ_CHECK(company.size() <= 511 && product.size() <= 511, "a name longer than its block");
  if (!read) FUZZ_CHECK(company == L"Norvale Technologies" && product == L"Kestrix", "no defaults after a failure");
  return 0;
}
