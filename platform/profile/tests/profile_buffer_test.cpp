/*
 * Reads a small ini file from a temporary sysroot through buffers of chosen sizes and checks the
 * returned count, the last error and the units left in the buffer. SetUp writes the file before a
 * test starts. Buffers that Shown renders are filled with '#' first, so a written terminator can
 * be told from an untouched unit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/profile/profile.h"
#include "platform/testing/testkit.h"

namespace {

constexpr const wchar_t* kPath = L"C:\\cfg.ini";

class ProfileBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::testing::WriteHostFile(root_.Host("c/cfg.ini"), "[s]\r\nk1=abcdef\r\nk2=x\r\nk3=yz\r\n[t]\r\n[u]\r\n");
  }
  plat::testing::TempSysroot root_;
};

// The buffer as the caller sees it: `size` units, with what followed the result filled with '#'
// so that the terminators written are visible.
template <class Ch>
std::basic_string<Ch> Shown(const std::vector<Ch>& buf) {
  std::basic_string<Ch> s(buf.begin(), buf.end());
  for (auto& c : s) c = c == Ch(0) ? Ch('|') : c;
  return s;
}

TEST_F(ProfileBuffer, TextsAreCutToSizeMinusOne) {
  struct Case {
    const wchar_t* key;
    const wchar_t* def;
    DWORD size;
    DWORD result;
    std::wstring shown;
    DWORD error;
  };
  // k1 holds six characters: size 7 fits them and the zero, size 6 keeps five and reports
  // ERROR_MORE_DATA. A cut default reports that too, in place of ERROR_FILE_NOT_FOUND. Trailing
  // blanks of a default go before the size counts, so "default  " fits 8.
  const std::vector<Case> cases = {
      {L"k1", nullptr, 8, 6, L"abcdef|#", ERROR_SUCCESS},
      {L"k1", nullptr, 7, 6, L"abcdef|", ERROR_SUCCESS},
      {L"k1", nullptr, 6, 5, L"abcde|", ERROR_MORE_DATA},
      {L"k1", nullptr, 1, 0, L"|", ERROR_MORE_DATA},
      {L"none", L"default", 5, 4, L"defa|", ERROR_MORE_DATA},
      {L"none", L"default  ", 8, 7, L"default|", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::wstring(c.key) + L" size " + std::to_wstring(c.size));
    std::vector<WCHAR> buf(c.size, L'#');
    EXPECT_EQ(GetPrivateProfileStringW(L"s", c.key, c.def, buf.data(), c.size, kPath), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(Shown(buf), c.shown);
  }
}

TEST_F(ProfileBuffer, ListsEndInTwoZerosAndSizeMinusTwo) {
  // Keys of [s]: "k1|k2|k3||" needs 10.
  struct Case {
    const wchar_t* section;
    DWORD size;
    DWORD result;
    std::wstring shown;
  };
  // The result leaves out the list's closing zero, so a whole list of 10 units returns 9. A cut
  // list returns size minus 2: at size 9, seven units "k1|k2|k" and then two zeros.
  const std::vector<Case> cases = {
      {L"s", 11, 9, L"k1|k2|k3||#"}, {L"s", 10, 9, L"k1|k2|k3||"},
      {L"s", 9, 7, L"k1|k2|k||"},    {L"s", 7, 5, L"k1|k2||"},  // the last whole name is followed by the two zeros
      {L"s", 6, 4, L"k1|k||"},       {L"s", 2, 0, L"||"},
      {L"t", 4, 0, L"||##"},  // an empty section is an empty list
      {L"nowhere", 4, 0, L"||##"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::wstring(c.section) + L" size " + std::to_wstring(c.size));
    std::vector<WCHAR> buf(c.size, L'#');
    EXPECT_EQ(GetPrivateProfileStringW(c.section, nullptr, L"ignored", buf.data(), c.size, kPath), c.result);
    EXPECT_EQ(Shown(buf), c.shown);
    // The std::wstring makes this compare characters, not pointers.
    EXPECT_EQ(GetLastError() == ERROR_MORE_DATA, c.size < 10 && c.section == std::wstring(L"s"));
  }
  std::vector<WCHAR> names(6, L'#');
  EXPECT_EQ(GetPrivateProfileSectionNamesW(names.data(), 6, kPath), 4u);  // "s|t|u||" needs 7
  // Four units "s|t|" and two closing zeros, hence three zeros in a row.
  EXPECT_EQ(Shown(names), L"s|t|||");
  std::vector<WCHAR> lines(12, L'#');
  EXPECT_EQ(GetPrivateProfileSectionW(L"s", lines.data(), 12, kPath), 10u);
  EXPECT_EQ(Shown(lines), L"k1=abcdef|||");
}

TEST_F(ProfileBuffer, AnsiSizesAreBytesAndNeverSplitACharacter) {
  plat::testing::WriteHostFile(root_.Host("c/cfg.ini"), "[s]\r\nk=a\xC3\xA9z\r\n");
  std::vector<char> buf(4, '#');
  EXPECT_EQ(GetPrivateProfileStringA("s", "k", "", buf.data(), 4, "C:\\cfg.ini"), 3u);
  EXPECT_EQ(Shown(buf), "a\xC3\xA9|");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  // Two bytes are free before the zero, but 'a' and half of the next character would fill them, so
  // the result stops at one byte.
  buf.assign(3, '#');
  EXPECT_EQ(GetPrivateProfileStringA("s", "k", "", buf.data(), 3, "C:\\cfg.ini"), 1u);
  EXPECT_EQ(Shown(buf), "a|#");
}

TEST_F(ProfileBuffer, NoBufferNoResult) {
  WCHAR buf[4] = L"xyz";
  EXPECT_EQ(GetPrivateProfileStringW(L"s", L"k1", L"d", nullptr, 10, kPath), 0u);
  EXPECT_EQ(GetPrivateProfileStringW(L"s", L"k1", L"d", buf, 0, kPath), 0u);
  EXPECT_EQ(std::wstring(buf), L"xyz");
  EXPECT_EQ(GetPrivateProfileSectionW(L"s", nullptr, 10, kPath), 0u);
}

}  // namespace
