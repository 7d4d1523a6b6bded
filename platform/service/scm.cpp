// The service manager's calls for its clients: handles, records, start, controls and status.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/base/handles.h"
#include "platform/base/textconv.h"
#include "platform/kernel/sync.h"
#include "platform/service/svcstate.h"

// Carries out service manager calls on state kept outside the calling process: a stored record
// holds the configuration, and a runtime directory holds status, log and socket files under a key
// made from the service name. A manager handle opens or creates a service handle; that handle
// carries just a name and rights, so later calls look up the record or status again. Starting a
// service goes through a separate monitor process, spawned here or woken if it is waiting to
// restart the service. Controls bypass the monitor's answer pipe and go through the service's
// socket. Failures leave their reason in the last error.
extern char** environ;

namespace plat::svc {
namespace {

constexpr int kControlTimeoutMs = 30000;  // the system's wait for a handler or a starting image

// What lies behind both kinds of SC_HANDLE, told apart by a flag, with an empty name for the
// manager. The fields are const, so threads can share one object without a lock, and a call's
// shared_ptr keeps it alive even if another thread closes the handle meanwhile.
class ScObject final : public Object {
 public:
  ScObject(bool manager, std::wstring name, DWORD access)
      : manager_(manager), name_(std::move(name)), access_(access) {}
  bool manager() const { return manager_; }
  const std::wstring& name() const { return name_; }
  // Every bit of `right` must be present, not just one of them: access 0x14 allows 0x10, but not
  // 0x30, since 0x14 & 0x30 is 0x10.
  bool Allows(DWORD right) const { return (access_ & right) == right; }

