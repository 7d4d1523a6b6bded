// Security attributes that grant one access to Everyone, for the service's named events. The layer
// narrows "Everyone" to the machine's own account and its administrators (platform/kernel/sync.h),
// so the exit event is not open to every account of the host.
#pragma once

#include "platform/security/security.h"

BOOL CreateSecurityAttributeForEveryone(SECURITY_ATTRIBUTES* attributes, PSID* sid, PACL* acl,
                                        PSECURITY_DESCRIPTOR* descriptor, DWORD access);
BOOL FreeSecurityAttributeForEveryone(SECURITY_ATTRIBUTES* attributes, PSID sid, PACL acl,
                                      PSECURITY_DESCRIPTOR descriptor);
