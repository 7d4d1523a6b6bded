/*
 * Runs the download routines against a local web server and proxy that the fixture controls, and
 * judges each run by what it leaves behind. A test publishes a build list, ovradef.ini, with or
 * without the build it describes, calls Fetch or FetchPackage, then checks the result code, the
 * server's request log and the files below the agent folder. The request log shows which address
 * was tried and how often, so it has to be cleared before a step whose requests are counted. The
 * downloaded flag, the kept files in temp/download and the proxy settings live on disk and carry
 * over from one fetch to the next within a test.
 */
#include "deploy/buildfetch/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "deploy/buildfetch/buildinfo.h"
#include "deploy/buildfetch/package.h"
#include "deploy/buildfetch/tests/fetch_fixture.h"
#include "platform/base/hostfs.h"

namespace buildfetch {
namespace {

namespace fs = std::filesystem;
using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;
using testing::BuildList;
using testing::MakeBuild;
using testing::Md5Hex;
using testing::Wide;

// Holds one build signed with maker_ as the normal payload. Fetch overwrites name_ and used_ on
// each call, so they describe the latest fetch alone and must be checked before the next one.
class DownloadTest : public testing::FetchServer {
 protected:
  void SetUp() override {
    testing::FetchServer::SetUp();
    // A fatal assertion in the base SetUp returns from that function only. Without this check the
    // build would be made on a fixture that is not ready.
    if (HasFatalFailure()) return;
    build_ = MakeBuild(256 * 1024, &maker_);
  }
  // Publishes a build list and its build below `folder` of the server's files.
  void Publish(const std::string& folder, const std::string& list, const std::string& name = "",
               const std::string& bytes = "") {
    // The folder must end with a slash, because the names are simply appended. Publishing again
    // under the same path replaces what the server hands out, which the changed-list tests rely
    // on. With an empty name the list goes up alone.
    nginx_.PutFile(folder + "ovradef.ini", list);
    if (!name.empty()) nginx_.PutFile(folder + name, bytes);
  }
  // List and file come from the same bytes, so length, MD5 and signature all agree and the fetch
  // can succeed.
  void PublishBuild(const std::string& folder) {
    Publish(folder, BuildList("VZAV64", "setup.exe", build_), "setup.exe", build_);
  }
  // An address where nothing answers.
  std::wstring DeadUrl() const {
    // Ends with a slash so that it serves both as a folder address and, in SingleFiles, as a
    // prefix for a file name.
    return L"https://127.0.0.1:" + std::to_wstring(webfetchtest::FreeLoopbackPort()) + L"/files/";
  }
  // Runs the build routine in mode 0, which looks for the VZAV64 entry of the list. The name
  // buffer is zeroed and used_ cleared first, so values from an earlier fetch cannot pass for new
  // ones. Pass already as true only where a test wants the build on disk to be considered before
  // downloading.
  bool Fetch(const std::wstring& url1, const std::wstring& url2, DWORD* result, bool already = false) {
    WCHAR name[MAX_PATH] = {};
    used_.clear();
    const bool ok = DownloadVZBuild2In(folder().c_str(), url1.c_str(), url2.c_str(), name, 0, result, &used_, already);
    name_ = name;
    return ok;
  }
  // The placeholder makes a comparison with the expected build fail normally when the file is
  // absent, instead of reading a file that is not there.
  std::string BuildOnDisk() const {
    return fs::exists(Host("build/setup.exe")) ? ReadHostFile(Host("build/setup.exe")) : std::string("<none>");
  }
  // Counts every direct entry of the kept-download folder. This form of directory_iterator throws
  // if the folder is missing, so call it only after a fetch has created it.
  size_t TempFiles() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(Host("temp/download"))) ++n;
    return n;
  }

  std::string build_;
  std::wstring name_, used_;
};

