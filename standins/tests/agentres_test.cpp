// The message-text module through the layer's LoadString, as the agent's programs read it.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/base/resources.h"
#include "platform/testing/testkit.h"
#include "standins/agentres/agentres.h"
#include "standins/testing/install.h"

namespace {

using plat::testing::TempSysroot;
using plat::testing::WriteHostFile;

// Puts the module into C:\Agent of a new sysroot for each test and loads it once. WriteTexts
// changes the file while the module stays loaded, so the tests pass only if a text is looked up in
// the file at each read, not just at load time.
class MessageTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::testing::InstallModule(root_.Host("c/Agent"), "agentres.dll");
    module_ = LoadLibraryExW(L"C:\\Agent\\agentres.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module_, nullptr);
  }
  // Runs before the members are destroyed, so the module is unloaded while root_ still exists.
  void TearDown() override { FreeLibrary(module_); }
  void WriteTexts(const std::string& ini) { WriteHostFile(root_.Host("c/Agent/agentres.ini"), ini); }
  std::wstring Text(UINT id, int chars = MAX_PATH) {
    std::wstring buffer(static_cast<size_t>(chars), L'#');
    const int n = LoadStringW(module_, id, buffer.data(), chars);
    return n == 0 ? std::wstring(L"<none>") : buffer.substr(0, static_cast<size_t>(n));
  }

  TempSysroot root_;
  HMODULE module_ = nullptr;
};

TEST_F(MessageTexts, BuiltInTextsAndTheFileBesideTheModule) {
  EXPECT_EQ(Text(agentres::kBrandName), L"Kestrix");
  EXPECT_EQ(Text(agentres::kLanguageId), L"1033");
  EXPECT_EQ(Text(4242), L"<none>");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));

  // The file's 3001 takes the place of the built-in brand name, while 4242, in neither place, is
  // still missing.
  WriteTexts("[Strings]\n3001=Vuzori Agent\n107=\n4003=Downloading %s Build failed.\n");
  EXPECT_EQ(Text(agentres::kBrandName), L"Vuzori Agent");
  EXPECT_EQ(Text(agentres::kLanguageId), L"<none>") << "an empty value removes the text";
  EXPECT_EQ(Text(4003), L"Downloading %s Build failed.");
  EXPECT_EQ(Text(4242), L"<none>");
}

TEST_F(MessageTexts, LoadStringCutsToTheBuffer) {
  WriteTexts("[Strings]\n3001=B\xC3\xBCro\n");
  WCHAR wide[4] = {L'#', L'#', L'#', L'#'};
  // Four characters leave room for three and the terminator, so "Büro" is cut to "Bür" and the
  // count is 3.
  EXPECT_EQ(LoadStringW(module_, agentres::kBrandName, wide, 4), 3);
  EXPECT_EQ(std::wstring(wide), L"B\u00FCr");
  char narrow[4];
  // "Bü" takes 3 bytes; the "r" would need a fourth before the terminator.
  EXPECT_EQ(LoadStringA(module_, agentres::kBrandName, narrow, 4), 3);
  EXPECT_STREQ(narrow, "B\xC3\xBC");
  char two[3];
  // Beside the terminator two bytes are left: "B" takes one, and "ü" would need two more.
  EXPECT_EQ(LoadStringA(module_, agentres::kBrandName, two, 3), 1) << "never half a character";
  EXPECT_STREQ(two, "B");
  char whole[16];
  EXPECT_EQ(LoadStringA(module_, agentres::kBrandName, whole, 16), 5);
  EXPECT_STREQ(whole, "B\xC3\xBCro");

  EXPECT_EQ(LoadStringW(module_, agentres::kBrandName, nullptr, 4), 0);
  EXPECT_EQ(LoadStringW(module_, agentres::kBrandName, wide, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(MessageTexts, ModulesWithoutTexts) {
  // Another stand-in, by its path in the build's agent folder.
  HMODULE other = LoadLibraryW(plat::HostToWindowsPath(standins::testing::AgentBinDir() + "/registry.dll").c_str());
  ASSERT_NE(other, nullptr);
  WCHAR buffer[16] = {L'#'};
  EXPECT_EQ(LoadStringW(other, agentres::kBrandName, buffer, 16), 0);
  // A module with no texts at all gives another error than an unknown number in agentres.dll, and
  // the buffer is still emptied: its '#' is gone.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
  EXPECT_EQ(buffer[0], L'\0');
  FreeLibrary(other);
  EXPECT_EQ(LoadStringW(nullptr, agentres::kBrandName, buffer, 16), 0);
}

}  // namespace
