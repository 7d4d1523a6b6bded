// The exports that use the library's own folder. Each test copies editioninfo.dll into a folder of
// its own system root, loads that copy by its full path and puts "ver.cnf" beside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/base/module.h"
#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"
#include "support/editioninfo/editioninfo.h"
#include "tools/agentkit/vercnf.h"

namespace {

using namespace agentkit;
using plat::testing::ReadHostFile;
using plat::testing::TempSysroot;
using plat::testing::WriteHostFile;

// What an error out-parameter holds before a call that must leave it alone.
constexpr uint32_t kUntouched = 0xBADC0DE;

// Gives each test a fresh system root with its own loaded copy of the library. No version file is
// written during setup, so a test either calls WriteVerCnf first or exercises the case where the
// file is absent.
class EditionInfoModuleFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("AGENT_BIN_DIR");
    // A failed ASSERT leaves SetUp at once, with `module_` still null.
    ASSERT_NE(bin, nullptr);
    std::filesystem::create_directories(root_.Host("c/Program Files/Vuzori/Agent"));
    // The copy goes through the host's view of the folder, while the load below names the same
    // folder by its Windows path. The directory must exist before the copy.
    std::filesystem::copy_file(std::string(bin) + "/editioninfo.dll", Host("editioninfo.dll"));
    module_ = LoadLibraryW(L"C:\\Program Files\\Vuzori\\Agent\\editioninfo.dll");
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, hence the null check. The library is
    // released here, before `root_` is destroyed with the fixture.
    if (module_ != nullptr) FreeLibrary(module_);
  }

  std::string Host(const std::string& name) { return root_.Host("c/Program Files/Vuzori/Agent/" + name); }
  void WriteVerCnf(const std::string& bytes) { WriteHostFile(Host("ver.cnf"), bytes); }
  std::string ReadVerCnf() { return ReadHostFile(Host("ver.cnf")); }

  // The copy's export of that name, typed as the declaration in the library's header.
  template <class F>
  F* Fn(const char* name) {
    auto* p = reinterpret_cast<F*>(GetProcAddress(module_, name));
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_NE(p, nullptr) << name;
    return p;
  }
// Takes the function type from the header's declaration and the lookup string from the same token,
// so the two cannot drift apart. Calls go to the loaded copy, whose folder is the one under test.
#define EXPORT(name) Fn<decltype(::name)>(#name)

  TempSysroot root_;
  HMODULE module_ = nullptr;
};

TEST_F(EditionInfoModuleFolder, VersionTextsComeFromTheFileBesideTheLibrary) {
  WriteVerCnf(MakeVerCnf());
  DWORD error = kUntouched;
  wchar_t w[8];
  ASSERT_TRUE(EXPORT(GetVersionStringW)(w, 8, &error));
  EXPECT_EQ(std::wstring(w), L"10.6");
  EXPECT_EQ(error, 0u);
  char a[8];
  ASSERT_TRUE(EXPORT(GetPatchVersionStringA)(a, 8, &error));
  EXPECT_STREQ(a, "2.1");
  // Four characters are an exact fit for "2.1" and its terminator.
  ASSERT_TRUE(EXPORT(GetPatchVersionStringW)(w, 4, &error));
  EXPECT_EQ(std::wstring(w), L"2.1");

  // The size counts the terminator: 4 characters are too few for "10.6", 5 are enough.
  error = kUntouched;
  // The '#' filling shows how far a call wrote: after the failing call w[0] to w[2] hold "10.",
  // w[3] the terminator, and w[4] must still be '#'.
  std::fill(std::begin(w), std::end(w), L'#');
  EXPECT_FALSE(EXPORT(GetVersionStringW)(w, 4, &error));
  EXPECT_EQ(std::wstring(w), L"10.");
  EXPECT_EQ(w[4], L'#');
  // A buffer that is too small is signalled by the return value alone; the error value stays as it
  // was.
  EXPECT_EQ(error, kUntouched);
  std::fill(std::begin(a), std::end(a), '#');
  EXPECT_FALSE(EXPORT(GetVersionStringA)(a, 4, &error));
  EXPECT_STREQ(a, "10.");
  EXPECT_TRUE(EXPORT(GetVersionStringA)(a, 5, &error));
  EXPECT_STREQ(a, "10.6");
  EXPECT_FALSE(EXPORT(GetVersionStringW)(w, 0, &error));
  EXPECT_FALSE(EXPORT(GetVersionStringW)(nullptr, 8, &error));
  EXPECT_FALSE(EXPORT(GetVersionStringA)(a, 8, nullptr));

  // Without a folder the numeric exports read the same file.
  BYTE pair[4] = {};
  // Only the first two of the four bytes are checked after this call; GetProductVersionW below
  // fills all four, with the patch pair 2 and 1 following 10 and 6.
  ASSERT_TRUE(EXPORT(GetVersionNumericA)(pair, nullptr, nullptr, &error));
  EXPECT_EQ(pair[0], 10);
  EXPECT_EQ(pair[1], 6);
  ASSERT_TRUE(EXPORT(GetProductVersionW)(pair, nullptr, L"ver.cnf", &error));
  EXPECT_EQ(std::string(pair, pair + 4), std::string("\x0A\x06\x02\x01"));
}

