// The product installation's refusals before it touches anything, and the download source of an
// address from the stored build addresses (blob 40).
#include "deploy/buildfetch/norvale.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "deploy/buildfetch/entry.h"
#include "deploy/buildfetch/events.h"
#include "deploy/buildfetch/ovrasp.h"
#include "deploy/buildfetch/tests/fixture.h"
#include "platform/base/handles.h"
#include "platform/kernel/sync.h"
#include "platform/profile/profile.h"
#include "support/agentutil/clientdb/clientdb.h"
#include "tools/agentkit/vercnf.h"

namespace buildfetch {
namespace {

// Gives the tests an agent folder with its config folder, where the client database is opened, and
// a way to read the result a job leaves in buildfetch.ini.
class NorvaleTest : public testing::MachineTest {
 protected:
  NorvaleTest() { std::filesystem::create_directories(AgentHost("config")); }

  // Gives -1 when the file, the section or the key is missing, which no error number can be
  // mistaken for.
  int ErrorResult() const {
    return static_cast<int>(GetPrivateProfileIntW(L"ERROR", L"RESULT", -1, (agent + L"buildfetch.ini").c_str()));
  }

  // Builds the fixed-size address record: each text is copied to its byte offset without a null,
  // and the zero fill ends it. Offset plus length must stay within kBuildUrlsBytes, as nothing
  // checks it here.
  void StoreBuildUrls(const std::vector<std::pair<size_t, std::string>>& texts) const {
    std::string record(kBuildUrlsBytes, '\0');
    for (const auto& [offset, text] : texts) std::memcpy(record.data() + offset, text.data(), text.size());
    // A writable buffer with room to spare, because opening the database extends the path in
    // place.
    WCHAR folder[260] = {};
    std::wcscpy(folder, (agent + L"config\\").c_str());
    void* db = nullptr;
    ASSERT_TRUE(CLOpenDatabaseWithPath(&db, folder));
    // EXPECT, so that the database is closed even when the write fails; an ASSERT would return
    // with it open.
    EXPECT_TRUE(CLSetDataByType(db, kBuildUrlsBlob, 3, kBuildUrlsBytes, record.data()));
    CLCloseDatabase(db);
  }
};

TEST_F(NorvaleTest, RefusalsBeforeAnyWork) {
  const std::wstring long513(513, L'u');
  struct Case {
    const char* what;
    const WCHAR* url1;
    const WCHAR* url2;
    bool holdEvent;
    bool marker;
    DWORD error;
  };
  // Each case has one reason for refusal: an empty, null or 513-character address gives 500, a job
  // already running 501, and a restart marker 502.
  const std::vector<Case> cases = {
      {"empty address", L"", L"http://b/", false, false, 500},
      {"missing address", nullptr, L"http://b/", false, false, 500},
      {"address too long", L"http://a/", long513.c_str(), false, false, 500},
      {"another job runs", L"http://a/", L"http://b/", true, false, 501},
      {"restart pending", L"http://a/", L"http://b/", false, true, 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A result file of an earlier run is gone before the new result is written.
    std::ofstream(AgentHost("buildfetch.ini")) << "[INSTALL]\r\nRESULT=1\r\n";
    std::filesystem::remove(AgentHost("InstRes.LST"));
    if (c.marker) {
      std::string bytes;
      // Writes the marker by hand as UTF-16LE: 16 characters of two bytes, a two-byte null, then
      // the result as four little-endian bytes, where 0x6E is 110. The explicit length 4 is needed
      // because the literal contains nulls.
      for (char ch : std::string("Reboot Required.")) bytes += std::string{ch, '\0'};
      bytes += std::string(2, '\0') + std::string("\x6e\0\0\0", 4);
      std::ofstream(AgentHost("InstRes.LST"), std::ios::binary) << bytes;
    }
    // The event's existence is what counts, not its state: it is never signalled, yet holding it
    // makes the job see another one running.
    HANDLE held = c.holdEvent ? CreateEventW(nullptr, TRUE, FALSE, L"Global\\buildfetch_1.0") : nullptr;
    DWORD error = 0;

    EXPECT_FALSE(NorvaleInstallerIn(agent.c_str(), c.url1, c.url2, false, &error));

    EXPECT_EQ(error, c.error);
    EXPECT_EQ(ErrorResult(), static_cast<int>(c.error));
    // The default coming back shows that the old [INSTALL] section is gone, so a reader cannot
    // take an earlier success for this run's result.
    EXPECT_EQ(GetPrivateProfileIntW(L"INSTALL", L"RESULT", -1, (agent + L"buildfetch.ini").c_str()), UINT(-1));
    // Closed before the next check, because the test's own handle would keep the event alive.
    if (held != nullptr) CloseHandle(held);
    // No refusal leaves the single-instance event behind.
    EXPECT_FALSE(IsAlreadyRunning(kSingleInstanceEvent));
  }
}

TEST_F(NorvaleTest, DownloadSourceFromStoredAddresses) {
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, std::string>> stored;
    const WCHAR* url;
    int source;
  };
  // The slot that matches gives the source: offset 0 gives 2, 1024 gives 4, 2048 gives 3, and 3072
  // or 4096 gives 1. In the fifth case "example" at offset 0 also occurs in the peer's address,
  // yet the answer is 1. Empty slots must not match, or the last case would find a source.
  const std::vector<Case> cases = {
      {"first stored address", {{0, "srv1.example"}, {1024, "srv2.example"}}, L"http://srv1.example/b/", 2},
      {"second stored address", {{0, "srv1.example"}, {1024, "srv2.example"}}, L"http://srv2.example/b/", 4},
      {"third stored address", {{2048, "srv3.example"}}, L"https://srv3.example/x", 3},
      {"peer address at 4096 alone", {{0, "srv1.example"}, {4096, "peer.example"}}, L"http://peer.example/", 1},
      {"peer address before the first", {{0, "example"}, {3072, "peer.example"}}, L"http://peer.example/", 1},
      {"none matches: unchanged", {{0, "srv1.example"}}, L"http://other/", -7},
      {"empty record: unchanged", {}, L"http://srv1.example/", -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreBuildUrls(c.stored);
    // A value that is no source: the call returns true even without a match, so only an untouched
    // -7 shows that nothing was found.
    int source = -7;
    EXPECT_TRUE(GetAVDownloadSrcIn(agent.c_str(), c.url, &source));
    EXPECT_EQ(source, c.source);
  }
}

}  // namespace
}  // namespace buildfetch

namespace buildfetch {
namespace {

// A package kept by an earlier run (blob 56) is checked again before it runs; one that changed is
// deleted, the flag cleared, and the package fetched anew (here no download library: it fails).
TEST_F(NorvaleTest, KeptServicePackIsCheckedBeforeItRuns) {
  std::ofstream(AgentHost("capatch.ini"), std::ios::binary)
      << "[download_64]\r\nsvpack=sp1.exe\r\n[filelength_64]\r\nsvpack=5\r\n[checksum1_64]\r\nsvpack=1234ABCD\r\n"
         "[checksum2_64]\r\nsvpack=00112233445566778899aabbccddeeff\r\n";
  // Five bytes, as the settings say, so the length check passes and only the checksums can tell
  // that the package differs.
  std::ofstream(AgentHost("sp1.exe"), std::ios::binary) << "12345";
  WCHAR folder[260] = {};
  std::wcscpy(folder, (agent + L"config\\").c_str());
  void* db = nullptr;
  ASSERT_TRUE(CLOpenDatabaseWithPath(&db, folder));
  // Marks the package as already downloaded, which is what leads the job to the kept file.
  const DWORD one = 1;
  ASSERT_TRUE(CLSetDataByType(db, kSpDownloadFlagBlob, 3, sizeof(one), &one));
  CLCloseDatabase(db);

  DWORD error = 0;
  EXPECT_FALSE(InstallOVRASPIn(agent.c_str(), L"http://127.0.0.1:9/", L"http://127.0.0.1:9/", PackageMode::kServicePack,
                               &error));
  EXPECT_NE(error, 0u);
  EXPECT_FALSE(std::filesystem::exists(AgentHost("sp1.exe")));
  // Primed with 9, so the 0 expected below has to come from the database.
  DWORD flag = 9;
  std::wcscpy(folder, (agent + L"config\\").c_str());  // the open appended the file name to it
  ASSERT_TRUE(CLOpenDatabaseWithPath(&db, folder));
  EXPECT_TRUE(CLGetDataByType(db, kSpDownloadFlagBlob, 3, sizeof(flag), &flag));
  CLCloseDatabase(db);
  EXPECT_EQ(flag, 0u);
  // The job let go of the single-instance event.
  EXPECT_FALSE(IsAlreadyRunning(kSingleInstanceEvent));
}

// Arguments are judged first: a null address gives 570 and a mode outside the enumeration 571.
// After that a running job gives 574 for three of the modes.
TEST_F(NorvaleTest, PackageJobRefusals) {
  DWORD error = 0;
  EXPECT_FALSE(InstallOVRASPIn(agent.c_str(), nullptr, L"b", PackageMode::kServicePack, &error));
  EXPECT_EQ(error, 570u);
  EXPECT_FALSE(InstallOVRASPIn(agent.c_str(), L"a", L"b", static_cast<PackageMode>(7), &error));
  EXPECT_EQ(error, 571u);
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, L"Global\\buildfetch_1.0");
  for (PackageMode mode : {PackageMode::kServicePack, PackageMode::kSpecialPatch, PackageMode::kAgentUpgrade}) {
    error = 0;
    EXPECT_FALSE(InstallOVRASPIn(agent.c_str(), L"a", L"b", mode, &error));
    EXPECT_EQ(error, 574u);
  }
  // The communication client's upgrade fails under the same held event but leaves the error at 0,
  // so a caller has to go by the return value.
  error = 0;
  EXPECT_FALSE(InstallOVRASPIn(agent.c_str(), L"a", L"b", PackageMode::kCommClientUpgrade, &error));
  EXPECT_EQ(error, 0u);
  CloseHandle(held);
}

}  // namespace
}  // namespace buildfetch

