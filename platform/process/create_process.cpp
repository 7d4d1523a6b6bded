// CreateProcess: the command line becomes an argv, the program a host file, the current directory a
// host folder, and the child is handed to the reaper.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/base/hostfs.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/process/cmdline.h"
#include "platform/process/hostproc.h"
#include "platform/process/process.h"
#include "platform/process/process_object.h"
#include "platform/process/program_search.h"

extern char** environ;

namespace plat::proc {
namespace {

constexpr char kSysrootVar[] = "AGENT_SYSROOT";

DWORD SpawnError(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case EAGAIN:
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return static_cast<DWORD>(ErrnoToWinError(err));
  }
}

bool HasVariable(const std::vector<std::string>& env, const char* name) {
  const size_t n = std::strlen(name);
  for (const auto& e : env) {
    if (e.size() > n && e.compare(0, n, name) == 0 && e[n] == '=') return true;
  }
  return false;
}

// The caller's environment, or the block given. The system root always goes with the child: a
// program started without it would not find its machine.
bool BuildEnvironment(const void* block, bool wide, std::vector<std::string>& env) {
  if (block == nullptr) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    return true;
  }
  if (wide) {
    for (auto p = static_cast<const wchar_t*>(block); *p != L'\0'; p += std::wcslen(p) + 1) {
      std::string entry;
      if (!WideToUtf8(p, entry)) return false;
      env.push_back(std::move(entry));
    }
  } else {
    for (auto p = static_cast<const char*>(block); *p != '\0'; p += std::strlen(p) + 1) env.emplace_back(p);
  }
  // Entries without a name ("=C:=C:\Work", the per-drive folders) mean nothing to the host.
  std::erase_if(env, [](const std::string& e) { return e.empty() || e[0] == '=' || e.find('=') == std::string::npos; });
  const char* sysroot = std::getenv(kSysrootVar);
  if (sysroot != nullptr && !HasVariable(env, kSysrootVar)) env.push_back(std::string(kSysrootVar) + "=" + sysroot);
  return true;
}

bool IsFolder(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The host folder the child starts in. A folder given must exist on a drive of the machine
// (ERROR_DIRECTORY), as a current directory must; the caller's current directory is used when it
// maps, else the child keeps the host's (and starts in the System folder).
bool WorkingFolder(const wchar_t* given, std::string& host) {
  std::wstring normalized;
  if (given != nullptr) {
    if (NormalizeWindowsPath(given, normalized) && normalized[0] != kHostDrive && MapPath(normalized, host) &&
        IsFolder(host)) {
      return true;
    }
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  if (!MapPath(CurrentDirectory(), host) || !IsFolder(host)) host.clear();
  return true;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The pipe a child leaves its full exit code in: both ends close-on-exec (the child gets the write
// end as a copy), the read end non-blocking, the write end above the child's number for it. False
// when none can be made: the child's code is then the host's 8 bits.
struct ExitPipe {
  int read = -1;
  int write = -1;
  ~ExitPipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  bool Open() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    read = ends[0];
    write = ends[1];
    if (write <= kExitRecordChildFd) {
      const int moved = fcntl(write, F_DUPFD_CLOEXEC, kExitRecordChildFd + 1);
      close(write);
      write = moved;
    }
    return write >= 0 && fcntl(read, F_SETFL, O_NONBLOCK) == 0;
  }
};

}  // namespace

BOOL CreateProcess(const wchar_t* applicationName, const wchar_t* commandLine, DWORD flags, const void* environment,
                   const wchar_t* currentDirectory, PROCESS_INFORMATION* info) {
  if (info == nullptr || (applicationName == nullptr && commandLine == nullptr)) return Fail(ERROR_INVALID_PARAMETER);
  if ((flags & CREATE_SUSPENDED) != 0) return Fail(ERROR_NOT_SUPPORTED);

  // Without a command line the application name is the whole of it.
  const std::wstring line =
      commandLine != nullptr ? std::wstring(commandLine) : L"\"" + std::wstring(applicationName) + L"\"";
  const std::vector<std::wstring> args = SplitCommandLine(line);

  SpawnRequest request;
  const bool found = applicationName != nullptr ? MapProgramPath(applicationName, request.program)
                                                : FindProgram(args[0], request.program);
  if (!found) return FALSE;
  if (!WorkingFolder(currentDirectory, request.workingDir)) return FALSE;
  if (!BuildEnvironment(environment, (flags & CREATE_UNICODE_ENVIRONMENT) != 0, request.env)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // The child is told where to leave its full exit code; a name it inherited from its own starter
  // is not for it.
  std::erase_if(request.env, [](const std::string& e) {
    return e.compare(0, sizeof(kExitRecordVar) - 1, kExitRecordVar) == 0 && e.size() >= sizeof(kExitRecordVar) &&
           e[sizeof(kExitRecordVar) - 1] == '=';
  });
  ExitPipe exitPipe;
  struct stat pipeStat {};
  if (exitPipe.Open() && fstat(exitPipe.write, &pipeStat) == 0) {
    request.exitRecordFd = exitPipe.write;
    request.env.push_back(std::string(kExitRecordVar) + "=" + std::to_string(getpid()) + ":" +
                          std::to_string(kExitRecordChildFd) + ":" + std::to_string(pipeStat.st_ino));
  }
  for (const auto& a : args) {
    std::string arg;
    if (!WideToUtf8(a, arg)) return Fail(ERROR_INVALID_PARAMETER);
    request.argv.push_back(std::move(arg));
  }

  HostProcesses& host = GetHostProcesses();
  pid_t pid = 0;
  int pidfd = -1;
  if (int err = host.Spawn(request, &pid, &pidfd); err != 0) return Fail(SpawnError(err));

  auto process = std::make_shared<ProcessObject>(pid, pidfd, /*child=*/true);
  if (request.exitRecordFd >= 0) {
    process->SetExitRecord(exitPipe.read);
    exitPipe.read = -1;
  }
  if (!process->valid() || !Watch(process)) {
    // A child nobody could wait for is ended and reaped now rather than left behind.
    host.Signal(pidfd, SIGKILL);
    siginfo_t status;
    waitid(P_PIDFD, static_cast<id_t>(pidfd), &status, WEXITED);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  info->hProcess = InsertHandle(process);
  info->hThread = InsertHandle(process->thread());
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = static_cast<DWORD>(pid);  // the host's id of a process's first thread
  return TRUE;
}

}  // namespace plat::proc

extern "C" BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                               LPSECURITY_ATTRIBUTES, BOOL, DWORD creationFlags, LPVOID environment,
                               LPCWSTR currentDirectory, LPSTARTUPINFOW, LPPROCESS_INFORMATION processInformation) {
  return plat::proc::CreateProcess(applicationName, commandLine, creationFlags, environment, currentDirectory,
                                   processInformation);
}

extern "C" BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                               BOOL, DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA,
                               LPPROCESS_INFORMATION processInformation) {
  // Narrow texts are in the ANSI code page, UTF-8 here.
  std::wstring app;
  std::wstring line;
  std::wstring folder;
  if ((applicationName != nullptr && !plat::Utf8ToWide(applicationName, app)) ||
      (commandLine != nullptr && !plat::Utf8ToWide(commandLine, line)) ||
      (currentDirectory != nullptr && !plat::Utf8ToWide(currentDirectory, folder))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return plat::proc::CreateProcess(applicationName != nullptr ? app.c_str() : nullptr,
                                   commandLine != nullptr ? line.c_str() : nullptr, creationFlags, environment,
                                   currentDirectory != nullptr ? folder.c_str() : nullptr, processInformation);
}
