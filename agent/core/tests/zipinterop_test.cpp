// Interoperability with Info-ZIP's zip and unzip: archives the tools make come out exactly, archives
// made here pass the tools' test and give the same bytes, and a file beyond 4 GiB is stored as a
// zip64 entry the tools accept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/core/tests/zip_test_util.h"
#include "agent/core/ziparchive.h"
#include "platform/base/tests/fault_fs.h"

namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;
namespace fs = std::filesystem;

// The CRC-32 of `count` zero bytes, by doubling: cheap even for gigabytes.
uLong ZerosCrc(uint64_t count) {
  uLong result = 0;  // of the zeros gathered so far
  uint64_t have = 0;
  uLong power = crc32(0, reinterpret_cast<const Bytef*>("\0"), 1);  // of 2^k zeros
  for (uint64_t run = 1; count != 0; run <<= 1, count >>= 1) {
    if (count & 1) {
      result = have == 0 ? power : crc32_combine(result, power, static_cast<z_off_t>(run));
      have += run;
    }
    power = crc32_combine(power, power, static_cast<z_off_t>(run));
  }
  return result;
}

// The CRC-32 of text pieces at offsets of an otherwise zero file of `size` bytes.
uLong SparseCrc(uint64_t size, const std::vector<std::pair<uint64_t, std::string>>& pieces) {
  uLong crc = crc32(0, nullptr, 0);
  uint64_t at = 0;
  for (const auto& [offset, text] : pieces) {
    crc = crc32_combine(crc, ZerosCrc(offset - at), static_cast<z_off_t>(offset - at));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    at = offset + text.size();
  }
  return crc32_combine(crc, ZerosCrc(size - at), static_cast<z_off_t>(size - at));
}

// Gives the holes of a sparse file as the zeros they read as, without the host filling its page
// cache with gigabytes of zero pages first: the bytes the routines see are the file's own.
class HoleReadingFs : public plat::HostFsWrapper {
 public:
  HoleReadingFs() : HostFsWrapper(plat::DefaultHostFs()) {}
  ssize_t Read(int fd, void* buffer, size_t bytes) override {
    struct stat st;
    const off_t at = target_.Seek(fd, 0, SEEK_CUR);
    if (bytes == 0 || at < 0 || target_.FStat(fd, &st) != 0 || !S_ISREG(st.st_mode) || at >= st.st_size) {
      return target_.Read(fd, buffer, bytes);
    }
    off_t data = target_.Seek(fd, at, SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) return target_.Read(fd, buffer, bytes);  // no hole facts: read as it is
      data = st.st_size;                                           // a hole up to the end
    }
    if (data == at) {
      // Data: read it, up to the next hole.
      const off_t hole = target_.Seek(fd, at, SEEK_HOLE);
      if (target_.Seek(fd, at, SEEK_SET) != at) return -1;
      const size_t n = hole > at ? std::min(bytes, static_cast<size_t>(hole - at)) : bytes;
      return target_.Read(fd, buffer, n);
    }
    const size_t n = std::min(bytes, static_cast<size_t>(data - at));
    std::memset(buffer, 0, n);
    if (target_.Seek(fd, at + static_cast<off_t>(n), SEEK_SET) < 0) return -1;
    return static_cast<ssize_t>(n);
  }
};

class ZipInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ziptest::HaveInfoZip()) GTEST_SKIP() << "Info-ZIP zip and unzip are not installed";
    fs::create_directories(Host("work/out"));
  }
  std::string Host(const std::string& relative) { return root_.Host("c/" + relative); }

  plat::testing::TempSysroot root_;
};

struct Sample {
  const char* name;
  std::string bytes;
};

