// webfetch.dll as the build fetcher binds it: loaded by name from the agent folder, its entries
// resolved by name, the download folder set to the agent's "temp\download", a direct download
// (access flag 0, no proxy) accepted on 101, and the kept files discarded with CleanDownTemp.
#include <gtest/gtest.h>

#include <filesystem>

#include "deploy/libs/webfetch/tests/test_servers.h"
#include "platform/base/files.h"
#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"
#include "tools/agentkit/install.h"

namespace webfetchtest {
namespace {

namespace fs = std::filesystem;

using SetupdatepathFn = void (*)(const WCHAR*);
using DownloadFn = DWORD (*)(const WCHAR*, const WCHAR*, int, const WCHAR*, WORD, const WCHAR*, const WCHAR*);
using CleanFn = void (*)();

std::string HostPath(const std::wstring& win) {
  std::string host;
  plat::MapPath(win, host);
  return host;
}

// The server starts first, then the agent is installed under the temporary root and the DLL is
// loaded from the folder the install reported. Members are destroyed only after TearDown, in
// reverse order, so the library is freed while its installed files and their root still exist.
class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(nginx_.Start(&error)) << error;
    agent_ = agentkit::InstallAgent({.modules = {"webfetch.dll", "agentutil.dll", "editioninfo.dll", "tracelog.dll",
                                                 "registry.dll", "agentres.dll"}});
    // With a full path, this flag makes the loader look for the DLL's own dependencies in the
    // DLL's folder instead of the test program's, so the modules installed beside it are found.
    module_ = LoadLibraryExW((agent_.folder + L"webfetch.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // TearDown runs even when an assertion ended SetUp early, and module_ is then still null.
    if (module_ != nullptr) FreeLibrary(module_);
  }

  Nginx nginx_;
  plat::testing::TempSysroot root_;
  agentkit::InstalledAgent agent_;
  HMODULE module_ = nullptr;
};

TEST_F(BindingTest, EveryExportIsFoundByName) {
  // GetProcAddress matches names exactly, case and spelling included, so
  // "DeleteSpecficFileFromDowntemp" must stay as it is written here.
  const char* names[] = {"VZOpenInetConnection",
                         "VZOpenInetFile",
                         "VZGetFileSize",
                         "VZGetFileTime",
                         "VZInetQueryDataAvailable",
                         "VZCloseInetHandle",
                         "VZInetReadFile",
                         "VZDownloadFileEx",
                         "Setupdatepath",
                         "SetupdateURL",
                         "CleanDownTemp",
                         "DeleteSpecficFileFromDowntemp",
                         "VZOpenInetFile2",
                         "VZDownloadFile2",
                         "VZInetGetLastError",
                         "VZGetInetConfig",
                         "VZIsInternetConnectionOn",
                         "VZSendDataAndGetResponseA",
                         "VZSendDataAndGetResponseW",
                         "VZGetResumeInformation",
                         "VZAddResumeInformation",
                         "VZGetRepositoryPath",
                         "VZCloseInetHandleEx",
                         "VZInetCopyFile"};
  for (const char* name : names) EXPECT_NE(GetProcAddress(module_, name), nullptr) << name;
}

TEST_F(BindingTest, TheBuildFetchersThreeCalls) {
  // GetProcAddress carries no signature, so the aliases at the top must match the exports by hand;
  // a wrong parameter list would still compile.
  auto setupdatepath = reinterpret_cast<SetupdatepathFn>(GetProcAddress(module_, "Setupdatepath"));
  auto download = reinterpret_cast<DownloadFn>(GetProcAddress(module_, "VZDownloadFileEx"));
  auto clean = reinterpret_cast<CleanFn>(GetProcAddress(module_, "CleanDownTemp"));
  ASSERT_TRUE(setupdatepath != nullptr && download != nullptr && clean != nullptr);

  const std::wstring temp = agent_.folder + L"temp";
  const std::wstring folder = temp + L"\\download";
  // CreateDirectoryW makes one level only. "temp" is made here but "download" is not, although its
  // entries are counted below.
  ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
  setupdatepath(folder.c_str());
  const std::string body = Pattern(1 << 20, 9);
  nginx_.PutFile("files/ovradef.ini", "[VZAV64]\r\nfilename=build.exe\r\n");
  nginx_.PutFile("files/build.exe", body);
  const std::wstring base = plat::Utf8ToWideLossy(nginx_.HttpUrl("/files/"));
  for (const wchar_t* name : {L"ovradef.ini", L"build.exe"}) {
    EXPECT_EQ(download((base + name).c_str(), (agent_.folder + name).c_str(), 0, nullptr, 0, nullptr, nullptr), 101u);
  }
  // Comparing inside EXPECT_TRUE keeps a megabyte of binary out of the failure message.
  EXPECT_TRUE(plat::testing::ReadHostFile(agent_.Host("build.exe")) == body);
  // Two records and their temporary files are kept; CleanDownTemp discards them all.
  EXPECT_EQ(std::distance(fs::directory_iterator(HostPath(folder)), fs::directory_iterator()), 3);
  clean();
  // The folder itself must survive the cleaning, since is_empty throws on a path that does not
  // exist.
  EXPECT_TRUE(fs::is_empty(HostPath(folder)));
}

}  // namespace
}  // namespace webfetchtest
