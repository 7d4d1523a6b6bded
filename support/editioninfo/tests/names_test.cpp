// Names by version built from a version file named by folder, and parsed back.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"
#include "support/editioninfo/editioninfo.h"
#include "tools/agentkit/vercnf.h"

namespace {

using namespace agentkit;
using plat::testing::TempSysroot;
using plat::testing::WriteHostFile;

// Keeps one version file in C:\Agent of a private system root. These tests call the exports
// directly and pass the folder in, so nothing depends on where the library itself lies.
class EditionInfoNames : public ::testing::Test {
 protected:
  // Replaces the whole file, so a test can switch versions between calls; fields not named here
  // take MakeVerCnf's defaults.
  void SetVersion(uint8_t major, uint8_t minor) {
    WriteHostFile(root_.Host("c/Agent/ver.cnf"), MakeVerCnf({.major = major, .minor = minor}));
  }
  TempSysroot root_;
};

// One version, a base, and the name that must result. The same row also serves for parsing the
// name back.
struct NameCase {
  WORD kind;
  uint8_t major;
  uint8_t minor;
  std::wstring base;
  std::wstring name;
};

// The rows cover the places where the forms part. For 10.0 the web form drops a zero minor ("X10")
// while the user form keeps it ("X1000"). Only the last dot counts as the start of an extension,
// so "a.b.exe" becomes "a.b1006.exe", and ".hidden", whose only dot comes first, gets its digits
// in front.
const NameCase kNames[] = {
    {NAME_BY_VERSION_EVENT, 10, 6, L"Global\\uninstclient", L"Global\\uninstclient 10.6"},
    {NAME_BY_VERSION_MUTEX, 10, 6, L"__CLIENT_AGENT_UNINST__", L"__CLIENT_AGENT_UNINST__ 10.6"},
    {NAME_BY_VERSION_WINDOW, 10, 0, L"X", L"X 10.0"},
    {NAME_BY_VERSION_APP_PATH, 10, 6, L"agentsvc.exe", L"agentsvc1006.exe"},
    {NAME_BY_VERSION_APP_PATH, 10, 6, L"SOFTWARE|Microsoft|Windows|CurrentVersion|App Paths|agentsvc.exe",
     L"SOFTWARE|Microsoft|Windows|CurrentVersion|App Paths|agentsvc1006.exe"},
    {NAME_BY_VERSION_APP_PATH, 10, 6, L"X", L"X106"},  // no extension: no leading zero
    {NAME_BY_VERSION_APP_PATH, 10, 12, L"X.exe", L"X1012.exe"},
    {NAME_BY_VERSION_REG_KEY, 255, 255, L"Key", L"Key 255.255"},
    {NAME_BY_VERSION_SERVICE, 10, 6, L"Vuzori Dirad", L"Vuzori Dirad 10.6"},
    {NAME_BY_VERSION_FILE, 10, 6, L"X.dat", L"X1006.dat"},
    {NAME_BY_VERSION_FILE, 10, 6, L"a.b.exe", L"a.b1006.exe"},
    {NAME_BY_VERSION_FILE, 9, 0, L"X.dat", L"X900.dat"},
    {NAME_BY_VERSION_FILE, 10, 6, L"X", L"X106"},
    {NAME_BY_VERSION_FILE, 10, 6, L".hidden", L"1006.hidden"},
    {NAME_BY_VERSION_FOLDER, 10, 6, L"Vuzori Dirad", L"Vuzori Dirad 10.6"},
    {NAME_BY_VERSION_WEB, 10, 6, L"X", L"X1006"},
    {NAME_BY_VERSION_WEB, 10, 0, L"X", L"X10"},
    {NAME_BY_VERSION_USER, 10, 0, L"X", L"X1000"},
    {NAME_BY_VERSION_USER, 10, 6, L"agent2", L"agent21006"},
    {NAME_BY_VERSION_EVENT, 10, 6, L"B\u00FCro \u65E5\u672C", L"B\u00FCro \u65E5\u672C 10.6"},
};

TEST_F(EditionInfoNames, EveryKindInBothFormsAndThroughItsOwnExport) {
  for (const auto& c : kNames) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(c.name));
    // The file is rewritten for every row, so each build must read the version again for the
    // result to match.
    SetVersion(c.major, c.minor);
    wchar_t w[300];
    // The wide call leaves the file name null and the narrow one below spells out "ver.cnf"; both
    // must reach the same file.
    ASSERT_TRUE(GetStringByVersionW(c.kind, c.base.c_str(), w, 300, L"C:\\Agent", nullptr));
    EXPECT_EQ(std::wstring(w), c.name);

