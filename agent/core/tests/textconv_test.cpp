/*
 * Checks the conversions between UTF-8, wide text and UTF-16LE, and two small string helpers,
 * mainly for what they leave behind when they refuse. The tests share no state. They fill outputs
 * with '#', "kept" or "stale" beforehand, so an untouched output can be told from a cleared or
 * replaced one. The expected values rely on a 32-bit wchar_t, where a character beyond U+FFFF
 * takes one element.
 */
#include "agent/core/textconv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>

namespace {

// The size counts wide characters including the terminator, not bytes: the three bytes of
// "h\xC3\xA9" become two characters and need 3, and the four bytes of the emoji become one and
// need 2.
TEST(CoreTextConv, Utf8IntoACallerBufferNeedsRoomForTheTerminator) {
  struct Case {
    std::string text;
    uint32_t chars;
    bool ok;
  } cases[] = {
      {"12345", 5, false},     {"12345", 6, true},     {"", 1, true},
      {"h\xC3\xA9", 2, false}, {"h\xC3\xA9", 3, true}, {"\xF0\x9F\x98\x80", 2, true},
  };
  for (const auto& c : cases) {
    wchar_t out[8];
    std::wmemset(out, L'#', 8);
    EXPECT_EQ(ConvertUTF8ToWideChar(c.text, out, c.chars), c.ok) << c.text << " into " << c.chars;
    // Stays empty when a refusal is expected, so the loop below then demands zeros throughout.
    std::wstring expected;
    if (c.ok) {
      ASSERT_TRUE(ConvertUTF8ToWideString(c.text, expected));
    }
    // Success: the text, zero-filled to the end. Failure: all zero. Never past the given size.
    for (uint32_t i = 0; i < c.chars; ++i) EXPECT_EQ(out[i], i < expected.size() ? expected[i] : L'\0');
    EXPECT_EQ(out[c.chars], L'#');
  }
  wchar_t out[4];
  EXPECT_FALSE(ConvertUTF8ToWideChar("x", nullptr, 4));
  EXPECT_FALSE(ConvertUTF8ToWideChar("x", out, 0));
}

TEST(CoreTextConv, GrowableStrings) {
  std::string narrow = "stale";
  EXPECT_TRUE(ConvertWideCharToUTF8(L"", narrow));
  EXPECT_EQ(narrow, "");
  EXPECT_TRUE(ConvertWideStringToUTF8(L"Caf\u00e9 \U0001F600", narrow));
  EXPECT_EQ(narrow, "Caf\xc3\xa9 \xf0\x9f\x98\x80");
  std::wstring wide;
  EXPECT_TRUE(ConvertUTF8ToWideString(narrow, wide));
  EXPECT_EQ(wide, L"Caf\u00e9 \U0001F600");
  narrow = "kept";
  EXPECT_FALSE(ConvertWideCharToUTF8(nullptr, narrow));
  EXPECT_EQ(narrow, "kept");
  // Invalid UTF-8 is converted the way the system's code page 65001 does without flags: the bad
  // bytes become U+FFFD, the rest is kept.
  EXPECT_TRUE(
      ConvertUTF8ToWideString("a\xff"
                              "b",
                              wide));
  EXPECT_EQ(wide, L"a\uFFFDb");
}

TEST(CoreTextConv, ExactConversionsKeepWholeTextsOrRefuse) {
  // The length is given explicitly, because the zero inside would otherwise end the text after the
  // first letter.
  const std::string zeros("a\0\xc3\xa9", 4);
  std::wstring wide = L"stale";
  ASSERT_TRUE(ConvertUTF8ToWideExact(zeros, wide));
  EXPECT_EQ(wide, std::wstring(L"a\0\u00e9", 3)) << "zeros inside are text";
  std::string narrow = "stale";
  ASSERT_TRUE(ConvertWideToUTF8Exact(wide, narrow));
  EXPECT_EQ(narrow, zeros);
  EXPECT_TRUE(ConvertUTF8ToWideExact("", wide));
  EXPECT_EQ(wide, L"");
  EXPECT_TRUE(ConvertWideToUTF8Exact(L"", narrow));
  EXPECT_EQ(narrow, "");

  wide = L"kept";
  EXPECT_FALSE(ConvertUTF8ToWideExact("a\xff", wide));
  EXPECT_EQ(wide, L"kept");
  narrow = "kept";
  // An unpaired surrogate has no UTF-8 form. The array has no terminator, hence the view with a
  // length.
  const wchar_t lone[] = {L'a', 0xD800};
  EXPECT_FALSE(ConvertWideToUTF8Exact(std::wstring_view(lone, 2), narrow));
  EXPECT_EQ(narrow, "kept");
}

TEST(CoreTextConv, Utf16leAsFilesStoreIt) {
  std::string bytes = "stale";
  ASSERT_TRUE(ConvertWideToUTF16LE(std::wstring(L"A\0\U0001F600", 3), bytes));
  // Three wide characters give four units and eight bytes: U+1F600 splits into D83D and DE00, each
  // stored low byte first.
  EXPECT_EQ(bytes, std::string("A\0\0\0\x3d\xd8\x00\xde", 8));
  std::wstring wide;
  ASSERT_TRUE(ConvertUTF16LEToWide(bytes, wide));
  EXPECT_EQ(wide, std::wstring(L"A\0\U0001F600", 3));
  EXPECT_TRUE(ConvertWideToUTF16LE(L"", bytes));
  EXPECT_EQ(bytes, "");
  EXPECT_TRUE(ConvertUTF16LEToWide("", wide));
  EXPECT_EQ(wide, L"");

  wide = L"kept";
  EXPECT_FALSE(ConvertUTF16LEToWide(std::string("A\0B", 3), wide)) << "odd count";
  EXPECT_FALSE(ConvertUTF16LEToWide(std::string("\x3d\xd8", 2), wide)) << "unpaired surrogate";
  EXPECT_EQ(wide, L"kept");
  bytes = "kept";
  // One past U+10FFFF, the last code point UTF-16 can express.
  const wchar_t beyond[] = {static_cast<wchar_t>(0x110000)};
  EXPECT_FALSE(ConvertWideToUTF16LE(std::wstring_view(beyond, 1), bytes));
  EXPECT_EQ(bytes, "kept");
}

TEST(CoreTextConv, AnsiBuffersFailWhenTheTextDoesNotFit) {
  char narrow[8];
  std::memset(narrow, '#', sizeof(narrow));
  // A refusal leaves the buffer as it was, whereas ConvertUTF8ToWideChar fills it with zeros.
  EXPECT_FALSE(ConvertWideCharToAnsi(L"\u00e9t\u00e9", narrow, 5));  // 5 bytes and the terminator
  EXPECT_EQ(narrow[0], '#');
  EXPECT_TRUE(ConvertWideCharToAnsi(L"\u00e9t\u00e9", narrow, 6));
  EXPECT_STREQ(narrow, "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(narrow[6], '#');
  wchar_t wide[4];
  std::wmemset(wide, L'#', 4);
  EXPECT_FALSE(ConvertAnsiToWideChar("abc", wide, 3));
  EXPECT_EQ(wide[0], L'#');
  EXPECT_TRUE(ConvertAnsiToWideChar("abc", wide, 4));
  EXPECT_STREQ(wide, L"abc");
  EXPECT_FALSE(ConvertWideCharToAnsi(nullptr, narrow, 8));
  EXPECT_FALSE(ConvertWideCharToAnsi(L"a", nullptr, 8));
  EXPECT_FALSE(ConvertWideCharToAnsi(L"a", narrow, 0));
  EXPECT_FALSE(ConvertAnsiToWideChar(nullptr, wide, 4));
  EXPECT_FALSE(ConvertAnsiToWideChar("a", nullptr, 4));
  EXPECT_FALSE(ConvertAnsiToWideChar("a", wide, -1));
}

TEST(CoreTextConv, ReplaceSpacesAndSafeCopy) {
  wchar_t text[] = L"a b  c";
  // The result is the length of the text, 6, and not the three spaces replaced.
  EXPECT_EQ(ReplaceSpacesWithUnderscores(text), 6u);
  EXPECT_STREQ(text, L"a_b__c");
  EXPECT_EQ(ReplaceSpacesWithUnderscores(nullptr), 0u);

  struct Case {
    const char* source;
    uint32_t size;
    bool ok;
    const char* copied;
  } cases[] = {{"abcdef", 4, true, "abc"}, {"abc", 4, true, "abc"}, {"abc", 1, true, ""}, {"abc", 0, false, "#"}};
  // Cutting the text short counts as success: "abcdef" into 4 gives "abc", and a size of 1 gives
  // an empty string. Only a size of 0 is refused, since not even the terminator fits.
  for (const auto& c : cases) {
    char out[8];
    std::memset(out, '#', sizeof(out));
    out[7] = '\0';
    EXPECT_EQ(SafeCopyString(c.source, out, c.size), c.ok) << c.source << " " << c.size;
    EXPECT_EQ(std::string(out, std::strlen(c.copied)), c.copied);
    if (c.size > 0) {
      EXPECT_EQ(out[c.size], '#') << "nothing past the size";
    }
  }
  char out[4];
  EXPECT_FALSE(SafeCopyString(nullptr, out, 4));
  EXPECT_FALSE(SafeCopyString("a", nullptr, 4));
}

}  // namespace
