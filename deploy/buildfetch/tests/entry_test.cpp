// The entry of buildfetch with its jobs replaced by recorders: which job runs with which
// addresses for each command line, the exit code, the result files and the status events, and the
// pending-action record when the agent's status event is missing.
#include "deploy/buildfetch/entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "deploy/buildfetch/tests/fixture.h"
#include "platform/base/clock.h"
#include "platform/base/handles.h"
#include "platform/kernel/sync.h"
#include "platform/profile/profile.h"
#include "support/agentutil/clientdb/clientdb.h"

namespace buildfetch {
namespace {

// One recorded installProduct call. The stored build form, a lone argument 1, comes with
// storedData true and both addresses empty.
struct ProductCall {
  std::wstring url1;
  std::wstring url2;
  bool storedData;
};
// One recorded installPackage call, with the mode that the third argument of the command line
// selected.
struct PackageCall {
  std::wstring url1;
  std::wstring url2;
  PackageMode mode;
};

// Records the jobs' calls and answers as told.
struct Recorder {
  // The answer and the error number are independent. By default the product job succeeds and still
  // reports 568, and the busy row below changes the number alone, so the entry has to look at the
  // number to recognise a busy job.
  bool productOk = true;
  DWORD productError = 568;
  bool packageOk = true;
  DWORD packageError = 0;
  std::vector<ProductCall> product;
  std::vector<PackageCall> package;

  // The callbacks keep a pointer to this recorder, so it must outlive the Jobs object. The error
  // number is written on success as well as on failure.
  Jobs MakeJobs() {
    Jobs jobs;
    jobs.installProduct = [this](const std::wstring& u1, const std::wstring& u2, bool stored, DWORD* error) {
      product.push_back({u1, u2, stored});
      *error = productError;
      return productOk;
    };
    jobs.installPackage = [this](const std::wstring& u1, const std::wstring& u2, PackageMode mode, DWORD* error) {
      package.push_back({u1, u2, mode});
      *error = packageError;
      return packageOk;
    };
    return jobs;
  }
};

// A clock whose sleeps return at once after running a hook (the agent core creating its event
// while buildfetch waits, or nothing).
class HookClock : public plat::Clock {
 public:
  // Time moves only through sleeps: it starts at 1000000, and one pause of 5000 ms takes it to
  // 1005000.
  uint64_t MonotonicMs() override { return 1000000 + slept; }
  int64_t SystemTime100ns() override { return 0; }
  // The hook runs on the sleeping thread before the call returns. An event it creates therefore
  // exists by the time the entry tries a second time.
  void SleepMs(uint32_t ms) override {
    sleeps.push_back(ms);
    slept += ms;
    if (onSleep) onSleep();
  }
  std::vector<uint32_t> sleeps;
  uint64_t slept = 0;
  // May stay empty, in which case a sleep is only recorded.
  std::function<void()> onSleep;
};

class EntryTest : public testing::MachineTest {
 protected:
  // The client database lies in this folder, and PendingBlob as well as the pending record need it
  // to exist.
  EntryTest() { std::filesystem::create_directories(AgentHost("config")); }
  ~EntryTest() override {
    // A named event lives until its last handle is closed. Keeping the handles until now leaves
    // the events in existence for the whole test, and closing them stops a later test from finding
    // them.
    for (HANDLE h : events_) CloseHandle(h);
  }

