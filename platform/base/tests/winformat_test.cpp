/*
 * Checks that printf formats written with the Windows meaning give the same text on a host whose C
 * library reads them differently. Small variadic wrappers turn each call into a va_list for the
 * function under test. The first tests compare translated format strings, the next ones the
 * formatted text, and the last ones the _vsc and _vsn runtime functions, whose results also depend
 * on buffer size and count. Failures are checked through the return value together with the last
 * error or errno, which is why tests clear these before a call.
 */
#include "platform/base/winformat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace {

// Gives the tests a call with plain arguments, since FormatW takes a va_list. The result is held
// until after va_end, which must run on success and failure alike; an empty optional means the
// format or an argument was refused.
std::optional<std::wstring> W(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  auto text = plat::FormatW(format, args);
  va_end(args);
  return text;
}

// The narrow counterpart of W; here a %S argument is a wide string and the text comes back as
// UTF-8.
std::optional<std::string> A(const char* format, ...) {
  va_list args;
  va_start(args, format);
  auto text = plat::FormatA(format, args);
  va_end(args);
  return text;
}

bool AppendW(std::wstring& out, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = plat::AppendFormatW(out, format, args);
  va_end(args);
  return ok;
}

TEST(WinFormat, TranslatesWideFormats) {
  struct Case {
    const wchar_t* system;
    const wchar_t* host;
  };
  // Plain %s takes wide text in a wide format here, so it becomes %ls. %ld loses its l because a
  // system long has 32 bits, while the host's has 64. A pointer becomes 16 upper-case hex digits
  // whatever precision was written, but a star precision stays, since its int argument still comes
  // before the pointer.
  const std::vector<Case> cases = {
      {L"plain text", L"plain text"},
      {L"%s", L"%ls"},
      {L"%S", L"%s"},
      {L"%hs|%hS", L"%s|%s"},
      {L"%ls|%lS|%ws|%wS", L"%ls|%ls|%ls|%ls"},
      {L"%c|%C|%hc|%lc|%wc", L"%lc|%c|%c|%lc|%lc"},
      {L"%-10.5s|%*.*s", L"%-10.5ls|%*.*ls"},
      {L"%I64d %I64u %I64x %I64X", L"%lld %llu %llx %llX"},
      {L"%I32d %I32u", L"%d %u"},
      {L"%Id %Iu %Ix", L"%zd %zu %zx"},
      {L"%lld %llu", L"%lld %llu"},
      {L"%ld %lu %08lX %li", L"%d %u %08X %i"},
      {L"%hd %hhu %jd %zu %td", L"%hd %hhu %jd %zu %td"},
      {L"%f %lf %5.2e %Lg %a", L"%f %f %5.2e %Lg %a"},
      {L"%p %20p %.4p %-20.2p %.*p", L"%.16lX %20.16lX %.16lX %-20.16lX %.*lX"},
      {L"100%% done", L"100%% done"},
      {L"%+d % d %#x %-5d", L"%+d % d %#x %-5d"},
  };
  for (const auto& c : cases) {
    std::wstring host;
    ASSERT_TRUE(plat::TranslateWideFormat(c.system, host)) << c.system;
    EXPECT_EQ(host, c.host) << c.system;
  }
}

TEST(WinFormat, TranslatesNarrowFormats) {
  struct Case {
    const char* system;
    const char* host;
  };
  // %s and %S swap their meaning against the wide table, while h, l and w fix the width of the
  // text in both.
  const std::vector<Case> cases = {
      {"%s|%S|%hs|%ls|%ws", "%s|%ls|%s|%ls|%ls"},
      {"%c|%C|%hc|%lc|%wc", "%c|%lc|%c|%lc|%lc"},
      {"%I64u %Id %lu %lld", "%llu %zd %u %lld"},
      {"%p", "%.16lX"},
  };
  for (const auto& c : cases) {
    std::string host;
    ASSERT_TRUE(plat::TranslateNarrowFormat(c.system, host)) << c.system;
    EXPECT_EQ(host, c.host) << c.system;
  }
}

