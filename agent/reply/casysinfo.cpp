/*
 * Collects operating-system facts through sysprobe and the core's helpers and renders them as a
 * JSON text under an "os" member. PopulateCASystemInfo has to run first: it fills the plain
 * members and the nested version record, and stops at the first step that fails. ToJson then
 * converts the nested record, copies the gathered facts into m_objSystemInfo and builds the text
 * with the date in it. It checks the same facts without the date against a stored digest, and the
 * registration status decides whether an unchanged document is withheld.
 */
#include "agent/reply/casysinfo.h"

#include <cstring>
#include <ctime>
#include <cwchar>

#include "agent/core/clientblobs.h"
#include "agent/core/osversion.h"
#include "agent/core/textconv.h"
#include "agent/reply/replyhelpers.h"
#include "agent/reply/replylog.h"
#include "agent/reply/sysprobeuse.h"
#include "comm/messages/include/jsontext.h"

namespace agentreply {

// A failed read counts as 0, which differs from kRegisteredStatus (3), so ToJson then sends the
// document even if nothing changed.
int32_t ReadRegistrationStatus() {
  int32_t status = 0;
  if (!GetClientBlobData(DB_ID_CLIENT_REG_STATUS, &status, sizeof status)) {
    REPLY_LOG_ERROR("GetClientBlobData failed for DB_ID_CLIENT_REG_STATUS");
    // Set again so that the result is 0 whatever the failed call left in the buffer.
    status = 0;
  }
  return status;
}

}  // namespace agentreply

namespace {

// Server 2008 and 2008 R2: the kernel file tells them apart from their client twins.
constexpr DWORD kOsIdsAskingTheKernel[] = {50030, 50031};

}  // namespace

// Marks the record as not yet read. AppendOSVersionInfoToJson tests for exactly these all-ones
// values together with an empty szCSDVersion, so the two must change together.
COsVersionInfo::COsVersionInfo() {
  std::memset(&m_osVersion, 0, sizeof m_osVersion);
  m_osVersion.dwMajorVersion = m_osVersion.dwMinorVersion = 0xFFFFFFFFu;
  m_osVersion.dwBuildNumber = m_osVersion.dwPlatformId = 0xFFFFFFFFu;
  m_osVersion.wServicePackMajor = m_osVersion.wServicePackMinor = m_osVersion.wSuiteMask = 0xFFFF;
  m_osVersion.wProductType = 0xFF;
}

// The markers are wiped before the probe is asked, so from here on the record no longer counts as
// unset. A caller must go by the return value, not by the record's content.
bool COsVersionInfo::SetOSVersionInfo() {
  std::memset(&m_osVersion, 0, sizeof m_osVersion);
  REPLY_LOG_INFO("Calling SysPrbGetOSVersion");
  agentreply::SysProbeUse probe;
  // A missing entry point is treated like a failed call, here and in the setters below.
  if (probe.GetOSVersion == nullptr || !probe.GetOSVersion(&m_osVersion)) {
    REPLY_LOG_ERROR("SysPrbGetOSVersion Failed");
    return false;
  }
  return true;
}

bool COsVersionInfo::PopulateOSVersionInfo() {
  REPLY_LOG_INFO("Entry");
  if (!SetOSVersionInfo()) {
    REPLY_LOG_ERROR("SetOSVersionInfo");
    return false;
  }
  REPLY_LOG_INFO("Exit");
  return true;
}

