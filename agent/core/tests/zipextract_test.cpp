// Extracting: whole archives into a folder, the first entry into a file, the loops with the
// overwrite question, entry names that would leave the target folder, and damaged entries.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "agent/core/tests/zip_test_util.h"
#include "agent/core/ziparchive.h"
#include "platform/base/paths.h"

namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;
namespace fs = std::filesystem;

// The current directory and the answer stream outlive a single test, so TearDown puts both back; a
// test may change them freely.
class ZipExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Host("work/out"));
    previousFolder_ = plat::CurrentDirectory();
  }
  void TearDown() override {
    plat::SetCurrentDirectoryPath(previousFolder_);
    ziparchive::SetAnswerInput(nullptr);
  }

  // Gives the host path of a file on drive C: Host("work/out") is the folder the routines know as
  // C:\work\out.
  std::string Host(const std::string& relative) { return root_.Host("c/" + relative); }

  // An archive written by the routines under test, from host files named here.
  void Pack(const std::vector<std::pair<std::string, std::string>>& files, const std::wstring& archive) {
    std::vector<std::wstring> paths;
    for (const auto& [name, bytes] : files) {
      WriteHostFile(Host("src/" + name), bytes);
      paths.push_back(L"C:\\src\\" + std::wstring(name.begin(), name.end()));
    }
    // Pointers are taken only once `paths` is complete, because a growing vector moves its strings
    // and would leave earlier pointers dangling. The list ends in a null pointer that the count
    // passed below leaves out.
    std::vector<const wchar_t*> list;
    for (const auto& p : paths) list.push_back(p.c_str());
    list.push_back(nullptr);
    ASSERT_TRUE(ZipFilesW(list.data(), static_cast<unsigned>(paths.size()), archive.c_str()));
  }

  plat::testing::TempSysroot root_;
  std::wstring previousFolder_;
};

TEST_F(ZipExtractTest, ArchiveComesOutWithTheSameBytes) {
  const std::string big = ziptest::RandomBytes(100000, 5);
  Pack({{"a.txt", "first"}, {"b.bin", big}, {"empty.dat", ""}}, L"C:\\work\\pack.zip");
  ASSERT_TRUE(ExtractArchiveW(L"C:\\work\\pack.zip", L"C:\\work\\out"));
  EXPECT_EQ(ReadHostFile(Host("work/out/a.txt")), "first");
  EXPECT_EQ(ReadHostFile(Host("work/out/b.bin")), big);
  // An entry without bytes must still produce a file.
  EXPECT_TRUE(fs::exists(Host("work/out/empty.dat")));
  EXPECT_EQ(fs::file_size(Host("work/out/empty.dat")), 0u);
}

// ExtractArchiveW does not create folders named inside entries, unlike ExtractNamedEntry and
// ExtractAllEntries further down. The second run also meets the top.txt left by the first and must
// get past it without a question.
TEST_F(ZipExtractTest, StoredFoldersMustExistInTheDestination) {
  ASSERT_TRUE(ziptest::WriteRawArchive(Host("work/sub.zip"), {{"top.txt", "top"}, {"sub/inner.txt", "inner"}}));
  EXPECT_FALSE(ExtractArchiveW(L"C:\\work\\sub.zip", L"C:\\work\\out"));
  EXPECT_EQ(ReadHostFile(Host("work/out/top.txt")), "top");  // what came before the failure stays
  fs::create_directories(Host("work/out/sub"));
  ASSERT_TRUE(ExtractArchiveW(L"C:\\work\\sub.zip", L"C:\\work\\out"));
  EXPECT_EQ(ReadHostFile(Host("work/out/sub/inner.txt")), "inner");
}