TEST(WinFormat, RefusesMalformedFormatsBeforeReadingArguments) {
  // The list mixes formats that end too early, unknown conversions, sizes that do not suit their
  // conversion, positional arguments, and %n, which would write through an argument.
  const std::vector<const wchar_t*> formats = {
      L"%",   L"ends with %", L"%-08", L"%n",  L"%ln", L"%1$d", L"%y",  L"%I6d", L"%Ls",
      L"%wd", L"%5%",         L"%hf",  L"%lp", L"%Z",  L"%Lx",  L"%qd", L"%'d",  L"%ll",
  };
  for (const wchar_t* format : formats) {
    std::wstring host;
    EXPECT_FALSE(plat::TranslateWideFormat(format, host)) << format;
    // The arguments given here do not match the format at all: a refused format must not read them.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(W(format), std::nullopt) << format;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << format;
    std::string narrowFormat;
    // All these formats are ASCII, so dropping the upper bytes gives the same format in narrow
    // form.
    for (const wchar_t* p = format; *p; ++p) narrowFormat.push_back(static_cast<char>(*p));
    EXPECT_EQ(A(narrowFormat.c_str()), std::nullopt) << format;
  }
  std::wstring host;
  EXPECT_FALSE(plat::TranslateWideFormat(nullptr, host));
  EXPECT_EQ(W(nullptr), std::nullopt);
  EXPECT_EQ(A(nullptr), std::nullopt);
}

TEST(WinFormat, FormatsWithTheSystemMeaning) {
  // Long texts would show a result cut at some fixed buffer size.
  const std::wstring longWide(5000, L'\u00e9');
  const std::string longNarrow(3000, 'n');
  // Each case is a callable because variadic arguments of differing types cannot be kept in a
  // table.
  struct Case {
    const char* name;
    std::function<std::optional<std::wstring>()> run;
    std::wstring expected;
  };
  // Some expected values need a second look. 4000000000 is above INT_MAX and must print as
  // unsigned. %6p asks for less than the 16 digits, so nothing is padded. 1234.5 lies exactly
  // half-way between 1.234e+03 and 1.235e+03 and is rounded to the even digit.
  const std::vector<Case> cases = {
      {"wide %s and %d", [] { return W(L"%s=%d", L"n\u00e9", 5); }, L"n\u00e9=5"},
      {"narrow %S and %hs", [] { return W(L"%S|%hs", "na\xc3\xafve", "x"); }, L"na\u00efve|x"},
      {"%c wide, %C narrow", [] { return W(L"%c%C", L'\u00e9', 'a'); }, L"\u00e9a"},
      {"width and precision on text", [] { return W(L"[%5s][%-4S][%.2s]", L"ab", "c", L"xyz"); }, L"[   ab][c   ][xy]"},
      {"64-bit integers", [] { return W(L"%I64d %I64u %I64X", int64_t{-5}, UINT64_MAX, uint64_t{0xABCDEF0123}); },
       L"-5 18446744073709551615 ABCDEF0123"},
      {"32-bit long", [] { return W(L"%lu %ld %08lX", DWORD{4000000000u}, LONG{-2}, DWORD{0xBEEF}); },
       L"4000000000 -2 0000BEEF"},
      {"pointer-sized", [] { return W(L"%Iu %Id", SIZE_MAX, INT_PTR{-7}); }, L"18446744073709551615 -7"},
      {"pointer", [] { return W(L"%p|%6p", reinterpret_cast<void*>(0x12AB), reinterpret_cast<void*>(1)); },
       L"00000000000012AB|0000000000000001"},
      {"a pointer keeps all its digits whatever the precision",
       [] { return W(L"%.4p|%.0p", reinterpret_cast<void*>(0x12AB), static_cast<void*>(nullptr)); },
       L"00000000000012AB|0000000000000000"},
      {"null pointer", [] { return W(L"%p", static_cast<void*>(nullptr)); }, L"0000000000000000"},
      {"floating point", [] { return W(L"%5.1f|%g|%.3e", 2.5, 0.25, 1234.5); }, L"  2.5|0.25|1.234e+03"},
      {"star width", [] { return W(L"%*d|%-*d|", 4, 7, 3, 1); }, L"   7|1  |"},
      {"percent", [] { return W(L"100%%"); }, L"100%"},
      {"characters past the basic plane", [] { return W(L"%s|%S", L"\U0001F600", "\xF0\x9F\x98\x80"); },
       L"\U0001F600|\U0001F600"},
      {"long wide text is never cut", [&longWide] { return W(L"<%s>", longWide.c_str()); }, L"<" + longWide + L">"},
      {"long narrow text in a wide format", [&longNarrow] { return W(L"%S%d", longNarrow.c_str(), 1); },
       std::wstring(3000, L'n') + L"1"},
  };
  for (const auto& c : cases) {
    const auto text = c.run();
    // Stops the test here on a failure, because the next line reads the optional's value.
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, c.expected) << c.name;
  }
}