 private:
  const bool manager_;
  const std::wstring name_;
  const DWORD access_;
};

SC_HANDLE ToHandle(HANDLE handle) { return reinterpret_cast<SC_HANDLE>(handle); }

// Lets a failing check set the last error and return in one statement, whatever the caller's
// return type is.
template <class T>
T Fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}

// Both kinds of handle share one class, so a lookup by type alone would accept a service handle
// where a manager is needed. The flag comparison turns that mix-up into ERROR_INVALID_HANDLE.
std::shared_ptr<ScObject> Lookup(SC_HANDLE handle, bool manager) {
  auto object = LookupHandleAs<ScObject>(reinterpret_cast<HANDLE>(handle));
  if (object && object->manager() != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

// A service handle with the right asked for, or null with the last error set.
std::shared_ptr<ScObject> Service(SC_HANDLE handle, DWORD right) {
  auto service = Lookup(handle, false);
  if (service && !service->Allows(right)) return Fail(ERROR_ACCESS_DENIED, std::shared_ptr<ScObject>());
  return service;
}

// Fills in the two parts that RuntimeFile, MonitorAlive and CurrentStatus need to find a service's
// files. `key` is set only on success, so callers return at once on false, with the last error
// already set.
bool Runtime(const std::wstring& name, std::string& dir, std::string& key) {
  if (!RuntimeDir(dir)) return Fail(ERROR_PATH_NOT_FOUND, false);
  key = Key(name);
  return true;
}

// The monitor program lies beside this library.
std::string MonitorPath() {
  Dl_info info{};
  // The address of this very function makes dladdr name the file it was loaded from:
  // "/opt/a/libx.so" gives "/opt/a/svcmon", and a bare "libx.so" gives "./svcmon". An empty result
  // makes the later spawn fail, which the caller sees as ERROR_FILE_NOT_FOUND.
  if (dladdr(reinterpret_cast<void*>(&MonitorPath), &info) == 0 || info.dli_fname == nullptr) return "";
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/svcmon";
}

// Sole owner of a descriptor, with a negative value meaning none. Copying is deleted because two
// owners would close the same number twice, and the second close could hit a descriptor opened
// since.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor held now; called without an argument it leaves the object empty, so the
  // destructor does nothing more.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Starts the monitor, which detaches itself, starts the image and answers through a pipe with the
// outcome of that start.
DWORD SpawnMonitor(const std::wstring& name, const std::string& dir, const std::string& key) {
  const std::string program = MonitorPath();
  int fds[2];
  // Close-on-exec keeps the pipe out of other programs this process may start at the same moment.
  // A stray copy of the write end would keep the pipe open after the monitor had gone.
  if (pipe2(fds, O_CLOEXEC) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  Fd reader(fds[0]), writer(fds[1]);
  // Append mode adds each monitor's output to what earlier ones wrote, and mode 0600 keeps a newly
  // created log to its owner.
  Fd log(open(RuntimeFile(dir, key, ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (log.get() < 0 || null.get() < 0) return ERROR_CANTWRITE;

  // The child gets /dev/null as input, the log as output and error, and the pipe's write end as
  // descriptor 3, where the monitor writes its answer. Closing from 4 upwards has to come last,
  // because the sources of these copies may lie there.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, log.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, log.get(), 2);
  posix_spawn_file_actions_adddup2(&actions, writer.get(), 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked signal mask and ignored signals survive exec. The monitor therefore starts with
  // nothing blocked and every signal at its default, whatever the calling program has set up for
  // itself.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Held in a variable because argv points into its buffer, which must live until posix_spawn
  // returns.
  std::string nameUtf8 = WideToUtf8Lossy(name);
  char* argv[] = {const_cast<char*>("svcmon"), nameUtf8.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return ERROR_FILE_NOT_FOUND;
  // With the parent's copy of the write end closed, a monitor that dies without answering brings
  // the pipe to its end, so the read need not sit out the full timeout.
  writer.reset();
  // The first monitor process only forks the lasting one and ends.
  int ignored = 0;
  // Reaps the short-lived first process so that it leaves no zombie in the caller; a signal that
  // interrupts the wait just repeats it.
  while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  unsigned char answer[4];
  // Any incomplete answer, whether through a timeout or a pipe that closed early, is reported as a
  // timeout.
  if (!ReadAll(reader.get(), answer, sizeof answer, kControlTimeoutMs)) return ERROR_SERVICE_REQUEST_TIMEOUT;
  // The monitor sends its error code lowest byte first: ERROR_SERVICE_ALREADY_RUNNING, 1056,
  // arrives as 0x20, 0x04, 0, 0 and becomes 32 + 4 * 256. The casts come before the shifts so that
  // the top byte is not shifted into the sign bit of an int.
  return static_cast<DWORD>(answer[0]) | static_cast<DWORD>(answer[1]) << 8 | static_cast<DWORD>(answer[2]) << 16 |
         static_cast<DWORD>(answer[3]) << 24;
}

// The event exists only while a monitor waits between a failure and its restart. Failing to open
// it is therefore normal and ignored: a monitor busy with a running image rereads the record when
// the image ends.
void WakeMonitor(const std::string& key) {
  HANDLE wake = OpenEventW(EVENT_MODIFY_STATE, FALSE, WakeEventName(key).c_str());
  if (wake != nullptr) {
    SetEvent(wake);
    CloseHandle(wake);
  }
}

}  // namespace
}  // namespace plat::svc

using namespace plat::svc;

// Only the local machine is served, named by null or an empty string. The database may be null or
// "ServicesActive" in any case, but an empty database name is refused. The runtime directory is
// checked here so that a missing one shows at the first call.
extern "C" SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
  if (machineName != nullptr && machineName[0] != L'\0') return Fail(ERROR_INVALID_NAME, SC_HANDLE{});
  if (databaseName != nullptr && !plat::EqualsNoCase(databaseName, L"ServicesActive")) {
    return Fail(ERROR_INVALID_NAME, SC_HANDLE{});
  }
  std::string dir;
  if (!RuntimeDir(dir)) return Fail(ERROR_PATH_NOT_FOUND, SC_HANDLE{});
  SetLastError(ERROR_SUCCESS);
  return ToHandle(plat::InsertHandle(std::make_shared<ScObject>(true, L"", desiredAccess)));
}

extern "C" SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess) {
  // The machine name is settled here, so the wide call gets null for it. A null database name is
  // passed on as null, because an empty string would be refused.
  if (machineName != nullptr && machineName[0] != '\0') return Fail(ERROR_INVALID_NAME, SC_HANDLE{});
  const std::wstring database = databaseName ? plat::Utf8ToWideLossy(databaseName) : L"";
  return OpenSCManagerW(nullptr, databaseName ? database.c_str() : nullptr, desiredAccess);
}

extern "C" SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
  if (!Lookup(manager, true)) return nullptr;
  // A name of 256 characters still passes; 257 is refused.
  if (serviceName == nullptr || serviceName[0] == L'\0' || wcslen(serviceName) > 256) {
    return Fail(ERROR_INVALID_NAME, SC_HANDLE{});
  }
  // Read only to prove that the service exists; the handle keeps the name, not the record. A
  // service marked for deletion still opens, and the calls that care test the mark themselves.
  Record record;
  if (!ReadRecord(serviceName, record)) return nullptr;
  SetLastError(ERROR_SUCCESS);
  return ToHandle(plat::InsertHandle(std::make_shared<ScObject>(false, serviceName, desiredAccess)));
}

extern "C" SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess) {
  // Null has to be caught before the conversion to wide characters, so a null name is reported
  // even when the manager handle is bad too.
  if (serviceName == nullptr) return Fail(ERROR_INVALID_NAME, SC_HANDLE{});
  return OpenServiceW(manager, plat::Utf8ToWideLossy(serviceName).c_str(), desiredAccess);
}

extern "C" BOOL CloseServiceHandle(SC_HANDLE handle) {
  // A close that succeeds leaves the last error alone: callers close their handles on the way out
  // of a failure and report the failure's own error afterwards.
  const DWORD previous = GetLastError();
  // Either kind of service manager handle may be closed, so no manager flag is compared. The type
  // is checked before removal so that some other object's handle passed by mistake stays open.
  if (!plat::LookupHandleAs<ScObject>(reinterpret_cast<HANDLE>(handle))) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!plat::RemoveHandle(reinterpret_cast<HANDLE>(handle))) return Fail(ERROR_INVALID_HANDLE, FALSE);
  SetLastError(previous);
  return TRUE;
}

extern "C" SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                                    DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                                    LPCWSTR, LPDWORD tagId, LPCWSTR, LPCWSTR, LPCWSTR) {
  auto scm = Lookup(manager, true);
  if (!scm) return nullptr;
  if (!scm->Allows(SC_MANAGER_CREATE_SERVICE)) return Fail(ERROR_ACCESS_DENIED, SC_HANDLE{});
  // Beyond the length limit that OpenServiceW shares, a new name must not contain a slash of
  // either kind.
  if (serviceName == nullptr || serviceName[0] == L'\0' || wcslen(serviceName) > 256 || wcschr(serviceName, L'\\') ||
      wcschr(serviceName, L'/')) {
    return Fail(ERROR_INVALID_NAME, SC_HANDLE{});
  }
  // The interactive flag is masked out before the comparison: 0x110 becomes 0x10, an own-process
  // service, and passes, while the shared-process type 0x20 is refused.
  if (binaryPathName == nullptr || binaryPathName[0] == L'\0' || startType > SERVICE_DISABLED ||
      errorControl > SERVICE_ERROR_CRITICAL ||
      (serviceType & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS) {
    return Fail(ERROR_INVALID_PARAMETER, SC_HANDLE{});
  }
  Record existing;
  // A name stays taken until its record is gone. The two errors tell the caller whether the
  // service is there to stay or just waiting for its monitor to remove it.
  if (ReadRecord(serviceName, existing)) {
    return Fail(existing.deleteFlag ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS, SC_HANDLE{});
  }
  Record record;
  record.name = serviceName;
  record.type = serviceType;
  record.startType = startType;
  record.errorControl = errorControl;
  record.imagePath = binaryPathName;
  // Falls back to the service name, so that a display name is always present; ChangeServiceConfigW
  // relies on this when it ignores an empty one.
  record.displayName = displayName != nullptr && displayName[0] != L'\0' ? displayName : serviceName;
  if (DWORD rc = WriteRecord(record); rc != ERROR_SUCCESS) return Fail(rc, SC_HANDLE{});
  if (tagId != nullptr) *tagId = 0;
  SetLastError(ERROR_SUCCESS);
  return ToHandle(plat::InsertHandle(std::make_shared<ScObject>(false, serviceName, desiredAccess)));
}

// Removal takes one of two paths. With no monitor alive the record goes at once; otherwise it is
// only marked, and TRUE then means that deletion is pending. Until the monitor acts, a second
// delete, a start or a create under that name gets ERROR_SERVICE_MARKED_FOR_DELETE.
extern "C" BOOL DeleteService(SC_HANDLE handle) {
  auto service = Service(handle, DELETE);
  if (!service) return FALSE;
  Record record;
  if (!ReadRecord(service->name(), record)) return FALSE;
  if (record.deleteFlag) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
  std::string dir, key;
  if (!Runtime(service->name(), dir, key)) return FALSE;
  if (MonitorAlive(dir, key)) {
    // Its monitor removes the record once the service has stopped (or, between a failure and its
    // restart, at once when woken).
    if (DWORD rc = MarkForDelete(service->name()); rc != ERROR_SUCCESS) return Fail(rc, FALSE);
    // Must follow the mark: a woken monitor rereads the record at the top of its loop and, without
    // the mark, would start the service again.
    WakeMonitor(key);
    return TRUE;
  }
  if (DWORD rc = RemoveRecord(service->name()); rc != ERROR_SUCCESS) return Fail(rc, FALSE);
  // The last status outlives its monitor, so it has to be removed along with the record.
  unlink(RuntimeFile(dir, key, ".status").c_str());
  return TRUE;
}

extern "C" BOOL QueryServiceConfigW(SC_HANDLE handle, LPQUERY_SERVICE_CONFIGW config, DWORD bufferBytes,
                                    LPDWORD bytesNeeded) {
  auto service = Service(handle, SERVICE_QUERY_CONFIG);
  if (!service) return FALSE;
  if (bytesNeeded == nullptr) return Fail(ERROR_INVALID_ADDRESS, FALSE);
  Record record;
  if (!ReadRecord(service->name(), record)) return FALSE;
  const std::wstring account = L"LocalSystem";
  // The 5 counts the terminators of the five strings placed below, two of them empty. A path of 10
  // characters and a display name of 4 give 10 + 4 + 11 + 5 = 30, matching the 11 + 1 + 1 + 12 + 5
  // characters copied.
  const size_t texts = record.imagePath.size() + record.displayName.size() + account.size() + 5;
  const DWORD needed = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGW) + texts * sizeof(wchar_t));
  *bytesNeeded = needed;
  // The needed size is already stored at this point, so a caller can ask with a null buffer,
  // allocate and call again.
  if (config == nullptr || bufferBytes < needed) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  wchar_t* cursor = reinterpret_cast<wchar_t*>(config + 1);
  // Copies a string with its terminator to the cursor, moves the cursor past it and returns where
  // the copy starts. The strings thus lie behind the structure in the caller's own buffer and need
  // no separate freeing.
  auto place = [&cursor](const std::wstring& text) {
    wchar_t* at = cursor;
    wmemcpy(at, text.c_str(), text.size() + 1);
    cursor += text.size() + 1;
    return at;
  };
  config->dwServiceType = record.type;
  config->dwStartType = record.startType;
  config->dwErrorControl = record.errorControl;
  config->lpBinaryPathName = place(record.imagePath);
  config->lpLoadOrderGroup = place(L"");
  config->dwTagId = 0;
  config->lpDependencies = place(L"");
  config->lpServiceStartName = place(account);
  config->lpDisplayName = place(record.displayName);
  return TRUE;
}

