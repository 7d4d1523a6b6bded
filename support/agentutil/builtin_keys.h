// The agent's two built-in Blowfish keys of 15 bytes: the identity key (client GUID and device id in
// ovraconf.ini) and the tenant-id key (the tenant id handed to the protection product). They are
// built byte by byte at run time and never lie whole in the library's file.
#pragma once

#include <cstddef>

namespace agentutil {

inline constexpr size_t kBuiltInKeyBytes = 15;

void BuiltInIdentityKey(unsigned char (&key)[kBuiltInKeyBytes]);
void BuiltInTenantIdKey(unsigned char (&key)[kBuiltInKeyBytes]);

}  // namespace agentutil
