// sysroot: creates a simulated machine for the agent to run in, and restarts one.
//   sysroot create <dir> [--profile <name>]
//   sysroot profiles
//   sysroot restart <dir>   carries out what a restart does: the scheduled moves and deletions
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/textconv.h"
#include "tools/sysroot/machine.h"
#include "tools/sysroot/restart.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: sysroot create <dir> [--profile <name>]\n"
               "       sysroot profiles\n"
               "       sysroot restart <dir>\n");
  return 2;
}

int ListProfiles() {
  for (const auto& p : sysroot::Profiles()) {
    std::printf("%-34s %s %u.%u.%u %s%s\n", p.name, plat::WideToUtf8Lossy(p.productName).c_str(), p.major, p.minor,
                p.build, plat::WideToUtf8Lossy(sysroot::ArchitectureName(p.arch)).c_str(),
                std::string(p.name) == sysroot::kDefaultProfile ? " (default)" : "");
  }
  return 0;
}

// Restarts the machine in `dir`: never the host.
int Restart(const std::string& dir) {
  if (setenv("AGENT_SYSROOT", dir.c_str(), 1) != 0) return 1;
  std::string report, error;
  if (!sysroot::RestartMachine(&report, &error)) {
    std::fprintf(stderr, "sysroot: %s\n", error.c_str());
    return 1;
  }
  std::printf("%srestarted %s\n", report.c_str(), dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "profiles") return ListProfiles();
  if (argc == 3 && std::string(argv[1]) == "restart") return Restart(argv[2]);
  if (argc < 3 || std::string(argv[1]) != "create") return Usage();
  const std::string dir = argv[2];
  std::string profile = sysroot::kDefaultProfile;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--profile" && i + 1 < argc) {
      profile = argv[++i];
    } else {
      return Usage();
    }
  }
  std::string error;
  if (!sysroot::BuildMachine(dir, profile, &error)) {
    std::fprintf(stderr, "sysroot: %s\n", error.c_str());
    return 1;
  }
  std::printf("created %s (%s)\n", dir.c_str(), profile.c_str());
  return 0;
}
