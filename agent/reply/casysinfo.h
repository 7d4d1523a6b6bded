// The system information document ("os", command 102 and half of 122): the operating-system facts
// from sysprobe and the core's OS helpers, withheld while registered when nothing but the date
// changed since it was last produced (digest 19).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "platform/wintypes.h"
#include "sysinfo/sysprobe/sysprobe.h"

class COsVersionInfo {
 public:
  COsVersionInfo();
  bool PopulateOSVersionInfo();
  bool ToJson();
  const Json::Value& Object() const { return m_objJson; }
  SYSPRB_OS_VERSION& Record() { return m_osVersion; }

 private:
  bool SetOSVersionInfo();
  bool AppendOSVersionInfoToJson();

  SYSPRB_OS_VERSION m_osVersion;
  Json::Value m_objJson;
};

class CCASystemInfo {
 public:
  CCASystemInfo();
  bool PopulateCASystemInfo();
  // The document, or an empty text when it cannot be built or is withheld as unchanged.
  bool ToJson(std::string& text);

  bool SetOSPlatformId();
  bool SetOSVersionString();
  bool SetSystemDate();
  bool SetSystemLocale();
  bool SetSystemLanguage();
  bool SetOSIdAndName();
  bool SetOSType();
  // The text SetOSVersionString collected.
  const wchar_t* OsVersionString() const { return m_wszOsVersion; }

 private:
  void AppendCASystemInfo();

  uint16_t m_wOsId = 0xFFFF;
  uint32_t m_dwOsType = 0;
  int32_t m_nLocale = -1;
  uint16_t m_wPlatformId = 0xFFFF;
  int32_t m_nLanguage = -1;
  int32_t m_nSystemDate = -1;
  COsVersionInfo m_objOsInfo;
  char m_szOsName[260] = {};
  wchar_t m_wszOsVersion[260] = {};
  Json::Value m_objSystemInfo;
};

namespace agentreply {
// The status digest of the system information.
constexpr DWORD kDigestOfSystemInfo = 19;
constexpr DWORD kRegisteredStatus = 3;
// The registration status with the server (blob 25); 0 when it cannot be read.
int32_t ReadRegistrationStatus();
}  // namespace agentreply
