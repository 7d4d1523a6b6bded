#include "platform/base/textconv.h"

#include <gtest/gtest.h>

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

TEST(TextConv, Utf16leLayoutUsesSurrogatePairs) {
  std::string bytes;
  ASSERT_TRUE(plat::WideToUtf16le(L"A\U0001F600", bytes));
  EXPECT_EQ(bytes, std::string("A\0\x3d\xd8\x00\xde", 6));
}

TEST(TextConv, RefusesInvalidInput) {
  struct Case {
    const char* name;
    std::string utf8;
  } cases[] = {
      {"lone continuation", "\x80"},
      {"overlong slash", "\xC0\xAF"},
      {"encoded surrogate", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80"},
      {"truncated", "\xE4\xB8"},
  };
  for (const auto& c : cases) {
    std::wstring out = L"kept";
    EXPECT_FALSE(plat::Utf8ToWide(c.utf8, out)) << c.name;
    EXPECT_EQ(out, L"kept") << c.name;
  }
  std::wstring w;
  EXPECT_FALSE(plat::Utf16leToWide(std::string("\x00", 1), w));            // odd length
  EXPECT_FALSE(plat::Utf16leToWide(std::string("\x00\xdc", 2), w));        // lone low surrogate
  EXPECT_FALSE(plat::Utf16leToWide(std::string("\x3d\xd8\x41\x00", 4), w));  // high without low
  std::string s;
  EXPECT_FALSE(plat::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800)), s));
}

TEST(TextConv, CodePageFunctionsFollowTheirBufferRules) {
  // Size query, exact fit with terminator, and a buffer one short.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
  WCHAR buf[3];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "h\xC3\xA9", -1, buf, 3), 3);
  EXPECT_EQ(std::wstring(buf), L"h\u00e9");
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, buf, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xff", 1, buf, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  char nb[4];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"h\u00e9", -1, nullptr, 0, nullptr, nullptr), 4);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"h\u00e9", -1, nb, 4, nullptr, nullptr), 4);
  EXPECT_STREQ(nb, "h\xC3\xA9");
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"h\u00e9", -1, nb, 3, nullptr, nullptr), 0);
}

TEST(TextConv, FoldsCaseBeyondAscii) {
  EXPECT_TRUE(plat::EqualsNoCase(L"Program Files", L"PROGRAM files"));
  EXPECT_TRUE(plat::EqualsNoCase(L"\u00c9T\u00c9", L"\u00e9t\u00e9"));
  EXPECT_FALSE(plat::EqualsNoCase(L"abc", L"abd"));
}

}  // namespace
