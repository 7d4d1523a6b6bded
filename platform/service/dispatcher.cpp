// The service's own side: the dispatcher that runs ServiceMain and serves control requests, the
// handler registration and status reports.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/base/textconv.h"
#include "platform/service/svcstate.h"

namespace plat::svc {
namespace {

constexpr int kRequestTimeoutMs = 5000;  // a client that connects and says nothing is dropped

// Shared by the dispatcher's thread, the ServiceMain thread and whichever threads report status.
// The mutex guards the fields that change while the service runs.
struct DispatchState {
  std::mutex mutex;
  bool running = false;
  std::wstring name;
  std::string dir, key;
  LPHANDLER_FUNCTION_EX handlerEx = nullptr;
  LPHANDLER_FUNCTION handler = nullptr;
  LPVOID context = nullptr;
  SERVICE_STATUS_PROCESS status{};
  uintptr_t token = 0;  // the status handle given out, 0 before registration
  // Not reset when a dispatcher ends, so a later registration gets a new token: first 0x5C001,
  // then 0x5C002. A handle kept from an earlier run is then refused.
  uintptr_t generation = 0;
};

DispatchState& State() {
  static DispatchState* state = new DispatchState();  // lives for the process: the handler may run at exit
  return *state;
}

// Sets the error and returns the given result, so a failure path is a single return statement.
template <class T>
T Fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}

// Returns a listening descriptor, or -1. The old path has to be removed first because bind refuses
// one that exists.
int Listen(const std::string& path) {
  sockaddr_un address{};
  const int fd = UnixStreamSocket(path, address);
  if (fd < 0) return -1;
  unlink(path.c_str());  // left by an earlier run of the service that did not end cleanly
  // bind creates the socket file with the umask applied, so only the owner gets access to it. The
  // umask belongs to the whole process and is put back right after.
  const mode_t previous = umask(077);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  umask(previous);
  if (!bound || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Only processes of the machine's own account (or the administrator) may control a service.
bool Trusted(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // The kernel notes the peer's ids when it connects, so the client cannot state them itself. A
  // failed query counts as a refusal.
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && (peer.uid == geteuid() || peer.uid == 0);
}

// One exchange: four bytes of control code in, then four bytes of result and the packed status
// out. A client that is refused or sends too little gets no answer, only the close done by
// Dispatch.
void Serve(int client) {
  unsigned char request[4];
  if (!Trusted(client) || !ReadAll(client, request, sizeof request, kRequestTimeoutMs)) return;
  // Little-endian, so 04 00 00 00 is control 4. Each byte is widened before the shift, since a
  // plain int could overflow at 24 bits.
  const DWORD control = static_cast<DWORD>(request[0]) | static_cast<DWORD>(request[1]) << 8 |
                        static_cast<DWORD>(request[2]) << 16 | static_cast<DWORD>(request[3]) << 24;
  DispatchState& d = State();
  LPHANDLER_FUNCTION_EX handlerEx;
  LPHANDLER_FUNCTION handler;
  LPVOID context;
  {
    // The handler is copied out and called without the lock: it will often call SetServiceStatus,
    // which takes the same mutex and would deadlock.
    std::lock_guard<std::mutex> lock(d.mutex);
    handlerEx = d.handlerEx;
    handler = d.handler;
    context = d.context;
  }
  // This answer stands when no handler is registered, as during an early start.
  DWORD rc = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  // The handler runs here, on the dispatcher's thread, as the system runs it.
  if (handlerEx != nullptr) {
    rc = handlerEx(control, 0, nullptr, context);
  } else if (handler != nullptr) {
    // The older handler kind returns nothing, so having run counts as success.
    handler(control);
    rc = ERROR_SUCCESS;
  }
  // An interrogation only asks for the status, which follows in the answer anyway, so a handler
  // that does not implement it is no failure.
  if (rc == ERROR_CALL_NOT_IMPLEMENTED && control == SERVICE_CONTROL_INTERROGATE) rc = ERROR_SUCCESS;
  unsigned char answer[4 + kStatusBytes];
  for (int i = 0; i < 4; ++i) answer[i] = static_cast<unsigned char>(rc >> (8 * i));
  {
    // Packed after the handler has run, so the client sees a state the handler has just reported,
    // such as a pending stop.
    std::lock_guard<std::mutex> lock(d.mutex);
    PackStatus(d.status, answer + 4);
  }
  WriteAll(client, answer, sizeof answer);
}

// Runs `main` on a thread and serves controls until it has returned.
BOOL Dispatch(const std::function<void(const std::wstring&)>& main) {
  // The variable both names the service and shows that the process was started as one; without it
  // there is no manager to connect to.
  const char* variable = getenv(kServiceNameVariable);
  if (variable == nullptr || variable[0] == '\0') return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, FALSE);
  DispatchState& d = State();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    // Tested and set under one lock, so of two simultaneous calls only one goes on.
    if (d.running) return Fail(ERROR_SERVICE_ALREADY_RUNNING, FALSE);
    d.name = Utf8ToWideLossy(variable);
    if (!RuntimeDir(d.dir)) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, FALSE);
    d.key = Key(d.name);
    d.running = true;
    // Held in memory until the first SetServiceStatus; the status file is not written here.
    d.status = SERVICE_STATUS_PROCESS{
        SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0, static_cast<DWORD>(getpid()), 0};
  }
  // Programs this service starts are not the service.
  unsetenv(kServiceNameVariable);
  const std::string socketPath = RuntimeFile(d.dir, d.key, ".sock");
  // Listening begins before ServiceMain runs, so a client that connects early waits in the queue
  // instead of being turned away.
  const int listener = Listen(socketPath);
  // The service thread makes this readable when ServiceMain has returned, which wakes the poll
  // below.
  const int done = eventfd(0, EFD_CLOEXEC);
  if (listener < 0 || done < 0) {
    if (listener >= 0) close(listener);
    if (done >= 0) close(done);
    std::lock_guard<std::mutex> lock(d.mutex);
    d.running = false;
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, FALSE);
  }
  const std::wstring name = d.name;
  // main is captured by reference, which holds only because the thread is joined before Dispatch
  // returns.
  std::thread service([&main, name, done] {
    main(name);
    // An eventfd takes exactly eight bytes, and a count above zero makes it readable.
    const uint64_t one = 1;
    while (write(done, &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {done, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the listener: once ServiceMain has returned, clients still queued are not
    // served.
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // Clients are served one at a time. A silent one is dropped after the time-out, but a slow
        // handler holds up the next client and the end of the loop.
        Serve(client);
        close(client);
      }
    }
  }
  // After a poll failure this still waits until ServiceMain returns by itself.
  service.join();
  close(listener);
  unlink(socketPath.c_str());
  close(done);
  // With the token back at 0, a late status report fails with ERROR_INVALID_HANDLE and no handler
  // of this run can be called again.
  std::lock_guard<std::mutex> lock(d.mutex);
  d.running = false;
  d.handlerEx = nullptr;
  d.handler = nullptr;
  d.token = 0;
  return TRUE;
}

// Callers pass one handler kind and null for the other. Registering again replaces the handler but
// keeps the handle already given out.
SERVICE_STATUS_HANDLE Register(LPHANDLER_FUNCTION_EX handlerEx, LPHANDLER_FUNCTION handler, LPVOID context) {
  if (handlerEx == nullptr && handler == nullptr) return Fail(ERROR_INVALID_PARAMETER, SERVICE_STATUS_HANDLE{});
  DispatchState& d = State();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.running) return Fail(ERROR_SERVICE_DOES_NOT_EXIST, SERVICE_STATUS_HANDLE{});
  d.handlerEx = handlerEx;
  d.handler = handler;
  d.context = context;
  if (d.token == 0) d.token = 0x5C000 + ++d.generation;
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(d.token);
}

}  // namespace
}  // namespace plat::svc

