// The service manager: records, start and stop through the monitor, controls reaching the handler,
// recovery after failures, and the named-pipe call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/service/svcstate.h"
#include "platform/service/winsvc.h"
#include "platform/testing/testkit.h"

namespace {

using namespace std::chrono_literals;

// The spaces, the dot and the mixed case matter: the name has to survive as a registry key and an
// environment value, and RecordsAreKeptAndRemoved finds it again in capitals.
constexpr const wchar_t* kName = L"Test Service 1.0";

// Owns one manager or service handle and closes it at the end of the scope, also when an ASSERT
// leaves the test early. Null is allowed and is not closed, so the result of a failed call can be
// wrapped first and checked afterwards.
struct ScHandle {
  SC_HANDLE handle = nullptr;
  ScHandle(SC_HANDLE h = nullptr) : handle(h) {}
  ~ScHandle() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
  // A copy would close the same handle a second time.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  operator SC_HANDLE() const { return handle; }
};

// Gives each test a system root of its own and a manager handle. Tests create services through
// Create, which notes the name; TearDown then stops and deletes what is left and waits for the
// monitors. A service made by calling CreateServiceW directly would miss that cleanup.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set through the member because assigning a raw handle to an ScHandle would go through the
    // deleted copy assignment.
    scm_.handle = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_.handle, nullptr) << GetLastError();
  }
  void TearDown() override {
    // Nothing may outlive the test: stop what still runs and wait for its monitor to end.
    for (const std::wstring& name : created_) {
      // The test's own handles were closed when its body ended, so the service is opened afresh.
      // One the test already deleted cannot be opened and is skipped here, but its monitor is
      // still waited for below.
      ScHandle service(OpenServiceW(scm_, name.c_str(), SERVICE_ALL_ACCESS));
      if (service.handle == nullptr) continue;
      SERVICE_STATUS status{};
      // Both results are ignored on purpose: the stop fails for a service that is not running, and
      // the delete fails for one already marked.
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      DeleteService(service);
    }
    std::string dir;
    ASSERT_TRUE(plat::svc::RuntimeDir(dir));
    // A second loop, so that every service has been told to stop before the first wait begins.
    // Each monitor gets its own 10 seconds; the check after the loop fails the test if one is
    // still alive by then.
    for (const std::wstring& name : created_) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (plat::svc::MonitorAlive(dir, plat::svc::Key(name)) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_FALSE(plat::svc::MonitorAlive(dir, plat::svc::Key(name)));
    }
  }

  // Builds the command line for the test service. The program path is quoted so that a space in it
  // does not split it; the mode follows as the first argument, so Image("run") ends in `" run`.
  static std::wstring Image(const char* mode) {
    return L"\"" + plat::HostToWindowsPath(SVCTEST_SERVICE) + L"\" " + plat::Utf8ToWideLossy(mode);
  }

  SC_HANDLE Create(const wchar_t* name, const std::wstring& image) {
    SC_HANDLE service =
        CreateServiceW(scm_, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                       SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    // A refused creation is not noted: the name may belong to a service that is already in the
    // list.
    if (service != nullptr) created_.push_back(name);
    return service;
  }

  // Takes the actions by value because the structure needs a pointer to non-const elements. Delays
  // are in milliseconds but `reset` is in seconds: the default of one hour keeps all failures of a
  // test in one count. A failed ASSERT here returns from this helper, not from the calling test.
  static void SetRecovery(SC_HANDLE service, std::vector<SC_ACTION> actions, DWORD reset = 3600) {
    SERVICE_FAILURE_ACTIONSW fa{reset, nullptr, nullptr, static_cast<DWORD>(actions.size()), actions.data()};
    ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) << GetLastError();
  }

  static SERVICE_STATUS_PROCESS Status(SC_HANDLE service) {
    // Zeroed, so a failed query gives state 0, which matches none of the SERVICE_ states (1 to 7).
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                     &needed));
    return status;
  }

  // Waits for a state (and, when given, a process other than `not_pid`).
  static bool WaitFor(SC_HANDLE service, DWORD state, std::chrono::milliseconds limit = 10s, DWORD notPid = 0) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const SERVICE_STATUS_PROCESS s = Status(service);
      // Just after a kill the status can still show the old process as running. Passing its id as
      // `notPid` makes the wait hold out for the restarted one; an id of 0 does not count as a new
      // process.
      if (s.dwCurrentState == state && (notPid == 0 || (s.dwProcessId != 0 && s.dwProcessId != notPid))) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // The test service creates the file at its first control, so a missing file means that none
  // arrived and gives "".
  std::string Controls() const {
    return std::filesystem::exists(root_.Host("controls.txt")) ? plat::testing::ReadHostFile(root_.Host("controls.txt"))
                                                               : "";
  }

  // Declared first and so destroyed last, after the manager handle has been closed.
  plat::testing::TempSysroot root_;
  ScHandle scm_;
  std::vector<std::wstring> created_;
};

