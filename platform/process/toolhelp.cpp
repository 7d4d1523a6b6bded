// Process snapshots over /proc, and process times.
#include "platform/process/toolhelp.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/handles.h"
#include "platform/base/textconv.h"
#include "platform/base/time.h"
#include "platform/process/process.h"
#include "platform/process/process_object.h"

namespace plat::proc {
namespace {

constexpr size_t kMaxProcFileBytes = 64 * 1024;
constexpr const char* kFirstProcessName = "winlogon.exe";

struct Entry {
  DWORD pid = 0;
  DWORD parent = 0;
  DWORD threads = 0;
  std::wstring name;
};

class Snapshot : public Object {
 public:
  explicit Snapshot(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  std::vector<Entry> entries_;
  size_t next_ = 0;
};

std::string ReadProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(kMaxProcFileBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(in ? bytes.size() : static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// The fields of /proc/<pid>/stat after the command name (which may hold blanks and parentheses):
// [0] is the state, so field N of the manual is [N - 3].
bool StatFields(pid_t pid, std::string& comm, std::vector<std::string>& fields) {
  const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  fields.clear();
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields.size() >= 20;
}

// A program started through CreateProcess has the Windows path of its command line as its first
// argument: its file name follows the last backslash.
std::wstring ProgramName(pid_t pid, const std::string& comm) {
  const std::string cmdline = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::string first = cmdline.substr(0, cmdline.find('\0'));
  const size_t slash = first.find_last_of("/\\");
  if (slash != std::string::npos) first.erase(0, slash + 1);
  return Utf8ToWideLossy(first.empty() ? comm : first);
}

// A system root without its trailing separators, so that "/m/" and "/m" name one machine.
std::string RootKey(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// The system root a process was started in (its AGENT_SYSROOT), or "" when it names none or its
// environment cannot be read.
std::string MachineOf(pid_t pid) {
  static constexpr char kVar[] = "AGENT_SYSROOT=";
  const std::string vars = ReadProcFile("/proc/" + std::to_string(pid) + "/environ");
  for (size_t at = 0; at < vars.size();) {
    const size_t end = std::min(vars.find('\0', at), vars.size());
    if (vars.compare(at, sizeof(kVar) - 1, kVar) == 0) {
      return RootKey(vars.substr(at + sizeof(kVar) - 1, end - at - (sizeof(kVar) - 1)));
    }
    at = end + 1;
  }
  return {};
}

// Several simulated machines share one host: a process started in another machine is not one of
// this machine's, or a program would count another machine's copy of itself as already running.
// Host processes that name no machine are everyone's; the caller is always its own.
bool OnThisMachine(pid_t pid, const std::string& ownRoot) {
  if (ownRoot.empty() || pid == getpid()) return true;
  const std::string root = MachineOf(pid);
  return root.empty() || root == ownRoot;
}

std::vector<Entry> ListProcesses() {
  std::vector<Entry> entries;
  const char* sysroot = std::getenv("AGENT_SYSROOT");
  const std::string ownRoot = sysroot != nullptr ? RootKey(sysroot) : std::string();
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return entries;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid == 0) continue;
    std::string comm;
    std::vector<std::string> fields;
    if (!StatFields(static_cast<pid_t>(pid), comm, fields)) continue;  // gone meanwhile
    // Ended but not yet reaped by its parent: the system lists no process that has ended.
    if (fields[0] == "Z" || fields[0] == "X") continue;
    if (!OnThisMachine(static_cast<pid_t>(pid), ownRoot)) continue;
    Entry entry;
    entry.pid = static_cast<DWORD>(pid);
    entry.parent = static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10));
    entry.threads = static_cast<DWORD>(std::strtoul(fields[17].c_str(), nullptr, 10));
    entry.name = ProgramName(static_cast<pid_t>(pid), comm);
    entries.push_back(std::move(entry));
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
  if (!entries.empty()) entries.front().name = Utf8ToWideLossy(kFirstProcessName);
  return entries;
}

BOOL Fill(HANDLE snapshot, LPPROCESSENTRY32W out, bool first) {
  auto shot = LookupHandleAs<Snapshot>(snapshot);
  if (!shot) return FALSE;
  if (out == nullptr || out->dwSize != sizeof(PROCESSENTRY32W)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (first) shot->next_ = 0;
  if (shot->next_ >= shot->entries_.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  const Entry& e = shot->entries_[shot->next_++];
  std::memset(reinterpret_cast<char*>(out) + sizeof(out->dwSize), 0, sizeof(*out) - sizeof(out->dwSize));
  out->cntUsage = 0;
  out->th32ProcessID = e.pid;
  out->th32ParentProcessID = e.parent;
  out->cntThreads = e.threads;
  out->pcPriClassBase = 8;
  const size_t chars = std::min<size_t>(e.name.size(), MAX_PATH - 1);
  std::wmemcpy(out->szExeFile, e.name.c_str(), chars);
  out->szExeFile[chars] = L'\0';
  return TRUE;
}

int64_t TicksTo100ns(unsigned long long ticks) {
  const long perSecond = sysconf(_SC_CLK_TCK);
  return static_cast<int64_t>(ticks) * 10000000LL / (perSecond > 0 ? perSecond : 100);
}

// The boot time of the host, in seconds since 1970.
bool BootTime(int64_t& seconds) {
  std::istringstream lines(ReadProcFile("/proc/stat"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("btime ", 0) == 0) {
      seconds = std::strtoll(line.c_str() + 6, nullptr, 10);
      return seconds > 0;
    }
  }
  return false;
}

}  // namespace

}  // namespace plat::proc

using namespace plat::proc;

extern "C" HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if ((flags & TH32CS_SNAPPROCESS) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return plat::InsertHandle(std::make_shared<Snapshot>(ListProcesses()));
}

extern "C" BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return Fill(snapshot, entry, true); }
extern "C" BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return Fill(snapshot, entry, false); }

extern "C" BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
  if (creation == nullptr || exit == nullptr || kernel == nullptr || user == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pid_t pid = 0;
  if (process == GetCurrentProcess()) {
    pid = getpid();
  } else {
    auto object = plat::LookupHandleAs<ProcessObject>(process);
    if (!object) return FALSE;
    pid = object->pid();
  }
  std::string comm;
  std::vector<std::string> fields;
  int64_t boot = 0;
  if (!StatFields(pid, comm, fields) || !BootTime(boot)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const auto field = [&](size_t manual) { return std::strtoull(fields[manual - 3].c_str(), nullptr, 10); };
  *creation = plat::IntToFileTime(plat::kUnixEpochIn100ns + boot * 10000000LL + TicksTo100ns(field(22)));
  *exit = plat::IntToFileTime(0);
  *user = plat::IntToFileTime(TicksTo100ns(field(14)));
  *kernel = plat::IntToFileTime(TicksTo100ns(field(15)));
  return TRUE;
}
