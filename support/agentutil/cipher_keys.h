// The keys in force for the identity values and the tenant id. Each used to be built in; each is
// now a setting of the advanced settings (ovraadv.ini, [ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION])
// whose default is the built-in key, so nothing changes where it is not set. Every writer and
// reader of the values it protects must use the same key, so it is changed only together with them.
#pragma once

#include <string>

namespace agentutil {

inline constexpr wchar_t kIdentityKeySetting[] = L"identitycipherkey";
inline constexpr wchar_t kTenantIdKeySetting[] = L"tenantidcipherkey";

// The key's bytes: the setting's text (UTF-8) when it is present and not empty, else the built-in
// key. Read on every call.
std::string IdentityKey();
std::string TenantIdKey();

// Overwrites a key held in memory once it has served.
void WipeKey(std::string& key);

}  // namespace agentutil