TEST_F(ServiceTest, RecordsAreKeptAndRemoved) {
  ScHandle service(Create(kName, L"\"C:\\Program Files\\App\\svc.exe\""));
  ASSERT_NE(service.handle, nullptr) << GetLastError();
  // Differs from kName in case alone, so the existing record must be found and the second creation
  // refused.
  EXPECT_EQ(Create(L"TEST SERVICE 1.0", L"C:\\x.exe"), nullptr);  // names ignore case
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));

  // Holds the structure together with the texts it points to. It is used again for the recovery
  // options below, so `config` must not be read after that call.
  std::vector<BYTE> buffer(4096);
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigW(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data()),
                                  static_cast<DWORD>(buffer.size()), &needed));
  const auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->dwStartType, SERVICE_DEMAND_START);
  EXPECT_STREQ(config->lpBinaryPathName, L"\"C:\\Program Files\\App\\svc.exe\"");
  EXPECT_STREQ(config->lpDisplayName, kName);

  SetRecovery(service, {{SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_NONE, 60000}});
  ASSERT_TRUE(QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                                   static_cast<DWORD>(buffer.size()), &needed));
  const auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  EXPECT_EQ(actions->dwResetPeriod, 3600u);
  ASSERT_EQ(actions->cActions, 3u);
  EXPECT_EQ(actions->lpsaActions[1].Type, SC_ACTION_RESTART);
  EXPECT_EQ(actions->lpsaActions[2].Type, SC_ACTION_NONE);
  EXPECT_EQ(actions->lpsaActions[2].Delay, 60000u);

  // The service was never started, so the record goes at once, even though this handle is still
  // open.
  ASSERT_TRUE(DeleteService(service));
  EXPECT_EQ(OpenServiceW(scm_, kName, SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

// Only the fields given change; a value the service cannot have, or a handle without the right,
// changes nothing.
TEST_F(ServiceTest, ConfigChangesOnlyWhatIsGiven) {
  ScHandle service(Create(kName, L"C:\\svc.exe"));
  ASSERT_NE(service.handle, nullptr) << GetLastError();
  ScHandle readOnly(OpenServiceW(scm_, kName, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  ASSERT_NE(readOnly.handle, nullptr);
  // Owns its texts, since the buffer that QueryServiceConfigW filled is freed when `read` returns.
  struct Config {
    DWORD type, start, errorControl;
    std::wstring image, display;
  };
  auto read = [&]() {
    std::vector<BYTE> buffer(4096);
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceConfigW(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data()),
                                    static_cast<DWORD>(buffer.size()), &needed));
    const auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    return Config{c->dwServiceType, c->dwStartType, c->dwErrorControl, c->lpBinaryPathName, c->lpDisplayName};
  };
  struct Case {
    SC_HANDLE handle;
    DWORD type, start, errorControl;
    const wchar_t* image;
    const wchar_t* display;
    DWORD error;  // 0: the change is made
    Config after;
  };
  const DWORD same = SERVICE_NO_CHANGE;
  // The configuration the second change makes; the refused changes after it leave it so.
  const Config changed{SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, L"C:\\new.exe", L"Shown"};
  // The cases run in order on one service, so each starts from what the one before left. The first
  // two change fields, and the third shows that an empty display name leaves "Shown" in place. The
  // refused ones use values just past the range (start type 5 after SERVICE_DISABLED, error
  // control 4 after SERVICE_ERROR_CRITICAL), or pair a bad field with a valid SERVICE_DISABLED to
  // show that nothing is written in part.
  const Case cases[] = {
      {service,
       same,
       SERVICE_DISABLED,
       same,
       nullptr,
       nullptr,
       0,
       {SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, SERVICE_ERROR_NORMAL, L"C:\\svc.exe", kName}},
      {service, same, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, L"C:\\new.exe", L"Shown", 0, changed},
      {service, same, same, same, nullptr, L"", 0, changed},
      {service, same, 5, same, nullptr, nullptr, ERROR_INVALID_PARAMETER, changed},
      {service, SERVICE_KERNEL_DRIVER, SERVICE_DISABLED, same, nullptr, nullptr, ERROR_INVALID_PARAMETER, changed},
      {service, same, same, 4, nullptr, nullptr, ERROR_INVALID_PARAMETER, changed},
      {service, same, SERVICE_DISABLED, same, L"", nullptr, ERROR_INVALID_PARAMETER, changed},
      {readOnly, same, SERVICE_DISABLED, same, nullptr, nullptr, ERROR_ACCESS_DENIED, changed},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    DWORD tag = 7;
    const BOOL ok = ChangeServiceConfigW(c.handle, c.type, c.start, c.errorControl, c.image, nullptr, &tag, nullptr,
                                         nullptr, nullptr, c.display);
    EXPECT_EQ(ok != FALSE, c.error == 0) << i;
    if (c.error != 0) {
      // Checked before `read`, whose own calls may replace the last error.
      EXPECT_EQ(GetLastError(), c.error) << i;
    }
    const Config now = read();
    EXPECT_EQ(now.type, c.after.type) << i;
    EXPECT_EQ(now.start, c.after.start) << i;
    EXPECT_EQ(now.errorControl, c.after.errorControl) << i;
    EXPECT_EQ(now.image, c.after.image) << i;
    EXPECT_EQ(now.display, c.after.display) << i;
  }
}

TEST_F(ServiceTest, StartControlAndStop) {
  ScHandle service(Create(kName, Image("run")));
  ASSERT_NE(service.handle, nullptr);
  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitFor(service, SERVICE_RUNNING));
  EXPECT_FALSE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  const SERVICE_STATUS_PROCESS running = Status(service);
  EXPECT_NE(running.dwProcessId, 0u);
  // Signal 0 delivers nothing; it just checks that the process exists.
  EXPECT_EQ(kill(static_cast<pid_t>(running.dwProcessId), 0), 0);

  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  // The test service's handler answers codes from 128 up with NO_ERROR, so this shows a
  // user-defined control passing through unchanged.
  ASSERT_TRUE(ControlService(service, 200, &status)) << GetLastError();
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_PAUSE, &status));  // not accepted
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));

  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  // The handler reports the pending stop before it answers, and ServiceMain may report the final
  // stop before the status is taken, so either state is right.
  EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING || status.dwCurrentState == SERVICE_STOPPED);
  ASSERT_TRUE(WaitFor(service, SERVICE_STOPPED));
  const SERVICE_STATUS_PROCESS stopped = Status(service);
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwProcessId, 0u);
  // Interrogate is 4 and stop is 1. There is no 2 between them: the refused pause was turned away
  // before it reached the handler.
  EXPECT_EQ(Controls(), "4\n200\n1\n");
}