TEST_F(ZipExtractTest, ArchiveWithoutEntries) {
  ASSERT_TRUE(ziptest::WriteRawArchive(Host("work/none.zip"), {}));
  EXPECT_FALSE(ExtractArchiveW(L"C:\\work\\none.zip", L"C:\\work\\out"));
  // Having no first entry counts as success and creates no file, while the whole-archive call
  // above reports failure for the same archive.
  EXPECT_TRUE(ExtractFirstEntryW(L"C:\\work\\none.zip", L"C:\\work\\out\\first.txt"));
  EXPECT_FALSE(fs::exists(Host("work/out/first.txt")));
  EXPECT_FALSE(ExtractFirstEntryW(L"C:\\work\\absent.zip", L"C:\\work\\out\\first.txt"));
  std::string damaged = ReadHostFile(Host("work/none.zip"));
  // An archive without entries is just the 22-byte end record. Offset 8 is its entry count for
  // this disk, which now disagrees with the total at offset 10, still 0.
  damaged[8] = 1;  // claims an entry it does not have
  WriteHostFile(Host("work/damaged.zip"), damaged);
  EXPECT_FALSE(ExtractFirstEntryW(L"C:\\work\\damaged.zip", L"C:\\work\\out\\first.txt"));
  WriteHostFile(Host("work/junk.zip"), "not an archive at all");
  EXPECT_FALSE(ExtractFirstEntryW(L"C:\\work\\junk.zip", L"C:\\work\\out\\first.txt"));

  // With a stub before it, minizip opens an archive without entries; the first-entry helper then
  // has nothing to do and succeeds, as the whole-archive loop does.
  WriteHostFile(Host("work/stub.zip"), "S" + ReadHostFile(Host("work/none.zip")));
  unzFile zip = ziparchive::OpenArchive("C:\\work\\stub.zip");
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(ziparchive::ExtractFirstEntryTo(zip, nullptr, "C:\\work\\out\\first.txt"), UNZ_OK);
  EXPECT_EQ(ExtractAllEntries(zip, 0, 1, nullptr), UNZ_OK);
  unzClose(zip);
  EXPECT_FALSE(fs::exists(Host("work/out/first.txt")));
  EXPECT_TRUE(ExtractFirstEntryW(L"C:\\work\\stub.zip", L"C:\\work\\out\\first.txt"));
  // The whole-archive call refuses the archive even with the stub, although the loop over its open
  // handle succeeded.
  EXPECT_FALSE(ExtractArchiveW(L"C:\\work\\stub.zip", L"C:\\work\\out"));
}

// The first entry in archive order is taken, and its stored name plays no part in where it goes.
TEST_F(ZipExtractTest, FirstEntryGoesToTheNamedFile) {
  Pack({{"one.txt", "one"}, {"two.txt", "two"}}, L"C:\\work\\pair.zip");
  ASSERT_TRUE(ExtractFirstEntryW(L"C:\\work\\pair.zip", L"C:\\work\\out\\renamed.txt"));
  EXPECT_EQ(ReadHostFile(Host("work/out/renamed.txt")), "one");
  EXPECT_FALSE(fs::exists(Host("work/out/two.txt")));
}

TEST_F(ZipExtractTest, EntryNamesThatLeaveTheFolderAreRefused) {
  // Covers climbing with either slash, rooted names, drive letters and names ending in "..". For
  // ok/../../evil.txt, extraction in out/ok would go down to out/ok/ok, back to out/ok, then up to
  // out, and leave evil.txt there.
  const char* names[] = {"../evil.txt", "..\\evil.txt", "ok/../../evil.txt", "/evil.txt", "\\evil.txt",
                         "C:evil.txt",  "C:\\evil.txt", "work/..",           ".."};
  fs::create_directories(Host("work/out/ok"));
  for (const char* name : names) {
    ASSERT_TRUE(ziptest::WriteRawArchive(Host("work/evil.zip"), {{name, "payload"}})) << name;
    EXPECT_FALSE(ExtractArchiveW(L"C:\\work\\evil.zip", L"C:\\work\\out\\ok")) << name;
    EXPECT_FALSE(ziparchive::IsContainedEntryName(name)) << name;

    // ExtractAllEntries takes no destination and writes below the current directory, so that has
    // to be the target folder first.
    ASSERT_TRUE(plat::SetCurrentDirectoryPath(L"C:\\work\\out\\ok"));
    unzFile zip = ziparchive::OpenArchive("C:\\work\\evil.zip");
    ASSERT_NE(zip, nullptr);
    EXPECT_NE(ExtractAllEntries(zip, 0, 1, nullptr), 0) << name;
    unzClose(zip);
  }
  // Nothing landed anywhere but in the folders the archive was meant for.
  for (const char* place : {"evil.txt", "work/evil.txt", "work/out/evil.txt"}) {
    EXPECT_FALSE(fs::exists(Host(place))) << place;
  }
  EXPECT_FALSE(fs::exists(root_.Host("c/../evil.txt")));
  // Only a whole component of two dots is refused; dots that are part of a longer name, as in
  // "..y", are fine, and so is a single dot.
  for (const char* fine : {"a.txt", "sub/a.txt", "..a", "a..", "x/..y/z", "./a.txt"}) {
    EXPECT_TRUE(ziparchive::IsContainedEntryName(fine)) << fine;
  }
}

TEST_F(ZipExtractTest, CorruptedEntryFailsAndLeavesNoTarget) {
  ASSERT_TRUE(ziptest::WriteRawArchive(Host("work/stored.zip"), {{"data.txt", "0123456789abcdef"}}));
  std::string bytes = ReadHostFile(Host("work/stored.zip"));
  // The contents are stored uncompressed, so they can be found as plain text. Changing one byte
  // keeps the length at 16, which leaves the checksum as the only thing to reveal the damage.
  const size_t at = bytes.find("0123456789abcdef");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 3] = 'X';  // the stored checksum no longer matches
  WriteHostFile(Host("work/stored.zip"), bytes);
  EXPECT_FALSE(ExtractFirstEntryW(L"C:\\work\\stored.zip", L"C:\\work\\out\\data.txt"));
  EXPECT_FALSE(fs::exists(Host("work/out/data.txt")));
  EXPECT_FALSE(ExtractArchiveW(L"C:\\work\\stored.zip", L"C:\\work\\out"));
  EXPECT_FALSE(fs::exists(Host("work/out/data.txt")));
}

