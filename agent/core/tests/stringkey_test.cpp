/*
 * Checks where the key of the built-in cipher forms comes from: a setting in the agent's ini file,
 * or a default when agentutil is not loaded, the file is absent or the value is empty. Each test
 * starts with an empty system root, loads agentutil, writes settings and compares the key or the
 * cipher text made with it.
 */
#include "agent/core/stringkey.h"

#include <gtest/gtest.h>

#include <cstring>

#include "agent/core/advsetting.h"
#include "agent/core/stringcipher.h"
#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/testing/testkit.h"

namespace {

class StringKey : public ::testing::Test {
 protected:
  // Unloads the library after each test, because the default-key test begins by relying on its
  // absence.
  void TearDown() override {
    if (agentutil_ != nullptr) FreeLibrary(agentutil_);
  }
  void LoadAgentutil() {
    agentutil_ = LoadLibraryW(plat::HostToWindowsPath(FAKE_AGENTUTIL).c_str());
    ASSERT_NE(agentutil_, nullptr);
  }
  void WriteSettings(const std::string& text) {
    plat::testing::WriteHostFile(root.Host("c/Program Files/Agent/config/ovraadv.ini"), text);
  }
  // Returns the cipher text, so that callers can compare keys by their output. The 64-byte buffers
  // limit plain to 39 characters: 40 padded bytes become 56 characters, but 48 would need 64 and a
  // terminator.
  std::string Roundtrip(const char* plain) {
    char out[64] = {}, back[64] = {};
    const unsigned size = sizeof(out);
    EXPECT_TRUE(EncryptEncodeString(plain, out, &size));
    EXPECT_TRUE(DecodeDecryptString(out, static_cast<unsigned>(std::strlen(out)), back, sizeof(back)));
    EXPECT_STREQ(back, plain);
    return out;
  }

  plat::testing::TempSysroot root;
  HMODULE agentutil_ = nullptr;
};

TEST_F(StringKey, DefaultsToTheFormerBuiltInKey) {
  EXPECT_EQ(StringCipherKey(), "6937") << "no agentutil in the process";
  // What the built-in key produces for this text, to compare with once agentutil is loaded.
  const std::string before = Roundtrip("tenant");
  LoadAgentutil();
  EXPECT_EQ(StringCipherKey(), "6937") << "no settings file";
  WriteSettings("[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\nstringcipherkey=\r\ncommtimeout=5\r\n");
  EXPECT_EQ(StringCipherKey(), "6937") << "an empty value";
  // Equal key and text give equal output, as nothing random enters the cipher, so this comparison
  // proves that the key is unchanged.
  EXPECT_EQ(Roundtrip("tenant"), before);
}

TEST_F(StringKey, SettingReplacesTheKey) {
  LoadAgentutil();
  const std::string withDefault = Roundtrip("tenant");
  WriteSettings("[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\nstringcipherkey=site key 2024\r\n");
  EXPECT_EQ(StringCipherKey(), "site key 2024");
  const std::string withSetting = Roundtrip("tenant");
  EXPECT_NE(withSetting, withDefault);
  std::string plain;
  // The form that takes a key reads the value, so the setting's text is used as the key unaltered,
  // spaces included.
  ASSERT_TRUE(DecodeDecryptStringWithKey("site key 2024", withSetting.c_str(), plain));
  EXPECT_EQ(plain, "tenant");
  // Read on every call: removing the setting brings the default back at once.
  WriteSettings("[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\n");
  EXPECT_EQ(StringCipherKey(), "6937");
}

TEST_F(StringKey, KeyTextIsTheSettingsUtf8Bytes) {
  LoadAgentutil();
  WriteSettings("[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\nstringcipherkey=cl\xc3\xa9\n");
  EXPECT_EQ(StringCipherKey(), "cl\xc3\xa9");
  std::wstring value = L"kept";
  // A missing file and a null path both fail and leave the value as it was.
  EXPECT_FALSE(ReadAdvancedSettingFrom(L"C:\\none\\ovraadv.ini", kStringKeyName, value));
  EXPECT_FALSE(ReadAdvancedSettingFrom(nullptr, kStringKeyName, value));
  EXPECT_EQ(value, L"kept");
}

}  // namespace