TEST(WinFormat, NarrowFormatsWithTheSystemMeaning) {
  const std::string longText(4000, 'x');
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> run;
    std::string expected;
  };
  // Wide arguments come out as UTF-8, so one character may give several bytes: U+00E9 gives c3 a9,
  // and U+20AC gives e2 82 ac from a single %C.
  const std::vector<Case> cases = {
      {"%s narrow, %S wide", [] { return A("%s|%S", "na\xc3\xafve", L"w\u00e9"); }, "na\xc3\xafve|w\xc3\xa9"},
      {"%c narrow, %C wide", [] { return A("%c%C", 'a', L'\u20ac'); }, "a\xe2\x82\xac"},
      {"sizes", [] { return A("%I64d|%lu|%Ix", int64_t{-1}, DWORD{7}, size_t{255}); }, "-1|7|ff"},
      {"long text is never cut", [&longText] { return A("[%s]", longText.c_str()); }, "[" + longText + "]"},
  };
  for (const auto& c : cases) {
    const auto text = c.run();
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, c.expected) << c.name;
  }
}

TEST(WinFormat, UnconvertibleArgumentsFailClearly) {
  // The bad byte comes after 3000 good ones, so the call must fail as a whole even when most of
  // the text could be converted.
  const std::string longBad = std::string(3000, 'a') + "\xff";
  // Half of a surrogate pair is no character on its own and has no UTF-8 form.
  const wchar_t lone[] = {0xD800, 0};
  struct Case {
    const char* name;
    std::function<bool()> run;
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8 in a wide format", [] { return W(L"%S", "bad\xff").has_value(); }},
      {"invalid UTF-8 in a long wide message", [&longBad] { return W(L"%S", longBad.c_str()).has_value(); }},
      {"lone surrogate in a narrow format", [&lone] { return A("%S", lone).has_value(); }},
  };
  for (const auto& c : cases) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(c.run()) << c.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION)) << c.name;
  }
}

TEST(WinFormat, AppendKeepsWhatWasThereAndLeavesItOnFailure) {
  std::wstring out = L"head:";
  ASSERT_TRUE(AppendW(out, L"%d-%s", 1, L"x"));
  EXPECT_EQ(out, L"head:1-x");
  // 0xC3 starts a two-byte sequence that never continues, so the argument cannot be converted; the
  // next call fails on its format instead. Neither may leave a partial text behind "head:1-x".
  EXPECT_FALSE(AppendW(out, L"%S", "\xc3"));
  EXPECT_FALSE(AppendW(out, L"%n", nullptr));
  EXPECT_EQ(out, L"head:1-x");
}

// Returns the length without the terminator, or -1 on failure.
int CountW(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = _vscwprintf(format, args);
  va_end(args);
  return n;
}

int CountA(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = _vscprintf(format, args);
  va_end(args);
  return n;
}

// `size` is the room in the buffer with the terminator; `count` is the most characters wanted
// without it, or _TRUNCATE for as many as fit.
int IntoW(wchar_t* buffer, size_t size, size_t count, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = _vsnwprintf_s(buffer, size, count, format, args);
  va_end(args);
  return n;
}

int IntoA(char* buffer, size_t size, size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = _vsnprintf_s(buffer, size, count, format, args);
  va_end(args);
  return n;
}

