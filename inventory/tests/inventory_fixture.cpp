/*
 * Gives each test a machine of its own below root_, with helpers that change its registry, install
 * the product and read back what was reported and logged. SetUp has to come first: it builds the
 * registry the helpers write to and creates the log file that Log reads. InstallProduct ties files
 * and registry together, and ReportLines then reads what the installed module wrote into that same
 * folder.
 */
#include "inventory/tests/inventory_fixture.h"

#include <sstream>

#include "agent/core/textconv.h"
#include "standins/testing/install.h"
#include "support/tracelog/tracelog.h"
#include "tools/sysroot/machine.h"

namespace inventory_test {
namespace {

// One file under two names, the Windows path for the logger and the path below the system root for
// the test. Change them together.
constexpr const wchar_t* kLog = L"C:\\Windows\\Temp\\hwinventory_test.log";
constexpr const char* kLogHost = "c/Windows/Temp/hwinventory_test.log";

// Opens or creates the key. The caller closes the handle, and null means failure.
HKEY Create(const std::wstring& key) {
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr) !=
      ERROR_SUCCESS) {
    return nullptr;
  }
  return handle;
}

}  // namespace

void Machine::SetUp() {
  std::string error;
  ASSERT_TRUE(sysroot::BuildMachineHere("win10-pro-x64", &error)) << error;
  // Created empty beforehand so that Log() has a file to read even if nothing has been logged.
  plat::testing::WriteHostFile(root_.Host(kLogHost), "");
  ASSERT_TRUE(SetEventLoggerOptions(kLog, L"C:\\Windows\\Temp\\hwinventory_test.bak", 15, 64u << 20));
}

void Machine::SetText(const std::wstring& key, const wchar_t* name, const std::wstring& text) {
  HKEY handle = Create(key);
  ASSERT_NE(handle, nullptr);
  // The length is in bytes and includes the terminating null, so "1.0" counts as 4 characters.
  ASSERT_EQ(RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

void Machine::SetDword(const std::wstring& key, const wchar_t* name, DWORD value) {
  HKEY handle = Create(key);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

void Machine::DeleteTree(const std::wstring& key) { RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str()); }

void Machine::SetProductPath(const wchar_t* path) {
  if (path != nullptr) {
    SetText(kScannerAppPaths, L"Path", path);
    return;
  }
  // Create also makes a missing key, so the result is the same whether or not the entry existed: a
  // key without Path.
  HKEY handle = Create(kScannerAppPaths);
  ASSERT_NE(handle, nullptr);
  RegDeleteValueW(handle, L"Path");
  RegCloseKey(handle);
}

void Machine::InstallProduct() {
  standins::testing::InstallModule(root_.Host(kProductHost), "reportsink.dll");
  plat::testing::WriteHostFile(root_.Host(std::string(kProductHost) + "/REPORT/.keep"), "");
  SetProductPath(kProductFolder);
}

std::vector<std::string> Machine::ReportLines() const {
  std::vector<std::string> lines;
  std::string text;
  try {
    text = plat::testing::ReadHostFile(root_.Host(std::string(kProductHost) + "/reportsink.jsonl"));
  } catch (...) {
    return lines;
  }
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Machine::Log() const {
  std::wstring wide;
  std::string utf8;
  const std::string bytes = plat::testing::ReadHostFile(root_.Host(kLogHost));
  // The log is stored as UTF-16LE. If it cannot be converted, the marker text makes searches for
  // log lines fail visibly.
  if (!ConvertUTF16LEToWide(bytes, wide) || !ConvertWideToUTF8Exact(wide, utf8)) return "<unreadable log>";
  return utf8;
}

}  // namespace inventory_test
