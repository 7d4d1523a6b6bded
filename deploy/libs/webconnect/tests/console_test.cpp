// The console's proxy settings through its administration-settings module, and opening a URL in
// the browser its App Paths entry names (a recording program in the tests' machine).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "deploy/libs/webconnect/tests/webconnect_fixture.h"
#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"
#include "standins/testing/install.h"

namespace webconnecttest {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kConsoleFolder = L"C:\\Program Files\\Console Server";
constexpr const wchar_t* kBrowserKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE";

// Taken from the running binary, so the helper program is found whatever the current directory is.
std::string OwnFolder() { return fs::canonical("/proc/self/exe").parent_path().string(); }

// Writes one little-endian unit per wchar_t and drops higher bits, so it suits only characters up
// to U+FFFF.
std::string Utf16(const std::wstring& text) {
  std::string bytes;
  for (wchar_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>((c >> 8) & 0xFF);
  }
  return bytes;
}

class ConsoleTest : public MachineTest {
 protected:
  void ConsoleSettings(const std::string& lines) { InstallConsole(kConsoleFolder, lines); }
  InetConfigRecord Filled() const {
    InetConfigRecord r;
    // A non-zero fill shows up any byte that a call should have set or cleared but did not.
    std::memset(r.bytes, 0xAB, sizeof r.bytes);
    return r;
  }
};

TEST_F(ConsoleTest, ItemFieldsGoToTheirPlaces) {
  InetConfigRecord r = Filled();
  EXPECT_FALSE(x_.GetInetConfig(&r));  // no console
  // A failed call must still clear the whole record, not just report failure.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes), sizeof r.bytes), std::string(1564, '\0'));
  EXPECT_FALSE(x_.GetInetConfig(nullptr));

  ConsoleSettings(
      "ProxyUse=1\r\nProxyType=1\r\nProxyServer=proxy.example\r\nProxyPort=8081\r\nProxyUser=jo\r\n"
      "ProxyPassword=pa55\r\n");
  r = Filled();
  ASSERT_TRUE(x_.GetInetConfig(&r));
  std::string expected(1564, '\0');
  expected[0] = 1;
  expected[1] = 1;
  // The 13 characters take 26 bytes from offset 2. The rest of the 520-byte field, up to the port
  // at 522, stays zero.
  expected.replace(2, 26, Utf16(L"proxy.example"));
  expected[522] = static_cast<char>(8081 & 0xFF);
  expected[523] = static_cast<char>(8081 >> 8);
  expected.replace(524, 4, Utf16(L"jo"));
  // The user field starts at 524 and is 520 bytes long, which puts the password at 1044.
  expected.replace(1044, 8, Utf16(L"pa55"));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes), sizeof r.bytes), expected);

  struct Case {
    const char* what;
    std::string settings;
    BOOL result;
    BYTE use;
  };
  const std::vector<Case> cases = {
      {"no proxy: only the first byte", "ProxyUse=0\r\nProxyType=2\r\nProxyServer=x\r\nProxyPort=1\r\n", TRUE, 0},
      {"a server that does not fit", "ProxyUse=1\r\nProxyServer=" + std::string(260, 's') + "\r\n", FALSE, 0},
      {"a server that just fits", "ProxyUse=1\r\nProxyServer=" + std::string(259, 's') + "\r\n", TRUE, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleSettings(c.settings);
    r = Filled();
    EXPECT_EQ(x_.GetInetConfig(&r), c.result);
    EXPECT_EQ(r.bytes[0], c.use);
    EXPECT_EQ(r.bytes[2], c.use == 1 ? 's' : 0);
    // Character 259 has its low byte at 2 + 2 * 258 = 518, so this tells a full text from a cut
    // one. The unit at 520 is left for the terminator.
    EXPECT_EQ(r.bytes[2 + 2 * 258], c.use == 1 ? 's' : 0);
  }
  // With its module file gone, the console's settings can no longer be read, though its other
  // files remain.
  fs::remove(HostOf(kConsoleFolder) + "/adminprefs.dll");
  EXPECT_FALSE(x_.GetInetConfig(&r));
}

class VisitTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The path comes from root_, so the base class must be set up first. The variable must be in
    // place before a browser is started, since the child inherits it.
    record_ = root_.Host("visit.txt");
    env_ = std::make_unique<plat::testing::ScopedEnv>("RECORDER_OUTPUT", record_.c_str());
  }
  void InstallBrowser(const wchar_t* path) {
    fs::create_directories(fs::path(HostOf(path)).parent_path());
    fs::copy_file(OwnFolder() + "/webconnect_recorder", HostOf(path));
    // The null value name addresses the key's default value, which is where an App Paths entry
    // keeps the program's path.
    SetRegText(HKEY_LOCAL_MACHINE, kBrowserKey, nullptr, path);
  }
  // The arguments the browser got, once it has written them (up to 10 s).
  std::vector<std::string> Arguments() {
    for (int i = 0; i < 1000 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> args;
    std::string text = plat::testing::ReadHostFile(record_);
    // Removed so that the next call waits for a new recording instead of reading this one again.
    fs::remove(record_);
    for (size_t at = 0; at < text.size();) {
      // The split relies on a newline after each argument, the last one included.
      const size_t end = text.find('\n', at);
      args.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }

  std::string record_;
  std::unique_ptr<plat::testing::ScopedEnv> env_;
};

TEST_F(VisitTest, UrlIsOneArgument) {
  EXPECT_FALSE(x_.VisitURL(L"http://host/"));  // no browser entry
  InstallBrowser(L"C:\\Program Files\\Web Browser\\IEXPLORE.EXE");
  const std::vector<std::wstring> urls = {L"http://host/a b?c=d e&f", L"http://host/plain", L"x y"};
  for (const auto& url : urls) {
    ASSERT_TRUE(x_.VisitURL(url.c_str()));
    const auto args = Arguments();
    // The URL and the closing "END" make two entries. A URL split at its spaces would give more.
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(Wide(args[0]), url);
    EXPECT_EQ(args[1], "END");
  }
  // Texts that could break out of the quotes are refused; nothing starts.
  for (const wchar_t* bad : {L"http://h/\" --x", L"http://h/\r\nx", L"http://h/\tx"}) {
    EXPECT_FALSE(x_.VisitURL(bad));
  }
  EXPECT_FALSE(x_.VisitURL(std::wstring(300, L'u').c_str()));  // past the command line's limit
  EXPECT_FALSE(x_.VisitURL(nullptr));
  // The browser runs as its own process, so a missing file proves something only after it has had
  // time to write.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(VisitTest, FailedStartIsLogged) {
  SetRegText(HKEY_LOCAL_MACHINE, kBrowserKey, nullptr, L"C:\\Nowhere\\IEXPLORE.EXE");
  EXPECT_FALSE(x_.VisitURL(L"http://host/"));
  EXPECT_FALSE(x_.VisitURL(L"http://host/"));
  // Code 2 is "file not found". The log is compared whole, so the second failure must append its
  // own line and nothing else may be written.
  const std::string line = Utf16(L"CreateProces Failed, ErrorCode(2)\r\n");
  EXPECT_EQ(plat::testing::ReadHostFile(root_.Host("c/WEBCONNECT.LOG")), line + line);
}

}  // namespace
}  // namespace webconnecttest
