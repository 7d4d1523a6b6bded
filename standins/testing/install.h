// Test support: putting the build's modules into a simulated machine, as an installation would, so
// that a module finds its neighbours and its files beside it.
#pragma once

#include <string>

namespace standins::testing {

// The build's agent folder (AGENT_BIN_DIR when set, as the test registration does; else the
// build's own).
std::string AgentBinDir();

// Places the module `name` of the build's agent folder into the host folder `folder` (created when
// missing): a hard link where the file system allows one, else a copy. Throws when neither works.
void InstallModule(const std::string& folder, const std::string& name);

}  // namespace standins::testing