TEST_F(DownloadTest, TheBuildFromTheFirstAddress) {
  PublishBuild("files/");
  DWORD result = 0;
  // The first address is given without its final slash. The address reported in used_ still reads
  // /files/setup.exe, so the routine puts the slash in itself. The lambda runs only if the fetch
  // fails and adds the whole log to the message.
  ASSERT_TRUE(Fetch(Url("/files"), Url("/files/"), &result)) << [&] {
    std::string all;
    for (const auto& l : LogLines("")) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(result, kDownloadOk);
  EXPECT_EQ(name_, L"setup.exe");
  EXPECT_EQ(used_, Url("/files/setup.exe"));
  // Comparing inside EXPECT_TRUE keeps a failure from printing two binary strings of 256 KiB each.
  EXPECT_TRUE(BuildOnDisk() == build_);
  // One request for the list and one for the build: a first attempt that succeeds is not repeated,
  // and the second address, which is the same one, is not asked.
  EXPECT_EQ(Requests("/files/ovradef.ini").size(), 1u);
  EXPECT_EQ(Requests("/files/setup.exe").size(), 1u);
}

TEST_F(DownloadTest, AddressesAndTheProxy) {
  webfetchtest::TinyProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start("proxyuser", "proxy-secret", &error)) << error;
  const std::wstring dead = DeadUrl();
  PublishBuild("files/");
  struct Case {
    const char* name;
    std::wstring url1, url2;
    int proxyState;  // 0 none, 1 the proxy with its credentials, 2 set without a server, 3 unreadable file
    bool ok;
    DWORD result;
    std::wstring used;
    // Counts direct requests and those relayed by the proxy alike, since both end in the same
    // server log.
    size_t missingRequests;  // requests for /missing/ovradef.ini
  };
  const std::wstring missing = Url("/missing/");
  const std::wstring missingUpper = Url("/MISSING/");
  // The request counts reveal the order of attempts. An address is tried directly and then through
  // the proxy, so a missing list is asked for twice in the first row. A proxy without a server
  // ends the work on that address after one request; the next address is then used, and only when
  // there is none does kDownloadBadProxy come back. An unreadable proxy file leads to a second
  // direct try, hence two requests again.
  const std::vector<Case> cases = {
      {"same addresses in other case", missing, missingUpper, 1, false, kDownloadAllFailed, L"", 2},
      {"first down both ways, second direct", dead, Url("/files/"), 1, true, kDownloadOk, Url("/files/setup.exe"), 0},
      {"proxy without server, next address", missing, Url("/files/"), 2, true, kDownloadOk, Url("/files/setup.exe"), 1},
      {"proxy without server, no other address", missing, missing, 2, false, kDownloadBadProxy, L"", 1},
      {"unreadable proxy file: direct again", missing, missing, 3, false, kDownloadAllFailed, L"", 2},
      {"through the proxy", dead, dead, 1, false, kDownloadAllFailed, L"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a build left by an earlier row would satisfy the disk check of a later one.
    fs::remove_all(Host("build"));
    nginx_.ClearLog();
    switch (c.proxyState) {
      case 1:
        // Each row writes its own proxy state over the one the previous row left, so the rows do
        // not depend on each other's settings.
        SetProxy(true, L"127.0.0.1", proxy.port(), L"proxyuser", L"proxy-secret");
        break;
      case 2:
        SetProxy(true, L"", 8080);
        break;
      case 3:
        WriteHostFile(Host("acclpxst.dat"), "not a proxy record");
        break;
    }
    DWORD result = 0;
    EXPECT_EQ(Fetch(c.url1, c.url2, &result), c.ok);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(used_, c.used);
    EXPECT_EQ(Requests("/missing/ovradef.ini").size(), c.missingRequests);
    // The two addresses of the first row differ only in case and count as one, so the upper-case
    // spelling is never requested.
    EXPECT_TRUE(Requests("/MISSING/ovradef.ini").empty());
    if (c.ok) {
      EXPECT_TRUE(BuildOnDisk() == build_);
    }
  }
  // The password went to the proxy and nowhere into the log.
  EXPECT_TRUE(LogLines("proxy-secret").empty());
}

// Both lists carry UA_USE_ALT_DOWN_LOC=1 but lack the VZAV64 section that a mode 0 fetch needs.
// The first list has an entry for VZAV32 only, which must not be taken instead. The flag sends the
// search on to the second address, and when that has no entry either, the fetch ends with
// kDownloadNoBuildInfo.
TEST_F(DownloadTest, AlternateLocationWithoutTheEntry) {
  Publish("one/", "[UA_DATA_SECTION]\r\nUA_USE_ALT_DOWN_LOC=1\r\n[VZAV32]\r\nfilename=x.exe\r\n");
  Publish("two/", "[UA_DATA_SECTION]\r\nUA_USE_ALT_DOWN_LOC=1\r\n");
  DWORD result = 0;
  EXPECT_FALSE(Fetch(Url("/one/"), Url("/two/"), &result));
  EXPECT_EQ(result, kDownloadNoBuildInfo);
  EXPECT_EQ(Requests("/one/ovradef.ini").size(), 1u);
  EXPECT_EQ(Requests("/two/ovradef.ini").size(), 1u);
  const std::string status = ReadHostFile(Host("INSTSTS.JSON"));
  // The failure must also reach the status file, where it appears as error number 531.
  EXPECT_NE(status.find("\"ecd\":531"), std::string::npos) << status;

  // Without the alternate flag the first address's failure is final.
  Publish("one/", "[VZAV64]\r\nfilename=x.exe\r\n");
  nginx_.ClearLog();
  EXPECT_FALSE(Fetch(Url("/one/"), Url("/two/"), &result));
  EXPECT_EQ(result, kDownloadNoBuildInfo);
  // The result code is the same as in the first half; only the absence of a request to the second
  // address tells the two behaviours apart.
  EXPECT_TRUE(Requests("/two/ovradef.ini").empty());
}

TEST_F(DownloadTest, AChangedListWhileFlaggedFetchesAgain) {
  PublishBuild("files/");
  DWORD result = 0;
  ASSERT_TRUE(Fetch(Url("/files/"), Url("/files/"), &result));
  // The first fetch left the list and the build on disk. Setting the flag and passing already as
  // true asks the next fetch to trust them as long as the list has not changed.
  SetDownloadedFlag(1);

  // Unchanged list: the build on disk is verified, not fetched.
  nginx_.ClearLog();
  ASSERT_TRUE(Fetch(Url("/files/"), Url("/files/"), &result, true));
  EXPECT_TRUE(Requests("/files/setup.exe").empty());
  EXPECT_EQ(DownloadedFlag(), 1);

  // A new build under the same name: the flag goes, the kept files go, the build comes again.
  const std::string next = MakeBuild(200 * 1024, &maker_, 5);
  Publish("files/", BuildList("VZAV64", "setup.exe", next), "setup.exe", next);
  nginx_.ClearLog();
  ASSERT_TRUE(Fetch(Url("/files/"), Url("/files/"), &result, true));
  // The flag is cleared because it vouched for the old build. The fetch does not set it again
  // after downloading the new one.
  EXPECT_EQ(DownloadedFlag(), 0);
  EXPECT_EQ(Requests("/files/setup.exe").size(), 1u);
  EXPECT_TRUE(BuildOnDisk() == next);
  EXPECT_FALSE(fs::exists(Host("build/old_ovradef.ini")));
  // Only the new build's record and the resume file: the old build's kept files were emptied.
  EXPECT_EQ(TempFiles(), 2u);
}

TEST_F(DownloadTest, RefusedBuildsAreDeletedAndNeverHandedOn) {
  const std::string foreign = MakeBuild(build_.size(), &stranger_);
  // The trailing underscore is needed because unsigned is a keyword.
  const std::string unsigned_ = MakeBuild(build_.size(), nullptr);
  std::string broken = build_;
  // Flips the lowest bit of one byte and leaves the length alone. The list is later made from
  // these altered bytes, so length and MD5 match and only the signature check can refuse the file.
  broken[64] ^= 1;
  struct Case {
    const char* name;
    std::string served;  // the build file on the server
    std::string listed;  // the bytes the list describes
    DWORD result;
  };
  // Each row has to fail at a different check. In the wrong length row the server sends 4 extra
  // bytes while the list describes 5, so the MD5 differs too, yet 603 is expected: the length is
  // judged first. The last three rows describe exactly what is served, which leaves the signature
  // as the sole reason for 608.
  const std::vector<Case> cases = {
      {"wrong MD5", build_, unsigned_, 607},
      {"wrong length", build_ + "tail", build_ + "tail" + "x", 603},
      {"a stranger's signature", foreign, foreign, 608},
      {"no signature", unsigned_, unsigned_, 608},
      {"broken signature", broken, broken, 608},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("files/", BuildList("VZAV64", "setup.exe", c.listed), "setup.exe", c.served);
    // Starting from 1 makes the later check for 0 meaningful: the refused fetch itself has to
    // clear the flag.
    SetDownloadedFlag(1);
    fs::remove_all(Host("build"));
    DWORD result = 0;
    EXPECT_FALSE(Fetch(Url("/files/"), Url("/files/"), &result));
    EXPECT_EQ(result, c.result);
    EXPECT_FALSE(fs::exists(Host("build/setup.exe")));
    EXPECT_EQ(DownloadedFlag(), 0);
    // The routine may or may not have reported the address by the time it refuses the file, and
    // both are accepted. No other address may appear.
    EXPECT_TRUE(used_.empty() || used_ == Url("/files/setup.exe"));
  }
}

// A volume with no free byte.
class FullDisk : public plat::HostFsWrapper {
 public:
  // Installs itself for the whole process and gives way to the default file system again when
  // destroyed. Its scope therefore decides how long the disk counts as full, and two of them
  // should not overlap.
  FullDisk() : HostFsWrapper(plat::DefaultHostFs()) { plat::SetHostFs(this); }
  ~FullDisk() override { plat::SetHostFs(nullptr); }
  int StatVfs(const std::string&, struct statvfs* st) override {
    *st = {};
    // A volume of 1000 blocks of 4096 bytes. The free and available counts keep the zeros from the
    // line before, so the space check finds no room; other file operations still go to the real
    // file system.
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = 1000;
    return 0;
  }
};

TEST_F(DownloadTest, AFullDisk) {
  PublishBuild("files/");
  DWORD result = 0;
  {
    // The inner scope ends the full disk before the next fetch, which needs room for the build.
    FullDisk full;
    EXPECT_FALSE(Fetch(Url("/files/"), Url("/files/"), &result));
  }
  EXPECT_EQ(result, kDownloadNoDiskSpace);
  // Space is checked once the list has given the size and before the build is requested, so
  // nothing is transferred in vain.
  EXPECT_TRUE(Requests("/files/setup.exe").empty());
  // With the whole build on disk nothing more is needed, full disk or not.
  ASSERT_TRUE(Fetch(Url("/files/"), Url("/files/"), &result));
  SetDownloadedFlag(1);
  // Stays in force to the end of the test. The flagged fetch finds the complete build and verifies
  // it, which takes no new space.
  FullDisk full;
  EXPECT_TRUE(Fetch(Url("/files/"), Url("/files/"), &result, true));
}

TEST_F(DownloadTest, ResumesACutBuild) {
  const std::string big = MakeBuild(768 * 1024, &maker_, 3);
  Publish("slow/", BuildList("VZAV64", "setup.exe", big), "setup.exe", big);
  // Cut the connection once half the build is in webfetch's kept file.
  std::atomic<bool> done{false};
  // Polls every 5 ms from its own thread, because Fetch blocks the test thread until the transfer
  // ends.
  std::thread cutter([&] {
    while (!done) {
      std::error_code ec;
      // Takes an error code so that a download folder that does not exist yet gives an empty walk.
      // An exception leaving the thread would end the test program.
      for (const auto& e : fs::directory_iterator(Host("temp/download"), ec)) {
        // Accepts a kept file of 393216 up to 786431 bytes. The upper bound skips a finished
        // download, and also a failed size query, which yields the largest possible value.
        if (e.is_regular_file(ec) && e.file_size(ec) >= big.size() / 2 && e.file_size(ec) < big.size()) {
          nginx_.Kill();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  DWORD result = 0;
  EXPECT_FALSE(Fetch(Url("/slow/"), Url("/slow/"), &result));
  // Ends the poller if the transfer finished before it could cut. The fetch above is checked with
  // EXPECT so that this point is reached in any case: destroying a thread that was not joined
  // terminates the program.
  done = true;
  cutter.join();
  EXPECT_NE(result, kDownloadOk);
  std::string error;
  ASSERT_TRUE(nginx_.Restart(&error)) << error;
  // From here the log holds only the resumed run, so the sums below leave out what was sent before
  // the cut.
  nginx_.ClearLog();
  ASSERT_TRUE(Fetch(Url("/slow/"), Url("/slow/"), &result));
  EXPECT_TRUE(BuildOnDisk() == big);
  // webfetch checks the kept head and tail with small ranges, then asks for the rest: bytes=N-.
  const auto lines = Requests("/slow/setup.exe");
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  const size_t range = last.find("range=[bytes=");
  ASSERT_NE(range, std::string::npos) << last;
  // 13 is the length of "range=[bytes=", and the number parsing stops at the dash behind the start
  // offset.
  const size_t from = std::stoul(last.substr(range + 13));
  EXPECT_GE(from, big.size() / 2) << last;
  // The tail of the log line must match exactly. With a start at 400000 it would be -786431, no
  // authorization, status 206 and 386432 bytes sent, which is 786432 less 400000.
  EXPECT_EQ(last.substr(last.find('-', range + 13)),
            "-" + std::to_string(big.size() - 1) + "] auth=[-] status=206 sent=" + std::to_string(big.size() - from));
  size_t sent = 0;
  for (const std::string& line : lines) sent += std::stoul(line.substr(line.find("sent=") + 5));
  // The rest is at most half the build, 393216 bytes, and the 64 KiB on top leave room for the
  // small checking ranges. A restart from zero would send 786432 and fail here.
  EXPECT_LT(sent, big.size() / 2 + 64 * 1024);  // far from the whole build again
}

// Uses the same server and helpers for the agent package, whose list section is CLAGNT64 and whose
// file lands directly in the agent folder, not below build.
class AgentPackageTest : public DownloadTest {
 protected:
  // Mode 1 selects the package. Neither name_ nor used_ is set here, so tests of packages look at
  // the result, the log and the disk.
  bool FetchPackage(const std::wstring& url1, const std::wstring& url2, DWORD* result) {
    WCHAR name[MAX_PATH] = {};
    return DownloadVZBuildIn(folder().c_str(), url1.c_str(), url2.c_str(), name, 1, result);
  }
  std::vector<std::string> Cases() const {
    std::vector<std::string> lines;
    for (const std::string& line : LogLines("CASE")) {
      const size_t at = line.find("CASE");
      // The search begins at CASE, so a bracket earlier in the log line is not taken for the end.
      // A line without a later bracket is kept to its end.
      const size_t end = line.find(" [", at);
      lines.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return lines;
  }
};

TEST_F(AgentPackageTest, TheSevenCasesInOrder) {
  webfetchtest::TinyProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start("", "", &error)) << error;
  const std::string package = MakeBuild(64 * 1024, &maker_, 9);
  Publish("files/", BuildList("CLAGNT64", "agent.exe", package), "agent.exe", package);
  const std::wstring dead = DeadUrl(), missing = Url("/missing/"), good = Url("/files/");
  const std::string c1 = "CASE 1: Download with 1st URL without Proxy Settings.";
  // The outcome lines of cases 1 and 3 spell a word differently from the lines that announce them.
  // The comparison is exact, so both spellings have to stay as the log has them.
  const std::string c1ok = "CASE 1: Download with 1st URL witout Proxy Settings. SUCCESSFUL.";
  const std::string c1no = "CASE 1: Download with 1st URL witout Proxy Settings. FAILED.";
  const std::string c2 = "CASE 2: Both URLS are same now trying with PROXY SETTTINGS.";
  const std::string c3 = "CASE 3: Download with 2nd URL without Proxy Settings.";
  const std::string c3ok = "CASE 3: Download with 2nd URL witout Proxy Settings. SUCCESSFUL.";
  const std::string c3no = "CASE 3: Download with 2nd URL witout Proxy Settings. FAILED.";
  const std::string c4 = "CASE 4: Download with 1st URL WITH Proxy Settings.";
  const std::string c4no = "CASE 4: Download with 1st URL WITH Proxy Settings. FAILED.";
  const std::string c5 = "CASE 5: Download with 2nd URL WITH Proxy Settings.";
  const std::string c5ok = "CASE 5: Download with 2nd URL WITH Proxy Settings. SUCCESSFUL.";
  const std::string c6 = "CASE 6: Both URLS are same.";
  const std::string c7 = "CASE 7: ******FAILED WITH ALL CASES******.";
  struct Case {
    const char* name;
    std::wstring url1, url2;
    bool viaProxy;
    bool ok;
    DWORD result;
    std::vector<std::string> lines;
  };
  // A success ends the sequence at once. With two different addresses the direct tries 1 and 3
  // come before the proxied tries 4 and 5. With equal addresses 2 takes the place of 3 and 6 that
  // of 5, since trying the same address again is pointless. Case 7 closes a sequence that failed
  // throughout.
  const std::vector<Case> cases = {
      {"first direct", good, dead, false, true, kDownloadOk, {c1, c1ok}},
      {"second direct", missing, good, false, true, kDownloadOk, {c1, c1no, c3, c3ok}},
      // Only the proxy reaches the server: direct connections go to a dead port's twin.
      {"second through the proxy",
       dead,
       missing,
       true,
       false,
       kDownloadAllFailed,
       {c1, c1no, c3, c3no, c4, c4no, c5, "CASE 5: Download with 2nd URL WITH Proxy Settings. FAILED.", c7}},
      {"same addresses", missing, missing, true, false, kDownloadAllFailed, {c1, c1no, c2, c4, c4no, c6, c7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called for every row, also with false, so a proxy enabled by one row is switched off for a
    // row that does not want it.
    SetProxy(c.viaProxy, L"127.0.0.1", proxy.port());
    ClearLog();
    DWORD result = 0;
    EXPECT_EQ(FetchPackage(c.url1, c.url2, &result), c.ok);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Cases(), c.lines);
    if (c.ok) {
      EXPECT_TRUE(ReadHostFile(Host("agent.exe")) == package);
    }
  }
  (void)c5ok;
}

// A kept list that can no longer be read is dropped by both routines, and with it the downloads kept
// for its build; the new list's build then comes whole.
TEST_F(AgentPackageTest, AnUnreadableOldListGoesWithItsKeptDownloads) {
  struct Case {
    const char* name;
    bool package;
    std::string list, target;  // below the agent folder
  };
  const std::vector<Case> cases = {
      {"build", false, "build/ovradef.ini", "build/setup.exe"},
      {"package", true, "ovradef.ini", "agent.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* section = c.package ? "CLAGNT64" : "VZAV64";
    const std::string name = c.package ? "agent.exe" : "setup.exe";
    // Checks the result code with EXPECT, as the ASSERT macros cannot be used in a function that
    // returns a value. The caller asserts on the returned flag instead.
    auto fetch = [&] {
      DWORD result = 0;
      const bool ok = c.package ? FetchPackage(Url("/files/"), Url("/files/"), &result)
                                : Fetch(Url("/files/"), Url("/files/"), &result);
      EXPECT_EQ(result, kDownloadOk);
      return ok;
    };
    fs::remove_all(Host("temp/download"));  // nothing kept from the case before
    const std::string first = MakeBuild(96 * 1024, &maker_, 11);
    Publish("files/", BuildList(section, name, first), name, first);
    ASSERT_TRUE(fetch());
    ASSERT_EQ(TempFiles(), 3u);  // the list's and the build's kept files, and the resume file

    // Damages only the list. The old build and its kept downloads are intact, so their
    // disappearance can only follow from the list being unreadable.
    WriteHostFile(Host(c.list), "not a build list\n");
    const std::string next = MakeBuild(80 * 1024, &maker_, 12);
    Publish("files/", BuildList(section, name, next), name, next);
    ASSERT_TRUE(fetch());
    EXPECT_TRUE(ReadHostFile(Host(c.target)) == next);
    // 11 is the length of ovradef.ini. Cutting it off leaves build/ for the first row and nothing
    // for the second, which gives the place where the set-aside list would lie.
    EXPECT_FALSE(fs::exists(Host(c.list.substr(0, c.list.size() - 11) + "old_ovradef.ini")));
    // Emptied with the old list: only the new build's kept file and the resume file are left.
    EXPECT_EQ(TempFiles(), 2u);
  }
}

TEST_F(DownloadTest, SingleFiles) {
  nginx_.PutFile("files/sp1.exe", build_);
  // An arbitrary starting value. The check for 77 afterwards shows that a successful single
  // download leaves the caller's result untouched.
  DWORD result = 77;
  const std::wstring local = folder() + L"sp1.exe";
  ASSERT_TRUE(INET_DownloadFile2In(folder().c_str(), Url("/files/sp1.exe").c_str(), local.c_str(), &result));
  EXPECT_EQ(result, 77u);
  EXPECT_TRUE(ReadHostFile(Host("sp1.exe")) == build_);
  // The first address fails, the second serves it.
  fs::remove(Host("sp1.exe"));
  ASSERT_TRUE(DownloadFileIn(folder().c_str(), (DeadUrl() + L"sp1.exe").c_str(), Url("/files/sp1.exe").c_str(),
                             local.c_str(), &result));
  EXPECT_TRUE(ReadHostFile(Host("sp1.exe")) == build_);
  // Both fail: 581 replaces what the attempts set.
  EXPECT_FALSE(DownloadFileIn(folder().c_str(), Url("/missing/a.exe").c_str(), Url("/missing/b.exe").c_str(),
                              local.c_str(), &result));
  EXPECT_EQ(result, kPackageDownloadFailed);
  // Without a proxy file there is no second try at an address.
  EXPECT_EQ(Requests("/missing/a.exe").size(), 1u);
  // Without webfetch.dll nothing is tried.
  fs::remove(Host("webfetch.dll"));
  EXPECT_FALSE(INET_DownloadFile2In(folder().c_str(), Url("/files/sp1.exe").c_str(), local.c_str(), &result));
  EXPECT_EQ(result, kDownloadNoLibrary);
  WCHAR name[MAX_PATH] = {};
  // Passes a null pointer for the used address, which the routine accepts when the caller does not
  // want it.
  EXPECT_FALSE(DownloadVZBuild2In(folder().c_str(), Url("/files/").c_str(), Url("/files/").c_str(), name, 0, &result,
                                  nullptr, false));
  EXPECT_EQ(result, kDownloadNoLibrary);
}

}  // namespace
}  // namespace buildfetch
