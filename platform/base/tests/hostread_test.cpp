// Small host files read whole, up to the bound and not past it, and the trimming of their texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/hostread.h"
#include "platform/testing/testkit.h"

namespace {

// Writes host files of chosen sizes to check that a whole-file read succeeds up to and including
// the bound and is refused one byte later, then checks trimming on plain strings. The two tests
// share no state.
TEST(HostRead, ReadsUpToTheBoundAndRefusesLargerOrMissingFiles) {
  plat::testing::TempSysroot root;
  struct Case {
    const char* name;
    size_t size;  // 0 with `write` false: no file
    bool write;
    bool read;
  };
  const std::vector<Case> cases = {
      {"empty", 0, true, true},
      {"small", 17, true, true},
      {"at-the-bound", plat::kSmallHostFileBytes, true, true},
      {"past-the-bound", plat::kSmallHostFileBytes + 1, true, false},
      {"missing", 0, false, false},
  };
  for (const Case& c : cases) {
    const std::string path = root.Host(c.name);
    std::string content;
    for (size_t i = 0; i < c.size; ++i) content += static_cast<char>('a' + i % 26);
    if (c.write) plat::testing::WriteHostFile(path, content);
    // Starts filled so that a successful read must replace old text: the empty file has to give
    // "", not "left over". After a refusal the content is not checked.
    std::string bytes = "left over";
    EXPECT_EQ(plat::ReadSmallHostFile(path, bytes), c.read) << c.name;
    if (c.read) {
      EXPECT_EQ(bytes, content) << c.name;
    }
  }
  std::string bytes;
  EXPECT_FALSE(plat::ReadSmallHostFile(root.dir(), bytes)) << "a folder is not a file";
}

// Blanks between words stay, as in "A\tB". The accented case has UTF-8 bytes above 0x7F at the
// front and next to the newline, which must not be taken for blanks.
TEST(HostRead, TrimsWhiteSpaceAtBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"Vendor", "Vendor"},
      {"  Vendor Model \n", "Vendor Model"},
      {"\tA\tB\t", "A\tB"},
      {"\xC3\xA9t\xC3\xA9\n", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(plat::TrimBlanks(text), trimmed) << "[" << text << "]";
}

}  // namespace
