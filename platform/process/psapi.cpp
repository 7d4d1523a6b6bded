#include "platform/process/psapi.h"

#include <unistd.h>

#include <cwchar>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/process/process.h"
#include "platform/process/toolhelp.h"

namespace {

// The one module a process lists: its image.
HMODULE ImageModule() { return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x400000)); }

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The image of a process as a Windows path: a program started through CreateProcess has the
// Windows path of its command line as its first argument; any other, the host file it runs.
bool ImagePath(DWORD pid, std::wstring* path) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string cmdline = text.str();
  const std::string first = cmdline.substr(0, cmdline.find('\0'));
  if (first.size() > 2 && first[1] == ':' && first[2] == '\\') return plat::Utf8ToWide(first, *path);
  char target[4096] = {};
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof(target) - 1);
  if (n <= 0) return false;
  *path = plat::HostToWindowsPath(std::string(target, static_cast<size_t>(n)));
  return true;
}

}  // namespace

extern "C" BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned) {
  if (processIds == nullptr || bytesReturned == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return FALSE;
  std::vector<DWORD> ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    ids.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  const size_t fit = std::min<size_t>(ids.size(), bytes / sizeof(DWORD));
  std::copy(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(fit), processIds);
  *bytesReturned = static_cast<DWORD>(fit * sizeof(DWORD));
  return TRUE;
}

extern "C" BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* bytesNeeded) {
  if (bytesNeeded == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD pid = process == GetCurrentProcess() ? static_cast<DWORD>(getpid()) : GetProcessId(process);
  if (pid == 0) return FALSE;
  *bytesNeeded = sizeof(HMODULE);
  if (modules != nullptr && bytes >= sizeof(HMODULE)) modules[0] = ImageModule();
  return TRUE;
}

extern "C" DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, WCHAR* fileName, DWORD chars) {
  if (fileName == nullptr || chars == 0 || (module != nullptr && module != ImageModule())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const DWORD pid = process == GetCurrentProcess() ? static_cast<DWORD>(getpid()) : GetProcessId(process);
  if (pid == 0) return 0;
  std::wstring path;
  if (!ImagePath(pid, &path)) {
    SetLastError(ERROR_ACCESS_DENIED);  // the process is gone or not ours to read
    return 0;
  }
  // A buffer too small gets as much as fits with a terminator, as the system does.
  const size_t n = std::min<size_t>(path.size(), chars - 1);
  std::wmemcpy(fileName, path.c_str(), n);
  fileName[n] = L'\0';
  if (n < path.size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<DWORD>(n);
}