extern "C" BOOL ChangeServiceConfigW(SC_HANDLE handle, DWORD serviceType, DWORD startType, DWORD errorControl,
                                     LPCWSTR binaryPathName, LPCWSTR, LPDWORD tagId, LPCWSTR, LPCWSTR, LPCWSTR,
                                     LPCWSTR displayName) {
  auto service = Service(handle, SERVICE_CHANGE_CONFIG);
  if (!service) return FALSE;
  // SERVICE_NO_CHANGE is the largest DWORD and would fail each range check, so it is let through
  // ahead of them.
  const bool typeOk =
      serviceType == SERVICE_NO_CHANGE || (serviceType & ~SERVICE_INTERACTIVE_PROCESS) == SERVICE_WIN32_OWN_PROCESS;
  if (!typeOk || (startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) ||
      (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL) ||
      (binaryPathName != nullptr && binaryPathName[0] == L'\0')) {
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  Record record;
  // Starts from the stored record, so that every setting the caller leaves alone is written back
  // with its present value.
  if (!ReadRecord(service->name(), record)) return FALSE;
  if (record.deleteFlag) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
  if (serviceType != SERVICE_NO_CHANGE) record.type = serviceType;
  if (startType != SERVICE_NO_CHANGE) record.startType = startType;
  if (errorControl != SERVICE_NO_CHANGE) record.errorControl = errorControl;
  if (binaryPathName != nullptr) record.imagePath = binaryPathName;
  // An empty display name keeps the one there (a service always has one).
  if (displayName != nullptr && displayName[0] != L'\0') record.displayName = displayName;
  if (DWORD rc = WriteConfig(record); rc != ERROR_SUCCESS) return Fail(rc, FALSE);
  if (tagId != nullptr) *tagId = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

extern "C" BOOL ChangeServiceConfig2W(SC_HANDLE handle, DWORD infoLevel, LPVOID info) {
  auto service = Service(handle, SERVICE_CHANGE_CONFIG);
  if (!service) return FALSE;
  if (info == nullptr) return Fail(ERROR_INVALID_ADDRESS, FALSE);
  // Stays in place when neither branch below matches, so an unknown level is refused at the end.
  DWORD rc = ERROR_INVALID_LEVEL;
  if (infoLevel == SERVICE_CONFIG_FAILURE_ACTIONS) {
    const auto* actions = static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
    if (actions->cActions > 0 && actions->lpsaActions == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (actions->cActions > 64) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    Record record;
    if (!ReadRecord(service->name(), record)) return FALSE;
    // A null action list keeps the actions there; an empty one removes them.
    std::vector<SC_ACTION> list = record.actions;
    if (actions->lpsaActions != nullptr) list.assign(actions->lpsaActions, actions->lpsaActions + actions->cActions);
    // The reset period is replaced in any case, even when a null list has kept the stored actions.
    rc = WriteFailureActions(service->name(), actions->dwResetPeriod, list);
  } else if (infoLevel == SERVICE_CONFIG_DESCRIPTION) {
    const auto* description = static_cast<const SERVICE_DESCRIPTIONW*>(info);
    rc = WriteDescription(service->name(), description->lpDescription ? description->lpDescription : L"");
  }
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc, FALSE);
}

extern "C" BOOL QueryServiceConfig2W(SC_HANDLE handle, DWORD infoLevel, LPBYTE buffer, DWORD bufferBytes,
                                     LPDWORD bytesNeeded) {
  auto service = Service(handle, SERVICE_QUERY_CONFIG);
  if (!service) return FALSE;
  if (bytesNeeded == nullptr) return Fail(ERROR_INVALID_ADDRESS, FALSE);
  Record record;
  if (!ReadRecord(service->name(), record)) return FALSE;
  if (infoLevel == SERVICE_CONFIG_FAILURE_ACTIONS) {
    const DWORD needed =
        static_cast<DWORD>(sizeof(SERVICE_FAILURE_ACTIONSW) + record.actions.size() * sizeof(SC_ACTION));
    *bytesNeeded = needed;
    if (buffer == nullptr || bufferBytes < needed) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    auto* out = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer);
    // The actions follow the structure directly in the caller's buffer, so three of them need its
    // size plus 3 * sizeof(SC_ACTION). With no actions, the pointer handed out is null rather than
    // one to the end of the buffer.
    auto* list = reinterpret_cast<SC_ACTION*>(out + 1);
    for (size_t i = 0; i < record.actions.size(); ++i) list[i] = record.actions[i];
    *out = SERVICE_FAILURE_ACTIONSW{record.resetPeriod, nullptr, nullptr, static_cast<DWORD>(record.actions.size()),
                                    record.actions.empty() ? nullptr : list};
    return TRUE;
  }
  if (infoLevel == SERVICE_CONFIG_DESCRIPTION) {
    const DWORD needed =
        static_cast<DWORD>(sizeof(SERVICE_DESCRIPTIONW) + (record.description.size() + 1) * sizeof(wchar_t));
    *bytesNeeded = needed;
    if (buffer == nullptr || bufferBytes < needed) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    auto* out = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer);
    // The text sits right behind the structure, and the extra character counted in `needed` is its
    // terminator.
    out->lpDescription = reinterpret_cast<wchar_t*>(out + 1);
    wmemcpy(out->lpDescription, record.description.c_str(), record.description.size() + 1);
    return TRUE;
  }
  return Fail(ERROR_INVALID_LEVEL, FALSE);
}

