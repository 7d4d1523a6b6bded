// A simulated machine for the inventory's tests: the registry helpers, a product folder named by
// Scanner.exe's App Paths entry, the report module stand-in and the log read back as text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"

namespace inventory_test {

constexpr const wchar_t* kScannerAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe";
constexpr const wchar_t* kProductFolder = L"C:\\Program Files\\Norvale\\Scanner\\";
constexpr const char* kProductHost = "c/Program Files/Norvale/Scanner";

class Machine : public ::testing::Test {
 protected:
  void SetUp() override;

  // Registry values under HKEY_LOCAL_MACHINE (keys created as needed).
  static void SetText(const std::wstring& key, const wchar_t* name, const std::wstring& text);
  static void SetDword(const std::wstring& key, const wchar_t* name, DWORD value);
  static void DeleteTree(const std::wstring& key);

  // Scanner.exe's App Paths "Path"; null deletes the value.
  static void SetProductPath(const wchar_t* path);
  // The product folder with its REPORT folder and the report module stand-in.
  void InstallProduct();
  // The lines the report module stand-in has filed.
  std::vector<std::string> ReportLines() const;
  // What the log holds so far, as UTF-8.
  std::string Log() const;

  plat::testing::TempSysroot root_;
};

}  // namespace inventory_test