std::vector<Sample> Samples() {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a text that repeats itself\r\n";
  // Longer than the pieces a long file is deflated in on several cores: text that refers back
  // across their borders, random runs between, and a length that is no whole number of pieces.
  std::string longer;
  while (longer.size() < (3u << 20) + 12345) {
    longer += text.substr(0, 70000);
    longer += ziptest::RandomBytes(20000, static_cast<unsigned>(longer.size()));
  }
  longer.resize((3u << 20) + 12345);
  return {{"text.txt", text},
          {"random.bin", ziptest::RandomBytes(300000, 42)},
          {"empty.dat", ""},
          {"one.byte", "x"},
          {"long.bin", longer},
          // Pieces deflate cannot shrink, stored.
          {"noise.bin", ziptest::RandomBytes((2u << 20) + 777, 9)}};
}

TEST_F(ZipInteropTest, ArchivesOfInfoZipComeOutExactly) {
  const auto samples = Samples();
  for (const auto& s : samples) WriteHostFile(Host("src/" + std::string(s.name)), s.bytes);
  // Stored, fastest, default and best compression.
  for (const char* level : {"-0", "-1", "-6", "-9"}) {
    const std::string archive = Host("work/tool.zip");
    fs::remove(archive);
    std::vector<std::string> argv = {"zip", "-q", "-X", level, archive};
    for (const auto& s : samples) argv.push_back(s.name);
    ASSERT_EQ(ziptest::Run(argv, Host("src")), 0) << level;

    fs::remove_all(Host("work/out"));
    fs::create_directories(Host("work/out"));
    ASSERT_TRUE(ExtractArchiveW(L"C:\\work\\tool.zip", L"C:\\work\\out")) << level;
    for (const auto& s : samples) {
      EXPECT_EQ(ReadHostFile(Host("work/out/" + std::string(s.name))), s.bytes) << level << " " << s.name;
    }
    ASSERT_TRUE(ExtractFirstEntryW(L"C:\\work\\tool.zip", L"C:\\work\\first.out")) << level;
    EXPECT_EQ(ReadHostFile(Host("work/first.out")), samples[0].bytes) << level;
  }
}

TEST_F(ZipInteropTest, InfoZipEntriesInFoldersComeOutWhereTheFoldersExist) {
  WriteHostFile(Host("src/tree/inner/deep.txt"), "deep");
  WriteHostFile(Host("src/tree/top.txt"), "top");
  // -D: no folder entries, as the routines expect the folders to be there already.
  ASSERT_EQ(ziptest::Run({"zip", "-q", "-r", "-D", Host("work/tree.zip"), "tree"}, Host("src")), 0);
  fs::create_directories(Host("work/out/tree/inner"));
  ASSERT_TRUE(ExtractArchiveW(L"C:\\work\\tree.zip", L"C:\\work\\out"));
  EXPECT_EQ(ReadHostFile(Host("work/out/tree/inner/deep.txt")), "deep");
  EXPECT_EQ(ReadHostFile(Host("work/out/tree/top.txt")), "top");
}

TEST_F(ZipInteropTest, ArchivesMadeHerePassUnzipAndGiveTheSameBytes) {
  const auto samples = Samples();
  std::vector<std::wstring> paths;
  for (const auto& s : samples) {
    WriteHostFile(Host("src/" + std::string(s.name)), s.bytes);
    const std::string name = s.name;
    paths.push_back(L"C:\\src\\" + std::wstring(name.begin(), name.end()));
  }
  std::vector<const wchar_t*> list;
  for (const auto& p : paths) list.push_back(p.c_str());
  list.push_back(nullptr);
  ASSERT_TRUE(ZipFilesW(list.data(), static_cast<unsigned>(paths.size()), L"C:\\work\\made.zip"));

  std::string report;
  EXPECT_EQ(ziptest::Run({"unzip", "-t", Host("work/made.zip")}, "", &report), 0) << report;
  ASSERT_EQ(ziptest::Run({"unzip", "-q", "-o", Host("work/made.zip"), "-d", Host("work/tool")}), 0);
  for (const auto& s : samples) {
    EXPECT_EQ(ReadHostFile(Host("work/tool/" + std::string(s.name))), s.bytes) << s.name;
  }
}

