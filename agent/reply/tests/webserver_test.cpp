// The peer web server's control against peerhost.dll in an installed agent: the port chosen with the
// test holding ports (a fixed range and the fallback range, under a CTest resource lock), the server
// started and stopped, and what it serves fetched over loopback.
#include "agent/reply/webserver.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/module.h"
#include "platform/base/textconv.h"
#include "platform/net/winsock.h"
#include "platform/profile/profile.h"
#include "platform/testing/testkit.h"
#include "support/tracelog/tracelog.h"
#include "tools/agentkit/install.h"

namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

constexpr uint16_t kTestStart = 28600;  // the fixed range of the test: 28600 to 28609

// Ports this test binds (and so makes busy) for as long as it lives.
class HeldPorts {
 public:
  // Closing the sockets gives the ports back, so that the next case starts with none of them held.
  ~HeldPorts() {
    for (int fd : fds_) ::close(fd);
  }
  // Holds each port it can; a port it cannot hold is busy with something outside the test (the fallback
  // range lies among the host's ephemeral ports) and is counted in Foreign().
  void Hold(uint16_t first, uint16_t last) {
    // The counter is wider than a port because one case holds up to 65535; a 16-bit counter would
    // wrap to 0 there and the loop would not end.
    for (uint32_t port = first; port <= last; ++port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) {
        ++foreign_;
        continue;
      }
      // Stored before the bind, so the destructor closes the socket even when its port turns out
      // to be taken.
      fds_.push_back(fd);
      // Closing connections of an earlier server in this test do not keep a port from being held.
      const int reuse = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      address.sin_port = htons(static_cast<uint16_t>(port));
      // Listening is what makes the port busy here: the code under test also binds with
      // SO_REUSEADDR, and a socket that is only bound might not refuse that.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0) {
        ++foreign_;
      }
    }
  }
  // Counts the port as foreign when something outside the test has it now (the answer a case expects).
  void Probe(uint16_t port) {
    // The size tells whether Hold opened a socket at all. Without the check, a failed socket()
    // would make the lines below close a port that the case still needs held.
    const size_t before = fds_.size();
    Hold(port, port);
    if (fds_.size() > before) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  int Foreign() const { return foreign_; }

 private:
  std::vector<int> fds_;
  int foreign_ = 0;
};

// libcurl's write callback: returning a number other than the bytes handed over would abort the
// transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// `code` tells whether the transfer worked and `status` what the server answered. The status stays
// 0 when no answer came, for example on a refused connection.
struct Fetched {
  CURLcode code;
  long status;
  std::string body;
};

