// The service's own form of the Everyone attributes, over the core's one builder of them.
#include "agent/service/secattrb.h"

#include <cstring>

#include "agent/core/security.h"
#include "agent/service/svclog.h"

// Shares its name with the core's builder, and the argument list picks between them. On success
// the caller owns the pieces and returns them through FreeSecurityAttributeForEveryone; on failure
// the attributes are zeroed and the other outputs untouched.
BOOL CreateSecurityAttributeForEveryone(SECURITY_ATTRIBUTES* attributes, PSID* sid, PACL* acl,
                                        PSECURITY_DESCRIPTOR* descriptor, DWORD access) {
  if (attributes == nullptr || sid == nullptr || acl == nullptr || descriptor == nullptr) {
    SVC_LOG(LOG_LEVEL_ERROR, "CreateSecurityAttributeForEveryone", "NULL Parameters Received");
    return FALSE;
  }
  memset(attributes, 0, sizeof *attributes);
  EVERYONE_SECURITY holder{};
  SECURITY_ATTRIBUTES built{};
  if (!CreateSecurityAttributeForEveryone(&holder, &built, access)) {
    // Frees whatever the builder had made before it failed.
    ReleaseSecurityAttributeForEveryone(&holder);
    return FALSE;
  }
  *attributes = holder.attributes;
  *sid = holder.everyoneSid;
  *acl = holder.acl;
  *descriptor = holder.descriptor;
  return TRUE;
}

BOOL FreeSecurityAttributeForEveryone(SECURITY_ATTRIBUTES* attributes, PSID sid, PACL acl,
                                      PSECURITY_DESCRIPTOR descriptor) {
  if (attributes == nullptr) {
    SVC_LOG(LOG_LEVEL_ERROR, "FreeSecurityAttributeForEveryone", "NULL Parameters Received");
    return FALSE;
  }
  // Puts the separate pieces back into the core's holder, so that one release routine serves both
  // forms.
  EVERYONE_SECURITY holder{};
  holder.everyoneSid = sid;
  holder.acl = acl;
  holder.descriptor = descriptor;
  ReleaseSecurityAttributeForEveryone(&holder);
  // Clears the descriptor pointer, which would otherwise still refer to freed memory.
  memset(attributes, 0, sizeof *attributes);
  return TRUE;
}
