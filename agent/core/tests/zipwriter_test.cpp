// Packing files: entry names and contents, dates, and the failures that must leave no archive.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <zlib.h>

#include "agent/core/tests/zip_test_util.h"
#include "agent/core/ziparchive.h"
#include "platform/base/tests/fault_fs.h"

namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(Host("work")); }

  // Turns a path on the simulated drive C: into the real one, so that a test can prepare and check
  // through the host what the packing code reaches as C:\work.
  std::string Host(const std::string& relative) { return root_.Host("c/" + relative); }

  plat::testing::TempSysroot root_;
  plat::testing::ScopedTimeZone tz_{"ABC-2"};  // two hours east of UTC, no daylight saving
};

TEST_F(ZipWriterTest, EntriesAreNamedByBareFileNamesAndAnOldArchiveIsReplaced) {
  // 50000 bytes outgrow the 16384-byte packing buffer: three full buffers make 49152 and a fourth
  // brings the last 848.
  const std::string binary = ziptest::RandomBytes(50000, 7);
  WriteHostFile(Host("work/alpha.txt"), "alpha alpha alpha");
  WriteHostFile(Host("work/sub/beta.bin"), binary);
  WriteHostFile(Host("work/out.zip"), "not an archive");
  const wchar_t* files[] = {L"C:\\work\\alpha.txt", L"C:\\WORK\\Sub\\beta.bin", nullptr};
  ASSERT_TRUE(ZipFilesW(files, 2, L"C:\\work\\out.zip"));

  std::vector<ziptest::EntryFacts> entries;
  ASSERT_TRUE(ziptest::ReadArchive(Host("work/out.zip"), entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "alpha.txt");
  EXPECT_EQ(entries[0].bytes, "alpha alpha alpha");
  EXPECT_EQ(entries[1].name, "beta.bin");
  EXPECT_EQ(entries[1].bytes, binary);
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, 8) << e.name;  // deflate at zlib's default level
  }
}

TEST_F(ZipWriterTest, EntryDateIsTheLocalLastWriteTimeInDosForm) {
  WriteHostFile(Host("work/dated.txt"), "x");
  // 2021-06-15 10:20:31 UTC, which is 12:20:31 here; DOS keeps seconds in pairs.
  const struct timespec times[2] = {{1623752431, 0}, {1623752431, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Host("work/dated.txt").c_str(), times, 0), 0);
  ASSERT_TRUE(ZipFileW(L"C:\\work\\dated.txt", L"C:\\work\\dated.zip"));
  std::vector<ziptest::EntryFacts> entries;
  ASSERT_TRUE(ziptest::ReadArchive(Host("work/dated.zip"), entries));
  ASSERT_EQ(entries.size(), 1u);
  // The date is 41 << 9 | 6 << 5 | 15 = 21199 and the time 12 << 11 | 20 << 5 | 15 = 25231, with
  // second 31 rounded down to 30. An hour of 10 would mean the time was taken in UTC.
  const unsigned long date = ((2021 - 1980) << 9) | (6 << 5) | 15;
  const unsigned long time = (12 << 11) | (20 << 5) | (30 / 2);
  EXPECT_EQ(entries[0].dosDate, (date << 16) | time);
}

TEST_F(ZipWriterTest, FailedPackingLeavesNoArchive) {
  WriteHostFile(Host("work/one.txt"), "one");
  WriteHostFile(Host("work/two.txt"), "two");
  const wchar_t* two[] = {L"C:\\work\\one.txt", L"C:\\work\\two.txt", nullptr};
  const wchar_t* missing[] = {L"C:\\work\\one.txt", L"C:\\work\\absent.txt", nullptr};
  const wchar_t* bare[] = {L"one.txt", nullptr};
  struct Case {
    const char* what;
    const wchar_t* const* files;
    unsigned count;
  };
  // In the first case index 2 is the list's null terminator; in the second the bad path follows a
  // good one; in the third the very first path has no separator.
  const Case cases[] = {
      {"count beyond the list", two, 3},
      {"a file that does not exist", missing, 2},
      {"a path without a folder", bare, 1},
  };
  for (const Case& c : cases) {
    WriteHostFile(Host("work/out.zip"), "old");
    EXPECT_FALSE(ZipFilesW(c.files, c.count, L"C:\\work\\out.zip")) << c.what;
    EXPECT_FALSE(std::filesystem::exists(Host("work/out.zip"))) << c.what;
  }
}