// One request as sent (the path is not normalised), with an optional range and HEAD.
Fetched Fetch(uint16_t port, const std::string& path, const char* range = nullptr, bool head = false) {
  Fetched result{CURLE_OK, 0, {}};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Without this libcurl would resolve the ../ parts itself, and the server would not see the
  // paths it is meant to refuse.
  curl_easy_setopt(curl.get(), CURLOPT_PATH_AS_IS, 1L);
  // Keeps a proxy set in the environment from answering in place of the server on loopback.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // A server that hangs shows up as an error code after 20 seconds and does not block the test
  // run.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &result.body);
  if (range != nullptr) curl_easy_setopt(curl.get(), CURLOPT_RANGE, range);
  if (head) curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  result.code = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

// An installed agent with peerhost.dll and a small served folder. The server's state belongs to
// the process and outlives a single test object, so TearDown has to stop whatever a test left
// running.
class PeerWebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both sections start out empty: no port, no enabled flag and no published address, so what a
    // test reads later was put there by the test, the library or the module.
    agent_ = agentkit::InstallAgent({.modules = {"agentutil.dll", "editioninfo.dll", "tracelog.dll", "peerhost.dll"},
                                     .settings = std::string("[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\r\n"),
                                     .advancedSettings = std::string("[WEB_SERVER_CONFIG_SECTION]\r\n")});
    WriteHostFile(agent_.Host("peerhost.ini"),
                  "[PeerHost]\r\nFolder=C:\\Builds\r\nHostName=peer-01\r\nJournal=C:\\peerhost.log\r\n");
    WriteHostFile(root_.Host("c/Builds/build.bin"), Content());
    WriteHostFile(root_.Host("c/Builds/sub/part.txt"), "part");
    WriteHostFile(root_.Host("c/secret.txt"), "secret");
    // Two links that lead out of the served folder, one to a file and one to a directory; the
    // serving test asks for the secret through both.
    std::filesystem::create_symlink(root_.Host("c/secret.txt"), root_.Host("c/Builds/link.txt"));
    std::filesystem::create_directory_symlink(root_.Host("c"), root_.Host("c/Builds/up"));
    // webserver.cpp gets the agent's folders and web server settings through functions of
    // agentutil.dll.
    agentutil_ = LoadLibraryW((agent_.folder + L"agentutil.dll").c_str());
    ASSERT_NE(agentutil_, nullptr);
    WriteHostFile(root_.Host("c/Logs/reply.log"), "");
    EXPECT_TRUE(SetEventLoggerOptions(L"C:\\Logs\\reply.log", L"C:\\Logs\\reply.bak", 15, 64u << 20));
  }
  void TearDown() override {
    // This has to come before agentutil.dll is released, since UnloadWebServer still asks it for
    // the folders.
    if (agentreply::IsWebServerStarted()) {
      EXPECT_TRUE(agentreply::UnloadWebServer());
    }
    if (agentutil_ != nullptr) FreeLibrary(agentutil_);
    // The library's own account of a failure.
    if (HasFailure()) {
      std::wstring log;
      plat::Utf16leToWide(ReadHostFile(root_.Host("c/Logs/reply.log")), log);
      std::cerr << plat::WideToUtf8Lossy(log);
    }
    ResetLogLevelAndLogSize(3);
  }

  static std::string Content() {
    std::string bytes(200000, '\0');
    // The i / 7 term keeps the pattern from repeating every 256 bytes: positions 256 apart differ
    // by 36 or 37, so a block served from a wrong offset shows up.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return bytes;
  }
  std::string Advanced() const {
    const std::wstring path = agent_.folder + L"config\\ovraadv.ini";
    // Copying character by character narrows the path correctly only while it is plain ASCII, as
    // the install folder here is.
    return std::string(path.begin(), path.end());
  }
  std::string Setting(const std::string& file, const char* section, const char* key) const {
    char value[300] = {};
    // The default text tells a key that is missing from one that is set but empty, a difference
    // the module test depends on.
    GetPrivateProfileStringA(section, key, "<missing>", value, sizeof(value), file.c_str());
    return value;
  }
  std::string ListeningPort() const { return Setting(Advanced(), "WEB_SERVER_CONFIG_SECTION", "listening_ports"); }
  void SetStartPort(const char* text) const {
    // A null text deletes the key, which is how a case runs without a websrvstartport.
    WritePrivateProfileStringA("WEB_SERVER_CONFIG_SECTION", "websrvstartport", text, Advanced().c_str());
  }
  std::string Journal() const {
    const std::string path = root_.Host("c/peerhost.log");
    // The module writes this file when its entries are called, so no file means that no call
    // reached it.
    return std::filesystem::exists(path) ? ReadHostFile(path) : std::string();
  }
  // Valid only once a port has been written: std::stoi throws on an empty or missing setting.
  uint16_t Port() const { return static_cast<uint16_t>(std::stoi(ListeningPort())); }

  // The system root the kit installs into.
  plat::testing::TempSysroot root_;
  agentkit::InstalledAgent agent_;
  HMODULE agentutil_ = nullptr;
};