TEST_F(ServiceTest, ShutdownReachesTheHandler) {
  ScHandle service(Create(kName, Image("run")));
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  ASSERT_TRUE(WaitFor(service, SERVICE_RUNNING));
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_SHUTDOWN, &status)) << GetLastError();
  ASSERT_TRUE(WaitFor(service, SERVICE_STOPPED));
  // The handler treats both requests alike, so the recorded 5 is what shows that a shutdown is not
  // passed on as a stop.
  EXPECT_EQ(Controls(), "5\n");
}

TEST_F(ServiceTest, FailuresAreRestartedAsTheRecordSays) {
  struct Case {
    const char* mode;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"run", "killed"},  // the process is killed from outside
      {"quit", "ends without reporting a stop"},
      {"fail", "reports a stop with an exit code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScHandle service(Create(kName, Image(c.mode)));
    ASSERT_NE(service.handle, nullptr) << GetLastError();
    // The nth failure takes the nth action: failures 1 and 2 restart after 50 ms, failure 3 does
    // nothing and the monitor ends.
    SetRecovery(service, {{SC_ACTION_RESTART, 50}, {SC_ACTION_RESTART, 50}, {SC_ACTION_NONE, 50}});
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    // Three failures: two restarts, then it is left stopped.
    DWORD lastPid = 0;
    // Only "run" needs killing; the other two modes fail by themselves after each start. In round
    // 0 `lastPid` is 0 and any process will do; later rounds wait for a new one.
    for (int round = 0; round < 3 && std::string(c.mode) == "run"; ++round) {
      ASSERT_TRUE(WaitFor(service, SERVICE_RUNNING, 10s, lastPid)) << round;
      lastPid = Status(service).dwProcessId;
      kill(static_cast<pid_t>(lastPid), SIGKILL);
    }
    std::string dir;
    ASSERT_TRUE(plat::svc::RuntimeDir(dir));
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Waits for the monitor rather than for SERVICE_STOPPED, because the service is also without a
    // process between a failure and its restart.
    while (plat::svc::MonitorAlive(dir, plat::svc::Key(kName)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(plat::svc::MonitorAlive(dir, plat::svc::Key(kName)));
    const SERVICE_STATUS_PROCESS s = Status(service);
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
    // Each way of failing must leave a trace in the exit code: the kill, the process exit code 7
    // and the reported 5.
    EXPECT_NE(s.dwWin32ExitCode, 0u);
    const std::string log = plat::testing::ReadHostFile(dir + "/" + plat::svc::Key(kName) + ".log");
    EXPECT_NE(log.find("failure 2: restart"), std::string::npos) << log;
    EXPECT_NE(log.find("failure 3: no restart"), std::string::npos) << log;
    ASSERT_TRUE(DeleteService(service));
    // The service is deleted and its monitor has ended, so TearDown has nothing left to do for it,
    // and the next case can create the same name.
    created_.clear();
  }
}

TEST_F(ServiceTest, CleanStopIsNotRestarted) {
  ScHandle service(Create(kName, Image("run")));
  SetRecovery(service, {{SC_ACTION_RESTART, 10}});
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  ASSERT_TRUE(WaitFor(service, SERVICE_RUNNING));
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(WaitFor(service, SERVICE_STOPPED));
  // Ten times the restart delay, so a wrong restart would have happened by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Status(service).dwCurrentState, SERVICE_STOPPED);
}

// A start that comes as soon as a clean stop shows (a restart: stop, then start) runs the service
// again, also while the stopped service's monitor is still on its way out.
TEST_F(ServiceTest, AStartRightAfterAStopRunsTheServiceAgain) {
  ScHandle service(Create(kName, Image("run")));
  ASSERT_NE(service.handle, nullptr);
  DWORD lastPid = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    // The previous process id is excluded, so a status left over from the last round cannot pass
    // for the new start.
    ASSERT_TRUE(WaitFor(service, SERVICE_RUNNING, 10s, lastPid));
    lastPid = Status(service).dwProcessId;
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    // Polls without a sleep so that the next start follows the stop as closely as possible; a
    // pause here would let the old monitor finish and hide the overlap under test.
    while (Status(service).dwCurrentState != SERVICE_STOPPED) {
    }
  }
}

TEST_F(ServiceTest, DeleteOfARunningServiceWaitsForItsStop) {
  ScHandle service(Create(kName, Image("run")));
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  ASSERT_TRUE(WaitFor(service, SERVICE_RUNNING));
  ASSERT_TRUE(DeleteService(service));
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_FALSE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  // While the service runs its record is just marked, so it can still be opened.
  ScHandle again(OpenServiceW(scm_, kName, SERVICE_QUERY_STATUS));
  EXPECT_NE(again.handle, nullptr);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  const auto until = std::chrono::steady_clock::now() + 10s;
  SC_HANDLE gone = nullptr;
  // Opening the service is the probe for its record. Each handle it yields is closed before the
  // next try, and `gone` ends up null once the record has been removed.
  while ((gone = OpenServiceW(scm_, kName, SERVICE_QUERY_STATUS)) != nullptr &&
         std::chrono::steady_clock::now() < until) {
    CloseServiceHandle(gone);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(gone, nullptr);
}

TEST_F(ServiceTest, StartFailuresAreReported) {
  ScHandle missing(Create(kName, L"C:\\nowhere\\svc.exe"));
  // The start itself fails with the reason, so the caller need not poll the status to learn that
  // the image is missing.
  EXPECT_FALSE(StartServiceW(missing, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Status(missing).dwCurrentState, SERVICE_STOPPED);

  ScHandle readOnly(OpenServiceW(scm_, kName, SERVICE_QUERY_STATUS));
  EXPECT_FALSE(StartServiceW(readOnly, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // A program run outside the manager cannot become a service.
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>("x"), [](DWORD, LPSTR*) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
}

// A pipe server of the test's own: answers each request with `reply` (none: says nothing).
class PipeServer {
 public:
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns. The thread serves a single client.
  PipeServer(const char* name, std::string reply) : reply_(std::move(reply)) {
    path_ = plat::svc::PipeHostPath(name);
    // bind creates the socket file but not the folders above it.
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    listen(fd_, 4);
    thread_ = std::thread([this] {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[256];
      const ssize_t got = read(client, buffer, sizeof buffer);
      if (got > 0) received_.assign(buffer, static_cast<size_t>(got));
      if (!reply_.empty()) write(client, reply_.data(), reply_.size());
      char ignored;
      // Keeps the connection open. Without this a silent server would close at once, and the
      // caller would see the end of the stream instead of running into its time-out.
      read(client, &ignored, 1);  // until the client closes
      close(client);
    });
  }
  ~PipeServer() {
    // Wakes the thread if it is still blocked in accept because no client came. The descriptor is
    // closed after the join, so the thread cannot use a number that has been given to something
    // else.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    // Closing a Unix socket leaves its file behind.
    unlink(path_.c_str());
  }
  // Set by the thread before it replies, so read it after the reply has arrived.
  std::string received_;

 private:
  std::string reply_, path_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(NamedPipeTest, OneCallExchange) {
  // Must come before any PipeServer, since pipe names map to sockets under the system root.
  plat::testing::TempSysroot root;
  char request[] = "ping";
  char reply[8] = {};
  DWORD got = 0;
  EXPECT_FALSE(CallNamedPipeA("\\\\.\\pipe\\nobody", request, 4, reply, sizeof reply, &got, 1000));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(CallNamedPipeA("C:\\file", request, 4, reply, sizeof reply, &got, 1000));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  {
    PipeServer server("\\\\.\\pipe\\Echo", "pong");
    // Asks for "PIPE\echo" while the server was made as "pipe\Echo": neither part depends on case.
    ASSERT_TRUE(CallNamedPipeA("\\\\.\\PIPE\\echo", request, 4, reply, sizeof reply, &got, 1000)) << GetLastError();
    // The reply carries no terminator; `got` gives its length, 4 of the 8 bytes.
    EXPECT_EQ(std::string(reply, got), "pong");
    EXPECT_EQ(server.received_, "ping");
  }
  {
    // A server that never answers holds the caller only for the time-out.
    PipeServer silent("\\\\.\\pipe\\silent", "");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(CallNamedPipeA("\\\\.\\pipe\\silent", request, 4, reply, sizeof reply, &got, 200));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    // Far above the 200 ms asked for, so a busy machine does not fail the test, yet enough to show
    // that the call does not hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

}  // namespace