// Refuses deleted and disabled services first, then either wakes a monitor that is waiting to
// restart the service or, once no monitor is alive, spawns one and returns the outcome it sends
// back.
extern "C" BOOL StartServiceW(SC_HANDLE handle, DWORD, LPCWSTR*) {
  auto service = Service(handle, SERVICE_START);
  if (!service) return FALSE;
  Record record;
  if (!ReadRecord(service->name(), record)) return FALSE;
  if (record.deleteFlag) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
  if (record.startType == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED, FALSE);
  std::string dir, key;
  if (!Runtime(service->name(), dir, key)) return FALSE;
  // A monitor alive beside a stopped service either waits to restart it after a failure (it holds
  // its wake event only then: the wait ends now) or is ending after a stop, when a new monitor
  // starts the service once the old one has gone: woken, an ending monitor would start nothing.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kControlTimeoutMs);
  while (MonitorAlive(dir, key)) {
    if (CurrentStatus(dir, key).dwCurrentState != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING, FALSE);
    HANDLE wake = OpenEventW(EVENT_MODIFY_STATE, FALSE, WakeEventName(key).c_str());
    if (wake != nullptr) {
      // Written before the event is set: a caller that asks for the status right after this call
      // sees a pending start, not the old stop. Written later, it could overwrite what the woken
      // monitor has reported by then.
      WriteStatus(dir, key, SERVICE_STATUS_PROCESS{record.type, SERVICE_START_PENDING, 0, 0, 0, 0, 2000, 0, 0});
      SetEvent(wake);
      CloseHandle(wake);
      // Success here means only that the restart was brought forward. If the image then fails to
      // start, the error appears in the service's status, not in this call's result.
      return TRUE;
    }
    if (std::chrono::steady_clock::now() > until) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const DWORD rc = SpawnMonitor(service->name(), dir, key);
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc, FALSE);
}

