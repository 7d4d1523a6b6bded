#include "standins/testing/install.h"

#include <cstdlib>
#include <filesystem>

namespace standins::testing {

std::string AgentBinDir() {
  // The test registration sets the variable; a test program started by hand uses the build's folder.
  const char* dir = std::getenv("AGENT_BIN_DIR");
  return dir != nullptr && *dir != '\0' ? dir : STANDINS_AGENT_BIN_DIR;
}

void InstallModule(const std::string& folder, const std::string& name) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const fs::path from = fs::path(AgentBinDir()) / name;
  const fs::path to = fs::path(folder) / name;
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace standins::testing
