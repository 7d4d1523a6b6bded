// What a restart does to a simulated machine: the moves and deletions scheduled for it are carried
// out and the recorded restart request is cleared. The host is never touched beyond the system root.
#pragma once

#include <string>

namespace sysroot {

// Restarts the machine of the system root in force. False with a message when its registry cannot
// be read or written; a scheduled move that cannot be carried out is reported in `report` and
// dropped, as the system drops it.
bool RestartMachine(std::string* report, std::string* error = nullptr);

}  // namespace sysroot