extern "C" BOOL StartServiceA(SC_HANDLE handle, DWORD argc, LPCSTR*) { return StartServiceW(handle, argc, nullptr); }

namespace {

// Maps a control to the access right its sender must hold. ControlService has already refused
// codes 6 to 127, so the default case gets only 128 to 255.
DWORD RightFor(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    default:
      return SERVICE_USER_DEFINED_CONTROL;
  }
}

// Whether the service's last report lets this control through.
DWORD Admits(const SERVICE_STATUS_PROCESS& status, DWORD control) {
  if (status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  // Asking for a report needs no accept bit, only a service that is not stopped. Codes from 128 up
  // also pass, as no test below names them.
  if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
  const DWORD accepted = status.dwControlsAccepted;
  if ((control == SERVICE_CONTROL_STOP && !(accepted & SERVICE_ACCEPT_STOP)) ||
      (control == SERVICE_CONTROL_SHUTDOWN && !(accepted & SERVICE_ACCEPT_SHUTDOWN)) ||
      ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
       !(accepted & SERVICE_ACCEPT_PAUSE_CONTINUE))) {
    // A pending start or stop gives the error for a service that cannot take the control at
    // present; in any other state, the missing accept bit makes the control itself invalid for
    // this service.
    return status.dwCurrentState == SERVICE_START_PENDING || status.dwCurrentState == SERVICE_STOP_PENDING
               ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL
               : ERROR_INVALID_SERVICE_CONTROL;
  }
  return ERROR_SUCCESS;
}

