/*
 * Checks conversion between wide text, UTF-8 and UTF-16LE, and ordinal comparison, at two levels:
 * the plat helpers, which return a bool and fill a string, and the Windows-style functions, which
 * take counts and caller buffers and report failure as 0 plus a last error. The expected sizes
 * rest on a WCHAR holding a whole code point, so a character beyond U+FFFF is one wide element but
 * two UTF-16 units. The tests share no state of their own.
 */
#include "platform/base/textconv.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

TEST(TextConv, RoundTripsThroughUtf8AndUtf16le) {
  const std::wstring samples[] = {L"", L"plain", L"\u00e9t\u00e9 \u4e2d\u6587", L"\U0001F600 emoji"};
  for (const auto& s : samples) {
    std::string utf8, utf16;
    std::wstring back8, back16;
    ASSERT_TRUE(plat::WideToUtf8(s, utf8));
    ASSERT_TRUE(plat::Utf8ToWide(utf8, back8));
    EXPECT_EQ(back8, s);
    ASSERT_TRUE(plat::WideToUtf16le(s, utf16));
    ASSERT_TRUE(plat::Utf16leToWide(utf16, back16));
    EXPECT_EQ(back16, s);
  }
}

// U+1F600 less 0x10000 is 0xF600: its top ten bits give 0xD83D and its low ten 0xDE00, each stored
// low byte first. The explicit length of 6 keeps the zero bytes in the expected string.
TEST(TextConv, Utf16leLayoutUsesSurrogatePairs) {
  std::string bytes;
  ASSERT_TRUE(plat::WideToUtf16le(L"A\U0001F600", bytes));
  EXPECT_EQ(bytes, std::string("A\0\x3d\xd8\x00\xde", 6));
}

TEST(TextConv, RefusesInvalidInput) {
  struct Case {
    const char* name;
    // The overlong pair C0 AF would decode to "/" if only its payload bits were read, so it must
    // be refused rather than shortened.
    std::string utf8;
  } cases[] = {
      {"lone continuation", "\x80"},         {"overlong slash", "\xC0\xAF"}, {"encoded surrogate", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80"}, {"truncated", "\xE4\xB8"},
  };
  for (const auto& c : cases) {
    // A failed conversion must leave the caller's output as it was, hence the value set
    // beforehand.
    std::wstring out = L"kept";
    EXPECT_FALSE(plat::Utf8ToWide(c.utf8, out)) << c.name;
    EXPECT_EQ(out, L"kept") << c.name;
  }
  std::wstring w;
  EXPECT_FALSE(plat::Utf16leToWide(std::string("\x00", 1), w));              // odd length
  EXPECT_FALSE(plat::Utf16leToWide(std::string("\x00\xdc", 2), w));          // lone low surrogate
  EXPECT_FALSE(plat::Utf16leToWide(std::string("\x3d\xd8\x41\x00", 4), w));  // high without low
  std::string s;
  // The surrogate is built by a cast because a universal character name in a literal may not
  // denote one.
  EXPECT_FALSE(plat::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800)), s));
}

TEST(TextConv, CodePageFunctionsFollowTheirBufferRules) {
  // Size query, exact fit with terminator, and a buffer one short.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
  WCHAR buf[3];
  // CP_ACP decodes the two bytes C3 A9 to one character, just as CP_UTF8 does.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "h\xC3\xA9", -1, buf, 3), 3);
  EXPECT_EQ(std::wstring(buf), L"h\u00e9");
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, buf, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The length of 1 leaves out the terminator and the buffer has room, so only the invalid byte
  // can cause this failure.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xff", 1, buf, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  char nb[4];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"h\u00e9", -1, nullptr, 0, nullptr, nullptr), 4);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"h\u00e9", -1, nb, 4, nullptr, nullptr), 4);
  EXPECT_STREQ(nb, "h\xC3\xA9");
  // Three bytes would hold the text (1 + 2) but not its terminator, and the whole call fails.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"h\u00e9", -1, nb, 3, nullptr, nullptr), 0);
}

TEST(TextConv, FoldsCaseBeyondAscii) {
  EXPECT_TRUE(plat::EqualsNoCase(L"Program Files", L"PROGRAM files"));
  EXPECT_TRUE(plat::EqualsNoCase(L"\u00c9T\u00c9", L"\u00e9t\u00e9"));
  EXPECT_FALSE(plat::EqualsNoCase(L"abc", L"abd"));
}

