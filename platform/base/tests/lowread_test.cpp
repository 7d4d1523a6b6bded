// The runtime's _wopen and _read over the path mapping: text mode's line ends and Ctrl-Z, binary
// mode's bytes as they are.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/base/lowread.h"
#include "platform/testing/testkit.h"

namespace {

using plat::testing::WriteHostFile;

class LowRead : public ::testing::Test {
 protected:
  // The whole file through reads of `chunk` bytes.
  std::string ReadAll(int flags, unsigned chunk) {
    const int fd = _wopen(L"C:\\data.txt", flags);
    EXPECT_GE(fd, 0);
    if (fd < 0) return "open failed";
    std::string text;
    std::vector<char> buffer(chunk);
    for (;;) {
      const int n = _read(fd, buffer.data(), chunk);
      EXPECT_GE(n, 0);
      if (n <= 0) break;
      text.append(buffer.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(_close(fd), 0);
    return text;
  }
  plat::testing::TempSysroot root_;
};

TEST_F(LowRead, TextModeTurnsCrLfIntoLfAndStopsAtCtrlZ) {
  struct Case {
    const char* name;
    std::string file;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"line ends", "a\r\nb\r\n", "a\nb\n"},
      {"a lone CR stays", "a\rb\r", "a\rb\r"},
      {"CR CR LF", "a\r\r\nb", "a\r\nb"},
      {"LF alone stays", "a\nb", "a\nb"},
      {"Ctrl-Z ends the text",
       std::string("ab\r\ncd\x1A"
                   "ef\r\n"),
       "ab\ncd"},
      {"Ctrl-Z first",
       std::string("\x1A"
                   "abc"),
       ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    WriteHostFile(root_.Host("c/data.txt"), c.file);
    // Every chunk size, so that a CR LF split between two reads is met too.
    for (unsigned chunk : {1u, 2u, 3u, 64u}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      EXPECT_EQ(ReadAll(_O_RDONLY | _O_TEXT, chunk), c.text);
      EXPECT_EQ(ReadAll(_O_RDONLY, chunk), c.text) << "text is the default mode";
      EXPECT_EQ(ReadAll(_O_RDONLY | _O_BINARY, chunk), c.file);
    }
  }
}

TEST_F(LowRead, Failures) {
  EXPECT_EQ(_wopen(L"C:\\missing.txt", _O_RDONLY | _O_TEXT), -1);
  EXPECT_EQ(errno, ENOENT);
  WriteHostFile(root_.Host("c/data.txt"), "x");
  EXPECT_EQ(_wopen(L"C:\\data.txt", _O_WRONLY | _O_TEXT), -1) << "no text-mode writer";
  EXPECT_EQ(errno, EINVAL);
  const int fd = _wopen(L"C:\\data.txt", _O_RDONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(_read(fd, nullptr, 4), -1);
  EXPECT_EQ(_close(fd), 0);
}

// A descriptor number used again after _close reads in the mode of its new open.
TEST_F(LowRead, ModeEndsWithTheDescriptor) {
  WriteHostFile(root_.Host("c/data.txt"), std::string("a\r\n\x1A"
                                                      "b"));
  const int text = _wopen(L"C:\\data.txt", _O_RDONLY | _O_TEXT);
  ASSERT_GE(text, 0);
  char buffer[16] = {};
  EXPECT_EQ(_read(text, buffer, sizeof buffer), 2);
  EXPECT_EQ(_read(text, buffer, sizeof buffer), 0);
  ASSERT_EQ(_close(text), 0);
  const int binary = _wopen(L"C:\\data.txt", _O_RDONLY | _O_BINARY);
  ASSERT_EQ(binary, text) << "the lowest free number comes back";
  EXPECT_EQ(_read(binary, buffer, sizeof buffer), 5);
  EXPECT_EQ(_close(binary), 0);
}

}  // namespace