// Keeps the seven fields the two structures share and drops the process id and the service flags.
void ToStatus(const SERVICE_STATUS_PROCESS& in, LPSERVICE_STATUS out) {
  *out = SERVICE_STATUS{
      in.dwServiceType, in.dwCurrentState, in.dwControlsAccepted, in.dwWin32ExitCode, in.dwServiceSpecificExitCode,
      in.dwCheckPoint,  in.dwWaitHint};
}

}  // namespace

extern "C" BOOL ControlService(SC_HANDLE handle, DWORD control, LPSERVICE_STATUS status) {
  if (status == nullptr) return Fail(ERROR_INVALID_ADDRESS, FALSE);
  // Leaves 1 to 5 and 128 to 255, so the code fits in the single request byte used below.
  if (control == 0 || (control > SERVICE_CONTROL_SHUTDOWN && control < 128) || control > 255) {
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  auto service = Service(handle, RightFor(control));
  if (!service) return FALSE;
  std::string dir, key;
  if (!Runtime(service->name(), dir, key)) return FALSE;
  SERVICE_STATUS_PROCESS current = CurrentStatus(dir, key);
  // Filled in before the control is judged, so that a refused caller still learns the state that
  // led to the refusal.
  ToStatus(current, status);
  if (DWORD rc = Admits(current, control); rc != ERROR_SUCCESS) return Fail(rc, FALSE);

  // A service can end between the status read and this connection, so a missing socket is an
  // ordinary refusal.
  Fd channel(ConnectUnix(RuntimeFile(dir, key, ".sock")));
  if (channel.get() < 0) return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, FALSE);
  unsigned char request[4] = {static_cast<unsigned char>(control), 0, 0, 0};
  unsigned char answer[4 + kStatusBytes];
  if (!WriteAll(channel.get(), request, sizeof request)) return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, FALSE);
  if (!ReadAll(channel.get(), answer, sizeof answer, kControlTimeoutMs)) {
    // errno is read straight after the failed read, before another call can change it; it
    // separates a handler that took too long from a connection that broke.
    return Fail(errno == ETIMEDOUT ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_SERVICE_CANNOT_ACCEPT_CTRL, FALSE);
  }
  const DWORD rc = static_cast<DWORD>(answer[0]) | static_cast<DWORD>(answer[1]) << 8 |
                   static_cast<DWORD>(answer[2]) << 16 | static_cast<DWORD>(answer[3]) << 24;
  // The answer is an error code of four bytes followed by the packed status. The status is passed
  // on even when the code reports a failure, replacing the earlier one.
  UnpackStatus(answer + 4, current);
  ToStatus(current, status);
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc, FALSE);
}

