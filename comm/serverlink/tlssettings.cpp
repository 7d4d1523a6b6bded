/*
 * Reads two advanced settings afresh on each call, without caching: a CA file path, and flags that
 * relax certificate checks only for the exact value "1".
 */
#include "comm/serverlink/tlssettings.h"

#include "agent/core/advsetting.h"
#include "platform/http/wininet.h"

namespace serverlink {

std::wstring ServerCaFile() {
  std::wstring value;
  return ReadAdvancedSetting(kServerCaFileKey, value) ? value : std::wstring();
}

DWORD ServerTlsRelaxFlags() {
  std::wstring value;
  if (!ReadAdvancedSetting(kServerTlsRelaxedKey, value) || value != L"1") return 0;
  return SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
         SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
}

}  // namespace serverlink
