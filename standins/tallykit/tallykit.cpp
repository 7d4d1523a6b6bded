/*
 * Answers a fixed version number and keeps no state.
 */
#include "standins/tallykit/tallykit.h"

DWORD TallyKitVersion() { return 1; }
