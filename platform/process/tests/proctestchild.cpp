// The program the process starter's tests start. The first argument picks what it does:
//   report <host file> [args...]  writes its folder, AGENT_SYSROOT, PROCTEST_VAR, its own file, how
//                                 many descriptors it got beyond the standard three, its current
//                                 directory as the layer gives it, and every argument, each ended
//                                 by a zero byte, and exits 0
//   exit <n>                      returns n from main
//   exitprocess <n>               ends through ExitProcess(n)
//   terminate <n>                 ends through TerminateProcess of itself with n
//   token <host file>             writes what its own token says: "<user> <elevated> <member>
//                                 <administrators' group attributes or -> <linked>" (member: the
//                                 built-in administrators through CheckTokenMembership(nullptr))
//   hold                          waits until it is killed
//   abort                         aborts
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/process/process.h"
#include "platform/process/tests/token_probe.h"

namespace {

void Field(std::FILE* out, const char* text) {
  std::fputs(text != nullptr ? text : "(none)", out);
  std::fputc('\0', out);
}

// Descriptors beyond 0, 1 and 2, not counting the one that reads the list nor the exit-code pipe
// the layer gives every child (named in AGENT_EXIT_RECORD).
int ExtraDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int exitRecord = -1;
  if (const char* record = std::getenv("AGENT_EXIT_RECORD")) {
    if (const char* colon = std::strchr(record, ':')) exitRecord = std::atoi(colon + 1);
  }
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(dir) && fd != exitRecord) ++count;
  }
  closedir(dir);
  return count;
}

int Report(int argc, char** argv) {
  const std::string extra = std::to_string(ExtraDescriptors());
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 90;
  char cwd[PATH_MAX] = {};
  Field(out, getcwd(cwd, sizeof(cwd)));
  Field(out, std::getenv("AGENT_SYSROOT"));
  Field(out, std::getenv("PROCTEST_VAR"));
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  Field(out, n > 0 ? self : nullptr);
  Field(out, extra.c_str());
  Field(out, plat::WideToUtf8Lossy(plat::CurrentDirectory()).c_str());
  for (int i = 0; i < argc; ++i) Field(out, argv[i]);
  return std::fclose(out) == 0 ? 0 : 91;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 99;
  const std::string mode = argv[1];
  if (mode == "report" && argc >= 3) return Report(argc, argv);
  if (mode == "token" && argc >= 3) {
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) return 90;
    std::fputs(proctest::DescribeOwnToken().c_str(), out);
    return std::fclose(out) == 0 ? 0 : 91;
  }
  if (mode == "exit" && argc >= 3) return std::atoi(argv[2]);
  if (mode == "exitprocess" && argc >= 3) ExitProcess(static_cast<UINT>(std::strtoul(argv[2], nullptr, 10)));
  if (mode == "terminate" && argc >= 3) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(std::strtoul(argv[2], nullptr, 10)));
  }
  if (mode == "hold") {
    for (;;) pause();
  }
  if (mode == "abort") {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    std::abort();
  }
  return 98;
}