TEST(WinFormat, RuntimeFunctionsCountAndBoundTheirOutput) {
  EXPECT_EQ(CountW(L"%s=%d", L"key", 42), 6);
  // Four characters of "key=" and two bytes for U+00E9.
  EXPECT_EQ(CountA("%s=%S", "key", L"\u00e9"), 6) << "UTF-8 bytes";
  const std::wstring longText(5000, L'x');
  EXPECT_EQ(CountW(L"[%s]", longText.c_str()), 5002);

  struct Case {
    const char* name;
    size_t size;
    size_t count;
    int result;
    std::wstring text;
  };
  // "key=42" needs 7 places with its terminator. A buffer of 5 under _TRUNCATE keeps 4 characters
  // and returns -1, as does a count of 3, which keeps "key". With size 4 and count 10 the count
  // allows the whole text but the buffer cannot hold it: that is an error, not a cut, and the text
  // is left empty.
  const std::vector<Case> cases = {
      {"fits", 16, _TRUNCATE, 6, L"key=42"},
      {"fits exactly", 7, _TRUNCATE, 6, L"key=42"},
      {"cut to the buffer", 5, _TRUNCATE, -1, L"key="},
      {"cut to the count", 16, 3, -1, L"key"},
      {"count as long as the text", 16, 6, 6, L"key=42"},
      {"buffer too small for what the count allows", 4, 10, -1, L""},
  };
  for (const auto& c : cases) {
    wchar_t wide[16];
    // With no zero in the buffer beforehand, the terminator found below must have been written by
    // the call.
    std::fill(std::begin(wide), std::end(wide), L'#');
    errno = 0;
    EXPECT_EQ(IntoW(wide, c.size, c.count, L"%s=%d", L"key", 42), c.result) << c.name;
    EXPECT_EQ(std::wstring(wide), c.text) << c.name;
    char narrow[16];
    EXPECT_EQ(IntoA(narrow, c.size, c.count, "%s=%d", "key", 42), c.result) << c.name;
    EXPECT_EQ(std::string(narrow), std::string(c.text.begin(), c.text.end())) << c.name;
  }
  wchar_t wide[8];
  errno = 0;
  EXPECT_EQ(IntoW(wide, 4, 10, L"%s", L"longer"), -1);
  EXPECT_EQ(errno, ERANGE);
}

// At namespace scope so that a lambda without captures can pass it on.
constexpr wchar_t kLone[] = {0xD800, 0};

TEST(WinFormat, RuntimeFunctionsFailWithErrnoAndAnEmptyBuffer) {
  struct Case {
    const char* name;
    std::function<int(wchar_t*, char*)> run;
    int err;
    DWORD error;
  };
  // A bad format pairs EINVAL with ERROR_INVALID_PARAMETER, and text that cannot be converted
  // pairs EILSEQ with ERROR_NO_UNICODE_TRANSLATION.
  const std::vector<Case> cases = {
      {"malformed wide", [](wchar_t* w, char*) { return IntoW(w, 8, _TRUNCATE, L"%n", nullptr); }, EINVAL,
       ERROR_INVALID_PARAMETER},
      {"malformed narrow", [](wchar_t*, char* a) { return IntoA(a, 8, _TRUNCATE, "%"); }, EINVAL,
       ERROR_INVALID_PARAMETER},
      {"unconvertible", [](wchar_t* w, char*) { return IntoW(w, 8, _TRUNCATE, L"%S", "\xff"); }, EILSEQ,
       ERROR_NO_UNICODE_TRANSLATION},
      {"null format", [](wchar_t* w, char*) { return IntoW(w, 8, _TRUNCATE, nullptr); }, EINVAL,
       ERROR_INVALID_PARAMETER},
      {"counting a malformed one", [](wchar_t*, char*) { return CountW(L"%q"); }, EINVAL, ERROR_INVALID_PARAMETER},
      {"counting unconvertible text", [](wchar_t*, char*) { return CountA("%S", kLone); }, EILSEQ,
       ERROR_NO_UNICODE_TRANSLATION},
  };
  for (const auto& c : cases) {
    wchar_t wide[8] = L"old";
    char narrow[8] = "old";
    errno = 0;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(c.run(wide, narrow), -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    // A case uses at most one of the buffers, so the other still holds "old"; the strict check for
    // an emptied buffer follows the loop.
    EXPECT_TRUE(wide[0] == L'\0' || std::wstring(wide) == L"old") << c.name;
    EXPECT_TRUE(narrow[0] == '\0' || std::string(narrow) == "old") << c.name;
  }
  wchar_t wide[8] = L"old";
  EXPECT_EQ(IntoW(wide, 8, _TRUNCATE, L"%n", nullptr), -1);
  EXPECT_EQ(wide[0], L'\0') << "a failed call leaves an empty text";
  errno = 0;
  EXPECT_EQ(IntoW(nullptr, 8, _TRUNCATE, L"x"), -1);
  EXPECT_EQ(errno, EINVAL);
  // With size 0 there is no room even for the terminator.
  EXPECT_EQ(IntoW(wide, 0, _TRUNCATE, L"x"), -1);
}

}  // namespace
