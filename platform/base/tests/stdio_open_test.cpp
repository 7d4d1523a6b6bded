// The runtime's wide open over the path mapping.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "platform/base/files.h"
#include "platform/base/tests/fault_fs.h"
#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"

namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

class StdioOpenTest : public ::testing::Test {
 protected:
  std::string Host(const std::string& rel) const { return root_.Host("c/" + rel); }
  plat::testing::TempSysroot root_;
};

TEST_F(StdioOpenTest, ModesOpenAsTheRuntimeDoes) {
  struct Case {
    const wchar_t* mode;
    bool exists;
    const char* write;    // written after opening (null: nothing)
    const char* content;  // the file afterwards (null: no file)
    int err;              // errno when the open fails
  } cases[] = {
      {L"r", false, nullptr, nullptr, ENOENT}, {L"rb", true, nullptr, "old", 0},
      {L"r+b", true, "N", "Nld", 0},           {L"wb", true, "new", "new", 0},
      {L"w+b", false, "new", "new", 0},        {L"ab", true, "+1", "old+1", 0},
      {L"a+b", false, "+1", "+1", 0},          {L"wxb", true, nullptr, "old", EEXIST},
      {L"q", true, nullptr, "old", EINVAL},    {L"rbt", true, nullptr, "old", EINVAL},
      {L"r++", true, nullptr, "old", EINVAL},  {L"w, ccs=UTF-8", true, nullptr, "old", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(c.mode));
    std::filesystem::remove(Host("f.txt"));
    if (c.exists) WriteHostFile(Host("f.txt"), "old");
    errno = 0;
    FILE* f = _wfopen(L"C:\\f.txt", c.mode);
    EXPECT_EQ(f != nullptr, c.err == 0);
    if (f == nullptr) {
      EXPECT_EQ(errno, c.err);
    } else {
      if (c.write) fputs(c.write, f);
      EXPECT_EQ(fclose(f), 0);
    }
    EXPECT_EQ(std::filesystem::exists(Host("f.txt")), c.content != nullptr);
    if (c.content) {
      EXPECT_EQ(ReadHostFile(Host("f.txt")), c.content);
    }
  }
  // Read-only files and folders refuse writing opens; a missing folder is the path's fault.
  WriteHostFile(Host("ro.txt"), "x");
  std::filesystem::permissions(Host("ro.txt"), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  EXPECT_EQ(_wfopen(L"C:\\ro.txt", L"ab"), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(_wfsopen(L"C:\\", L"rb", _SH_DENYNO), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(_wfopen(L"C:\\none\\x.log", L"ab"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(StdioOpenTest, TextModeTranslatesLineEnds) {
  FILE* f = _wfopen(L"C:\\t.txt", L"w");
  ASSERT_NE(f, nullptr);
  fputs("one\ntwo\n", f);
  fclose(f);
  EXPECT_EQ(ReadHostFile(Host("t.txt")), "one\r\ntwo\r\n");
  // A lone "\r" stays; a pair split between two reads still reads as one "\n".
  WriteHostFile(Host("t.txt"), "x\r\ny\rz\r\n");
  f = _wfopen(L"C:\\t.txt", L"rt");
  ASSERT_NE(f, nullptr);
  char small[2];
  setvbuf(f, small, _IOFBF, sizeof(small));
  std::string text;
  for (int c; (c = fgetc(f)) != EOF;) text += static_cast<char>(c);
  fclose(f);
  EXPECT_EQ(text, "x\ny\rz\n");
  f = _wfopen(L"C:\\t.txt", L"rb");
  char raw[16];
  EXPECT_EQ(fread(raw, 1, sizeof(raw), f), 8u);
  fclose(f);
}

TEST_F(StdioOpenTest, AppendPositionReadsZeroUntilTheFirstWrite) {
  WriteHostFile(Host("log.bin"), std::string(100, 'x'));
  FILE* f = _wfopen(L"C:\\log.bin", L"ab");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ftell(f), 0);
  fwrite("ab", 1, 2, f);
  fflush(f);
  EXPECT_EQ(ftell(f), 102);
  fclose(f);
}

TEST_F(StdioOpenTest, AppendersNeverOverwriteEachOther) {
  FILE* a = _wfopen(L"C:\\shared.log", L"ab");
  FILE* b = _wfopen(L"C:\\SHARED.log", L"ab");
  ASSERT_TRUE(a && b);
  fputs("a1\n", a);
  fflush(a);
  fputs("b1\n", b);
  fflush(b);
  fputs("a2\n", a);
  fflush(a);
  fclose(a);
  fclose(b);
  EXPECT_EQ(ReadHostFile(Host("shared.log")), "a1\nb1\na2\n");

  // Two processes appending at once: every line arrives whole.
  constexpr int kLines = 300;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  FILE* f = _wfopen(L"C:\\shared.log", L"ab");
  if (f == nullptr) _exit(1);
  for (int i = 0; i < kLines; ++i) {
    fprintf(f, "%s line %04d\n", child == 0 ? "child " : "parent", i);
    fflush(f);
  }
  fclose(f);
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::istringstream lines(ReadHostFile(Host("shared.log")));
  int parent = 0, children = 0, total = 0;
  for (std::string line; std::getline(lines, line); ++total) {
    if (line.rfind("parent line ", 0) == 0 && line.size() == 16) ++parent;
    if (line.rfind("child  line ", 0) == 0 && line.size() == 16) ++children;
  }
  EXPECT_EQ(total, 3 + 2 * kLines);
  EXPECT_EQ(parent, kLines);
  EXPECT_EQ(children, kLines);
}

// Counts the reads that reach the host and can make them fail.
class CountingReads : public plat::HostFsWrapper {
 public:
  CountingReads() : HostFsWrapper(plat::DefaultHostFs()) {}
  ssize_t Read(int fd, void* b, size_t n) override {
    ++reads;
    if (fail) {
      errno = EIO;
      return -1;
    }
    return target_.Read(fd, b, n);
  }
  int reads = 0;
  bool fail = false;
};

// However small the pieces the runtime asks for (one byte at a time when unbuffered), the host is
// read in large ones, and positions, writes and faults still come out right.
TEST_F(StdioOpenTest, SmallReadsReachTheHostInLargePieces) {
  std::string content(1 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  WriteHostFile(Host("big.bin"), content);
  CountingReads counting;
  plat::testing::ScopedHostFs seam(counting);
  struct Case {
    const char* name;
    bool unbuffered;
    size_t piece;
  } cases[] = {{"unbuffered, 64 KiB freads", true, 64 << 10},
               {"unbuffered, 100-byte freads", true, 100},
               {"buffered, 3-byte freads", false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* f = _wfopen(L"C:\\big.bin", L"rb");
    ASSERT_NE(f, nullptr);
    if (c.unbuffered) setvbuf(f, nullptr, _IONBF, 0);
    counting.reads = 0;
    std::string got;
    std::string piece(c.piece, '\0');
    for (size_t n; (n = fread(piece.data(), 1, piece.size(), f)) > 0;) got.append(piece, 0, n);
    EXPECT_TRUE(feof(f) && !ferror(f));
    EXPECT_TRUE(got == content);
    EXPECT_LE(counting.reads, 2 * static_cast<int>(content.size() >> 16) + 2);
    fclose(f);
  }

  // The read-ahead is invisible to positions and to writes in update mode.
  FILE* f = _wfopen(L"C:\\big.bin", L"r+b");
  ASSERT_NE(f, nullptr);
  setvbuf(f, nullptr, _IONBF, 0);
  char four[4];
  ASSERT_EQ(fread(four, 1, 4, f), 4u);
  EXPECT_EQ(ftell(f), 4);
  ASSERT_EQ(fseek(f, 1000, SEEK_CUR), 0);
  ASSERT_EQ(fread(four, 1, 4, f), 4u);
  EXPECT_EQ(std::string(four, 4), content.substr(1004, 4));
  ASSERT_EQ(fseek(f, 0, SEEK_CUR), 0);  // the runtime's required step between reading and writing
  ASSERT_EQ(fwrite("WXYZ", 1, 4, f), 4u);
  EXPECT_EQ(ftell(f), 1012);
  ASSERT_EQ(fseek(f, -4, SEEK_END), 0);
  ASSERT_EQ(fread(four, 1, 4, f), 4u);
  EXPECT_EQ(std::string(four, 4), content.substr(content.size() - 4));
  fclose(f);
  const std::string after = ReadHostFile(Host("big.bin"));
  EXPECT_EQ(after.substr(1004, 12), content.substr(1004, 4) + "WXYZ" + content.substr(1012, 4));

  // A failing host read is the stream's error, not its end.
  f = _wfopen(L"C:\\big.bin", L"rb");
  ASSERT_NE(f, nullptr);
  counting.fail = true;
  EXPECT_EQ(fread(four, 1, 4, f), 0u);
  EXPECT_TRUE(ferror(f));
  EXPECT_FALSE(feof(f));
  counting.fail = false;
  fclose(f);
}

TEST_F(StdioOpenTest, StreamWritesGoThroughTheHostSeam) {
  FILE* f = _wfopen(L"C:\\full.log", L"ab");
  ASSERT_NE(f, nullptr);
  {
    plat::testing::FullDisk full;
    plat::testing::ScopedHostFs faulty(full);
    fputs("lost", f);
    EXPECT_EQ(fflush(f), EOF);
    EXPECT_TRUE(ferror(f));
    fclose(f);
  }
  EXPECT_EQ(ReadHostFile(Host("full.log")), "");
}

// A write larger than the stream's buffer that the disk refuses is reported short, and reads
// nothing past the caller's bytes (here, a guard page right after them).
TEST_F(StdioOpenTest, ARefusedLargeWriteIsShortAndStaysWithinTheCallersBytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = 16 * page;
  void* area = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(area) + size, page, PROT_NONE), 0);
  std::memset(area, 'x', size);
  FILE* f = _wfopen(L"C:\\refused.bin", L"wb");
  ASSERT_NE(f, nullptr);
  {
    plat::testing::FullDisk full;
    plat::testing::ScopedHostFs faulty(full);
    EXPECT_LT(std::fwrite(area, 1, size, f), size);
    EXPECT_TRUE(ferror(f));
    std::fclose(f);
  }
  EXPECT_EQ(ReadHostFile(Host("refused.bin")), "");
  munmap(area, size + page);
}

}  // namespace
