/*
 * Falls back to the default key when the setting cannot be read, fails conversion or converts to
 * nothing.
 */
#include "agent/core/stringkey.h"

#include "agent/core/advsetting.h"
#include "agent/core/textconv.h"

std::string StringCipherKey() {
  std::wstring value;
  std::string key;
  if (ReadAdvancedSetting(kStringKeyName, value) && ConvertWideStringToUTF8(value, key) && !key.empty()) return key;
  return kDefaultStringKey;
}