    std::string base8;
    ASSERT_TRUE(plat::WideToUtf8(c.base, base8));
    char a[300];
    ASSERT_TRUE(GetStringByVersionA(c.kind, base8.c_str(), a, 300, "C:\\Agent", "ver.cnf"));
    EXPECT_EQ(plat::Utf8ToWideLossy(a), c.name);

    // The kinds with a folder argument have exports of their own.
    using OwnW = BOOL (*)(LPCWSTR, LPWSTR, int, LPCWSTR, LPCWSTR);
    // The remaining six kinds have no export that takes a folder, so they give null and skip the
    // extra call.
    OwnW own = c.kind == NAME_BY_VERSION_FILE     ? GetFileNameByVersionW
               : c.kind == NAME_BY_VERSION_FOLDER ? GetFolderNameByVersionW
               : c.kind == NAME_BY_VERSION_WEB    ? GetWebNameByVersionW
               : c.kind == NAME_BY_VERSION_USER   ? GetUserNameByVersionW
                                                  : nullptr;
    if (own != nullptr) {
      // The upper-case file name must find the file written as "ver.cnf", since lookup ignores
      // case.
      ASSERT_TRUE(own(c.base.c_str(), w, 300, L"C:\\Agent", L"VER.CNF"));
      EXPECT_EQ(std::wstring(w), c.name);
    }

    // A name parses back with the kind it was built with, except where the base's own digits
    // join the version's ("agent2"), and the form without an extension, whose minor has no
    // leading zero.
    BYTE pair[2] = {};
    ASSERT_TRUE(GetVersionByStringW(c.kind, c.name.c_str(), pair));
    // The trailing digits of "agent21006" are read as 21006, which splits into 21006 / 100 = 210
    // and 21006 % 100 = 6.
    const bool joined = c.name == L"agent21006";
    // "X106" gives 106 / 100 = 1 and 106 % 100 = 6, so here too only the major is lost and the
    // minor check below holds for every row.
    const bool unpadded = c.name == L"X106";
    EXPECT_EQ(pair[0], joined ? 210 : unpadded ? 1 : c.major);
    EXPECT_EQ(pair[1], c.minor);
  }
}

TEST_F(EditionInfoNames, FolderAndUserExportsInTheNarrowForm) {
  SetVersion(10, 6);
  char a[64];
  ASSERT_TRUE(GetFolderNameByVersionA("Vuzori Dirad", a, 64, "C:\\Agent", nullptr));
  EXPECT_STREQ(a, "Vuzori Dirad 10.6");
  // The folder is spelled in another case on purpose and must still resolve.
  ASSERT_TRUE(GetUserNameByVersionA("svc", a, 64, "c:\\AGENT", nullptr));
  EXPECT_STREQ(a, "svc1006");
  ASSERT_TRUE(GetWebNameByVersionA("web", a, 64, "C:\\Agent", nullptr));
  EXPECT_STREQ(a, "web1006");
  ASSERT_TRUE(GetFileNameByVersionA("data.db", a, 64, "C:\\Agent", nullptr));
  EXPECT_STREQ(a, "data1006.db");
}

