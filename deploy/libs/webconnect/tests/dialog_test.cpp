// The proxy settings dialog, shown by a program of the test's machine (so that "inet.cfg" lies in
// the machine, beside that program): scripted for each edge of its handling, and at a terminal
// (under a pseudo-terminal) where the password is never on screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "deploy/libs/webconnect/inetconfig.h"
#include "deploy/libs/webconnect/tests/webconnect_fixture.h"
#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"
#include "standins/testing/install.h"

extern char** environ;

namespace webconnecttest {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kRunner = L"C:\\Tools\\dlgrunner.exe";
constexpr const wchar_t* kConfig = L"C:\\Tools\\inet.cfg";
constexpr const wchar_t* kConsoleFolder = L"C:\\Program Files\\Console Server";
constexpr const char* kLibrary = "C:\\Program Files\\Vuzori\\Agent\\webconnect.dll";

std::string OwnFolder() { return fs::canonical("/proc/self/exe").parent_path().string(); }

struct RunnerOutput {
  // Stays -1 when the runner printed no result, which matches neither 0 nor 1 in the tests.
  int result = -1;     // "result=" of the runner
  std::string record;  // its record in hexadecimal
  std::string output;
};

RunnerOutput Parse(const std::string& output) {
  RunnerOutput run;
  run.output = output;
  const size_t at = output.find("result=");
  if (at != std::string::npos) run.result = std::atoi(output.c_str() + at + 7);
  const size_t rec = output.find("record=");
  // 1564 bytes at two hexadecimal digits each make 3128 characters.
  if (rec != std::string::npos) run.record = output.substr(rec + 7, 3128);
  return run;
}

// The environment of this process without the dialog's variables, plus `extra`.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // rfind with position 0 is a "starts with" test. Without this filter, variables set in the
    // developer's own shell would reach the runner and change which view it uses.
    if (entry.rfind("AGENT_UI_", 0) == 0) continue;
    env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers borrow the strings' own buffers, so `texts` must stay alive and unchanged until the
// program has been started. The final null is the end mark that exec and posix_spawn need.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// Each test gets a fresh machine with the runner copied into C:\Tools. The dialog runs in that
// separate process, and the tests judge it by three things: what the runner printed, the
// transcript and the "inet.cfg" left beside it.
class DialogTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    runner_ = HostOf(kRunner);
    fs::create_directories(fs::path(runner_).parent_path());
    fs::copy_file(OwnFolder() + "/webconnect_dlgrunner", runner_);
    script_ = root_.Host("script.txt");
    transcript_ = root_.Host("transcript.txt");
    // The console's settings, which the dialog's caller gets on OK.
    InstallConsole(kConsoleFolder, "ProxyUse=1\r\nProxyType=0\r\nProxyServer=console\r\nProxyPort=3128\r\n");
  }

  // Runs the dialog with a script (none: no view at all) and returns what the runner printed.
  RunnerOutput Scripted(const std::string* script) {
    std::vector<std::string> extra;
    if (script != nullptr) {
      plat::testing::WriteHostFile(script_, *script);
      // A transcript from an earlier run would otherwise be taken for this one's if the runner
      // wrote none.
      fs::remove(transcript_);
      extra = {"AGENT_UI_SCRIPT=" + script_, "AGENT_UI_TRANSCRIPT=" + transcript_};
    }
    std::vector<std::string> env = Environment(extra);
    std::vector<std::string> argv = {runner_, kLibrary};
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is not a terminal here, so without a script the dialog has neither kind of
    // view.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    auto argp = Pointers(argv);
    auto envp = Pointers(env);
    const int rc = posix_spawn(&pid, runner_.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed before reading, or the read loop would
    // never see end of file.
    close(out[1]);
    // The output is drained before waitpid: a runner that fills the pipe would block on its write
    // while the parent waited for it to exit.
    std::string output;
    char buffer[4096];
    ssize_t n;
    while (rc == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    EXPECT_EQ(rc, 0);
    // The runner exits with 0 for OK and Cancel alike; the dialog's answer comes only from the
    // printed "result=".
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    return Parse(output);
  }
  RunnerOutput Scripted(const std::string& script) { return Scripted(&script); }

  std::string Transcript() const { return fs::exists(transcript_) ? plat::testing::ReadHostFile(transcript_) : ""; }
  std::string Config() const { return plat::testing::ReadHostFile(HostOf(kConfig)); }
  bool ConfigExists() const { return fs::exists(HostOf(kConfig)); }
  // Loads in the test's own process, so a sealed record is also shown to open outside the process
  // that wrote it. LoadConfigFile creates a missing file, so use ConfigExists first when absence
  // matters.
  webconnect::InetConfig ReadBack() const {
    webconnect::InetConfig c;
    EXPECT_TRUE(webconnect::LoadConfigFile("C:\\Tools\\inet.cfg", c));
    return c;
  }

  std::string runner_;
  std::string script_;
  std::string transcript_;
};

// Whether the transcript holds the whole line.
bool Shows(const std::string& transcript, const std::string& line) {
  // The added newline fixes where the match ends, so a line that merely begins with this text does
  // not count.
  return transcript.find(line + "\n") != std::string::npos;
}

TEST_F(DialogTest, FirstStartWritesAClearedRecordWithFieldsOff) {
  const RunnerOutput run = Scripted(std::string("click 2\n"));
  EXPECT_EQ(run.result, 0);
  // The run was cancelled, so these zeros come from loading the missing file, not from a save.
  EXPECT_EQ(Config(), std::string(1564, '\0'));
  const std::string t = Transcript();
  EXPECT_TRUE(Shows(t, "dialog 134 \"Internet Settings\"")) << t;
  for (const char* line : {"  1036 on  [ ] Use proxy", "  1000 off HTTP Proxy", "  1037 off \"\"", "  1039 off \"\"",
                           "  1026 off \"\"", "  1027 off [empty]"}) {
    EXPECT_TRUE(Shows(t, line)) << line << "\n" << t;
  }
  // Typing into a disabled field is refused, as it would be for a person.
  Scripted(std::string("type 1037 proxy\nclick 2\n"));
  // The box starts unchecked, which leaves field 1037 off at this point.
  EXPECT_TRUE(Shows(Transcript(), "refused: type 1037 proxy")) << Transcript();
}

TEST_F(DialogTest, HandlersOfTheBoxAndTheTypeList) {
  const RunnerOutput run =
      Scripted(std::string("check 1036\n"
                           "type 1026 jo\n"
                           "type 1027 pw\n"
                           "select 1000 1\n"
                           "type 1026 again\n"
                           "select 1000 2\n"
                           "uncheck 1036\n"
                           "click 2\n"));
  EXPECT_EQ(run.result, 0);
  std::string t = Transcript();
  // Checking the box fills in port 80 for the HTTP type. Changing the type sets 1080 and empties
  // the user and password typed so far; type 2 also turns those two fields off. Unchecking turns
  // the fields off but leaves the port's text standing.
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {"> check 1036", {"  1036 on  [x] Use proxy", "  1037 on  \"\"", "  1039 on  \"80\"", "  1026 on  \"\""}},
      {"> select 1000 1", {"  1000 on  SOCKS V 4", "  1039 on  \"1080\"", "  1026 on  \"\"", "  1027 on  [empty]"}},
      {"> select 1000 2", {"  1000 on  SOCKS V 5", "  1039 on  \"1080\"", "  1026 off \"\"", "  1027 off [empty]"}},
      {"> uncheck 1036", {"  1037 off \"\"", "  1039 off \"1080\"", "  1000 off SOCKS V 5"}},
  };
  for (const auto& [action, lines] : steps) {
    const size_t at = t.find(action + "\n");
    ASSERT_NE(at, std::string::npos) << action << "\n" << t;
    // Cuts out the part from this action to the next "> " line, so that a state shown after
    // another step cannot satisfy the check. For the last action find gives npos, and substr then
    // runs to the end.
    const std::string after = t.substr(at, t.find("> ", at + 2) - at);
    for (const auto& line : lines) EXPECT_TRUE(Shows(after, line)) << action << ": " << line << "\n" << after;
  }
}

