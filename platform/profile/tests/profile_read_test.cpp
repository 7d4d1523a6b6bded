/*
 * Reads one fixture text, stored in three encodings, and expects the same values, numbers and
 * lists from each. Install encodes kFixture and writes it to the host file behind kPath; Read
 * fetches one value through a roomy buffer and checks the returned count against the text's
 * length. Other tests write files of their own, or none, to cover missing files, path lookup and
 * bytes that are not UTF-8.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/profile/profile.h"
#include "platform/profile/tests/profile_test_util.h"
#include "platform/testing/testkit.h"

namespace {

using plat::profile::testing::Encode;
using plat::profile::testing::Encoding;
using plat::profile::testing::kAllEncodings;
using plat::profile::testing::SplitList;

// One file with the shapes the readers must tell apart. Mixed line ends on purpose; the last line
// has none.
const std::wstring kFixture =
    L"; settings of the agent\r\n"
    L"[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\r\n"
    L"clientport=62102\r\n"
    L"server_ip =  10.0.0.5  \r\n"
    L"empty=\r\n"
    L"blank=   \r\n"
    L"quoted=\"  spaced  \"\r\n"
    L"single='x'\r\n"
    L"halfquote=\"abc\r\n"
    L"inner=a \"b\" c\r\n"
    L"semi=value ; not a comment\r\n"
    L"  indented = yes\r\n"
    L"; commented=1\r\n"
    L"bareword\r\n"
    L"dup=first\r\n"
    L"dup=second\r\n"
    L"name=\u00dcn\u00efc\u00f8d\u00e9 \u2713\r\n"
    L"\r\n"
    L"[ second section ]  trailing words\n"
    L"Key=Two\n"
    L"number=  -42xyz\n"
    L"hex=0x1F\n"
    L"neg=-7\n"
    L"word=abc\n"
    L"qnum=\"12\"\n"
    L"[Empty]\r\n"
    L"[admin_console_client_agent_section]\r\n"
    L"clientport=1\r\n"
    L"hidden=in the second copy\r\n"
    L"[Tail]\r\n"
    L"last=no line end";

// The fixture has a second section whose name differs from this one in case alone. Its
// clientport=1 and its "hidden" key show up in a result if a reader picks the wrong copy or merges
// the two.
constexpr const wchar_t* kAgent = L"ADMIN_CONSOLE_CLIENT_AGENT_SECTION";
constexpr const wchar_t* kPath = L"C:\\Agent\\config\\ovraconf.ini";

// There is no SetUp here: a test that does not call Install or write a file itself runs against a
// missing file.
class ProfileRead : public ::testing::Test {
 protected:
  // Called again inside one test, this replaces the previous file, so the next reads must give the
  // same answers from different bytes.
  void Install(Encoding e) {
    plat::testing::WriteHostFile(root_.Host("c/Agent/config/ovraconf.ini"), Encode(kFixture, e));
  }

  plat::testing::TempSysroot root_;
};

std::wstring Read(const wchar_t* section, const wchar_t* key, const wchar_t* def, DWORD* error = nullptr,
                  const wchar_t* file = kPath) {
  WCHAR buf[260];
  const DWORD n = GetPrivateProfileStringW(section, key, def, buf, 260, file);
  // Taken right after the call, before the check and the copy below could disturb it.
  if (error) *error = GetLastError();
  // The count leaves out the closing zero. This holds for defaults as well as for values found, as
  // long as the text fits in 260 units.
  EXPECT_EQ(n, std::wcslen(buf));
  return buf;
}

TEST_F(ProfileRead, ValuesDefaultsAndCaseInEveryEncoding) {
  struct Case {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* def;
    std::wstring expected;
    DWORD error;
  };
  // Section and key names match without regard to case or outer blanks. A default loses its
  // trailing blanks but keeps the leading ones: "  d f  " comes back as "  d f". A value in a
  // matching pair of quotes loses the pair and keeps the blanks inside, while a lone opening quote
  // stays part of the value.
  const std::vector<Case> cases = {
      {kAgent, L"clientport", L"0", L"62102", ERROR_SUCCESS},
      {L"admin_console_CLIENT_agent_section", L"CLIENTPORT", L"0", L"62102", ERROR_SUCCESS},
      {L"  ADMIN_CONSOLE_CLIENT_AGENT_SECTION ", L" clientport ", nullptr, L"62102", ERROR_SUCCESS},
      {kAgent, L"server_ip", L"", L"10.0.0.5", ERROR_SUCCESS},
      // Present but empty is an empty text, not the default.
      {kAgent, L"empty", L"dflt", L"", ERROR_SUCCESS},
      {kAgent, L"blank", L"dflt", L"", ERROR_SUCCESS},
      {kAgent, L"missing", L"dflt", L"dflt", ERROR_FILE_NOT_FOUND},
      {kAgent, L"missing", L"dflt   ", L"dflt", ERROR_FILE_NOT_FOUND},
      {kAgent, L"missing", L"  d f  ", L"  d f", ERROR_FILE_NOT_FOUND},
      {kAgent, L"missing", nullptr, L"", ERROR_FILE_NOT_FOUND},
      {L"NoSuchSection", L"clientport", L"dflt", L"dflt", ERROR_FILE_NOT_FOUND},
      {kAgent, L"quoted", L"", L"  spaced  ", ERROR_SUCCESS},
      {kAgent, L"single", L"", L"x", ERROR_SUCCESS},
      {kAgent, L"halfquote", L"", L"\"abc", ERROR_SUCCESS},
      {kAgent, L"inner", L"", L"a \"b\" c", ERROR_SUCCESS},
      {kAgent, L"semi", L"", L"value ; not a comment", ERROR_SUCCESS},
      {kAgent, L"indented", L"", L"yes", ERROR_SUCCESS},
      {kAgent, L"; commented", L"dflt", L"dflt", ERROR_FILE_NOT_FOUND},
      {kAgent, L"commented", L"dflt", L"dflt", ERROR_FILE_NOT_FOUND},
      // A line without '=' names no value: reading it gives the default.
      {kAgent, L"bareword", L"dflt", L"dflt", ERROR_FILE_NOT_FOUND},
      {kAgent, L"dup", L"", L"first", ERROR_SUCCESS},
      {kAgent, L"name", L"", L"\u00dcn\u00efc\u00f8d\u00e9 \u2713", ERROR_SUCCESS},
      // The first section of a name is the one read.
      {kAgent, L"hidden", L"dflt", L"dflt", ERROR_FILE_NOT_FOUND},
      {L"second section", L"key", L"", L"Two", ERROR_SUCCESS},
      {L"Tail", L"last", L"", L"no line end", ERROR_SUCCESS},
      {L"Empty", L"anything", L"d", L"d", ERROR_FILE_NOT_FOUND},
  };
  for (Encoding e : kAllEncodings) {
    SCOPED_TRACE(plat::profile::testing::Name(e));
    Install(e);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::wstring(c.section) + L"/" + c.key);
      DWORD error = 0;
      EXPECT_EQ(Read(c.section, c.key, c.def, &error), c.expected);
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST_F(ProfileRead, Integers) {
  struct Case {
    const wchar_t* section;
    const wchar_t* key;
    INT def;
    INT expected;
  };
  // The default stands in for a value that is absent or empty, not for one that fails to parse:
  // "empty" gives 9, "word" gives 0. Quotes are removed before the digits are read, so "\"12\""
  // gives 12.
  const std::vector<Case> cases = {
      {kAgent, L"clientport", 0, 62102},
      {L"second section", L"number", 0, -42},  // blanks, sign, digits up to the first other character
      {L"second section", L"hex", 0, 31},      // "0x" reads as hexadecimal
      {L"second section", L"neg", 0, -7},
      {L"second section", L"word", 5, 0},  // no digits: 0, not the default
      {L"second section", L"qnum", 0, 12},
      {kAgent, L"empty", 9, 9},  // empty counts as missing
      {kAgent, L"bareword", 3, 3},
      {kAgent, L"missing", 5, 5},
      {L"NoSuchSection", L"x", -1, -1},
  };
  for (Encoding e : kAllEncodings) {
    SCOPED_TRACE(plat::profile::testing::Name(e));
    Install(e);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.key);
      // The function returns an unsigned number: -42 arrives as 4294967254, and the cast turns it
      // back.
      EXPECT_EQ(static_cast<INT>(GetPrivateProfileIntW(c.section, c.key, c.def, kPath)), c.expected);
    }
  }
  Install(Encoding::kAnsi);
  EXPECT_EQ(GetPrivateProfileIntA("second section", "hex", 0, "C:\\Agent\\config\\ovraconf.ini"), 31u);
}

TEST_F(ProfileRead, ListsOfSectionsKeysAndEntries) {
  // Names come in file order, and the two sections that differ only in case are both listed. "[
  // second section ]  trailing words" yields the text inside the brackets without its outer
  // blanks.
  const std::vector<std::wstring> sections = {kAgent, L"second section", L"Empty",
                                              L"admin_console_client_agent_section", L"Tail"};
  const std::vector<std::wstring> keys = {L"Key", L"number", L"hex", L"neg", L"word", L"qnum"};
  // Blanks around '=' are dropped, so "number=  -42xyz" is listed as "number=-42xyz". Quotes stay
  // here, unlike in a read of the single value.
  const std::vector<std::wstring> entries = {L"Key=Two", L"number=-42xyz", L"hex=0x1F",
                                             L"neg=-7",  L"word=abc",      L"qnum=\"12\""};
  for (Encoding e : kAllEncodings) {
    SCOPED_TRACE(plat::profile::testing::Name(e));
    Install(e);
    WCHAR buf[1024];
    DWORD n = GetPrivateProfileSectionNamesW(buf, 1024, kPath);
    EXPECT_EQ(SplitList(buf), sections);
    // n counts the names with their zeros, so index n is the zero that closes the list.
    EXPECT_EQ(buf[n], L'\0');
    // A null section asks for the section names; the key and the default play no part, and the
    // count must equal that of the dedicated function.
    EXPECT_EQ(GetPrivateProfileStringW(nullptr, L"ignored", L"d", buf, 1024, kPath), n);
    EXPECT_EQ(SplitList(buf), sections);

    n = GetPrivateProfileStringW(L"SECOND SECTION", nullptr, L"d", buf, 1024, kPath);
    EXPECT_EQ(SplitList(buf), keys);
    EXPECT_EQ(n, 4u + 7 + 4 + 4 + 5 + 5);  // every name and its zero

    GetPrivateProfileSectionW(L"second section", buf, 1024, kPath);
    EXPECT_EQ(SplitList(buf), entries);

    // Comments are left out; a bare word is an entry of its section but not a key.
    GetPrivateProfileSectionW(kAgent, buf, 1024, kPath);
    const auto agent = SplitList(buf);
    EXPECT_EQ(agent.size(), 14u);
    EXPECT_EQ(agent[1], L"server_ip=10.0.0.5");
    EXPECT_EQ(agent[4], L"quoted=\"  spaced  \"");
    EXPECT_EQ(agent[10], L"bareword");
    EXPECT_EQ(agent[12], L"dup=second");  // the section lists every line, duplicates too
    GetPrivateProfileStringW(kAgent, nullptr, nullptr, buf, 1024, kPath);
    // One fewer than the 14 entries, because the bare word is gone; "dup" is still counted twice.
    EXPECT_EQ(SplitList(buf).size(), 13u);

    // An empty section and an absent one look alike to the caller: a count of 0 and a zero in the
    // first unit, written over what the buffer held before.
    EXPECT_EQ(GetPrivateProfileSectionW(L"Empty", buf, 1024, kPath), 0u);
    EXPECT_EQ(buf[0], L'\0');
    EXPECT_EQ(GetPrivateProfileSectionW(L"Nowhere", buf, 1024, kPath), 0u);
    EXPECT_EQ(buf[0], L'\0');
  }
}

TEST_F(ProfileRead, MissingFileReadsAsEmpty) {
  // The old content makes it visible that a call returning 0 still writes a terminator.
  WCHAR buf[64] = L"junk";
  EXPECT_EQ(Read(kAgent, L"clientport", L"62102"), L"62102");
  // This is the error of the call inside Read, so nothing Read does after that call may change it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetPrivateProfileIntW(kAgent, L"clientport", 7, kPath), 7u);
  EXPECT_EQ(GetPrivateProfileSectionNamesW(buf, 64, kPath), 0u);
  EXPECT_EQ(buf[0], L'\0');
  EXPECT_EQ(GetPrivateProfileSectionW(kAgent, buf, 64, L"C:\\No\\Such\\Folder\\x.ini"), 0u);
  EXPECT_EQ(Read(kAgent, L"k", L"d", nullptr, L"C:\\No\\Such\\Folder\\x.ini"), L"d");
}

TEST_F(ProfileRead, BareNamesLiveInTheWindowsFolderAndPathsIgnoreCase) {
  // The two files share a name and differ in their value, so the value read tells which folder was
  // used. A bare name must give "windows"; the full paths below vary the case of folders as well
  // as of the file name.
  plat::testing::WriteHostFile(root_.Host("c/Windows/agent.ini"), "[s]\r\nk=windows\r\n");
  plat::testing::WriteHostFile(root_.Host("c/Agent/agent.ini"), "[s]\r\nk=agent\r\n");
  EXPECT_EQ(Read(L"s", L"k", L"", nullptr, L"agent.ini"), L"windows");
  EXPECT_EQ(Read(L"s", L"k", L"", nullptr, L"c:\\WINDOWS\\Agent.INI"), L"windows");
  EXPECT_EQ(Read(L"s", L"k", L"", nullptr, L"C:\\agent\\AGENT.ini"), L"agent");
}

TEST_F(ProfileRead, AnsiFunctionsSpeakUtf8OverEitherEncoding) {
  for (Encoding e : kAllEncodings) {
    SCOPED_TRACE(plat::profile::testing::Name(e));
    Install(e);
    char buf[260];
    const DWORD n = GetPrivateProfileStringA("ADMIN_CONSOLE_CLIENT_AGENT_SECTION", "NAME", "", buf, 260,
                                             "C:\\Agent\\config\\ovraconf.ini");
    // The literal is split because 'c' and 'd' are hexadecimal digits: written in one piece,
    // "\xAFc" would be read as one longer escape.
    EXPECT_EQ(std::string(buf),
              "\xC3\x9Cn\xC3\xAF"
              "c\xC3\xB8"
              "d\xC3\xA9 \xE2\x9C\x93");
    // The count is in bytes, 15 here for nine characters.
    EXPECT_EQ(n, std::strlen(buf));
    GetPrivateProfileSectionA("second section", buf, 260, "C:\\Agent\\config\\ovraconf.ini");
    EXPECT_EQ(SplitList(buf).front(), "Key=Two");
    GetPrivateProfileSectionNamesA(buf, 260, "C:\\Agent\\config\\ovraconf.ini");
    EXPECT_EQ(SplitList(buf).size(), 5u);
  }
}

// Bytes that are not UTF-8 in an ANSI file damage only the line they are on.
TEST_F(ProfileRead, InvalidBytesStayOnTheirLine) {
  // The last bad byte, C3, opens a two-byte sequence and stands right before the line end. It must
  // not swallow the carriage return, or the next key would be lost.
  plat::testing::WriteHostFile(root_.Host("c/Agent/config/ovraconf.ini"), "[s]\r\nbad=\xFF\xFE\xC3\r\ngood=yes\r\n");
  EXPECT_EQ(Read(L"s", L"good", L""), L"yes");
  // Three bad bytes give three characters, one for each.
  EXPECT_EQ(Read(L"s", L"bad", L"").size(), 3u);
}

}  // namespace