TEST_F(EditionInfoModuleFolder, WithoutAFileTheTextFormReportsItAndTheFolderFormDoesNot) {
  DWORD error = kUntouched;
  wchar_t w[8] = L"keep";
  EXPECT_FALSE(EXPORT(GetVersionStringW)(w, 8, &error));
  EXPECT_EQ(error, EDITIONINFO_ERROR_NO_FILE);
  EXPECT_EQ(std::wstring(w), L"keep");
  error = kUntouched;
  // Nonzero start values make the clearing visible, since zeros would look the same whether or not
  // the call wrote them.
  BYTE pair[2] = {5, 5};
  EXPECT_FALSE(EXPORT(GetVersionNumericW)(pair, nullptr, nullptr, &error));
  EXPECT_EQ(error, kUntouched);
  EXPECT_EQ(pair[0], 0);  // cleared before the file was looked for
  PRODUCT_INFOW info;
  EXPECT_FALSE(EXPORT(GetProductInfoW)(&info, &error));
  EXPECT_EQ(error, EDITIONINFO_ERROR_NO_FILE);
  // The name builder fails while reading the version, before it puts any text, so `w` still holds
  // "keep" from its initialisation.
  EXPECT_FALSE(EXPORT(GetEventNameByVersionW)(L"X", w, 8));
  EXPECT_EQ(std::wstring(w), L"keep");
}