// These refusals come before the archive is touched, so the old content survives, unlike in
// FailedPackingLeavesNoArchive. The one call that succeeds must stay last, since it replaces
// out.zip.
TEST_F(ZipWriterTest, RefusedArgumentsTouchNothing) {
  WriteHostFile(Host("work/one.txt"), "one");
  const wchar_t* files[] = {L"C:\\work\\one.txt", nullptr};
  const wchar_t* empty[] = {nullptr};
  WriteHostFile(Host("work/out.zip"), "old");
  EXPECT_FALSE(ZipFilesW(files, 65536, L"C:\\work\\out.zip"));  // only the low 16 bits count
  EXPECT_FALSE(ZipFilesW(files, 0, L"C:\\work\\out.zip"));
  // A null first entry is refused up front, while a null met later in the list costs the old
  // archive.
  EXPECT_FALSE(ZipFilesW(empty, 1, L"C:\\work\\out.zip"));
  EXPECT_FALSE(ZipFilesW(nullptr, 1, L"C:\\work\\out.zip"));
  EXPECT_FALSE(ZipFilesW(files, 1, nullptr));
  EXPECT_EQ(ReadHostFile(Host("work/out.zip")), "old");
  EXPECT_TRUE(ZipFilesW(files, 65537, L"C:\\work\\out.zip"));  // low 16 bits: 1
}

TEST_F(ZipWriterTest, ArchiveThatCannotBeFinishedOnAFullDiskFails) {
  WriteHostFile(Host("work/big.bin"), ziptest::RandomBytes(200000, 3));
  const wchar_t* files[] = {L"C:\\work\\big.bin", nullptr};
  // Random bytes do not shrink, so an archive of the 200000 needs more than any of these rooms:
  // the writes run out at the very start, early in the data, or close to its end.
  for (size_t room : {size_t{0}, size_t{1000}, size_t{199000}}) {
    {
      plat::testing::FullDisk disk(room);
      // Declared after the disk and so destroyed before it; the block ends both before the
      // existence check and the next round.
      plat::testing::ScopedHostFs scoped(disk);
      EXPECT_FALSE(ZipFilesW(files, 1, L"C:\\work\\out.zip")) << room;
    }
    EXPECT_FALSE(std::filesystem::exists(Host("work/out.zip"))) << room;
  }
  ASSERT_TRUE(ZipFilesW(files, 1, L"C:\\work\\out.zip"));
  std::vector<ziptest::EntryFacts> entries;
  ASSERT_TRUE(ziptest::ReadArchive(Host("work/out.zip"), entries));
  EXPECT_EQ(entries.at(0).bytes, ReadHostFile(Host("work/big.bin")));
}

TEST(ZipHelpers, FileCrcMatchesZlibAndReportsUnreadableFiles) {
  plat::testing::TempSysroot root;
  const std::string bytes = ziptest::RandomBytes(40000, 11);
  WriteHostFile(root.Host("c/crc.bin"), bytes);
  // A buffer far smaller than the file makes the checksum carry over 40 reads of 1000 bytes;
  // zlib's single pass over the same bytes must agree.
  char buffer[1000];
  unsigned long crc = 0;
  ASSERT_EQ(ziparchive::GetFileCrc32("C:\\crc.bin", buffer, sizeof(buffer), &crc), 0);
  EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  EXPECT_EQ(ziparchive::GetFileCrc32("C:\\absent.bin", buffer, sizeof(buffer), &crc), -1);
}

TEST(ZipHelpers, MakeDirectoryPathCreatesEveryMissingFolder) {
  plat::testing::TempSysroot root;
  std::filesystem::create_directories(root.Host("c/base"));
  EXPECT_EQ(ziparchive::MakeDirectoryPath("C:\\base\\one/two\\three/"), 1);
  EXPECT_TRUE(std::filesystem::is_directory(root.Host("c/base/one/two/three")));
  EXPECT_EQ(ziparchive::MakeDirectoryPath("C:\\base\\one"), 1);  // exists already
  EXPECT_EQ(ziparchive::MakeDirectoryPath(""), 0);
  WriteHostFile(root.Host("c/base/file.txt"), "a file, not a folder");
  EXPECT_EQ(ziparchive::MakeDirectoryPath("C:\\base\\file.txt\\sub\\deeper"), 0);
}

}  // namespace

