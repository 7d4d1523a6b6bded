// What can be done with a process handle: its exit code, its end, its id; and opening one by id.
#include <unistd.h>

#include <cstdlib>

#include "platform/process/hostproc.h"
#include "platform/process/process.h"
#include "platform/process/process_object.h"

namespace {

// The value the system gives the calling process's pseudo-handle.
HANDLE PseudoCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

extern "C" HANDLE GetCurrentProcess() { return PseudoCurrentProcess(); }

extern "C" BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  if (exitCode == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The pseudo-handle is a fixed value, compared before the handle lookup; a process that asks
  // about itself is still running.
  if (process == PseudoCurrentProcess()) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto object = plat::LookupHandleAs<plat::proc::ProcessObject>(process);
  if (!object) return FALSE;
  // The reaper collects an exit status from children alone, so a process opened by id has no code
  // to give once it has ended.
  if (!object->child() && object->Completed()) return Fail(ERROR_NOT_SUPPORTED);
  *exitCode = object->child() ? object->exitCode.load() : STILL_ACTIVE;
  return TRUE;
}

extern "C" BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  if (process == PseudoCurrentProcess()) {
    // The host keeps 8 bits of an exit status, so the full code is recorded first: 5001 would
    // otherwise come back as 5001 & 0xFF = 137.
    plat::proc::RecordOwnExitCode(exitCode);
    // _exit runs no atexit handlers or static destructors; ExitProcess below goes through
    // std::exit, which does.
    _exit(static_cast<int>(exitCode & 0xFF));
  }
  auto object = plat::LookupHandleAs<plat::proc::ProcessObject>(process);
  if (!object) return FALSE;
  DWORD error = ERROR_SUCCESS;
  return object->Terminate(exitCode, error) ? TRUE : Fail(error);
}

extern "C" void ExitProcess(UINT exitCode) {
  plat::proc::RecordOwnExitCode(exitCode);
  std::exit(static_cast<int>(exitCode & 0xFF));
}

extern "C" HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  if (processId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const pid_t pid = static_cast<pid_t>(processId);
  // A process already followed gets another handle to the same object. A new one would be marked
  // as no child, and the exit code of a program started here would be lost to it.
  if (auto started = plat::proc::FindWatched(pid)) return plat::InsertHandle(started);
  int pidfd = -1;
  if (plat::GetHostProcesses().Open(pid, &pidfd) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<plat::proc::ProcessObject>(pid, pidfd, /*child=*/false);
  // Without the watch nothing here would complete the object when the process ends, so a failure
  // to watch fails the open.
  if (!object->valid() || !plat::proc::Watch(object)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return plat::InsertHandle(object);
}

extern "C" DWORD GetProcessId(HANDLE process) {
  if (process == PseudoCurrentProcess()) return static_cast<DWORD>(getpid());
  auto object = plat::LookupHandleAs<plat::proc::ProcessObject>(process);
  return object ? static_cast<DWORD>(object->pid()) : 0;
}