// The overwrite question, answered from a text instead of the console.
TEST_F(ZipExtractTest, OverwriteQuestionDecidesPerEntry) {
  Pack({{"a.txt", "new a"}, {"b.txt", "new b"}}, L"C:\\work\\two.zip");
  struct Case {
    const char* answers;
    int result;
    const char* a;
    const char* b;
  };
  // In the first row y replaces a.txt and n keeps b.txt. The second shows that capitals count and
  // that a space separates answers as well as a line break does. In the last, n keeps a.txt and
  // the question about b.txt then meets the end of the input.
  const Case cases[] = {
      {"y\nn\n", 0, "new a", "old b"},       {"N Y", 0, "old a", "new b"},
      {"q\n?\ny\ny\n", 0, "new a", "new b"},  // other letters ask again
      {"a\n", 0, "new a", "new b"},           // all: the second entry is not asked about
      {"", UNZ_ERRNO, "old a", "old b"},      // no answer: nothing overwritten, the process goes on
      {"n\n", UNZ_ERRNO, "old a", "old b"},   // the answers run out at the second entry
  };
  ASSERT_TRUE(plat::SetCurrentDirectoryPath(L"C:\\work\\out"));
  for (const Case& c : cases) {
    // Each case may have replaced these files, so both are reset before the next.
    WriteHostFile(Host("work/out/a.txt"), "old a");
    WriteHostFile(Host("work/out/b.txt"), "old b");
    const std::string answers = c.answers;
    // Counting the terminating null keeps the length above zero for the empty answer text. The
    // stream reads from the buffer of `answers`, which must therefore live until fclose.
    FILE* input = fmemopen(const_cast<char*>(answers.data()), answers.size() + 1, "r");
    ASSERT_NE(input, nullptr);
    ziparchive::SetAnswerInput(input);
    unzFile zip = ziparchive::OpenArchive("C:\\work\\two.zip");
    ASSERT_NE(zip, nullptr);
    // The third argument is 0 here so that the loop asks; the other tests pass 1 and supply no
    // answers.
    EXPECT_EQ(ExtractAllEntries(zip, 0, 0, nullptr), c.result) << c.answers;
    unzClose(zip);
    // No extraction may ask a question between this close and the next SetAnswerInput.
    std::fclose(input);
    EXPECT_EQ(ReadHostFile(Host("work/out/a.txt")), c.a) << c.answers;
    EXPECT_EQ(ReadHostFile(Host("work/out/b.txt")), c.b) << c.answers;
  }
}

TEST_F(ZipExtractTest, NamedEntryIsFoundIgnoringCaseAndFoldersAreMadeOrDropped) {
  ASSERT_TRUE(ziptest::WriteRawArchive(Host("work/tree.zip"),
                                       {{"docs/", ""}, {"docs/deep/Readme.TXT", "read me"}, {"top.txt", "top"}}));
  ASSERT_TRUE(plat::SetCurrentDirectoryPath(L"C:\\work\\out"));
  unzFile zip = ziparchive::OpenArchive("C:\\work\\tree.zip");
  ASSERT_NE(zip, nullptr);
  // The third argument 0 keeps the stored folders and 1 drops them. The file gets the spelling
  // stored in the archive, not the one asked for.
  EXPECT_EQ(ExtractNamedEntry(zip, "DOCS/deep/readme.txt", 0, 1, nullptr), 0);
  EXPECT_EQ(ReadHostFile(Host("work/out/docs/deep/Readme.TXT")), "read me");  // folders made on the way
  EXPECT_EQ(ExtractNamedEntry(zip, "docs/deep/Readme.TXT", 1, 1, nullptr), 0);
  EXPECT_EQ(ReadHostFile(Host("work/out/Readme.TXT")), "read me");  // bare name only
  // The result 2 tells an absent name apart from success; the earlier finds on the same handle do
  // not affect the search.
  EXPECT_EQ(ExtractNamedEntry(zip, "absent.txt", 0, 1, nullptr), 2);
  unzClose(zip);

  // Clears what the named extractions made; otherwise the docs folder would already be there and
  // the check for it would prove nothing. The folder is recreated under the same path because it
  // is the current directory.
  fs::remove_all(Host("work/out"));
  fs::create_directories(Host("work/out"));
  zip = ziparchive::OpenArchive("C:\\work\\tree.zip");
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(ExtractAllEntries(zip, 0, 1, nullptr), 0);
  unzClose(zip);
  EXPECT_TRUE(fs::is_directory(Host("work/out/docs")));
  EXPECT_EQ(ReadHostFile(Host("work/out/top.txt")), "top");
}

}  // namespace