namespace buildfetch {
namespace {

// A global because the settings are read through plain function pointers, which carry no context;
// each case sets it before the job starts.
BYTE gPeerUpdate = 0;
bool NotDownloaded(BYTE* value) {
  *value = 0;
  return true;
}
bool AcceptDownloaded(BYTE) { return true; }
bool FullInstall(BYTE* value) {
  *value = 0;
  return true;
}
bool PeerUpdate(BYTE* value) {
  *value = gPeerUpdate;
  return true;
}
// Nothing downloaded yet and no special install kind, so the job goes on to the download; only the
// peer update answer varies between cases.
const AgentSettingsAccess kPeerSettings{NotDownloaded, AcceptDownloaded, FullInstall, PeerUpdate};

// Replaces the agent's settings for the length of one test. The destructor withdraws them, since
// they are set through a free function and would otherwise reach later tests.
class PeerUpdateFailureTest : public NorvaleTest {
 protected:
  PeerUpdateFailureTest() { SetAgentSettingsAccess(&kPeerSettings); }
  ~PeerUpdateFailureTest() override { SetAgentSettingsAccess(nullptr); }

  void WriteSource(int32_t value) const {
    WCHAR folder[260] = {};
    std::wcscpy(folder, (agent + L"config\\").c_str());
    void* db = nullptr;
    ASSERT_TRUE(CLOpenDatabaseWithPath(&db, folder));
    EXPECT_TRUE(CLSetDataByType(db, kDownloadSrcBlob, 3, sizeof(value), &value));
    CLCloseDatabase(db);
  }
  // Returns -100 when the database cannot be opened, a value no case stores or expects.
  int32_t ReadSource() const {
    WCHAR folder[260] = {};
    std::wcscpy(folder, (agent + L"config\\").c_str());
    void* db = nullptr;
    int32_t value = -100;
    if (!CLOpenDatabaseWithPath(&db, folder)) return value;
    CLGetDataByType(db, kDownloadSrcBlob, 3, sizeof(value), &value);
    CLCloseDatabase(db);
    return value;
  }
};

// The build download fails (the agent folder has no download library); with peer update on, the
// agent core is told where the download came from (blob 65, a peer address falling back to the
// server when the last source was the server) and the download-failed event is set.
TEST_F(PeerUpdateFailureTest, FailedDownloadCorrectsSourceAndSetsEvent) {
  StoreBuildUrls({{0, "srv1.example"}, {1024, "srv2.example"}, {2048, "srv3.example"}, {3072, "peer.example"}});
  struct Case {
    const char* what;
    BYTE peerUpdate;
    const WCHAR* url;
    int32_t previous;
    int32_t stored;
    bool eventSet;
  };
  // A peer address is stored as 1, but stays 2 when the previous source was 2. The first server
  // gives 2 whatever came before in its case. The third server gives 3 after a 2, but 1 after a 0.
  // The second server, an unknown address and a disabled peer update leave the 7 in place and the
  // event unset.
  const std::vector<Case> cases = {
      {"peer address", 1, L"http://peer.example/b/", 0, 1, true},
      {"peer address after the first server", 1, L"http://peer.example/b/", 2, 2, true},
      {"first server", 1, L"http://srv1.example/b/", 1, 2, true},
      {"third server after a stored build", 1, L"http://srv3.example/b/", 0, 1, true},
      {"third server", 1, L"http://srv3.example/b/", 2, 3, true},
      {"second server: no such source", 1, L"http://srv2.example/b/", 7, 7, false},
      {"unknown address", 1, L"http://other.example/", 7, 7, false},
      {"peer update off", 0, L"http://peer.example/b/", 7, 7, false},
  };
  // A manual-reset event: once set it stays set, so each round has to clear it or a case that
  // expects no signal would see the previous one.
  HANDLE failed = CreateEventW(nullptr, TRUE, FALSE, kDownloadFailedEvent);
  ASSERT_NE(failed, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gPeerUpdate = c.peerUpdate;
    WriteSource(c.previous);
    ResetEvent(failed);
    DWORD error = 0;

    EXPECT_FALSE(NorvaleInstallerIn(agent.c_str(), c.url, c.url, false, &error));

    // The download error is the same in each case: correcting the source and setting the event do
    // not change what the job reports.
    EXPECT_EQ(error, 525u);
    EXPECT_EQ(ReadSource(), c.stored);
    // A timeout of 0 only asks for the state and does not wait.
    EXPECT_EQ(WaitForSingleObject(failed, 0) == WAIT_OBJECT_0, c.eventSet);
    EXPECT_FALSE(IsAlreadyRunning(kSingleInstanceEvent));
  }
  CloseHandle(failed);
}

// Before the agent upgrade's installer runs, its settings get the folder to install into: the
// parent of the agent's own "Kestrix\Vuzori Dirad <version>" folder, the version read from the
// agent folder's version file.
TEST_F(NorvaleTest, UpgradeSettingsGetTheParentOfTheVersionFolder) {
  struct Case {
    const char* what;
    std::string hostFolder;
    const WCHAR* folder;
    uint8_t major, minor;
    const WCHAR* written;
  };
  // The tail is removed only if its version equals the one in ver.cnf: for 1.2,
  // "C:\Agents\Kestrix\Vuzori Dirad 1.2\" becomes "C:\Agents\". With 1.3 in the file the same kind
  // of folder does not match and is written whole, as is a folder without such a tail. The result
  // ends in a backslash even when the input does not.
  const std::vector<Case> cases = {
      {"version folder", "c/Program Files/Kestrix/Vuzori Dirad 1.2/", L"C:\\Program Files\\Kestrix\\Vuzori Dirad 1.2\\",
       1, 2, L"C:\\Program Files\\"},
      {"without its backslash", "c/Program Files/Kestrix/Vuzori Dirad 1.2/",
       L"C:\\Program Files\\Kestrix\\Vuzori Dirad 1.2", 1, 2, L"C:\\Program Files\\"},
      {"elsewhere", "c/Agents/Kestrix/Vuzori Dirad 1.2/", L"C:\\Agents\\Kestrix\\Vuzori Dirad 1.2\\", 1, 2,
       L"C:\\Agents\\"},
      {"another version's folder", "c/Program Files/Kestrix/Vuzori Dirad 1.2/",
       L"C:\\Program Files\\Kestrix\\Vuzori Dirad 1.2\\", 1, 3, L"C:\\Program Files\\Kestrix\\Vuzori Dirad 1.2\\"},
      {"no version folder", "c/Program Files/Vuzori/Agent/", L"C:\\Program Files\\Vuzori\\Agent\\", 1, 2,
       L"C:\\Program Files\\Vuzori\\Agent\\"},
  };
  const std::wstring settings = agent + L"temp\\clagnt.ini";
  std::filesystem::create_directories(AgentHost("temp"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(root.Host(c.hostFolder));
    agentkit::VerCnfContent version;
    version.major = c.major;
    version.minor = c.minor;
    std::ofstream(root.Host(c.hostFolder + "ver.cnf"), std::ios::binary) << agentkit::MakeVerCnf(version);
    // Written anew for each case, so no path from the case before is left. The OTHER key shows
    // that the rest of the section survives the change.
    std::ofstream(AgentHost("temp/clagnt.ini"), std::ios::binary) << "[SETTING]\r\nOTHER=kept\r\n";

    EXPECT_TRUE(ModifyClagntIniForUpgradeClientIn(c.folder, settings.c_str()));

    WCHAR text[MAX_PATH] = {};
    GetPrivateProfileStringW(L"SETTING", L"STR_CLIENTVZ_INSTALLATION_PATH", L"", text, MAX_PATH, settings.c_str());
    EXPECT_EQ(std::wstring(text), std::wstring(c.written));
    GetPrivateProfileStringW(L"SETTING", L"OTHER", L"", text, MAX_PATH, settings.c_str());
    EXPECT_EQ(std::wstring(text), L"kept");
    std::filesystem::remove(root.Host(c.hostFolder + "ver.cnf"));
  }
  // Without a version file or without the settings nothing is written.
  std::ofstream(AgentHost("temp/clagnt.ini"), std::ios::binary) << "[SETTING]\r\nOTHER=kept\r\n";
  // The agent folder has no ver.cnf at this point, so the version cannot be read and the settings
  // must stay untouched.
  EXPECT_FALSE(ModifyClagntIniForUpgradeClientIn(agent.c_str(), settings.c_str()));
  WCHAR text[MAX_PATH] = {};
  // The default "none" tells a key that was never written from one written with an empty value.
  GetPrivateProfileStringW(L"SETTING", L"STR_CLIENTVZ_INSTALLATION_PATH", L"none", text, MAX_PATH, settings.c_str());
  EXPECT_EQ(std::wstring(text), L"none");
  // Now the version can be read, which leaves the missing settings file as the reason for the
  // failure.
  std::ofstream(AgentHost("ver.cnf"), std::ios::binary) << agentkit::MakeVerCnf();
  EXPECT_FALSE(ModifyClagntIniForUpgradeClientIn(agent.c_str(), (agent + L"temp\\missing.ini").c_str()));
}

}  // namespace
}  // namespace buildfetch