TEST_F(EditionInfoNames, ResultsThatDoNotFitFailWithACutTextAndNothingBeyondTheBuffer) {
  SetVersion(10, 6);
  // `size` counts the terminator, so at most `size` - 1 characters of text appear. For "a.exe"
  // with size 8 there are seven: "a", "1006" and ".e". With size 5 the base is already cut to
  // "a.ex" and no digits are added.
  struct Case {
    WORD kind;
    const wchar_t* base;
    int size;
    bool ok;
    std::wstring text;
  } cases[] = {
      {NAME_BY_VERSION_EVENT, L"X", 4, false, L"X 1"},
      {NAME_BY_VERSION_EVENT, L"X", 6, false, L"X 10."},
      {NAME_BY_VERSION_EVENT, L"X", 7, true, L"X 10.6"},
      {NAME_BY_VERSION_EVENT, L"", 4, false, L" 10"},
      {NAME_BY_VERSION_WEB, L"X", 5, false, L"X100"},
      {NAME_BY_VERSION_FILE, L"a.exe", 5, false, L"a.ex"},     // the base itself does not fit
      {NAME_BY_VERSION_FILE, L"a.exe", 8, false, L"a1006.e"},  // the extension does not fit
      {NAME_BY_VERSION_FILE, L"a.exe", 10, true, L"a1006.exe"},
      {NAME_BY_VERSION_FILE, L"abc", 5, false, L"abc1"},
      {NAME_BY_VERSION_USER, L"X", 1, false, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.size));
    wchar_t w[16];
    // The filling marks untouched places; the loop from `c.size` to 16 then proves that nothing
    // was written past the stated size, although the real array is longer.
    std::fill(std::begin(w), std::end(w), L'#');
    EXPECT_EQ(GetStringByVersionW(c.kind, c.base, w, c.size, L"C:\\Agent", nullptr), c.ok ? TRUE : FALSE);
    EXPECT_EQ(std::wstring(w), c.text);
    for (int i = c.size; i < 16; ++i) EXPECT_EQ(w[i], L'#') << i;

    char a[16];
    std::fill(std::begin(a), std::end(a), '#');
    std::string base8 = plat::WideToUtf8Lossy(c.base);
    // The bases in this table are plain ASCII, so bytes and characters agree and the narrow call
    // must cut at the same point as the wide one.
    EXPECT_EQ(GetStringByVersionA(c.kind, base8.c_str(), a, c.size, "C:\\Agent", nullptr), c.ok ? TRUE : FALSE);
    EXPECT_EQ(plat::Utf8ToWideLossy(a), c.text);
    for (int i = c.size; i < 16; ++i) EXPECT_EQ(a[i], '#') << i;
  }
  // A narrow buffer is counted in bytes: a name that fits as wide text may not fit as UTF-8, and
  // the cut never splits a character.
  char a[8];
  std::fill(std::begin(a), std::end(a), '#');
  EXPECT_FALSE(GetStringByVersionA(NAME_BY_VERSION_USER, "\u00FC\u00FC", a, 8, "C:\\Agent", nullptr));
  EXPECT_STREQ(a, "\u00FC\u00FC100");
  std::fill(std::begin(a), std::end(a), '#');
  // Five bytes are available for text. Two letters take four, and the third would need two more,
  // so the text ends there, the terminator goes to a[4] and a[5] stays '#'.
  EXPECT_FALSE(GetStringByVersionA(NAME_BY_VERSION_USER, "\u00FC\u00FC\u00FC", a, 6, "C:\\Agent", nullptr));
  EXPECT_STREQ(a, "\u00FC\u00FC");
  EXPECT_EQ(a[5], '#');
}