// Each case makes chosen ports busy, lets SetWebServerPort search, and reads the answer back from
// listening_ports, where an empty text means that no port was free.
TEST_F(PeerWebServer, ChoosesTheFirstFreePortOfTheConfiguredRangeThenOfTheFallbackRange) {
  struct Case {
    const char* name;
    const char* startPort;         // null: no websrvstartport
    uint16_t heldFirst, heldLast;  // 0: nothing held
    uint16_t heldFirst2, heldLast2;
    const char* expected;
  };
  // Text that is no valid port is tried with 8080 held, so the answer 8081 shows that the search
  // really began at 8080. "70000" has five digits like a valid port and is turned down only by its
  // value. From 65533 just three ports remain before the search moves on to 40000.
  const std::vector<Case> cases = {
      {"free start port", "28600", 0, 0, 0, 0, "28600"},
      {"busy start port gives the next", "28600", 28600, 28600, 0, 0, "28601"},
      {"ten busy give 40000", "28600", 28600, 28609, 0, 0, "40000"},
      {"fallback range busy too", "28600", 28600, 28609, 40000, 40009, ""},
      {"starting at 40000 with it all busy", "40000", 40000, 40009, 0, 0, ""},
      {"no setting counts as 8080", nullptr, 8080, 8080, 0, 0, "8081"},
      {"no number counts as 8080, not port 0", "abc", 8080, 8080, 0, 0, "8081"},
      {"port 0 counts as 8080", "0", 8080, 8080, 0, 0, "8081"},
      {"beyond 65535 counts as 8080", "70000", 8080, 8080, 0, 0, "8081"},
      {"near the top, a free port", "65533", 0, 0, 0, 0, "65533"},
      {"near the top the search stops at 65535 and goes on at 40000", "65533", 65533, 65535, 0, 0, "40000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetStartPort(c.startPort);
    // Made anew in each round, so the ports of one case are free again before the next.
    HeldPorts held;
    if (c.heldFirst != 0) held.Hold(c.heldFirst, c.heldLast);
    if (c.heldFirst2 != 0) held.Hold(c.heldFirst2, c.heldLast2);
    // Done before the search, because the expected port may itself be taken by another process. A
    // case that expects no port has nothing to probe.
    if (*c.expected != '\0') held.Probe(static_cast<uint16_t>(std::stoi(c.expected)));
    // The call succeeds even in the cases where no port is free; only the empty setting tells.
    ASSERT_TRUE(agentreply::SetWebServerPort(Advanced().c_str()));
    if (held.Foreign() != 0 && ListeningPort() != c.expected) {
      // A connection of another process sat on a port the case needed busy; the answer says nothing.
      std::cerr << c.name << ": " << held.Foreign() << " port(s) busy outside the test, answer " << ListeningPort()
                << " not judged\n";
      // Skipped only when a foreign port was seen and the answer differs; a matching answer is
      // still checked below.
      continue;
    }
    EXPECT_EQ(ListeningPort(), c.expected);
  }
  EXPECT_FALSE(agentreply::SetWebServerPort(nullptr));
}

TEST_F(PeerWebServer, ServesItsFolderReadOnlyWhileLoadedAndFreesThePortWhenUnloaded) {
  SetStartPort("28600");
  ASSERT_TRUE(agentreply::LoadWebServer());
  ASSERT_TRUE(agentreply::IsWebServerStarted());
  const uint16_t port = Port();
  const std::string content = Content();

  const Fetched whole = Fetch(port, "/build.bin");
  EXPECT_EQ(whole.code, CURLE_OK);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == content) << "the whole file, byte-exact (" << whole.body.size() << " bytes)";
  // A Range header with the status and the exact bytes it must bring.
  struct Range {
    const char* range;
    long status;
    std::string body;
  };
  // Both ends of a range are included, so 100-65636 is 65537 bytes, one more than 64 KiB. An end
  // past the file is cut back: 199995-300000 gives the last five bytes, just as -5 does. Position
  // 200000 is the file's size, so nothing is left to send and the answer is 416.
  const std::vector<Range> ranges = {
      {"100-65636", 206, content.substr(100, 65537)},
      {"199990-", 206, content.substr(199990)},
      {"199995-300000", 206, content.substr(199995)},
      {"-5", 206, content.substr(content.size() - 5)},
      {"200000-", 416, ""},
  };
  for (const Range& r : ranges) {
    const Fetched part = Fetch(port, "/build.bin", r.range);
    EXPECT_EQ(part.status, r.status) << r.range;
    EXPECT_TRUE(part.body == r.body) << r.range;
  }
  const Fetched head = Fetch(port, "/build.bin", nullptr, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(Fetch(port, "/sub/part.txt").body, "part");

  // Ways out of the folder by dot segments, plain and percent-encoded, by drive letters, by a
  // double slash and by the two links; then folders, which are not listed, and a missing file.
  for (const char* refused :
       {"/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/C:/secret.txt",
        "/C:%5csecret.txt", "//secret.txt", "/link.txt", "/up/secret.txt", "/", "/sub", "/sub/", "/missing.bin"}) {
    const Fetched answer = Fetch(port, refused);
    // Asking for at least 400 also proves that the server answered, since a dropped connection
    // would leave the status at 0.
    EXPECT_GE(answer.status, 400) << refused;
    EXPECT_EQ(answer.body.find("secret"), std::string::npos) << refused;
  }

  // It publishes its own addresses where none were set.
  const std::string conf = agent_.Host("config/ovraconf.ini");
  const std::wstring confPath = agent_.folder + L"config\\ovraconf.ini";
  const std::string confWindows(confPath.begin(), confPath.end());
  // The port in the published address must be the one found by the search, and the host name below
  // comes from peerhost.ini.
  EXPECT_EQ(Setting(confWindows, "ADMIN_CONSOLE_CLIENT_AGENT_SECTION", "peerhosturl_ip"),
            "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(Setting(confWindows, "ADMIN_CONSOLE_CLIENT_AGENT_SECTION", "peerhosturl_host"),
            "http://peer-01:" + std::to_string(port));

  ASSERT_TRUE(agentreply::UnloadWebServer());
  EXPECT_FALSE(agentreply::IsWebServerStarted());
  EXPECT_NE(Fetch(port, "/build.bin").code, CURLE_OK) << "refused once unloaded";
  DWORD error = 0;
  // The port must count as free straight away, although connections from the fetches above may
  // still be closing.
  EXPECT_TRUE(agentreply::IsPortAvailable(port, &error)) << error;
  // One call each way. Starting passes the file that holds the port, stopping the one that holds
  // the published addresses.
  EXPECT_EQ(Journal(),
            "InstallWebServer C:\\Program Files\\Vuzori\\Agent\\config\\ovraadv.ini\n"
            "UninstallWebServer C:\\Program Files\\Vuzori\\Agent\\config\\ovraconf.ini\n");
}

TEST_F(PeerWebServer, StartsOnceWhileInstalledAndStopsOnlyWhatRuns) {
  // Never started and not installed: nothing to stop, the module is not called.
  EXPECT_TRUE(agentreply::UnloadWebServer());
  EXPECT_EQ(Journal(), "");

  SetStartPort("28600");
  const std::wstring confPath = agent_.folder + L"config\\ovraconf.ini";
  // LoadWebServer returns early only when the server is started and the settings report it as
  // installed, so the flag is set by hand for the second call below.
  WritePrivateProfileStringA("ADMIN_CONSOLE_CLIENT_AGENT_SECTION", "peerhost_enabled", "1",
                             std::string(confPath.begin(), confPath.end()).c_str());
  ASSERT_TRUE(agentreply::LoadWebServer());
  ASSERT_TRUE(agentreply::LoadWebServer());
  // Two successful loads but a single journal line: the second one did not reach the module.
  EXPECT_EQ(Journal(), "InstallWebServer C:\\Program Files\\Vuzori\\Agent\\config\\ovraadv.ini\n");
  // The port chosen stays and is used again while it is free.
  const std::string chosen = ListeningPort();
  ASSERT_TRUE(agentreply::UnloadWebServer());
  // The new start port has no effect: listening_ports still names the earlier port, which is free
  // again, so no new search takes place.
  SetStartPort("28605");
  ASSERT_TRUE(agentreply::LoadWebServer());
  EXPECT_EQ(ListeningPort(), chosen);
}

// The module itself: it refuses a port setting that names no port, and publishes its addresses only
// where none are set.
TEST_F(PeerWebServer, TheModuleNeedsAPortAndKeepsAddressesThatAreSet) {
  HMODULE peerhost = LoadLibraryW((agent_.folder + L"peerhost.dll").c_str());
  ASSERT_NE(peerhost, nullptr);
  using Entry = BYTE (*)(const char*);
  auto install = reinterpret_cast<Entry>(GetProcAddress(peerhost, "InstallWebServer"));
  auto uninstall = reinterpret_cast<Entry>(GetProcAddress(peerhost, "UninstallWebServer"));
  ASSERT_TRUE(install != nullptr && uninstall != nullptr);
  const std::wstring confPath = agent_.folder + L"config\\ovraconf.ini";
  const std::string conf(confPath.begin(), confPath.end());
  // The key exists but is empty. The module has to treat it as set and leave it alone.
  WritePrivateProfileStringA("ADMIN_CONSOLE_CLIENT_AGENT_SECTION", "peerhosturl_ip", "", conf.c_str());
  for (const char* port : {"", "0", "x", "70000"}) {
    WritePrivateProfileStringA("WEB_SERVER_CONFIG_SECTION", "listening_ports", port, Advanced().c_str());
    // The entries return a BYTE in which 0 means failure; no number, 0 and a number above 65535
    // are refused alike.
    EXPECT_EQ(install(Advanced().c_str()), 0) << port;
  }
  WritePrivateProfileStringA("WEB_SERVER_CONFIG_SECTION", "listening_ports", "28600", Advanced().c_str());
  ASSERT_NE(install(Advanced().c_str()), 0);
  EXPECT_EQ(Fetch(28600, "/sub/part.txt").body, "part");
  EXPECT_EQ(Setting(conf, "ADMIN_CONSOLE_CLIENT_AGENT_SECTION", "peerhosturl_ip"), "") << "set (empty): kept";
  EXPECT_EQ(Setting(conf, "ADMIN_CONSOLE_CLIENT_AGENT_SECTION", "peerhosturl_host"), "http://peer-01:28600");
  // The server runs inside the module, so it has to be stopped before FreeLibrary.
  EXPECT_NE(uninstall(conf.c_str()), 0);
  EXPECT_NE(Fetch(28600, "/sub/part.txt").code, CURLE_OK);
  FreeLibrary(peerhost);
}

TEST_F(PeerWebServer, WithoutTheModuleNeitherCallSucceeds) {
  std::filesystem::remove(agent_.Host("peerhost.dll"));
  EXPECT_FALSE(agentreply::LoadWebServer());
  // Stopping fails as well, although nothing runs, because the module is loaded before the state
  // is looked at.
  EXPECT_FALSE(agentreply::UnloadWebServer());
  EXPECT_FALSE(agentreply::IsWebServerStarted());
}

}  // namespace
