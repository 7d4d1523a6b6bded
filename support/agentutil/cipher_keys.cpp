/*
 * Picks a key afresh on each call: the configured text if every step of reading and converting it
 * succeeds, otherwise the built-in bytes, with no sign to the caller of which one it got.
 */
#include "support/agentutil/cipher_keys.h"

#include <string.h>

#include "agent/core/advsetting.h"
#include "support/agentutil/builtin_keys.h"
#include "support/agentutil/settings.h"

namespace agentutil {
namespace {

std::string KeyInForce(const wchar_t* setting, void (*builtIn)(unsigned char (&)[kBuiltInKeyBytes])) {
  std::wstring adv;
  std::wstring value;
  std::string key;
  if (SettingsPath(kAdvFile, adv) && ReadAdvancedSettingFrom(adv.c_str(), setting, value) && WideToAnsi(value, key) &&
      !key.empty()) {
    return key;
  }
  unsigned char bytes[kBuiltInKeyBytes];
  builtIn(bytes);
  key.assign(reinterpret_cast<const char*>(bytes), kBuiltInKeyBytes);
  // Unlike a plain memset, this wipe of a dying local may not be optimized away.
  explicit_bzero(bytes, sizeof(bytes));
  return key;
}

}  // namespace

std::string IdentityKey() { return KeyInForce(kIdentityKeySetting, BuiltInIdentityKey); }

std::string TenantIdKey() { return KeyInForce(kTenantIdKeySetting, BuiltInTenantIdKey); }

void WipeKey(std::string& key) {
  // The wipe must precede clear(), which sets the size to 0.
  explicit_bzero(key.data(), key.size());
  key.clear();
}

}  // namespace agentutil