// Refuses a record that still holds the constructor's pattern. All nine tests must hold for that,
// so one real value, such as a major version of 10, lets the record through.
bool COsVersionInfo::AppendOSVersionInfoToJson() {
  const SYSPRB_OS_VERSION& v = m_osVersion;
  const bool unset = v.dwMajorVersion == 0xFFFFFFFFu && v.dwMinorVersion == 0xFFFFFFFFu &&
                     v.dwBuildNumber == 0xFFFFFFFFu && v.dwPlatformId == 0xFFFFFFFFu && v.wServicePackMajor == 0xFFFF &&
                     v.wServicePackMinor == 0xFFFF && v.wSuiteMask == 0xFFFF && v.wProductType == 0xFF &&
                     v.szCSDVersion[0] == 0;
  if (unset) return false;
  // The record is packed: copy the text out to an aligned, terminated buffer.
  wchar_t csd[129] = {};
  // The copy takes the whole field, so csd must stay at least one element longer than
  // szCSDVersion; the untouched zero at its end is the terminator.
  std::memcpy(csd, v.szCSDVersion, sizeof v.szCSDVersion);
  std::string csdText;
  // Converted before the first member is written, so a failure here leaves m_objJson as it was.
  if (!ConvertWideCharToUTF8(csd, csdText)) return false;
  m_objJson["csdvr"] = csdText;
  m_objJson["pid"] = static_cast<Json::UInt>(v.dwPlatformId);
  m_objJson["mjvr"] = static_cast<Json::UInt>(v.dwMajorVersion);
  m_objJson["mnvr"] = static_cast<Json::UInt>(v.dwMinorVersion);
  m_objJson["bnum"] = static_cast<Json::UInt>(v.dwBuildNumber);
  m_objJson["spmj"] = static_cast<Json::Int>(v.wServicePackMajor);
  m_objJson["spmn"] = static_cast<Json::Int>(v.wServicePackMinor);
  m_objJson["smsk"] = static_cast<Json::Int>(v.wSuiteMask);
  m_objJson["pty"] = static_cast<Json::Int>(v.wProductType);
  return true;
}

bool COsVersionInfo::ToJson() {
  if (!AppendOSVersionInfoToJson()) {
    REPLY_LOG_ERROR("AppendOSVersionInfoToJson failed");
    return false;
  }
  return true;
}

CCASystemInfo::CCASystemInfo() = default;

// The probe writes to a local, so after a failure m_wPlatformId keeps 0xFFFF, the value for which
// AppendCASystemInfo leaves out "pid".
bool CCASystemInfo::SetOSPlatformId() {
  agentreply::SysProbeUse probe;
  WORD platform = 0;
  if (probe.GetOSPlatform == nullptr || !probe.GetOSPlatform(&platform)) {
    REPLY_LOG_ERROR("SysPrbGetOSPlatform Failed");
    return false;
  }
  m_wPlatformId = platform;
  return true;
}

bool CCASystemInfo::SetOSVersionString() {
  agentreply::SysProbeUse probe;
  WCHAR buffer[260] = {};
  // The capacity goes in as a count of characters, not bytes.
  int length = 260;
  if (probe.GetOSVersionString == nullptr || !probe.GetOSVersionString(buffer, &length)) {
    REPLY_LOG_ERROR("SysPrbGetOSVersionString Failed");
    return false;
  }
  buffer[259] = 0;
  // wcsncpy adds no terminator when it copies the full 259 characters, hence the explicit zero in
  // the last element.
  std::wcsncpy(m_wszOsVersion, buffer, 259);
  m_wszOsVersion[259] = 0;
  return true;
}

bool CCASystemInfo::SetSystemDate() {
  REPLY_LOG_INFO("before calling SysPrbGetSystemDate");
  agentreply::SysProbeUse probe;
  SYSTEMTIME now = {};
  if (probe.GetSystemDate == nullptr || !probe.GetSystemDate(&now)) {
    REPLY_LOG_ERROR("SysPrbGetSystemDate Failed");
    return false;
  }
  std::tm calendar = {};
  if (!agentreply::SystemTimeToTm(&now, &calendar)) {
    REPLY_LOG_ERROR("SysPrbGetSystemDate Failed");
    return false;
  }
  // mktime ignores the weekday and the day of the year on input, and a tm_isdst of 0 makes it take
  // the local time as standard time.
  calendar.tm_wday = 0;
  calendar.tm_yday = 0;
  calendar.tm_isdst = 0;
  // mktime gives -1 for a time it cannot represent. That is also the unset value of m_nSystemDate,
  // so "sydt" is then left out.
  const int64_t seconds = static_cast<int64_t>(std::mktime(&calendar));
  // Kept as the low 32 bits: the server reads the member in that form.
  m_nSystemDate = static_cast<int32_t>(static_cast<uint32_t>(seconds));
  return true;
}

