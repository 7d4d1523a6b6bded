// The installer's message texts: from the message-text module or built in, with the brand in the
// first "%s" only.
#include "setup/installer/settexts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/module.h"
#include "platform/base/resources.h"
#include "platform/testing/testkit.h"
#include "standins/testing/install.h"

namespace {

class InstallerTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::testing::InstallModule(root_.Host("c/Setup"), "agentres.dll");
    module_ = LoadLibraryExW(L"C:\\Setup\\agentres.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override { FreeLibrary(module_); }
  void WriteTexts(const std::string& lines) {
    plat::testing::WriteHostFile(root_.Host("c/Setup/agentres.ini"), "[Strings]\n" + lines);
  }
  plat::testing::TempSysroot root_;
  HMODULE module_ = nullptr;
};

TEST_F(InstallerTexts, ModuleTextOrBuiltInWithTheBrand) {
  WriteTexts("3001=Acme\n3042=\n3041=%s done %d%% %s\n3040=%s%s\n");
  struct Case {
    bool withModule;
    UINT id;
    std::wstring text;
  };
  const std::vector<Case> cases = {
      {true, setup::kTextInstalled, L"Acme done %d%% %s"},  // only the first "%s"; no format read
      {true, setup::kTextAlreadyInstalled, L"Acme%s"},      // the brand text itself is not searched
      {true, setup::kTextInstallFailed, L"Acme Vuzori Dirad installation failed"},  // empty: built in
      {true, setup::kTextPublisher, L"Norvale Technologies Ltd."},                  // the module's own text
      {false, setup::kTextInstallFailed, L"Kestrix Vuzori Dirad installation failed"},
      {false, setup::kTextDefaultProductPath, L"%programfiles%\\Kestrix\\Kestrix"},
      {false, setup::kTextNoDiskSpace, L"There is not enough disk space to install client agent"},
      {false, 9999, L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setup::InstallerText(c.withModule ? module_ : nullptr, c.id), c.text) << c.id;
  }
}

TEST_F(InstallerTexts, ModuleHoldsEveryInstallerNumber) {
  // The stand-in carries each number with the installer's own wording.
  for (UINT id : {3001u, 3002u, 3004u, 3007u, 3040u, 3041u, 3042u, 3043u, 3044u, 3045u, 144u, 3137u}) {
    WCHAR text[setup::kTextChars] = {};
    ASSERT_GT(LoadStringW(module_, id, text, setup::kTextChars), 0) << id;
    EXPECT_STREQ(text, setup::BuiltInText(id)) << id;
  }
}

TEST(ProgramFolder, EndsWithBackslash) {
  WCHAR folder[MAX_PATH];
  ASSERT_TRUE(setup::GetProgramFolder(folder, MAX_PATH));
  const std::wstring text = folder;
  EXPECT_EQ(text.back(), L'\\');
  WCHAR small[2];
  EXPECT_FALSE(setup::GetProgramFolder(small, 2));
  EXPECT_FALSE(setup::GetProgramFolder(nullptr, MAX_PATH));
}

}  // namespace
