// The single-file zip wrappers: what the archive holds, round trips, empty archives, and that an
// entry's stored name never places a file.
#include "comm/serverlink/zipwrap.h"

#include <unzip.h>
#include <zip.h>

#include "comm/serverlink/tests/parts_fixture.h"

namespace sltest {
namespace {

using ZipWrapTest = PartsFixture;

// The names of the entries of a host archive, read with minizip directly.
std::vector<std::string> EntryNames(const std::string& hostArchive) {
  // An archive that cannot be opened gives an empty list, so a comparison with the expected names
  // fails instead of the helper crashing.
  std::vector<std::string> names;
  unzFile zip = unzOpen64(hostArchive.c_str());
  if (zip == nullptr) return names;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    char name[256];
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    names.push_back(name);
  }
  unzClose(zip);
  return names;
}

TEST_F(ZipWrapTest, PacksOneEntryNamedAfterTheFileAndUnpacksItBack) {
  // The sizes run from an empty file to 200000 bytes. All rounds use the same file names, so each
  // pack must replace the previous archive: an appended entry would show up as a second name.
  for (size_t size : {size_t{0}, size_t{1}, size_t{16384}, size_t{200000}}) {
    SCOPED_TRACE(size);
    const std::string bytes = NoiseBytes(size);
    WriteWork("report.dat", bytes);
    ASSERT_TRUE(VzZlibCompressSingleFileW(WorkPath(L"report.dat").c_str(), WorkPath(L"pack.zip").c_str()));
    // The source is passed as a path, yet the entry keeps only the last component.
    EXPECT_EQ(EntryNames(HostWork("pack.zip")), std::vector<std::string>{"report.dat"});
    ASSERT_TRUE(VzZlibUncompressFirstFileW(WorkPath(L"pack.zip").c_str(), WorkPath(L"back.dat").c_str()));
    EXPECT_EQ(ReadWork("back.dat"), bytes);
  }
  // A missing source and a missing archive are both reported through the return value.
  EXPECT_FALSE(VzZlibCompressSingleFileW(WorkPath(L"absent.dat").c_str(), WorkPath(L"pack2.zip").c_str()));
  EXPECT_FALSE(VzZlibUncompressFirstFileW(WorkPath(L"absent.zip").c_str(), WorkPath(L"x.dat").c_str()));
}

TEST_F(ZipWrapTest, AnArchiveWithoutEntriesUnpacksToNothing) {
  zipFile zip = zipOpen64(HostWork("empty.zip").c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
  // Nothing to unpack counts as success, and the listing below shows that no empty out.dat is made
  // for it.
  EXPECT_TRUE(VzZlibUncompressFirstFileW(WorkPath(L"empty.zip").c_str(), WorkPath(L"out.dat").c_str()));
  EXPECT_EQ(List(HostWork("")), (std::vector<std::string>{"empty.zip", "keep"}));
}

TEST_F(ZipWrapTest, StoredNamesCannotPlaceFilesOutsideTheTarget) {
  // An archive made elsewhere whose first entry names a place above the work folder.
  zipFile zip = zipOpen64(HostWork("evil.zip").c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  zip_fileinfo info{};
  // The name goes in through minizip directly, because the wrapper under test would store only a
  // plain file name.
  ASSERT_EQ(zipOpenNewFileInZip64(zip, "..\\..\\Windows\\evil.txt", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, 0),
            ZIP_OK);
  ASSERT_EQ(zipWriteInFileInZip(zip, "payload", 7), ZIP_OK);
  zipCloseFileInZip(zip);
  zipClose(zip, nullptr);

  // The content must land in the target the caller names, whatever the entry is called.
  ASSERT_TRUE(VzZlibUncompressFirstFileW(WorkPath(L"evil.zip").c_str(), WorkPath(L"out.dat").c_str()));
  EXPECT_EQ(ReadWork("out.dat"), "payload");
  EXPECT_TRUE(List(root_.Host("c/Windows")).empty());
  EXPECT_EQ(List(HostWork("")), (std::vector<std::string>{"evil.zip", "keep", "out.dat"}));
}

TEST_F(ZipWrapTest, ACorruptEntryFailsAndLeavesNoTarget) {
  WriteWork("report.dat", NoiseBytes(50000));
  ASSERT_TRUE(VzZlibCompressSingleFileW(WorkPath(L"report.dat").c_str(), WorkPath(L"pack.zip").c_str()));
  std::string archive = ReadWork("pack.zip");
  // Headers sit at the two ends of the archive, so a change in the middle leaves it openable and
  // the failure has to come from the entry's data.
  archive[archive.size() / 2] ^= 0x5A;  // inside the deflated bytes
  WriteWork("pack.zip", archive);
  EXPECT_FALSE(VzZlibUncompressFirstFileW(WorkPath(L"pack.zip").c_str(), WorkPath(L"back.dat").c_str()));
  // No back.dat in the listing: a failed unpack must not leave partial output.
  EXPECT_EQ(List(HostWork("")), (std::vector<std::string>{"keep", "pack.zip", "report.dat"}));
}

}  // namespace
}  // namespace sltest
