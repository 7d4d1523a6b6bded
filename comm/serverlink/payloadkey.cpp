/*
 * Resolves the payload cipher key from settings, converted to UTF-8.
 */
#include "comm/serverlink/payloadkey.h"

#include "agent/core/advsetting.h"
#include "agent/core/textconv.h"

std::string PayloadCipherKey(const std::string& fallback) {
  std::wstring value;
  std::string key;
  // A failed conversion also falls through to `fallback`, with no error reported.
  if (ReadAdvancedSetting(kPayloadKeyName, value) && ConvertWideStringToUTF8(value, key) && !key.empty()) return key;
  return fallback;
}
