// A simulated machine built from a profile, with helpers to change its registry.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"
#include "tools/sysroot/machine.h"

namespace sysprobe_test {

// root_ exists before Build can run and lasts until the test object is destroyed. The registry
// helpers are static and take paths below HKEY_LOCAL_MACHINE, so a test calls Build before it uses
// them.
class Machine : public ::testing::Test {
 protected:
  // A fatal assertion leaves only Build, so a profile that can't be built marks the test failed
  // while its body runs on.
  void Build(const std::string& profile) {
    std::string error;
    ASSERT_TRUE(sysroot::BuildMachineHere(profile, &error)) << profile << ": " << error;
  }
  // A null name writes the key's default value, which is how the browser command and mail client
  // are stored.
  static void SetText(const std::wstring& key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
    HKEY handle = Open(key);
    ASSERT_NE(handle, nullptr);
    // The size is in bytes and counts the terminator: "abc" is written as 4 WCHARs.
    ASSERT_EQ(RegSetValueExW(handle, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(handle);
  }
  // A multi-text value from its items.
  static void SetList(const std::wstring& key, const wchar_t* name, const std::vector<std::wstring>& items) {
    std::wstring raw;
    // Items a and bc become a, null, b, c, null, null; an empty list becomes a single null.
    for (const auto& i : items) raw += i + L'\0';
    raw += L'\0';
    HKEY handle = Open(key);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(RegSetValueExW(handle, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(raw.data()),
                             static_cast<DWORD>(raw.size() * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(handle);
  }
  static void SetDword(const std::wstring& key, const wchar_t* name, DWORD value) {
    HKEY handle = Open(key);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
              ERROR_SUCCESS);
    RegCloseKey(handle);
  }
  // Creates the key when it is missing. The caller closes the handle.
  static HKEY Open(const std::wstring& key) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS) {
      return nullptr;
    }
    return handle;
  }

  plat::testing::TempSysroot root_;
};

}  // namespace sysprobe_test
