/*
 * Checks how GetRegValueW and its narrow form GetRegValue read text values from a registry key
 * named by a bar-separated path. SetUp writes one key with the kinds of value the tests need,
 * through the registry calls themselves, so the helper is tested against data it did not write.
 * One test goes through a table of paths and value names with a roomy buffer, the other through
 * buffer sizes and missing arguments.
 */
#include "standins/registry/registry_helper.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/testkit.h"

namespace {

class RegistryHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY key = nullptr;
    // Creates the missing parent keys as well, so one call is enough for the whole path.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\agentsvc1006.exe", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    SetText(key, L"Path", L"C:\\Program Files\\Vuzori\\Agent", REG_SZ);
    // A null name sets the key's default value.
    SetText(key, nullptr, L"C:\\Program Files\\Vuzori\\Agent\\agentsvc.exe", REG_SZ);
    SetText(key, L"Expand", L"%SystemRoot%\\x", REG_EXPAND_SZ);
    SetText(key, L"Wide", L"B\u00FCro", REG_SZ);
    const DWORD number = 7;
    ASSERT_EQ(RegSetValueExW(key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // The stored size is in bytes and includes the terminator. A failed assertion leaves only this
  // function, but it is fatal, so the test body does not run.
  static void SetText(HKEY key, const wchar_t* name, const std::wstring& text, DWORD type) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
  }

  plat::testing::TempSysroot root_;
};

constexpr const wchar_t* kKey = L"SOFTWARE|Microsoft|Windows|CurrentVersion|App Paths|agentsvc1006.exe";

TEST_F(RegistryHelper, ReadsTextValuesByBarSeparatedPath) {
  // The rows show that case does not matter, that backslashes and bars may be mixed, that a null
  // and an empty value name both mean the default value, and that REG_EXPAND_SZ text comes back
  // unexpanded. The error is compared only where expected is null.
  struct Case {
    const wchar_t* key;
    const wchar_t* value;
    const wchar_t* expected;  // null: the read fails
    DWORD error;
  } cases[] = {
      {kKey, L"Path", L"C:\\Program Files\\Vuzori\\Agent", 0},
      {L"software|microsoft|windows|currentversion|app paths|AGENTSVC1006.EXE", L"path",
       L"C:\\Program Files\\Vuzori\\Agent", 0},
      {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths|agentsvc1006.exe", L"Path",
       L"C:\\Program Files\\Vuzori\\Agent", 0},
      {kKey, nullptr, L"C:\\Program Files\\Vuzori\\Agent\\agentsvc.exe", 0},
      {kKey, L"", L"C:\\Program Files\\Vuzori\\Agent\\agentsvc.exe", 0},
      {kKey, L"Expand", L"%SystemRoot%\\x", 0},
      {kKey, L"Number", nullptr, ERROR_UNSUPPORTED_TYPE},
      {kKey, L"Missing", nullptr, ERROR_FILE_NOT_FOUND},
      {L"SOFTWARE|Nothing", L"Path", nullptr, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    WCHAR buffer[MAX_PATH];
    const BOOL ok = GetRegValueW(HKEY_LOCAL_MACHINE, c.key, c.value, buffer, MAX_PATH);
    if (c.expected != nullptr) {
      // Must stop here on failure: buffer is not initialised, so comparing it would read garbage.
      ASSERT_TRUE(ok) << c.key;
      EXPECT_EQ(std::wstring(buffer), c.expected);
    } else {
      EXPECT_FALSE(ok) << c.key;
      EXPECT_EQ(GetLastError(), c.error) << c.key;
    }
  }
}

TEST_F(RegistryHelper, BufferSizesAndBothForms) {
  // 29 characters: a 30-character buffer holds them with the terminator, 29 do not.
  WCHAR wide[30];
  // Marks the buffer, so that even a partly copied path would show in its first character.
  std::fill(std::begin(wide), std::end(wide), L'#');
  EXPECT_FALSE(GetRegValueW(HKEY_LOCAL_MACHINE, kKey, L"Path", wide, 29));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(wide[0], L'#') << "nothing written";
  EXPECT_TRUE(GetRegValueW(HKEY_LOCAL_MACHINE, kKey, L"Path", wide, 30));
  EXPECT_EQ(std::wstring(wide), L"C:\\Program Files\\Vuzori\\Agent");

  // The narrow form counts bytes of UTF-8: "Büro" takes 5 of them.
  char narrow[6];
  // Size 5 holds the text but not its terminator; 6 is the smallest that works.
  EXPECT_FALSE(GetRegValue(HKEY_LOCAL_MACHINE, "SOFTWARE|Microsoft|Windows|CurrentVersion|App Paths|agentsvc1006.exe",
                           "Wide", narrow, 5));
  ASSERT_TRUE(GetRegValue(HKEY_LOCAL_MACHINE, "SOFTWARE|Microsoft|Windows|CurrentVersion|App Paths|agentsvc1006.exe",
                          "Wide", narrow, 6));
  EXPECT_STREQ(narrow, "B\xC3\xBCro");

  EXPECT_FALSE(GetRegValueW(HKEY_LOCAL_MACHINE, kKey, L"Path", nullptr, 30));
  EXPECT_FALSE(GetRegValueW(HKEY_LOCAL_MACHINE, kKey, L"Path", wide, 0));
  EXPECT_FALSE(GetRegValueW(HKEY_LOCAL_MACHINE, nullptr, L"Path", wide, 30));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(GetRegValue(HKEY_LOCAL_MACHINE, "SOFTWARE", "x", nullptr, 10));
}

}  // namespace