TEST_F(DialogTest, SavedRecords) {
  struct Case {
    const char* what;
    std::string script;
    BYTE use, type;
    std::wstring server;
    WORD port;
    std::wstring user, password;
  };
  // The port is kept in 16 bits: 65617 - 65536 = 81. The SOCKS 5 case types a user and password
  // before choosing the type, and that choice drops both.
  const std::vector<Case> cases = {
      {"HTTP proxy", "check 1036\ntype 1037 proxy.local\ntype 1026 jo\nclick 1\n", 1, 0, L"proxy.local", 80, L"jo",
       L""},
      {"SOCKS 5 stores no user or password",
       "check 1036\ntype 1037 s5\ntype 1026 jo\ntype 1027 pw\nselect 1000 2\ntype 1039 1085\nclick 1\n", 1, 2, L"s5",
       1085, L"", L""},
      {"port past 16 bits keeps its low part", "check 1036\ntype 1037 h\ntype 1039 65617\nclick 1\n", 1, 0, L"h", 81,
       L"", L""},
      {"leading digits count", "check 1036\ntype 1037 h\ntype 1039 8080abc\nclick 1\n", 1, 0, L"h", 8080, L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has to start from a cleared record; otherwise the dialog would open with the
    // fields of the case before.
    fs::remove(HostOf(kConfig));
    const RunnerOutput run = Scripted(c.script);
    EXPECT_EQ(run.result, 1);
    // None of these records ends up with a password, so each file is the plain image.
    EXPECT_EQ(Config().size(), 1564u);
    const webconnect::InetConfig back = ReadBack();
    EXPECT_EQ(back.useProxy, c.use);
    EXPECT_EQ(back.type, c.type);
    EXPECT_EQ(back.server, c.server);
    EXPECT_EQ(back.port, c.port);
    EXPECT_EQ(back.user, c.user);
    EXPECT_EQ(back.password, c.password);
  }
  // The box cleared: the record is 1564 zero bytes again, and the dialog shows the file's record.
  const RunnerOutput cleared = Scripted(std::string("uncheck 1036\nclick 1\n"));
  EXPECT_EQ(cleared.result, 1);
  // This run started from the last case's file, so a used record really went back to zeros.
  EXPECT_EQ(Config(), std::string(1564, '\0'));
}

TEST_F(DialogTest, InvalidProxyKeepsTheDialogOpen) {
  struct Case {
    const char* what;
    std::string fields;
  };
  // With the box checked, OK needs a server and a port other than 0. The third case types nothing
  // into the port, which empties the preset 80; the last has a good port and lacks only the
  // server.
  const std::vector<Case> cases = {
      {"port not a number", "type 1037 proxy\ntype 1039 abc\n"},
      {"port 0", "type 1037 proxy\ntype 1039 0\n"},
      {"no port", "type 1037 proxy\ntype 1039 \n"},
      {"no server", "type 1039 8080\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The refused OK is followed by a Cancel, which can only take effect if the dialog is still
    // open. The result is therefore 0.
    const RunnerOutput run = Scripted("check 1036\n" + c.fields + "click 1\nclick 2\n");
    EXPECT_EQ(run.result, 0);
    const std::string t = Transcript();
    EXPECT_TRUE(Shows(t, "message \"Internet Settings\": \"Please enter valid proxy configuration.\" -> 1")) << t;
    EXPECT_TRUE(Shows(t, "> click 2")) << t;  // still open after the message
    // A refused OK must not write anything, so the file is still the cleared record from the first
    // start.
    EXPECT_EQ(Config(), std::string(1564, '\0'));
  }
}

TEST_F(DialogTest, PasswordIsNeverStoredShownOrTranscribedInTheClear) {
  const std::string secret = "Sup3r-Secret!";
  const RunnerOutput run =
      Scripted("check 1036\ntype 1037 proxy.local\ntype 1026 jo\ntype 1027 " + secret + "\nclick 1\n");
  EXPECT_EQ(run.result, 1);
  const std::string file = Config();
  // 1564 is the size of the plain image, so any other size means the record was sealed.
  EXPECT_NE(file.size(), 1564u);  // sealed
  std::string utf16;
  // The braces build a two-character string, the letter and a zero byte, which is its UTF-16 form
  // in the file.
  for (char ch : secret) utf16 += std::string{ch, '\0'};
  // The third form is the first four characters alone, so that a partly readable password is found
  // as well. The transcript and output are searched for the first five characters for the same
  // reason.
  for (const std::string& form : {secret, utf16, utf16.substr(0, 8)}) {
    EXPECT_EQ(file.find(form), std::string::npos);
    EXPECT_EQ(Transcript().find(secret.substr(0, 5)), std::string::npos);
    EXPECT_EQ(run.output.find(secret.substr(0, 5)), std::string::npos);
  }
  EXPECT_EQ(ReadBack().password, std::wstring(secret.begin(), secret.end()));
  // Shown again, the field holds it without showing it.
  Scripted(std::string("click 2\n"));
  const std::string t = Transcript();
  // The mark tells a filled field from an empty one, which shows as [empty], without giving away
  // the length.
  EXPECT_TRUE(Shows(t, "  1027 on  [hidden]")) << t;
  EXPECT_TRUE(Shows(t, "  1037 on  \"proxy.local\"")) << t;
  EXPECT_EQ(t.find(secret.substr(0, 5)), std::string::npos);
}

// Two records are in play. The dialog saves its own fields to "inet.cfg", while the caller
// receives the console's settings, so the servers "mine" and "console" tell them apart.
TEST_F(DialogTest, ResultIsTheConsolesRecordOnlyOnOk) {
  const RunnerOutput ok = Scripted(std::string("check 1036\ntype 1037 mine\nclick 1\n"));
  EXPECT_EQ(ok.result, 1);
  std::string expected = "0100";  // use proxy, HTTP
  for (wchar_t c : std::wstring(L"console")) {
    char unit[5];
    // Low byte, then a zero high byte: 'c' becomes "6300". Four digits and the terminator fill the
    // five chars.
    std::snprintf(unit, sizeof unit, "%02x00", static_cast<unsigned>(c));
    expected += unit;
  }
  // This 3128 is the length in digits, twice 1564. That the console's port is the same number is
  // chance.
  ASSERT_EQ(ok.record.size(), 3128u);
  EXPECT_EQ(ok.record.substr(0, expected.size()), expected);
  // Byte 522 begins at digit 2 * 522 = 1044. Port 3128 is 0x0C38, stored low byte first as 38 0c.
  EXPECT_EQ(ok.record.substr(1044, 4), "380c");  // 3128
  EXPECT_EQ(ReadBack().server, L"mine");         // the dialog's own choice went to the file

  for (const std::string script : {"click 2\n", "close\n", "check 1036\n"}) {  // the last one runs out
    SCOPED_TRACE(script);
    const RunnerOutput cancel = Scripted(script);
    EXPECT_EQ(cancel.result, 0);
    // The record must hold no digit other than a and b. A cleared or filled record would contain
    // zeros and fail.
    EXPECT_EQ(cancel.record.find_first_not_of("ab"), std::string::npos);  // left untouched
  }
  // The last script changed the box but never reached OK, so the saved choice still stands.
  EXPECT_EQ(ReadBack().server, L"mine");
}

TEST_F(DialogTest, WithoutAViewNothingShows) {
  const RunnerOutput run = Scripted(nullptr);
  EXPECT_EQ(run.result, 0);
  EXPECT_FALSE(ConfigExists());  // the dialog never started
}

// ---- At a terminal.

class Terminal {
 public:
  // The pointer arrays are built before the fork, which leaves the child nothing to do but execve.
  // Taking the vectors by value keeps their strings alive for the call.
  bool Start(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env) {
    auto argp = Pointers(argv);
    auto envp = Pointers(env);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      execve(program.c_str(), argp.data(), envp.data());
      // _exit leaves without running the exit handlers or flushing the buffers copied from the
      // test process. 127 is the shell's usual code for a program that could not be run.
      _exit(127);
    }
    return true;
  }
  // A failed ASSERT leaves the test early with the program still waiting for input, so it is
  // killed and reaped here. After Finish pid_ is -1 and nothing is signalled.
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  // Reads until the screen shows `text` after what was already consumed (up to 10 s).
  bool WaitFor(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (screen_.find(text, consumed_) == std::string::npos) {
      // A wait of 100 ms without data is no failure, since the program may just be slow; only the
      // 10 s deadline gives up.
      if (std::chrono::steady_clock::now() > until || !ReadSome(100)) {
        if (std::chrono::steady_clock::now() > until) return false;
      }
    }
    // Moving past the match keeps a later wait from being satisfied by a prompt that was already
    // answered.
    consumed_ = screen_.find(text, consumed_) + text.size();
    return true;
  }
  // The negation with the cast to void silences the warning about write's unused result.
  void Type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
  // Everything until the program ends.
  int Finish() {
    // On Linux, reading the master side fails once the program's side is closed, and that ends the
    // loop. So do 10 s of silence.
    while (ReadSome(10000)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& screen() const { return screen_; }

 private:
  bool ReadSome(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buffer[1024];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    screen_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
  // Index into screen_ from which WaitFor searches; the text before it has already been matched.
  size_t consumed_ = 0;
};

// Answers the prompts in the order the terminal view asks them. Each answer waits for its prompt,
// which matters most for the password: keys sent while echo is still on would appear on the
// screen.
TEST_F(DialogTest, TerminalViewNeverShowsThePassword) {
  const std::string secret = "TopSecret9";
  Terminal term;
  ASSERT_TRUE(term.Start(runner_, {runner_, kLibrary}, Environment({})));
  ASSERT_TRUE(term.WaitFor("Use proxy (y/n, Enter keeps): ")) << term.screen();
  term.Type("y\n");
  ASSERT_TRUE(term.WaitFor("(number, Enter keeps): ")) << term.screen();
  // A bare Enter keeps the HTTP type, so the port prompt further down offers 80.
  term.Type("\n");
  ASSERT_TRUE(term.WaitFor("Server: [] (Enter keeps, - clears): ")) << term.screen();
  term.Type("proxy.local\n");
  ASSERT_TRUE(term.WaitFor("Port: [80] (Enter keeps, - clears): ")) << term.screen();
  term.Type("\n");
  ASSERT_TRUE(term.WaitFor("UserID: [] (Enter keeps, - clears): ")) << term.screen();
  term.Type("jo\n");
  ASSERT_TRUE(term.WaitFor("Password: [empty] (not shown; Enter keeps, - clears): ")) << term.screen();
  term.Type(secret + "\n");
  ASSERT_TRUE(term.WaitFor("OK or Cancel? (o/c): ")) << term.screen();
  term.Type("o\n");
  EXPECT_EQ(term.Finish(), 0);
  EXPECT_NE(term.screen().find("result=1"), std::string::npos) << term.screen();
  // The whole screen since the start is searched, so an echo at any moment of the session would be
  // caught.
  EXPECT_EQ(term.screen().find(secret), std::string::npos) << term.screen();
  EXPECT_NE(term.screen().find("proxy.local"), std::string::npos);  // ordinary fields do echo
  const webconnect::InetConfig back = ReadBack();
  EXPECT_EQ(back.server, L"proxy.local");
  EXPECT_EQ(back.user, L"jo");
  // Shows that the hidden input arrived complete, so its absence from the screen is not due to
  // lost keys.
  EXPECT_EQ(back.password, std::wstring(secret.begin(), secret.end()));
}

}  // namespace
}  // namespace webconnecttest