  // The events the agent core creates and waits on.
  HANDLE CreateStatusEvent(const WCHAR* name) {
    // The event is manual-reset and starts unset, so once set it stays set however often it is
    // looked at. If the name already exists, the call opens that event in its current state and
    // ignores the requested one; the caller then has to reset it.
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name);
    EXPECT_NE(h, nullptr);
    events_.push_back(h);
    return h;
  }
  // A timeout of zero only looks and never blocks. As the events are manual-reset, looking does
  // not clear them.
  static bool IsSet(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

  std::optional<std::string> ReadAgentFile(const std::string& name) const {
    std::ifstream in(AgentHost(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The InstallResult value of a result file, empty when the file or key is missing.
  std::wstring InstallResult(const WCHAR* file) const {
    // A missing file, a missing key and an empty value all give an empty text. Tests that care
    // about the difference check separately that the file exists.
    WCHAR value[64] = {};
    const std::wstring path = agent + file;
    GetPrivateProfileStringW(L"UPGRD_RESULT_INFO", L"InstallResult", L"", value, 64, path.c_str());
    return value;
  }

  // Blob 47 of the agent's client database; -1 when absent.
  int PendingBlob() const {
    WCHAR folder[260] = {};
    std::wcscpy(folder, (agent + L"config\\").c_str());
    void* db = nullptr;
    // A database that cannot be opened and a database without the blob both count as absent, so a
    // run that never touched the database also gives -1.
    if (!CLOpenDatabaseWithPath(&db, folder)) return -1;
    BYTE value = 0;
    // Offers room for a single byte, which is the size of the record that the tests expect.
    const bool found = CLGetDataByType(db, kPendingAvInstStatusBlob, 3, 1, &value);
    CLCloseDatabase(db);
    return found ? value : -1;
  }

  int Run(const std::vector<std::wstring>& args, Recorder& recorder) {
    // The first element stands for the program's own path, as on a real command line, so the
    // arguments under test start at index 1.
    std::vector<std::wstring> argv{L"C:\\Program Files\\Vuzori\\Agent\\buildfetch.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunEntry(agent.c_str(), argv, recorder.MakeJobs());
  }

 private:
  std::vector<HANDLE> events_;
};

// A single 1 installs the stored build, while other single arguments do nothing. Two or four
// arguments install the product from the first two. With exactly three, the last one selects the
// package mode regardless of case, and an unknown word starts no job.
TEST_F(EntryTest, CommandLineFormsChooseTheJobAndItsResults) {
  // The two lengths sit on either side of the limit: 512 characters must arrive uncut, and one
  // more makes the entry refuse the command line and start no job, rather than shorten the
  // address.
  const std::wstring long512(512, L'a');
  const std::wstring long513(513, L'b');
  struct Case {
    const char* what;
    std::vector<std::wstring> args;
    bool packageOk;
    DWORD packageError;
    int exitCode;
    std::vector<ProductCall> product;
    std::vector<PackageCall> package;
    const WCHAR* spResult;  // null: no SPResult.ini
    const WCHAR* upResult;  // null: no UPResult.ini
    bool installEvent;
    bool spEvent;
    bool upEvent;
  };
  // The separator splits the addresses only in service pack mode and only if both carry it:
  // sp1[#^#]av1 then gives sp1 to the package job and av1 to the product job. The product is
  // installed even though the service pack failed with 605, and the exit code is still 0 for that
  // failure. Result files hold 0 for success or the error number. The communication client's
  // upgrade writes no file and sets no event.
  const std::vector<Case> cases = {
      {"stored build", {L"1"}, true, 0, 1, {{L"", L"", true}}, {}, nullptr, nullptr, true, false, false},
      {"lone 2 is too few", {L"2"}, true, 0, 0, {}, {}, nullptr, nullptr, false, false, false},
      {"no arguments", {}, true, 0, 0, {}, {}, nullptr, nullptr, false, false, false},
      {"two addresses",
       {L"http://a/", L"http://b/"},
       true,
       0,
       1,
       {{L"http://a/", L"http://b/", false}},
       {},
       nullptr,
       nullptr,
       true,
       false,
       false},
      {"512 characters kept whole",
       {long512, L"http://b/"},
       true,
       0,
       1,
       {{long512, L"http://b/", false}},
       {},
       nullptr,
       nullptr,
       true,
       false,
       false},
      {"513 characters refused", {L"http://a/", long513}, true, 0, 0, {}, {}, nullptr, nullptr, false, false, false},
      {"four arguments install the product",
       {L"u1", L"u2", L"x", L"y"},
       true,
       0,
       1,
       {{L"u1", L"u2", false}},
       {},
       nullptr,
       nullptr,
       true,
       false,
       false},
      {"-CASP in capitals",
       {L"u1", L"u2", L"-CASP"},
       true,
       0,
       1,
       {},
       {{L"u1", L"u2", PackageMode::kServicePack}},
       L"0",
       nullptr,
       false,
       true,
       false},
      {"special patch",
       {L"u1", L"u2", L"-cassp"},
       true,
       0,
       1,
       {},
       {{L"u1", L"u2", PackageMode::kSpecialPatch}},
       L"0",
       nullptr,
       false,
       true,
       false},
      {"agent upgrade",
       {L"u1", L"u2", L"-CaUpg"},
       true,
       0,
       1,
       {},
       {{L"u1", L"u2", PackageMode::kAgentUpgrade}},
       nullptr,
       L"0",
       false,
       false,
       true},
      {"communication client: no file",
       {L"u1", L"u2", L"-carpupg"},
       false,
       573,
       0,
       {},
       {{L"u1", L"u2", PackageMode::kCommClientUpgrade}},
       nullptr,
       nullptr,
       false,
       false,
       false},
      {"unknown word", {L"u1", L"u2", L"-casx"}, true, 0, 0, {}, {}, nullptr, nullptr, false, false, false},
      {"failed service pack",
       {L"u1", L"u2", L"-casp"},
       false,
       605,
       0,
       {},
       {{L"u1", L"u2", PackageMode::kServicePack}},
       L"605",
       nullptr,
       false,
       true,
       false},
      {"service pack then product",
       {L"sp1[#^#]av1", L"sp2[#^#]av2", L"-casp"},
       false,
       605,
       0,
       {{L"av1", L"av2", false}},
       {{L"sp1", L"sp2", PackageMode::kServicePack}},
       L"605",
       nullptr,
       true,
       true,
       false},
      {"separator in one address only",
       {L"sp1[#^#]av1", L"sp2", L"-casp"},
       true,
       0,
       1,
       {},
       {{L"sp1[#^#]av1", L"sp2", PackageMode::kServicePack}},
       L"0",
       nullptr,
       false,
       true,
       false},
      {"separator without service pack mode",
       {L"sp1[#^#]av1", L"sp2[#^#]av2", L"-cassp"},
       true,
       0,
       1,
       {},
       {{L"sp1[#^#]av1", L"sp2[#^#]av2", PackageMode::kSpecialPatch}},
       L"0",
       nullptr,
       false,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are checked for existence below, so one left by the row before would hide a
    // missing or an unwanted write.
    std::filesystem::remove(AgentHost("SPResult.ini"));
    std::filesystem::remove(AgentHost("UPResult.ini"));
    HANDLE install = CreateStatusEvent(kInstallStatusEvent);
    HANDLE sp = CreateStatusEvent(kSpStatusEvent);
    HANDLE up = CreateStatusEvent(kUpStatusEvent);
    // From the second row on, the three calls above open the events of earlier rows, which may
    // still be set. The reset gives each row a clean start.
    ResetEvent(install);
    ResetEvent(sp);
    ResetEvent(up);
    Recorder recorder;
    recorder.packageOk = c.packageOk;
    recorder.packageError = c.packageError;

    EXPECT_EQ(Run(c.args, recorder), c.exitCode);

    // Stops the test on a wrong number of calls, since the loop would otherwise index past the end
    // of the recorded ones.
    ASSERT_EQ(recorder.product.size(), c.product.size());
    for (size_t i = 0; i < c.product.size(); ++i) {
      EXPECT_EQ(recorder.product[i].url1, c.product[i].url1);
      EXPECT_EQ(recorder.product[i].url2, c.product[i].url2);
      EXPECT_EQ(recorder.product[i].storedData, c.product[i].storedData);
    }
    ASSERT_EQ(recorder.package.size(), c.package.size());
    for (size_t i = 0; i < c.package.size(); ++i) {
      EXPECT_EQ(recorder.package[i].url1, c.package[i].url1);
      EXPECT_EQ(recorder.package[i].url2, c.package[i].url2);
      EXPECT_EQ(recorder.package[i].mode, c.package[i].mode);
    }
    // A null expectation means that no file may exist at all, not even one with an empty value.
    EXPECT_EQ(std::filesystem::exists(AgentHost("SPResult.ini")), c.spResult != nullptr);
    if (c.spResult != nullptr) {
      EXPECT_EQ(InstallResult(L"SPResult.ini"), c.spResult);
    }
    EXPECT_EQ(std::filesystem::exists(AgentHost("UPResult.ini")), c.upResult != nullptr);
    if (c.upResult != nullptr) {
      EXPECT_EQ(InstallResult(L"UPResult.ini"), c.upResult);
    }
    // All three events are checked in every row, so a status sent to the wrong event is caught as
    // well as one not sent.
    EXPECT_EQ(IsSet(install), c.installEvent);
    EXPECT_EQ(IsSet(sp), c.spEvent);
    EXPECT_EQ(IsSet(up), c.upEvent);
    // The error file must be gone after every run, refused command lines and failed jobs included.
    EXPECT_FALSE(std::filesystem::exists(AgentHost("buildfetch.ini")));
  }
}

// The agent core keeps more keys in the same section; only InstallResult is replaced.
TEST_F(EntryTest, ResultFileKeepsTheAgentsOtherKeys) {
  {
    // The enclosing block closes the stream, so the text is on disk before the entry rewrites the
    // file. Binary mode keeps the line ends as written.
    std::ofstream out(AgentHost("UPResult.ini"), std::ios::binary);
    out << "[UPGRD_RESULT_INFO]\r\nUpgradeId=77\r\nInstallResult=573\r\n";
  }
  Recorder recorder;
  EXPECT_EQ(Run({L"u1", L"u2", L"-caupg"}, recorder), 1);
  // The recorder's package job answers with success and 0, and this 0 has to replace the old 573
  // instead of being added as a second key.
  EXPECT_EQ(InstallResult(L"UPResult.ini"), L"0");
  WCHAR id[16] = {};
  GetPrivateProfileStringW(L"UPGRD_RESULT_INFO", L"UpgradeId", L"", id, 16, (agent + L"UPResult.ini").c_str());
  EXPECT_STREQ(id, L"77");
}

// Whether the status event reaches the agent core: present at once, created during the 5 s
// pause, or absent twice (then blob 47 keeps the news); a job refused as busy reports nothing.
TEST_F(EntryTest, StatusEventRetryAndPendingRecord) {
  struct Case {
    const char* what;
    std::vector<std::wstring> args;
    DWORD productError;
    bool eventAtStart;
    bool eventDuringPause;
    // The exact pauses expected. An empty list means that the entry did not wait at all.
    std::vector<uint32_t> sleeps;
    int blob;
  };
  // An event that is present is set without a pause. If it is missing, one pause of kNotifyRetryMs
  // follows and then a second try. Only when that fails too, and the product was not installed
  // together with a service pack, does blob 47 become 1. A busy job skips the whole sequence, so
  // there is neither a pause nor a record although the event is missing.
  const std::vector<Case> cases = {
      {"event present", {L"a", L"b"}, 568, true, false, {}, -1},
      {"event created during the pause", {L"a", L"b"}, 568, false, true, {kNotifyRetryMs}, -1},
      {"event absent twice", {L"1"}, 555, false, false, {kNotifyRetryMs}, 1},
      {"busy: nothing reported", {L"a", L"b"}, kErrAlreadyRunning, false, false, {}, -1},
      {"after a service pack: no record",
       {L"s1[#^#]a1", L"s2[#^#]a2", L"-casp"},
       568,
       false,
       false,
       {kNotifyRetryMs},
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A blob written by the row before would otherwise be read again, for instance the 1 of the
    // absent event in the busy row that follows it.
    std::filesystem::remove(AgentHost("config/clntinfo.db"));
    HANDLE held = nullptr;
    // The handle is kept in this row only and closed at its end, which destroys the event. Unlike
    // in the command line test, the event is thus truly missing at the start of a row that does
    // not create it.
    if (c.eventAtStart) held = CreateEventW(nullptr, TRUE, FALSE, kInstallStatusEvent);
    HookClock hook;
    hook.onSleep = [&] {
      if (c.eventDuringPause) held = CreateEventW(nullptr, TRUE, FALSE, kInstallStatusEvent);
    };
    plat::SetClock(&hook);
    Recorder recorder;
    recorder.productError = c.productError;
    Run(c.args, recorder);
    // Puts the fixture's clock back before the hook clock goes out of scope, so the process is
    // never left with a pointer to a destroyed clock.
    plat::SetClock(&clock);

    EXPECT_EQ(hook.sleeps, c.sleeps);
    EXPECT_EQ(PendingBlob(), c.blob);
    // Where the event exists, at the start or from the pause on, it must have been set as well as
    // found.
    if (held != nullptr) {
      EXPECT_TRUE(IsSet(held));
      CloseHandle(held);
    }
  }
}

TEST_F(EntryTest, ErrorIniWriteAndDelete) {
  WriteErrorNoIn(agent.c_str(), L"ERROR", L"RESULT", 568);
  // The same folder without its final backslash. Both values are read back from one file, so the
  // routine adds the separator where it is missing and keeps the section written before.
  WriteErrorNoIn(agent.substr(0, agent.size() - 1).c_str(), L"INSTALL", L"RESULT", -1);
  const std::wstring path = agent + L"buildfetch.ini";
  EXPECT_EQ(GetPrivateProfileIntW(L"ERROR", L"RESULT", 0, path.c_str()), 568u);
  WCHAR value[16] = {};
  // Read as text because the integer form returns an unsigned value, which would not show the
  // minus sign.
  GetPrivateProfileStringW(L"INSTALL", L"RESULT", L"", value, 16, path.c_str());
  EXPECT_STREQ(value, L"-1");
  DeleteErrorINIFileIn(agent.c_str());
  EXPECT_FALSE(std::filesystem::exists(AgentHost("buildfetch.ini")));
  DeleteErrorINIFileIn(agent.c_str());  // nothing there: no harm

  // A missing section, key or folder writes nothing.
  WriteErrorNoIn(agent.c_str(), nullptr, L"RESULT", 1);
  WriteErrorNoIn(agent.c_str(), L"ERROR", nullptr, 1);
  WriteErrorNoIn(L"", L"ERROR", L"RESULT", 1);
  EXPECT_FALSE(std::filesystem::exists(AgentHost("buildfetch.ini")));
}

TEST_F(EntryTest, InstallResultAndPendingActionRefuseMissingArguments) {
  // A missing value, a missing key and an empty folder are each refused before the file is
  // created.
  EXPECT_FALSE(WriteInstallResultInIniIn(agent.c_str(), nullptr, L"InstallResult", L"SPResult.ini", kSpStatusEvent));
  EXPECT_FALSE(WriteInstallResultInIniIn(agent.c_str(), L"0", nullptr, L"SPResult.ini", kSpStatusEvent));
  EXPECT_FALSE(WriteInstallResultInIniIn(L"", L"0", L"InstallResult", L"SPResult.ini", kSpStatusEvent));
  EXPECT_FALSE(std::filesystem::exists(AgentHost("SPResult.ini")));
  // Written although nobody waits on the event.
  EXPECT_TRUE(WriteInstallResultInIniIn(agent.c_str(), L"0", L"InstallResult", L"SPResult.ini", kSpStatusEvent));
  EXPECT_EQ(InstallResult(L"SPResult.ini"), L"0");

  const BYTE one = 1;
  // A null pointer or a length of zero is refused without leaving a blob, which the -1 below
  // confirms. The complete call then stores the byte.
  EXPECT_FALSE(SetPendingActionIn(agent.c_str(), kPendingAvInstStatusBlob, nullptr, 1));
  EXPECT_FALSE(SetPendingActionIn(agent.c_str(), kPendingAvInstStatusBlob, &one, 0));
  EXPECT_EQ(PendingBlob(), -1);
  EXPECT_TRUE(SetPendingActionIn(agent.c_str(), kPendingAvInstStatusBlob, &one, 1));
  EXPECT_EQ(PendingBlob(), 1);
}

}  // namespace
}  // namespace buildfetch