bool CCASystemInfo::SetSystemLocale() {
  REPLY_LOG_INFO("before calling SysPrbGetSystemLocale");
  agentreply::SysProbeUse probe;
  int locale = 0;
  if (probe.GetSystemLocale == nullptr || !probe.GetSystemLocale(&locale)) {
    REPLY_LOG_ERROR("SysPrbGetSystemLocale Failed");
    return false;
  }
  m_nLocale = locale;
  return true;
}

bool CCASystemInfo::SetSystemLanguage() {
  REPLY_LOG_INFO("before calling SysPrbGetSystemLanguage");
  agentreply::SysProbeUse probe;
  int language = 0;
  if (probe.GetSystemLanguage == nullptr || !probe.GetSystemLanguage(&language)) {
    REPLY_LOG_ERROR("SysPrbGetSystemLanguage Failed");
    return false;
  }
  m_nLanguage = language;
  return true;
}

// Works with two ids: m_wOsId keeps what sysprobe reports, while the name is looked up from
// GetOSID(), which the kernel file may correct. The corrected id serves the name only and is not
// stored.
bool CCASystemInfo::SetOSIdAndName() {
  agentreply::SysProbeUse probe;
  WORD osId = 0;
  if (probe.GetOSID == nullptr || !probe.GetOSID(&osId)) {
    REPLY_LOG_ERROR("SysPrbGetOSID Failed");
    return false;
  }
  m_wOsId = osId;
  DWORD id = GetOSID();
  for (DWORD asking : kOsIdsAskingTheKernel) {
    if (id != asking) continue;
    // Without the function, or with an answer of 0, the first id stays in use.
    const DWORD kernelId = probe.GetOSIDFromKernelDLL != nullptr ? probe.GetOSIDFromKernelDLL() : 0;
    if (kernelId != 0) id = kernelId;
    break;
  }
  char name[260] = {};
  if (!GetOSNameFromOSID(id, name, sizeof name)) {
    REPLY_LOG_ERROR("GetOSNameFromOSID failed(%lu)", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  static_assert(sizeof name == sizeof m_szOsName, "the name's buffer is the member's size");
  name[sizeof name - 1] = '\0';
  std::memcpy(m_szOsName, name, sizeof name);
  return true;
}

// Gives 2 for a 64-bit system and 1 otherwise, so 0 means that this step has not run.
bool CCASystemInfo::SetOSType() {
  m_dwOsType = Is64BitOS() ? 2 : 1;
  return true;
}

bool CCASystemInfo::PopulateCASystemInfo() {
  REPLY_LOG_INFO("Entry");
  struct Step {
    bool (CCASystemInfo::*run)();
    const char* failure;
  };
  // The entry with a null run stands for the version record: its method belongs to m_objOsInfo and
  // cannot be held as a pointer to a CCASystemInfo member.
  const Step steps[] = {
      {&CCASystemInfo::SetOSPlatformId, "SetOSPlatformId Failed"},
      {&CCASystemInfo::SetOSVersionString, "GetOSVersionString Failed"},
      {nullptr, "PopulateOSVersionInfo Failed"},
      {&CCASystemInfo::SetSystemDate, "SetSystemDate Failed"},
      {&CCASystemInfo::SetSystemLocale, "SetSystemLocale Failed"},
      {&CCASystemInfo::SetSystemLanguage, "SetSystemLanguage Failed"},
      {&CCASystemInfo::SetOSIdAndName, "SetOSIdAndName Failed"},
      {&CCASystemInfo::SetOSType, "SetOSType Failed"},
  };
  for (const Step& step : steps) {
    const bool ok = step.run != nullptr ? (this->*step.run)() : m_objOsInfo.PopulateOSVersionInfo();
    if (!ok) {
      REPLY_LOG_ERROR("%s", step.failure);
      return false;
    }
  }
  REPLY_LOG_INFO("Exit");
  return true;
}

// Writes a fact only if its member no longer holds the unset value; "ostp" and "osvif" are written
// regardless. m_objOsInfo.ToJson() must have run before, or "osvif" is null.
void CCASystemInfo::AppendCASystemInfo() {
  Json::Value& info = m_objSystemInfo;
  const bool nameTerminated = std::memchr(m_szOsName, 0, sizeof m_szOsName) != nullptr;
  if (m_szOsName[0] != 0 && nameTerminated && m_wOsId != 0xFFFF) {
    info["osnm"] = m_szOsName;
    info["osid"] = static_cast<Json::Int>(m_wOsId);
  }
  // Kept as sysprobe gives them: the server reads the language's hexadecimal digits as decimal
  // (409 for 0409) and the locale as the number 2048.
  if (m_nLanguage != -1) info["lng"] = static_cast<Json::UInt>(m_nLanguage);
  if (m_nLocale != -1) info["lcl"] = static_cast<Json::UInt>(m_nLocale);
  // The cast through uint32_t keeps dates after January 2038 positive: a stored -2147483648 goes
  // out as 2147483648.
  if (m_nSystemDate != -1) info["sydt"] = static_cast<Json::UInt>(static_cast<uint32_t>(m_nSystemDate));
  std::string version;
  if (m_wszOsVersion[0] != 0 && ConvertWideCharToUTF8(m_wszOsVersion, version)) info["osv"] = version;
  if (m_wPlatformId != 0xFFFF) info["pid"] = static_cast<Json::Int>(m_wPlatformId);
  info["ostp"] = static_cast<Json::Int>(m_dwOsType);
  info["osvif"] = m_objOsInfo.Object();
}

// Returns false only when the facts cannot be put together. A later exception gives true with an
// empty text, the same answer as for a withheld document.
bool CCASystemInfo::ToJson(std::string& text) {
  REPLY_LOG_INFO("Entry");
  text.clear();
  if (!m_objOsInfo.ToJson()) {
    REPLY_LOG_ERROR("m_objOsInfo.ToJson() failed");
    return false;
  }
  try {
    AppendCASystemInfo();
  } catch (...) {
    REPLY_LOG_ERROR("AppendCASystemInfo failed");
    return false;
  }
  const int32_t status = agentreply::ReadRegistrationStatus();
  try {
    Json::Value document(Json::objectValue);
    document["os"] = m_objSystemInfo;
    // Rendered before "sydt" is removed below, so the text that is sent still carries the date.
    std::string result = FastJsonText(document);
    // The date changes at every call: it is kept out of the comparison.
    m_objSystemInfo.removeMember("sydt");
    const std::string digestText = FastJsonText(m_objSystemInfo);
    bool changed = true;
    // When the digest cannot be checked, the document is sent as if it had changed.
    if (!CheckAndUpdateStatusMd5(agentreply::kDigestOfSystemInfo, digestText.c_str(), &changed)) {
      REPLY_LOG_ERROR("CheckAndUpdateStatusMd5 failed");
      text = result;
      return true;
    }
    // Both conditions are needed: with a status of 0, for example, an unchanged document is still
    // sent.
    if (!changed && status == agentreply::kRegisteredStatus) {
      REPLY_LOG_INFO("No change in OS info");
      return true;
    }
    REPLY_LOG_INFO("Exit");
    text = result;
  } catch (...) {
    REPLY_LOG_ERROR("Unknown exception caught");
    text.clear();
  }
  return true;
}