TEST(TextConv, OrdinalComparisonWithAndWithoutCase) {
  struct Case {
    const wchar_t* a;
    // A count of -1 means zero-terminated; otherwise exactly that many characters take part, so
    // "abc" with 2 equals "ab", and a counted zero does not end the text.
    int countA;
    const wchar_t* b;
    int countB;
    BOOL ignoreCase;
    int expected;
  };
  // In the "_" rows, "a" is 0x61 and "_" is 0x5F, so the exact comparison puts "a" after;
  // upper-cased to 0x41, it comes before.
  const std::vector<Case> cases = {
      {L"abc", -1, L"abc", -1, FALSE, CSTR_EQUAL},
      {L"abc", -1, L"ABC", -1, FALSE, CSTR_GREATER_THAN},
      {L"abc", -1, L"ABC", -1, TRUE, CSTR_EQUAL},
      {L"\u00e9t\u00e9", -1, L"\u00c9T\u00c9", -1, TRUE, CSTR_EQUAL},
      {L"ab", -1, L"abc", -1, TRUE, CSTR_LESS_THAN},
      {L"abc", 2, L"ab", -1, FALSE, CSTR_EQUAL},
      {L"a\0b", 3, L"a\0c", 3, FALSE, CSTR_LESS_THAN},
      {L"", 0, L"", -1, TRUE, CSTR_EQUAL},
      // Both sides go to upper case, as the system compares: "_" sorts after the letters.
      {L"a", -1, L"_", -1, TRUE, CSTR_LESS_THAN},
      {L"a", -1, L"_", -1, FALSE, CSTR_GREATER_THAN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareStringOrdinal(c.a, c.countA, c.b, c.countB, c.ignoreCase), c.expected) << c.a << " " << c.b;
  }
  SetLastError(ERROR_SUCCESS);
  // 0 means failure and differs from every CSTR_ result, equality included.
  EXPECT_EQ(CompareStringOrdinal(nullptr, 0, L"", 0, TRUE), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // -1 is the sole negative count accepted here.
  EXPECT_EQ(CompareStringOrdinal(L"a", -2, L"a", 1, TRUE), 0);
}

TEST(TextConv, Utf16leFunctionsFollowTheCodePageRules) {
  // Size query, a surrogate pair, the terminator with -1, and a buffer one short.
  EXPECT_EQ(WideCharToUTF16LE(L"A\U0001F600", -1, nullptr, 0), 8);
  BYTE bytes[8];
  ASSERT_EQ(WideCharToUTF16LE(L"A\U0001F600", -1, bytes, 8), 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 8), std::string("A\0\x3d\xd8\x00\xde\0\0", 8));
  EXPECT_EQ(WideCharToUTF16LE(L"A\U0001F600", -1, bytes, 7), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  WCHAR wide[4] = {L'#', L'#', L'#', L'#'};
  // With -1 the input runs to its zero 16-bit unit, which is counted: "A", the emoji and the
  // terminator make 3. This relies on bytes still holding the conversion above.
  EXPECT_EQ(UTF16LEToWideChar(bytes, -1, nullptr, 0), 3);
  ASSERT_EQ(UTF16LEToWideChar(bytes, 6, wide, 4), 2);
  EXPECT_EQ(std::wstring(wide, 2), L"A\U0001F600");
  EXPECT_EQ(wide[2], L'#') << "nothing past what was converted";
  EXPECT_EQ(UTF16LEToWideChar(bytes, 6, wide, 1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  struct Refused {
    const char* name;
    // Callables let both directions share one table. They capture the buffers by reference, so
    // those must outlive the table.
    std::function<int()> call;
    DWORD error;
  };
  const WCHAR lone[] = {0xD800, 0};
  // One past the last code point, which a WCHAR can hold here but a surrogate pair cannot express.
  const WCHAR beyond[] = {static_cast<WCHAR>(0x110000), 0};
  const BYTE odd[] = {0x41, 0x00, 0x42};
  const BYTE unpaired[] = {0x3d, 0xd8, 0x41, 0x00};
  const std::vector<Refused> refused = {
      {"surrogate", [&] { return WideCharToUTF16LE(lone, -1, nullptr, 0); }, ERROR_NO_UNICODE_TRANSLATION},
      {"past U+10FFFF", [&] { return WideCharToUTF16LE(beyond, 1, bytes, 8); }, ERROR_NO_UNICODE_TRANSLATION},
      {"odd count", [&] { return UTF16LEToWideChar(odd, 3, wide, 4); }, ERROR_NO_UNICODE_TRANSLATION},
      {"unpaired", [&] { return UTF16LEToWideChar(unpaired, 4, wide, 4); }, ERROR_NO_UNICODE_TRANSLATION},
      {"null input", [&] { return WideCharToUTF16LE(nullptr, 1, bytes, 8); }, ERROR_INVALID_PARAMETER},
      {"empty input", [&] { return UTF16LEToWideChar(odd, 0, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"null output", [&] { return UTF16LEToWideChar(odd, 2, nullptr, 4); }, ERROR_INVALID_PARAMETER},
  };
  for (const auto& r : refused) {
    // Cleared first so that an error left by the previous row cannot satisfy this one.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(r.call(), 0) << r.name;
    EXPECT_EQ(GetLastError(), r.error) << r.name;
  }
}

}  // namespace