extern "C" BOOL QueryServiceStatusEx(SC_HANDLE handle, int infoLevel, LPBYTE buffer, DWORD bufferBytes,
                                     LPDWORD bytesNeeded) {
  if (infoLevel != SC_STATUS_PROCESS_INFO) return Fail(ERROR_INVALID_LEVEL, FALSE);
  auto service = Service(handle, SERVICE_QUERY_STATUS);
  if (!service) return FALSE;
  if (bytesNeeded == nullptr) return Fail(ERROR_INVALID_ADDRESS, FALSE);
  *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (buffer == nullptr || bufferBytes < sizeof(SERVICE_STATUS_PROCESS)) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::string dir, key;
  if (!Runtime(service->name(), dir, key)) return FALSE;
  const SERVICE_STATUS_PROCESS current = CurrentStatus(dir, key);
  // Copied bytewise, since a byte buffer from the caller need not be aligned for the structure.
  memcpy(buffer, &current, sizeof current);
  return TRUE;
}

extern "C" BOOL QueryServiceStatus(SC_HANDLE handle, LPSERVICE_STATUS status) {
  if (status == nullptr) return Fail(ERROR_INVALID_ADDRESS, FALSE);
  SERVICE_STATUS_PROCESS current{};
  DWORD needed = 0;
  // Going through the extended query applies the same handle and right checks. `needed` goes
  // unread, but that call refuses a null pointer in its place.
  if (!QueryServiceStatusEx(handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&current), sizeof current,
                            &needed)) {
    return FALSE;
  }
  ToStatus(current, status);
  return TRUE;
}
