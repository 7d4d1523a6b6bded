// The monitor of one running service: the service manager's part that outlives its caller. It
// detaches, holds the service's lock for its life (so that its end, however it ends, shows the
// service stopped), starts the image, reports SERVICE_STOPPED when the image has ended and carries
// out the recovery actions after a failure. Its standard output and error are the service's log.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/base/textconv.h"
#include "platform/base/time.h"
#include "platform/kernel/sync.h"
#include "platform/process/process.h"
#include "platform/service/svcstate.h"

namespace {

using namespace plat::svc;

constexpr int kAnswerFd = 3;  // the starter reads the outcome of the first start here
bool answered = false;

void Answer(DWORD error) {
  if (answered) return;
  answered = true;
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(error >> (8 * i));
  WriteAll(kAnswerFd, bytes, sizeof bytes);
  close(kAnswerFd);
}

void Note(const std::wstring& name, const char* format, unsigned long a = 0, unsigned long b = 0) {
  const time_t now = time(nullptr);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", localtime(&now));
  fprintf(stderr, "%s svcmon[%d] %s: ", stamp, static_cast<int>(getpid()), plat::WideToUtf8Lossy(name).c_str());
  fprintf(stderr, format, a, b);
  fputc('\n', stderr);
  fflush(stderr);
}

SERVICE_STATUS_PROCESS Stopped(DWORD type, DWORD exitCode, DWORD specific) {
  return SERVICE_STATUS_PROCESS{type, SERVICE_STOPPED, 0, exitCode, specific, 0, 0, 0, 0};
}

// Starts the image; its exit code once it has ended, or nothing when it could not start (the error
// then in `error`).
bool RunImage(const Record& record, DWORD& exitCode, DWORD& error) {
  setenv(kServiceNameVariable, plat::WideToUtf8Lossy(record.name).c_str(), 1);
  std::vector<wchar_t> commandLine(record.imagePath.begin(), record.imagePath.end());
  commandLine.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                      &startup, &process)) {
    error = GetLastError();
    return false;
  }
  Answer(ERROR_SUCCESS);
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hProcess);
  return true;
}

int Monitor(const std::wstring& name) {
  std::string dir;
  if (!RuntimeDir(dir)) {
    Answer(ERROR_PATH_NOT_FOUND);
    return 1;
  }
  const std::string key = Key(name);
  if (LockMonitor(dir, key) < 0) {  // kept open (and locked) until the monitor ends
    Answer(ERROR_SERVICE_ALREADY_RUNNING);
    return 1;
  }
  unsigned failures = 0;
  ULONGLONG lastFailure = 0;
  for (;;) {
    Record record;
    if (!ReadRecord(name, record)) {
      Answer(ERROR_SERVICE_DOES_NOT_EXIST);
      break;
    }
    if (record.deleteFlag) {
      RemoveRecord(name);
      unlink(RuntimeFile(dir, key, ".status").c_str());
      Answer(ERROR_SERVICE_MARKED_FOR_DELETE);
      Note(name, "removed");
      break;
    }
    WriteStatus(dir, key, SERVICE_STATUS_PROCESS{record.type, SERVICE_START_PENDING, 0, 0, 0, 0, 2000, 0, 0});
    DWORD exitCode = 0, error = 0;
    if (!RunImage(record, exitCode, error)) {
      WriteStatus(dir, key, Stopped(record.type, error, 0));
      Answer(error);
      Note(name, "could not start the image (error %lu)", error);
      break;
    }
    SERVICE_STATUS_PROCESS last{};
    const bool reported = ReadStatus(dir, key, last) && last.dwCurrentState == SERVICE_STOPPED;
    const DWORD win32 = reported ? last.dwWin32ExitCode : ERROR_PROCESS_ABORTED;
    WriteStatus(dir, key, Stopped(record.type, win32, reported ? last.dwServiceSpecificExitCode : 0));
    unlink(RuntimeFile(dir, key, ".sock").c_str());
    const bool failed = exitCode != 0 || win32 != ERROR_SUCCESS;
    Note(name, failed ? "ended with a failure (exit code %lu, status %lu)" : "stopped (exit code %lu, status %lu)",
         exitCode, win32);
    if (!ReadRecord(name, record)) break;
    if (record.deleteFlag) continue;  // removed at the top
    if (!failed) break;

    const ULONGLONG now = GetTickCount64();
    if (failures > 0 && record.resetPeriod != INFINITE && now - lastFailure > record.resetPeriod * 1000ull) {
      failures = 0;
    }
    ++failures;
    lastFailure = now;
    if (record.actions.empty()) break;
    const SC_ACTION action = record.actions[std::min<size_t>(failures, record.actions.size()) - 1];
    if (action.Type != SC_ACTION_RESTART) {
      Note(name, "failure %lu: no restart", failures);
      break;
    }
    Note(name, "failure %lu: restart in %lu ms", failures, action.Delay);
    // StartService or DeleteService wake the wait early. The event exists only while the monitor
    // waits here, which tells StartService that this monitor will start the service again.
    HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, WakeEventName(key).c_str());
    if (wake != nullptr) {
      WaitForSingleObject(wake, action.Delay);
      CloseHandle(wake);
    } else {
      Sleep(action.Delay);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Answer(ERROR_INVALID_PARAMETER);
    return 2;
  }
  // A starter that gave up waiting has closed its end of the answer pipe: the answer is then lost,
  // not the monitor (the image gets the default disposition back from the process starter).
  signal(SIGPIPE, SIG_IGN);
  // Detach from the starter: it reaps this first process at once, the second one lives on its own.
  const pid_t child = fork();
  if (child < 0) {
    Answer(ERROR_NOT_ENOUGH_MEMORY);
    return 1;
  }
  if (child > 0) _exit(0);
  setsid();
  std::wstring name;
  if (!plat::Utf8ToWide(argv[1], name)) {
    Answer(ERROR_INVALID_NAME);
    return 2;
  }
  return Monitor(name);
}