TEST_F(EditionInfoNames, UnknownKindsAndMissingVersionFiles) {
  SetVersion(10, 6);
  // 0 and 11 lie directly outside the known range of 1 to 10, and 0xFFFF is the largest WORD.
  for (WORD kind : {WORD{0}, WORD{11}, WORD{0xFFFF}}) {
    wchar_t w[8] = L"keep";
    EXPECT_TRUE(GetStringByVersionW(kind, L"X", w, 8, L"C:\\Agent", nullptr));
    EXPECT_EQ(std::wstring(w), L"keep");
    char a[8] = "keep";
    EXPECT_TRUE(GetStringByVersionA(kind, "X", a, 8, "C:\\Agent", nullptr));
    EXPECT_STREQ(a, "keep");
    // Values that differ from 10 and 6 show that the successful return did not store a parsed
    // version.
    BYTE pair[2] = {1, 2};
    EXPECT_TRUE(GetVersionByStringW(kind, L"X 10.6", pair));
    EXPECT_TRUE(GetVersionByStringA(kind, "X 10.6", pair));
    EXPECT_EQ(pair[0], 1);
    EXPECT_EQ(pair[1], 2);
  }
  // An unknown kind still needs its version file to exist.
  wchar_t w[8] = L"keep";
  EXPECT_FALSE(GetStringByVersionW(11, L"X", w, 8, L"C:\\Nowhere", nullptr));
  // Here the folder exists and only the file is absent, unlike the calls with C:\Nowhere around
  // it.
  EXPECT_FALSE(GetStringByVersionW(NAME_BY_VERSION_EVENT, L"X", w, 8, L"C:\\Agent", L"absent.cnf"));
  EXPECT_FALSE(GetWebNameByVersionW(L"X", w, 8, L"C:\\Nowhere", nullptr));
  EXPECT_EQ(std::wstring(w), L"keep");

  // A damaged version file gives no name.
  std::string damaged = MakeVerCnf();
  // Flipping a single bit is enough for the record to be refused. The damaged copy replaces the
  // good file, so this step has to come after the checks that need a readable version.
  damaged[100] ^= 0x10;
  WriteHostFile(root_.Host("c/Agent/ver.cnf"), damaged);
  EXPECT_FALSE(GetUserNameByVersionW(L"X", w, 8, L"C:\\Agent", nullptr));
  EXPECT_EQ(std::wstring(w), L"keep");
}

TEST_F(EditionInfoNames, MissingArgumentsFailBeforeAnyWork) {
  SetVersion(10, 6);
  // Both buffers are shared by all the failing builds below and checked once at the end, so a
  // write by any of them would show.
  wchar_t w[8] = L"keep";
  char a[8] = "keep";
  EXPECT_FALSE(GetStringByVersionW(NAME_BY_VERSION_EVENT, nullptr, w, 8, L"C:\\Agent", nullptr));
  EXPECT_FALSE(GetStringByVersionW(NAME_BY_VERSION_EVENT, L"X", nullptr, 8, L"C:\\Agent", nullptr));
  EXPECT_FALSE(GetStringByVersionW(NAME_BY_VERSION_EVENT, L"X", w, 0, L"C:\\Agent", nullptr));
  // A negative size must be caught while it is still an int; converted to size_t it would become
  // an enormous capacity.
  EXPECT_FALSE(GetStringByVersionW(NAME_BY_VERSION_EVENT, L"X", w, -5, L"C:\\Agent", nullptr));
  EXPECT_FALSE(GetFileNameByVersionA("X", a, 0, "C:\\Agent", nullptr));
  // This call passes the argument checks and fails when the base, which is not valid UTF-8, is
  // converted.
  EXPECT_FALSE(GetStringByVersionA(NAME_BY_VERSION_EVENT, "\xFF", a, 8, "C:\\Agent", nullptr));
  EXPECT_EQ(std::wstring(w), L"keep");
  EXPECT_STREQ(a, "keep");
  BYTE pair[2] = {};
  EXPECT_FALSE(GetVersionByStringW(NAME_BY_VERSION_EVENT, nullptr, pair));
  EXPECT_FALSE(GetVersionByStringA(NAME_BY_VERSION_EVENT, "X 10.6", nullptr));
}

