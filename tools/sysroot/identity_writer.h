// Writes a profile's Windows identity into the registry store of the system root in force.
#pragma once

#include "platform/wintypes.h"
#include "tools/sysroot/profiles.h"

namespace sysroot {

// ERROR_SUCCESS, or the registry's error of the first write that failed.
LONG WriteIdentity(const Profile& profile);

}  // namespace sysroot
