// The download tests' machine: an installed agent whose advanced settings trust the test nginx's CA,
// agentutil loaded (it names the settings), the protection product's folder with prodquery.dll and
// scanconf.dll, the App Paths entry that names it, and nginx started on free loopback ports. The
// download folder is the agent's "temp\download", as the build fetcher sets it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/libs/webfetch/tests/test_servers.h"
#include "deploy/libs/webfetch/webfetch.h"
#include "deploy/libs/webfetch/webfetch_internal.h"
#include "platform/base/module.h"
#include "platform/testing/testkit.h"
#include "tools/agentkit/install.h"

namespace webfetchtest {

inline constexpr const wchar_t* kProductFolder = L"C:\\Program Files\\Norvale\\Scanner";
inline constexpr const wchar_t* kDownloadFolder = L"C:\\Program Files\\Vuzori\\Agent\\temp\\download\\";
inline constexpr const wchar_t* kUpdateKey = L"SOFTWARE\\Norvale\\Shield\\Update";

std::wstring Wide(const std::string& text);
std::string Narrow(const std::wstring& text);
// The host path of a Windows path of the test's machine.
std::string HostOf(const std::wstring& winPath);
void SetDword(const wchar_t* key, const wchar_t* name, DWORD value);
void SetText(const wchar_t* key, const wchar_t* name, const std::wstring& value);
// What a cut download leaves beside the bytes it kept (already in the download folder under
// r.tempName): the resume file holding `r` alone and the record written into the temporary file
// (which fills in r's checks).
::testing::AssertionResult KeepResumeRecord(webfetch::ResumeRecord& r);

// The machine alone: agent, product folder and download folder, no servers.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Extra lines of the advanced settings.
  virtual std::string AdvancedLines() { return ""; }

  std::string DownloadHost(const std::string& name = "") const { return HostOf(kDownloadFolder) + "/" + name; }
  // A download of `url` cut after `kept` bytes of `body`, as an earlier run leaves it: the kept bytes
  // in the temporary file `tempName` and its resume record (state 1 when the whole body was kept).
  ::testing::AssertionResult KeepCutDownload(const std::string& url, const std::string& fileName,
                                             const std::string& tempName, const std::string& body, uint32_t kept);
  // Names of the download folder's files.
  std::vector<std::string> DownloadFiles() const;
  std::wstring LocalFile(const std::string& name) const { return L"C:\\dl\\" + Wide(name); }
  std::string LocalHost(const std::string& name) const { return HostOf(L"C:\\dl") + "/" + name; }

  plat::testing::TempSysroot root_;
  agentkit::InstalledAgent agent_;
  HMODULE agentutil_ = nullptr;
};

// The machine with nginx, whose CA the agent's settings trust.
class ServerTest : public MachineTest {
 protected:
  void SetUp() override;
  std::string AdvancedLines() override;

  DWORD Download(const std::string& url, const std::string& local) {
    return VZDownloadFileEx(Wide(url).c_str(), LocalFile(local).c_str(), 0, nullptr, 0, nullptr, nullptr);
  }
  // The lines of the nginx log that asked for `uri`.
  std::vector<std::string> LogOf(const std::string& uri) const;

  Nginx nginx_;
};

}  // namespace webfetchtest
