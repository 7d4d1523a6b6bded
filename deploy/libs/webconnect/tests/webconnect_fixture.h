// The machine of webconnect's export tests: the agent folder with webconnect.dll, filestub.dll and
// editioninfo.dll (whose version names the console's App Paths entry), the library loaded from
// there and its exports bound by name, as an outside caller binds them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "deploy/libs/webconnect/webconnect.h"
#include "platform/base/module.h"
#include "platform/testing/testkit.h"
#include "tools/agentkit/install.h"

namespace webconnecttest {

std::wstring Wide(const std::string& text);
// The host path of a Windows path of the test's machine.
std::string HostOf(const std::wstring& winPath);
void SetRegText(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value);

struct Exports {
  decltype(&::CloseInetHandle) CloseInetHandle = nullptr;
  decltype(&::DownloadFile) DownloadFile = nullptr;
  decltype(&::DownloadFileEx) DownloadFileEx = nullptr;
  decltype(&::GetFileInfo) GetFileInfo = nullptr;
  decltype(&::GetFileInfoEx) GetFileInfoEx = nullptr;
  decltype(&::GetFileInfoExAdv) GetFileInfoExAdv = nullptr;
  decltype(&::GetInetConfig) GetInetConfig = nullptr;
  decltype(&::IsInternetConnectionOn) IsInternetConnectionOn = nullptr;
  decltype(&::IsInternetConnectionOnAdv) IsInternetConnectionOnAdv = nullptr;
  decltype(&::IsInternetFilePresent) IsInternetFilePresent = nullptr;
  decltype(&::OpenInetConnection) OpenInetConnection = nullptr;
  decltype(&::OpenInetFile) OpenInetFile = nullptr;
  decltype(&::OpenInetFileAdv) OpenInetFileAdv = nullptr;
  decltype(&::VZAC3DownloadFileEx) VZAC3DownloadFileEx = nullptr;
  decltype(&::ShowInetSettingsDlg) ShowInetSettingsDlg = nullptr;
  decltype(&::VisitURL) VisitURL = nullptr;
};

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The console server's versioned App Paths entry: named as the agent's own, for "hubsvc".
  std::wstring ConsoleAppPathsKey() const;
  // That entry naming `folder`, with the console's settings module there and its settings.
  void InstallConsole(const std::wstring& folder, const std::string& settings);

  plat::testing::TempSysroot root_;
  agentkit::InstalledAgent agent_;
  HMODULE module_ = nullptr;
  Exports x_;
};

}  // namespace webconnecttest
