/*
 * Gives each test a machine with an installed agent, loads webconnect.dll from the agent's folder
 * and fills x_ with its exports, looked up by name. SetUp must have run before agent_, module_ or
 * x_ are used, and TearDown unloads the library, after which the pointers in x_ are dead.
 * InstallConsole can then register a console beside the agent, under a key derived from the
 * agent's own.
 */
#include "deploy/libs/webconnect/tests/webconnect_fixture.h"

#include <filesystem>
#include <stdexcept>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "standins/testing/install.h"

namespace webconnecttest {

std::wstring Wide(const std::string& text) { return plat::Utf8ToWideLossy(text); }

std::string HostOf(const std::wstring& winPath) {
  std::string host;
  // Throws, since gtest's ASSERT macros cannot be used in a function that returns a value.
  if (!plat::MapPath(winPath, host)) throw std::runtime_error("unmapped path");
  return host;
}

void SetRegText(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  // The size is in bytes and takes in the terminator: three characters count as four units.
  ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

void MachineTest::SetUp() {
  agent_ = agentkit::InstallAgent({.modules = {"webconnect.dll", "filestub.dll", "editioninfo.dll"}});
  // With this flag and a full path, the DLLs the library needs are looked for in its own folder
  // first.
  module_ = LoadLibraryExW((agent_.folder + L"webconnect.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module_, nullptr);
// The pointer's type comes from the member of the same name. A missing export ends SetUp, so no
// test body runs with a null pointer.
#define WEBCONNECT_BIND(name)                                                    \
  x_.name = reinterpret_cast<decltype(x_.name)>(GetProcAddress(module_, #name)); \
  ASSERT_NE(x_.name, nullptr) << #name
  WEBCONNECT_BIND(CloseInetHandle);
  WEBCONNECT_BIND(DownloadFile);
  WEBCONNECT_BIND(DownloadFileEx);
  WEBCONNECT_BIND(GetFileInfo);
  WEBCONNECT_BIND(GetFileInfoEx);
  WEBCONNECT_BIND(GetFileInfoExAdv);
  WEBCONNECT_BIND(GetInetConfig);
  WEBCONNECT_BIND(IsInternetConnectionOn);
  WEBCONNECT_BIND(IsInternetConnectionOnAdv);
  WEBCONNECT_BIND(IsInternetFilePresent);
  WEBCONNECT_BIND(OpenInetConnection);
  WEBCONNECT_BIND(OpenInetFile);
  WEBCONNECT_BIND(OpenInetFileAdv);
  WEBCONNECT_BIND(VZAC3DownloadFileEx);
  WEBCONNECT_BIND(ShowInetSettingsDlg);
  WEBCONNECT_BIND(VisitURL);
#undef WEBCONNECT_BIND
}

std::wstring MachineTest::ConsoleAppPathsKey() const {
  std::wstring key = agent_.appPathsKey;
  // The last match is replaced, so the same word earlier in the key stays; 8 is the length of
  // "agentsvc".
  const size_t at = key.rfind(L"agentsvc");
  if (at == std::wstring::npos) throw std::runtime_error("unexpected App Paths entry");
  return key.replace(at, 8, L"hubsvc");
}

// Can be called again for the same folder: the module is installed once, while the ini file is
// rewritten with the new settings each time.
void MachineTest::InstallConsole(const std::wstring& folder, const std::string& settings) {
  SetRegText(HKEY_LOCAL_MACHINE, ConsoleAppPathsKey(), L"Path", folder);
  if (!std::filesystem::exists(HostOf(folder) + "/adminprefs.dll")) {
    standins::testing::InstallModule(HostOf(folder), "adminprefs.dll");
  }
  plat::testing::WriteHostFile(HostOf(folder) + "/adminprefs.ini", "[AdminPrefs]\r\n" + settings);
}

void MachineTest::TearDown() {
  // gtest runs TearDown even when SetUp failed, so module_ may still be null.
  if (module_ != nullptr) FreeLibrary(module_);
}

}  // namespace webconnecttest