// A piece deflate cannot shrink is stored; anything with repeats in reach, including repeats of the
// window before it, or with unevenly spread byte values, is deflated. Every piece inflates back.
TEST(DeflatePieces, OnlyPiecesDeflateCannotShrinkAreStored) {
  constexpr size_t kSize = ziparchive::kPiece;
  // One piece of noise plus a separate window: the window is cut from the tail, so the random
  // piece shares no bytes with its dictionary.
  const std::string noise = ziptest::RandomBytes(kSize + ziparchive::kWindow, 5);
  const std::string window = noise.substr(kSize);
  std::string text;
  // The step 7919 shares no factor with 100003, so no number recurs in the roughly 46000 lines
  // needed; deflate gains from the repeated wording, not from identical lines.
  for (int line = 0; text.size() < kSize; ++line) {
    text += "line " + std::to_string(line * 7919 % 100003) + " of the log\r\n";
  }
  text.resize(kSize);
  std::string repeatedBlock;
  while (repeatedBlock.size() < kSize) repeatedBlock += noise.substr(0, 4096);
  std::string skewed = noise.substr(0, kSize);
  // Values 240 to 255 fold onto 0 to 15, which then come up twice as often and need 7 bits instead
  // of 8. That is 7.875 bits on average, a saving of about 1.6 percent that does not depend on
  // repeats.
  for (char& c : skewed) c = static_cast<char>(static_cast<unsigned char>(c) % 240);
  // The window's second half again: zlib reaches back 32 KiB less its look-ahead of 262 bytes.
  const std::string windowAgain = window.substr(16384) + noise.substr(0, kSize - 16384);
  const std::string random = noise.substr(0, kSize);
  const struct {
    const char* name;
    const std::string& piece;
    bool stored;
  } cases[] = {
      {"random bytes", random, true},
      {"log text", text, false},
      {"one random block repeated", repeatedBlock, false},
      {"byte values unevenly spread", skewed, false},
      {"the window again", windowAgain, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* in = reinterpret_cast<const unsigned char*>(c.piece.data());
    const auto* dictionary = reinterpret_cast<const unsigned char*>(window.data());
    EXPECT_EQ(ziparchive::LooksIncompressible(in, c.piece.size(), dictionary, window.size()), c.stored);
    std::vector<unsigned char> out;
    ASSERT_TRUE(ziparchive::DeflateStreamPiece(in, c.piece.size(), dictionary, window.size(), Z_DEFAULT_COMPRESSION,
                                               true, out));
    if (c.stored) {
      EXPECT_GE(out.size(), c.piece.size());
      // Stored blocks hold at most 65535 bytes and cost about 5 bytes each: 17 blocks add some 85
      // bytes, well under the 1048 allowed.
      EXPECT_LE(out.size(), c.piece.size() + c.piece.size() / 1000);
    } else {
      // More than 5242 bytes must be saved. The window case repeats only 16384 bytes, 1/64 of the
      // piece, which is still twice the 1/128 limit for storing.
      EXPECT_LT(out.size(), c.piece.size() - c.piece.size() / 200);
    }
    z_stream stream{};
    // Negative window bits mean raw deflate without a zlib header, so the dictionary can be set
    // straight away instead of after a request for it.
    ASSERT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
    ASSERT_EQ(inflateSetDictionary(&stream, dictionary, static_cast<uInt>(window.size())), Z_OK);
    // The spare byte lets output that is too long show up as a wrong size in the final comparison.
    std::string back(c.piece.size() + 1, '\0');
    stream.next_in = out.data();
    stream.avail_in = static_cast<uInt>(out.size());
    stream.next_out = reinterpret_cast<Bytef*>(back.data());
    stream.avail_out = static_cast<uInt>(back.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    back.resize(back.size() - stream.avail_out);
    inflateEnd(&stream);
    EXPECT_TRUE(back == c.piece);
  }
  // Short pieces are left to zlib.
  const auto* small = reinterpret_cast<const unsigned char*>(noise.data());
  EXPECT_FALSE(ziparchive::LooksIncompressible(small, 60000, nullptr, 0));
}