using namespace plat::svc;

// Only the first table entry is used, and ServiceMain gets the name from the environment, not the
// one in the table.
extern "C" BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (table == nullptr || table[0].lpServiceProc == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  const LPSERVICE_MAIN_FUNCTIONW proc = table[0].lpServiceProc;
  return Dispatch([proc](const std::wstring& name) {
    // ServiceMain takes writable strings, so it gets a copy that lives until it returns.
    std::wstring copy = name;
    LPWSTR argv[] = {copy.data(), nullptr};
    proc(1, argv);
  });
}

extern "C" BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (table == nullptr || table[0].lpServiceProc == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  const LPSERVICE_MAIN_FUNCTIONA proc = table[0].lpServiceProc;
  return Dispatch([proc](const std::wstring& name) {
    std::string copy = plat::WideToUtf8Lossy(name);
    LPSTR argv[] = {copy.data(), nullptr};
    proc(1, argv);
  });
}

// The name is checked for null but not compared, since the process runs one service at a time.
extern "C" SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                               LPVOID context) {
  if (serviceName == nullptr) return Fail(ERROR_INVALID_NAME, SERVICE_STATUS_HANDLE{});
  return Register(handler, nullptr, context);
}

extern "C" SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                               LPVOID context) {
  if (serviceName == nullptr) return Fail(ERROR_INVALID_NAME, SERVICE_STATUS_HANDLE{});
  return Register(handler, nullptr, context);
}

extern "C" SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler) {
  if (serviceName == nullptr) return Fail(ERROR_INVALID_NAME, SERVICE_STATUS_HANDLE{});
  return Register(nullptr, handler, nullptr);
}

extern "C" SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler) {
  if (serviceName == nullptr) return Fail(ERROR_INVALID_NAME, SERVICE_STATUS_HANDLE{});
  return Register(nullptr, handler, nullptr);
}

// The file is written while the mutex is held, so concurrent reports reach it in the order in
// which they are stored.
extern "C" BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  if (status == nullptr) return Fail(ERROR_INVALID_ADDRESS, FALSE);
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    return Fail(ERROR_INVALID_DATA, FALSE);
  }
  DispatchState& d = State();
  std::lock_guard<std::mutex> lock(d.mutex);
  // The test for 0 keeps a null handle from matching before anything is registered.
  if (!d.running || d.token == 0 || reinterpret_cast<uintptr_t>(handle) != d.token) {
    return Fail(ERROR_INVALID_HANDLE, FALSE);
  }
  d.status = SERVICE_STATUS_PROCESS{status->dwServiceType,
                                    status->dwCurrentState,
                                    status->dwControlsAccepted,
                                    status->dwWin32ExitCode,
                                    status->dwServiceSpecificExitCode,
                                    status->dwCheckPoint,
                                    status->dwWaitHint,
                                    static_cast<DWORD>(getpid()),
                                    0};
  // If the write fails, the new status still stands in memory and is what Serve reports.
  return WriteStatus(d.dir, d.key, d.status) ? TRUE : Fail(ERROR_CANTWRITE, FALSE);
}
