// Whether this Windows can verify the system's SHA-2 code signatures: Vista never can; Server 2008,
// Server 2008 R2 and 7 only with the servicing-stack and SHA-2 signing updates installed, which a
// WMI query of the installed hotfixes tells. Progress goes to the debug output only.
#pragma once

#include "platform/wintypes.h"

namespace setup {

// The operating-system id of the machine, found on first use and kept for the process.
DWORD GetCachedOSID();
// For tests: sets the kept id (0: found again at the next use).
void SetCachedOSID(DWORD id);

// True when the machine cannot be used: Vista, or one of the others without its updates.
bool IsSha1CertDeprecated();
// True when the updates the machine needs are installed, or when the query cannot be made (a
// machine whose WMI does not answer is not refused).
bool IsHotFixIDApplied();

}  // namespace setup