// Parsing reads no version file, so this test needs no fixture.
TEST(EditionInfoNameParsing, VersionsComeBackOutOfNames) {
  // `major` and `minor` count only in rows where `ok` is true. In the blank forms the text after
  // the last blank is parsed, so "X 10.6 " has an empty tail and fails. In the glued forms the
  // number is split at its last two digits, so the user name "X10" gives 0 and 10, while the web
  // form reads one or two digits as the major alone. The last row ends in a valid version and is
  // refused for its length.
  struct Case {
    WORD kind;
    std::wstring name;
    bool ok;
    BYTE major;
    BYTE minor;
  } cases[] = {
      {NAME_BY_VERSION_EVENT, L"X 10.6", true, 10, 6},
      {NAME_BY_VERSION_FOLDER, L"Vuzori Dirad 10.6", true, 10, 6},
      {NAME_BY_VERSION_SERVICE, L"A B C 1.23", true, 1, 23},
      {NAME_BY_VERSION_REG_KEY, L"X 300.6", true, 44, 6},     // each number keeps its low 8 bits
      {NAME_BY_VERSION_MUTEX, L"X10.6", false, 0, 0},         // no blank
      {NAME_BY_VERSION_MUTEX, L"X 106", false, 0, 0},         // no dot
      {NAME_BY_VERSION_MUTEX, L"X 1234.56789", false, 0, 0},  // more than 9 characters
      {NAME_BY_VERSION_MUTEX, L"X 10.", false, 0, 0},
      {NAME_BY_VERSION_MUTEX, L"X .6", false, 0, 0},
      {NAME_BY_VERSION_MUTEX, L"X 10.6 ", false, 0, 0},
      {NAME_BY_VERSION_WINDOW, L"X 1a.6", false, 0, 0},
      {NAME_BY_VERSION_APP_PATH, L"X1006.exe", true, 10, 6},
      {NAME_BY_VERSION_APP_PATH, L"a.b1006.exe", true, 10, 6},
      {NAME_BY_VERSION_FILE, L"X106", true, 1, 6},  // the form without an extension is ambiguous
      {NAME_BY_VERSION_FILE, L"X.dat", false, 0, 0},
      {NAME_BY_VERSION_WEB, L"X1006", true, 10, 6},
      {NAME_BY_VERSION_WEB, L"X10", true, 10, 0},
      {NAME_BY_VERSION_WEB, L"X9", true, 9, 0},
      {NAME_BY_VERSION_USER, L"X1000", true, 10, 0},
      {NAME_BY_VERSION_USER, L"X10", true, 0, 10},
      {NAME_BY_VERSION_USER, L"agent21006", true, 210, 6},
      {NAME_BY_VERSION_USER, L"svc-1006", true, 10, 6},
      {NAME_BY_VERSION_USER, L"B\u00FCr\u00F61006", true, 10, 6},
      {NAME_BY_VERSION_USER, L"X1234567890", false, 0, 0},  // ten digits
      {NAME_BY_VERSION_USER, L"X", false, 0, 0},
      {NAME_BY_VERSION_USER, L"1006", true, 10, 6},
      {NAME_BY_VERSION_EVENT, L"X " + std::wstring(253, L'y') + L" 10.6", false, 0, 0},  // 260 characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(c.name));
    // 0xEE is the major or minor of no row, so a byte still holding it after a failure was not
    // written.
    BYTE w[2] = {0xEE, 0xEE};
    EXPECT_EQ(GetVersionByStringW(c.kind, c.name.c_str(), w), c.ok ? TRUE : FALSE);
    BYTE a[2] = {0xEE, 0xEE};
    EXPECT_EQ(GetVersionByStringA(c.kind, plat::WideToUtf8Lossy(c.name).c_str(), a), c.ok ? TRUE : FALSE);
    if (c.ok) {
      EXPECT_EQ(w[0], c.major);
      EXPECT_EQ(w[1], c.minor);
      EXPECT_EQ(a[0], c.major);
      EXPECT_EQ(a[1], c.minor);
    } else {
      EXPECT_EQ(w[0], 0xEE);
      EXPECT_EQ(a[1], 0xEE);
    }
  }
  BYTE pair[2] = {};
  // The text up to the bad byte would parse, but the conversion of the whole name fails first.
  EXPECT_FALSE(GetVersionByStringA(NAME_BY_VERSION_EVENT, "X 10.6\xFF", pair));
}

}  // namespace
