/*
 * Checks appending printf-style text to a wide or narrow string. Append turns a variable argument
 * list into the va_list that AppendFormattedV takes, and passes on the size of the first attempt.
 * The cases move that size around the length of the result, then make formatting fail and check
 * that the string keeps its old content.
 */
#include "agent/core/formattext.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

template <class C>
bool Append(std::basic_string<C>& out, size_t firstTry, const C* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = AppendFormattedV(out, format, args, firstTry);
  va_end(args);
  return ok;
}

TEST(CoreFormatText, AppendsAfterWhatIsThereWhateverTheLength) {
  struct Case {
    const char* name;
    size_t firstTry;
    size_t length;
  };
  const Case cases[] = {
      {"in one pass", 64, 10},
      {"exactly the room", 10, 10},
      {"counted and formatted again", 8, 5000},
      {"an empty text", 4, 0},
  };
  for (const auto& c : cases) {
    // The length counts only this text; "|7" adds two more characters, so the 5000 case produces
    // 5002 against a first try of 8.
    const std::wstring text(c.length, L'\u00e9');
    std::wstring wide = L"head:";
    ASSERT_TRUE(Append(wide, c.firstTry, L"%s|%d", text.c_str(), 7)) << c.name;
    EXPECT_EQ(wide, L"head:" + text + L"|7") << c.name;
    const std::string utf8 = [&] {
      std::string s;
      for (size_t i = 0; i < c.length; ++i) s += "\xc3\xa9";
      return s;
    }();
    std::string narrow = "head:";
    // The narrow family reads "%S" as wide text and writes it in the ANSI code page.
    ASSERT_TRUE(Append(narrow, c.firstTry, "%S|%d", text.c_str(), 7)) << c.name;
    EXPECT_EQ(narrow, "head:" + utf8 + "|7") << c.name;
  }
}

TEST(CoreFormatText, FailuresLeaveTheStringAsItWas) {
  std::wstring wide = L"head:";
  // Cleared first, so that a value left by an earlier call cannot pass for the EINVAL expected
  // below.
  errno = 0;
  EXPECT_FALSE(Append(wide, 16, L"%n", nullptr));
  EXPECT_EQ(errno, EINVAL);
  // In a wide format "%S" reads narrow text, and the byte 0xff cannot occur in UTF-8, so the
  // conversion fails with EILSEQ.
  EXPECT_FALSE(Append(wide, 4, L"%S and more than four", "\xff"));
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(wide, L"head:");
  std::string narrow = "head:";
  EXPECT_FALSE(Append(narrow, 2, "%q"));
  EXPECT_EQ(narrow, "head:");
}

}  // namespace