TEST_F(EditionInfoModuleFolder, NamesOfTheFirstSixKindsUseTheLibrarysOwnVersion) {
  WriteVerCnf(MakeVerCnf());
  using Builder = BOOL(LPCWSTR, LPWSTR, int);
  // Each row pairs an export with a base and the name expected for version 10.6. The two agentsvc
  // rows differ only in the extension: with one the minor is padded to "06", without one it is a
  // bare "6".
  struct Case {
    Builder* build;
    const wchar_t* base;
    const wchar_t* name;
  } cases[] = {
      {EXPORT(GetEventNameByVersionW), L"Global\\uninstclient", L"Global\\uninstclient 10.6"},
      {EXPORT(GetMutexNameByVersionW), L"__CLIENT_AGENT_UNINST__", L"__CLIENT_AGENT_UNINST__ 10.6"},
      {EXPORT(GetWindowNameByVersionW), L"Agent", L"Agent 10.6"},
      {EXPORT(GetRegAppPathByVersionW), L"agentsvc.exe", L"agentsvc1006.exe"},
      {EXPORT(GetRegAppPathByVersionW), L"agentsvc", L"agentsvc106"},
      {EXPORT(GetRegKeyNameByVersionW), L"Vuzori Dirad", L"Vuzori Dirad 10.6"},
      {EXPORT(GetServiceNameByVersionW), L"Vuzori Dirad", L"Vuzori Dirad 10.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(c.name));
    wchar_t w[260];
    ASSERT_TRUE(c.build(c.base, w, 260));
    EXPECT_EQ(std::wstring(w), c.name);
  }
  // Importers resolve these two narrow builders by name.
  char a[260];
  // The digits go before the last dot of the whole text, so the path in front of the file name
  // passes through unchanged.
  ASSERT_TRUE(
      EXPORT(GetRegAppPathByVersionA)("SOFTWARE|Microsoft|Windows|CurrentVersion|App Paths|AGENTPACK.EXE", a, 260));
  EXPECT_STREQ(a, "SOFTWARE|Microsoft|Windows|CurrentVersion|App Paths|AGENTPACK1006.EXE");
  ASSERT_TRUE(EXPORT(GetEventNameByVersionA)("Global\\buildfetch", a, 260));
  EXPECT_STREQ(a, "Global\\buildfetch 10.6");
  ASSERT_TRUE(EXPORT(GetServiceNameByVersionA)("Vuzori Dirad", a, 260));
  EXPECT_STREQ(a, "Vuzori Dirad 10.6");

  wchar_t w[8];
  EXPECT_FALSE(EXPORT(GetEventNameByVersionW)(L"X", w, 4));  // "X 10.6" needs 7
  // Even an empty base needs six places, for " 10.6" and the terminator.
  EXPECT_FALSE(EXPORT(GetEventNameByVersionW)(L"", w, 4));
  EXPECT_FALSE(EXPORT(GetMutexNameByVersionA)(nullptr, a, 8));
  EXPECT_FALSE(EXPORT(GetServiceNameByVersionW)(L"X", w, 0));
}

TEST_F(EditionInfoModuleFolder, ProductInformationIsReadAndRewrittenInBothForms) {
  // The original bytes are kept so that the rewritten file can be compared with them region by
  // region.
  const std::string before = MakeVerCnf();
  WriteVerCnf(before);
  DWORD error = kUntouched;
  PRODUCT_INFOW w;
  ASSERT_TRUE(EXPORT(GetProductInfoW)(&w, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(w.dwFirstNumber, 0x01020304u);
  EXPECT_EQ(w.dwSecondNumber, 0xA0B0C0D0u);
  EXPECT_EQ(std::wstring(w.szFirstText), L"Vuzori Agent");
  EXPECT_EQ(std::wstring(w.szSecondText), L"B\u00FCro \u00E9dition \U0001F600");
  PRODUCT_INFOA a;
  ASSERT_TRUE(EXPORT(GetProductInfoA)(&a, &error));
  EXPECT_EQ(a.dwSecondNumber, 0xA0B0C0D0u);
  EXPECT_STREQ(a.szFirstText, "Vuzori Agent");
  // The narrow form carries UTF-8, so the accented letters and the emoji survive here too.
  EXPECT_STREQ(a.szSecondText, "B\u00FCro \u00E9dition \U0001F600");

  // Rewriting changes the four fields (the old, longer text leaves nothing behind) and the
  // checksum; the version, the reserved bytes and the trailing bytes stay.
  PRODUCT_INFOW next{};
  next.dwFirstNumber = 7;
  next.dwSecondNumber = 8;
  wcscpy(next.szFirstText, L"N\u00E9o");
  wcscpy(next.szSecondText, L"");
  ASSERT_TRUE(EXPORT(SetProductInfoW)(&next, &error));
  EXPECT_EQ(error, 0u);
  const std::string after = ReadVerCnf();
  // The checksum is verified on its own, and the comparisons below skip bytes 4 to 7 as well as
  // the rewritten fields.
  ASSERT_TRUE(ChecksumMatches(after));
  EXPECT_EQ(after.substr(0, 4), before.substr(0, 4));
  EXPECT_EQ(after.substr(8, 8), before.substr(8, 8));
  EXPECT_EQ(after.substr(kRecordAt + kInfoBytes), before.substr(kRecordAt + kInfoBytes));
  // The explicit length 6 is needed because the literal contains zero bytes. Three UTF-16 units,
  // low byte first, take 6 of the field's 520 bytes, and the other 514 must be zero.
  std::string expectedText = std::string("N\0\xE9\0o\0", 6) + std::string(520 - 6, '\0');
  std::string storedText;
  // The first text starts 4 bytes into the record, hence the offset.
  for (size_t i = 0; i < 520; ++i) storedText.push_back(static_cast<char>(RecordByte(after, 4 + i)));
  EXPECT_EQ(storedText, expectedText);

  ASSERT_TRUE(EXPORT(GetProductInfoA)(&a, &error));
  EXPECT_EQ(a.dwFirstNumber, 7u);
  EXPECT_STREQ(a.szFirstText, "N\u00E9o");
  EXPECT_STREQ(a.szSecondText, "");
  // Changes two fields of the structure just read and writes it back through the narrow export;
  // the wide export then has to see the same values.
  a.dwSecondNumber = 9;
  strcpy(a.szSecondText, "B\u00FCro");
  ASSERT_TRUE(EXPORT(SetProductInfoA)(&a, &error));
  ASSERT_TRUE(EXPORT(GetProductInfoW)(&w, &error));
  EXPECT_EQ(w.dwSecondNumber, 9u);
  EXPECT_EQ(std::wstring(w.szSecondText), L"B\u00FCro");
}

TEST_F(EditionInfoModuleFolder, ProductTextsThatDoNotFitOrConvertAreRefused) {
  const std::string before = MakeVerCnf();
  WriteVerCnf(before);
  DWORD error = kUntouched;
  PRODUCT_INFOW w{};
  std::fill(std::begin(w.szFirstText), std::end(w.szFirstText), L'x');  // no terminator
  EXPECT_FALSE(EXPORT(SetProductInfoW)(&w, &error));
  // Restores the terminator, so the next refusal is due to the text's length in UTF-16 units: 258
  // letters plus an emoji that takes two.
  w.szFirstText[259] = L'\0';
  w.szFirstText[258] = L'\U0001F600';  // 259 characters, but 260 UTF-16 units
  EXPECT_FALSE(EXPORT(SetProductInfoW)(&w, &error));
  w.szFirstText[258] = static_cast<wchar_t>(0xD800);  // a lone surrogate does not convert
  EXPECT_FALSE(EXPORT(SetProductInfoW)(&w, &error));
  PRODUCT_INFOA a{};
  strcpy(a.szFirstText, "bad \xFF");
  EXPECT_FALSE(EXPORT(SetProductInfoA)(&a, &error));
  EXPECT_FALSE(EXPORT(SetProductInfoA)(nullptr, &error));
  EXPECT_FALSE(EXPORT(SetProductInfoW)(&w, nullptr));
  // None of the refused calls above may have touched the error value, nor, as the next line
  // checks, a single byte of the file.
  EXPECT_EQ(error, kUntouched);
  EXPECT_EQ(ReadVerCnf(), before);

  // 259 characters fit; as ANSI text the same letters need more bytes than the record has.
  std::fill(std::begin(w.szFirstText), std::end(w.szFirstText), L'\u00E9');
  w.szFirstText[259] = L'\0';
  ASSERT_TRUE(EXPORT(SetProductInfoW)(&w, &error));
  ASSERT_TRUE(EXPORT(GetProductInfoW)(&w, &error));
  EXPECT_EQ(std::wstring(w.szFirstText), std::wstring(259, L'\u00E9'));
  // A nonzero value lets the check after the failing call tell a cleared structure from an
  // untouched one. The stored text has 259 letters of two UTF-8 bytes each, 518 bytes before the
  // terminator.
  a.dwFirstNumber = 42;
  EXPECT_FALSE(EXPORT(GetProductInfoA)(&a, &error));
  EXPECT_EQ(a.dwFirstNumber, 0u);  // cleared, and left cleared

  // A stored text without a terminator is refused, not read past its field.
  std::string file = MakeVerCnf({.firstText = std::u16string(260, u'y')});
  WriteVerCnf(file);
  EXPECT_FALSE(EXPORT(GetProductInfoW)(&w, &error));
  EXPECT_EQ(w.szFirstText[0], L'\0');
}

}  // namespace