// The file is sparse: 4 GiB and a little more of mostly zeros take almost no disk, and its archive a
// few megabytes. Packing it is the slow part (zlib's default level over 4 GiB; its holes are read
// without the host's page cache); the archive's zip64 records are then checked with Info-ZIP's
// reader, without inflating the 4 GiB once more.
TEST_F(ZipInteropTest, FileBeyondFourGibibytesIsAZip64EntryThatInfoZipReads) {
  constexpr off_t kSize = (off_t{4} << 30) + 123457;
  struct statvfs disk;
  ASSERT_EQ(statvfs(Host("work").c_str(), &disk), 0);
  if (static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize < (uint64_t{256} << 20)) {
    GTEST_SKIP() << "less than 256 MiB free for the archive";
  }
  const std::string big = Host("work/huge.bin");
  {
    std::ofstream out(big, std::ios::binary);
    out << "head";
  }
  ASSERT_EQ(truncate(big.c_str(), kSize), 0);
  {
    // Marks on both sides of the 4 GiB line and at the very end.
    std::fstream io(big, std::ios::binary | std::ios::in | std::ios::out);
    for (off_t at : {(off_t{4} << 30) - 2, kSize - 4}) {
      io.seekp(at);
      io << "mark";
    }
  }
  struct stat st;
  ASSERT_EQ(stat(big.c_str(), &st), 0);
  if (static_cast<uint64_t>(st.st_blocks) * 512 > (uint64_t{64} << 20)) {
    fs::remove(big);
    GTEST_SKIP() << "the file system here keeps no sparse files";
  }

  EXPECT_TRUE(ziparchive::IsLargeFile("C:\\work\\huge.bin"));
  const wchar_t* files[] = {L"C:\\work\\huge.bin", nullptr};
  {
    HoleReadingFs holes;
    plat::testing::ScopedHostFs scoped(holes);
    ASSERT_TRUE(ZipFilesW(files, 1, L"C:\\work\\huge.zip"));
  }
  fs::remove(big);
  EXPECT_LT(fs::file_size(Host("work/huge.zip")), uint64_t{64} << 20);

  std::vector<ziptest::CentralEntry> entries;
  ASSERT_TRUE(ziptest::ReadCentralDirectory(Host("work/huge.zip"), entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "huge.bin");
  EXPECT_EQ(entries[0].size, static_cast<uint64_t>(kSize));
  EXPECT_TRUE(entries[0].zip64Extra);
  EXPECT_EQ(entries[0].versionNeeded, 45);
  // Every byte went in: the checksum is the file's, marks and zeros alike.
  EXPECT_EQ(entries[0].crc, SparseCrc(kSize, {{0, "head"}, {(uint64_t{4} << 30) - 2, "mark"}, {kSize - 4, "mark"}}));

  std::string report;
  ASSERT_EQ(ziptest::Run({"zipinfo", "-v", Host("work/huge.zip")}, "", &report), 0) << report;
  EXPECT_NE(report.find("uncompressed size:                              " + std::to_string(kSize) + " bytes"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("ID 0x0001 (PKWARE 64-bit sizes)"), std::string::npos) << report;
  EXPECT_NE(report.find("minimum software version required to extract:   4.5"), std::string::npos) << report;
}

TEST_F(ZipInteropTest, FilesOfOrdinarySizeAreNotZip64) {
  WriteHostFile(Host("work/small.bin"), ziptest::RandomBytes(1000, 1));
  EXPECT_FALSE(ziparchive::IsLargeFile("C:\\work\\small.bin"));
  ASSERT_TRUE(ZipFileW(L"C:\\work\\small.bin", L"C:\\work\\small.zip"));
  const std::string bytes = ReadHostFile(Host("work/small.zip"));
  ASSERT_GT(bytes.size(), 6u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[4]), 20u);  // the local header needs 2.0, not 4.5
  std::vector<ziptest::CentralEntry> entries;
  ASSERT_TRUE(ziptest::ReadCentralDirectory(Host("work/small.zip"), entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, 1000u);
  EXPECT_EQ(entries[0].versionNeeded, 20);
  EXPECT_FALSE(entries[0].zip64Extra);
}

}  // namespace
