// The file calls on a test machine's drive C: the open flags' dispositions, seeking, line input and
// output, and deleting a read-only file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/libs/filestub/filestub.h"
#include "platform/base/files.h"
#include "platform/testing/testkit.h"

namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

// GoogleTest builds a new fixture for each test, so no test sees files left by another. Host() and
// Win() name the same file from two sides: the tests lay down and compare bytes through the host
// path and call the library with the drive C path, so a result does not rest on the library
// reading back its own output.
class FileStubTest : public ::testing::Test {
 protected:
  std::string Host(const std::string& name) const { return root_.Host("c/" + name); }
  std::string Win(const std::string& name) const { return "C:\\" + name; }

  plat::testing::TempSysroot root_;
};

TEST_F(FileStubTest, OpenFlagsCreateKeepTruncateOrAppend) {
  struct Case {
    const char* what;
    bool exists;
    int flags;
    bool opens;
    std::string after;  // the file's bytes after "xy" is written through the handle
  };
  // 0x8102 is FS_O_BINARY, FS_O_CREAT and FS_O_RDWR; 0x8302 adds FS_O_TRUNC. Without truncation
  // the handle starts at position 0 of "abcd", so writing "xy" covers the first two bytes and
  // leaves "xycd".
  const std::vector<Case> cases = {
      {"create, read and write on an existing file keeps it", true, 0x8102, true, "xycd"},
      {"create, read and write makes a missing file", false, 0x8102, true, "xy"},
      {"truncate always starts empty", true, 0x8302, true, "xy"},
      {"truncate makes a missing file", false, 0x8302, true, "xy"},
      {"read only on a missing file fails", false, 0x8000, false, ""},
      {"append writes at the end", true, 0x0008 | 0x0002, true, "abcdxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left. The result is ignored because in the first pass there is
    // nothing to delete and the call gives -1.
    my_unlink(Win("f.bin").c_str());
    if (c.exists) WriteHostFile(Host("f.bin"), "abcd");
    HANDLE file = my_open(Win("f.bin").c_str(), c.flags);
    // A mismatch ends the whole test, not just this case. Where the open is meant to fail there is
    // no handle to write to or close, hence the `continue` below.
    ASSERT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
    if (!c.opens) continue;
    EXPECT_EQ(my_write(file, "xy", 2), 2u);
    my_close(file);
    EXPECT_EQ(ReadHostFile(Host("f.bin")), c.after);
  }
}

TEST_F(FileStubTest, ReadOnlyOpenCannotWrite) {
  WriteHostFile(Host("r.bin"), "abcd");
  HANDLE file = my_open(Win("r.bin").c_str(), 0x8000);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // A refused write reports 0 bytes, not -1, and must leave the position at 0: the read below
  // still expects all four bytes. It asks for eight and gets the four there are.
  EXPECT_EQ(my_write(file, "xy", 2), 0u);
  char buffer[8] = {};
  EXPECT_EQ(my_read(file, buffer, sizeof buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  my_close(file);
}

TEST_F(FileStubTest, SeekTellLengthEofAndSize) {
  WriteHostFile(Host("s.bin"), "0123456789");
  HANDLE file = my_openExW(L"C:\\s.bin", 0x8002);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  struct Case {
    LONG distance;
    int origin;
    DWORD result;
    DWORD position;
  };
  // The rows share one handle and run in order, each starting where the last one ended: 4, then 4
  // + 2 = 6, then 10 - 3 = 7. The position is checked apart from the result because a returned 0
  // can also mean an unknown origin, with the position still at 7.
  const std::vector<Case> cases = {
      {4, 0, 4, 4},
      {2, 1, 6, 6},
      {-3, 2, 7, 7},
      {5, 3, 0, 7},             // an unknown origin does not move
      {-1, 0, 0xFFFFFFFFu, 7},  // before the start fails
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(my_lseek(file, c.distance, c.origin), c.result);
    EXPECT_EQ(my_tell(file), c.position);
  }
  EXPECT_EQ(my_filelength(file), 10u);
  EXPECT_EQ(my_eof(file), 0);
  my_lseek(file, 0, 2);
  EXPECT_EQ(my_eof(file), 1);

  my_lseek(file, 3, 0);
  EXPECT_EQ(my_chsize(file, 15), 3u);  // grows, and the position stays
  EXPECT_EQ(my_filelength(file), 15u);
  // Cutting the file to two bytes leaves the position at 3, past the new end, and that is still
  // what the call returns.
  EXPECT_EQ(my_chsize(file, 2), 3u);
  EXPECT_EQ(my_filelength(file), 2u);
  my_close(file);
  EXPECT_EQ(ReadHostFile(Host("s.bin")), "01");

  WriteHostFile(Host("empty.bin"), "");
  HANDLE empty = my_open(Win("empty.bin").c_str(), 0x8000);
  ASSERT_NE(empty, INVALID_HANDLE_VALUE);
  EXPECT_EQ(my_eof(empty), 1);
  my_close(empty);
}

TEST_F(FileStubTest, GetsSplitsLinesAndKeepsToItsSize) {
  // The piece with the byte 0 is built with an explicit length, since a plain literal would end at
  // that byte and lose the "z".
  WriteHostFile(Host("lines.txt"), std::string("ab\r\nc") + std::string("\0z", 2) + "\nlonger line");
  HANDLE file = my_open(Win("lines.txt").c_str(), 0x8000);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  struct Step {
    int size;
    int stored;
    std::string text;
  };
  // A size of 5 stores four characters and the terminator, and what did not fit waits for the next
  // call: "longer line" comes out as "long", "er l" and "ine". A result of 0 alone does not tell
  // an empty line from the end of the file.
  const std::vector<Step> steps = {
      {64, 2, "ab"}, {64, 0, ""},                                                  // CR LF gives an empty line
      {64, 1, "c"},                                                                // ended by a byte 0
      {64, 1, "z"},  {5, 4, "long"}, {5, 4, "er l"}, {64, 3, "ine"}, {64, 0, ""},  // the end of the file
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    // Bytes past what the size allows must stay untouched.
    std::vector<char> buffer(80, '#');
    EXPECT_EQ(my_gets(file, s.size, buffer.data()), s.stored);
    EXPECT_EQ(std::string(buffer.data()), s.text);
    // The first byte past the allowed size: with size 5, text and terminator may fill indexes 0 to
    // 4, so index 5 must still hold '#'.
    EXPECT_EQ(buffer[static_cast<size_t>(s.size)], '#');
  }
  char untouched = '#';
  // Size 0 has no room even for a terminator, so nothing at all may be written.
  EXPECT_EQ(my_gets(file, 0, &untouched), 0);
  EXPECT_EQ(untouched, '#');
  my_close(file);
}

TEST_F(FileStubTest, PutsLeaveOutLineBreaksAndEndWithCrLf) {
  HANDLE file = my_open(Win("out.txt").c_str(), 0x8302);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The count covers the CR and LF that are left out but not the CR LF added at the end: five
  // characters gone through, three of them stored.
  EXPECT_EQ(my_puts(file, "a\rb\nc"), 5);
  EXPECT_EQ(my_putsw(file, L"d\r\n\u00e9\U0001F600"), 6);  // the last character is two units
  EXPECT_EQ(my_putsw(file, L""), 0);
  my_close(file);
  // The lengths are given because the UTF-16LE bytes contain zeros. The second piece is six units,
  // 12 bytes: "d", the accented letter, the two surrogates, CR and LF. The last four bytes are the
  // line end of the empty text.
  const std::string expected =
      std::string("abc\r\n") + std::string("d\0\xe9\0\x3d\xd8\x00\xde\r\0\n\0", 12) + std::string("\r\0\n\0", 4);
  EXPECT_EQ(ReadHostFile(Host("out.txt")), expected);
}

TEST_F(FileStubTest, NamesAndFolders) {
  WriteHostFile(Host("ro.txt"), "x");
  ASSERT_TRUE(SetFileAttributesW(L"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(DeleteFileW(L"C:\\ro.txt"));        // the plain call refuses it ...
  EXPECT_EQ(my_unlink(Win("ro.txt").c_str()), 0);  // ... this resets the attributes first
  EXPECT_EQ(GetFileAttributesW(L"C:\\ro.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(my_unlink(Win("ro.txt").c_str()), -1);

  EXPECT_EQ(my_createfolder(Win("dir").c_str()), 0);
  EXPECT_EQ(my_createfolder(Win("dir").c_str()), -1);
  WriteHostFile(Host("dir/a.txt"), "a");
  EXPECT_TRUE(my_copyfile(Win("dir\\a.txt").c_str(), Win("dir\\b.txt").c_str()));
  EXPECT_TRUE(my_copyfilew(L"C:\\dir\\a.txt", L"C:\\dir\\b.txt"));  // overwrites
  EXPECT_EQ(my_renfile(Win("dir\\b.txt").c_str(), Win("dir\\c.txt").c_str()), 0);
  EXPECT_EQ(ReadHostFile(Host("dir/c.txt")), "a");
  EXPECT_EQ(my_deletefolder(Win("dir").c_str()), -1);  // not empty
  EXPECT_EQ(my_unlink(Win("dir\\a.txt").c_str()), 0);
  EXPECT_EQ(my_unlinkw(L"C:\\dir\\c.txt"), 0);
  EXPECT_EQ(my_deletefolder(Win("dir").c_str()), 0);

  char name[MAX_PATH] = {};
  // A unique number of 0 lets the call choose one and create the file; of the prefix "webxyz" the
  // first three characters are used. A number given by the caller, such as 0x1A below, is returned
  // as it is and no file is made.
  const UINT made = my_GetTempFileName("C:\\", "webxyz", 0, name);
  ASSERT_NE(made, 0u);
  char expected[MAX_PATH];
  std::snprintf(expected, sizeof expected, "C:\\web%X.TMP", made);
  EXPECT_STREQ(name, expected);
  EXPECT_NE(GetFileAttributesA(name), INVALID_FILE_ATTRIBUTES);  // made, empty
  EXPECT_EQ(my_GetTempFileName("C:\\", "w", 0x1A, name), 0x1Au);
  EXPECT_STREQ(name, "C:\\w1A.TMP");
  EXPECT_EQ(GetFileAttributesA(name), INVALID_FILE_ATTRIBUTES);  // only named
}

}  // namespace
