/*
 * Gathers the facts that describe this agent and its machine and renders them as JSON text. The
 * populate methods fill members from the sysprobe functions, the agent modules and the tenant
 * information, and PopulateClientAgentInfo runs them in a fixed order. ToJson gathers none of the
 * machine facts itself: it reads what those methods left behind, so they have to run first, and a
 * missing mandatory member makes its text empty. GetClientAgentVersionInfo fetches its own single
 * fact but shares the JSON object with ToJson, so both start that object afresh. The user name is
 * also kept as a client blob, which GetLastLogonUserNameInfo compares with the current user.
 */
#include "agent/reply/cainfo.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include "agent/core/textconv.h"
#include "agent/core/utilimports.h"
#include "agent/reply/casysinfo.h"
#include "agent/reply/replylog.h"
#include "agent/reply/sysprobeuse.h"
#include "comm/messages/include/jsontext.h"
#include "support/agentutil/agentutil.h"
#include "support/editioninfo/editioninfo.h"

namespace {

// Counts wide characters, not bytes. It has to match the array lengths written as plain 260 in the
// class, because the wmemset calls clear this many elements.
constexpr DWORD kNameChars = 260;
constexpr DWORD kUserNameBytes = 255;

std::string Dotted(DWORD networkOrder) {
  const auto* b = reinterpret_cast<const unsigned char*>(&networkOrder);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

// A tenant member as text; false when the tenant information or the member is missing.
bool TenantText(const char* key, std::string& value, bool* noTenant) {
  CTenantInfo* tenant = CTenantInfo::getInstance(1);
  if (tenant == nullptr) {
    *noTenant = true;
    return false;
  }
  *noTenant = false;
  char* text = nullptr;
  const bool found = tenant->GetTenantInfoOfGivenKey(key, &text);
  CTenantInfo::releaseInstance();
  // Copied before the free below. A successful lookup with a null text leaves value as the caller
  // passed it and still returns true.
  if (found && text != nullptr) value = text;
  std::free(text);
  return found;
}

// Adds a wide buffer to the object as UTF-8. An empty buffer, or one with no terminator within
// `chars`, is refused before the conversion, which gets no length and would read past the end. On
// false the object is unchanged.
bool WideMember(Json::Value& object, const char* key, const wchar_t* text, size_t chars) {
  if (text[0] == 0 || wmemchr(text, 0, chars) == nullptr) return false;
  std::string utf8;
  if (!ConvertWideCharToUTF8(text, utf8)) return false;
  object[key] = utf8;
  return true;
}

}  // namespace

CCAInfo::CCAInfo() = default;

// Looks up the address for the tenant's "csUrl" and repeats while the answer is loopback. Loopback
// is not a failure: if it persists, the last answer stays in m_dwIPAddress and the method returns
// true. A failed lookup ends the method at once, without a retry.
bool CCAInfo::PopulateIPAddress() {
  REPLY_LOG_INFO("Start");
  std::string server;
  bool noTenant = false;
  if (!TenantText("csUrl", server, &noTenant)) {
    REPLY_LOG_ERROR(noTenant ? "pTenantCloudInfo failed" : "GetTenantInfoOfGivenKey failed.");
    return false;
  }
  agentreply::SysProbeUse probe;
  // The counter assumes that each pause lasts kLookupPauseMs, 5000 ms, so the step of 5 and that
  // constant must change together. Values 0, 5 and so on up to 30 allow seven lookups.
  for (int seconds = 0; seconds <= agentreply::kMaxLookupSeconds; seconds += 5) {
    DWORD address = 0;
    if (probe.GetIPAddress == nullptr || !probe.GetIPAddress(server.c_str(), &address)) {
      REPLY_LOG_ERROR("SysPrbGetIPAddress failed");
      return false;
    }
    m_dwIPAddress = address;
    const std::string dotted = Dotted(address);
    REPLY_LOG_ERROR("After %d secs IP = %s", seconds, dotted.c_str());
    if (strcasecmp(dotted.c_str(), "127.0.0.1") != 0) break;
    // The pause ends early once agentreply's clean-up has begun: the loopback answer stands then.
    if (!agentreply::AddressLookupPause(agentreply::kLookupPauseMs)) break;
  }
  REPLY_LOG_INFO("End");
  return true;
}

bool CCAInfo::PopulateEndpointName() {
  REPLY_LOG_INFO("Start");
  // Cleared first so that a failed call does not leave the name of an earlier run, which
  // AppendMembers would report as current.
  std::wmemset(m_wszEndpointName, 0, kNameChars);
  agentreply::SysProbeUse probe;
  DWORD size = kNameChars;
  if (probe.GetComputerName == nullptr || !probe.GetComputerName(m_wszEndpointName, &size)) {
    REPLY_LOG_ERROR("SysPrbGetComputerName failed");
    return false;
  }
  REPLY_LOG_INFO("End");
  return true;
}

bool CCAInfo::PopulateDomainName() {
  REPLY_LOG_INFO("Start");
  std::wmemset(m_wszDomainName, 0, kNameChars);
  agentreply::SysProbeUse probe;
  int length = kNameChars;
  if (probe.GetDomainName == nullptr || !probe.GetDomainName(m_wszDomainName, &length)) {
    REPLY_LOG_ERROR("SysPrbGetDomainName failed");
    return false;
  }
  REPLY_LOG_INFO("End");
  return true;
}

bool CCAInfo::PopulateMacAddress() {
  REPLY_LOG_INFO("Start");
  std::memset(&m_macAddresses, 0, sizeof m_macAddresses);
  agentreply::SysProbeUse probe;
  if (probe.GetMACAddress == nullptr || !probe.GetMACAddress(&m_macAddresses)) {
    REPLY_LOG_ERROR("SysPrbGetMACAddress failed");
    return false;
  }
  REPLY_LOG_INFO("End");
  return true;
}

bool CCAInfo::PopulateSubnet() {
  REPLY_LOG_INFO("Start");
  std::memset(m_szSubnetMask, 0, sizeof m_szSubnetMask);
  agentreply::SysProbeUse probe;
  if (probe.GetSubnetMask == nullptr || !probe.GetSubnetMask(m_szSubnetMask, sizeof m_szSubnetMask)) {
    REPLY_LOG_ERROR("SysPrbGetSubnetMask failed");
    return false;
  }
  // The mask is later read as a plain C string, by AppendMembers and through SubnetMask(), so the
  // last byte is forced to zero whatever the probe wrote.
  m_szSubnetMask[sizeof m_szSubnetMask - 1] = 0;
  REPLY_LOG_INFO("End");
  return true;
}

bool CCAInfo::PopulateUserName() {
  REPLY_LOG_INFO("Start");
  std::memset(m_szUserName, 0, sizeof m_szUserName);
  agentreply::SysProbeUse probe;
  if (probe.GetCurrUserName == nullptr || !probe.GetCurrUserName(m_szUserName)) {
    REPLY_LOG_ERROR("SysPrbAMGetCurrUserName failed ");
    // Drops whatever the failed call may have written. An empty name is the sign for "no user"
    // that AppendMembers and PersistUserNameToDB test.
    m_szUserName[0] = 0;
    return false;
  }
  m_szUserName[sizeof m_szUserName - 1] = 0;
  REPLY_LOG_INFO("End");
  return true;
}

bool CCAInfo::PopulateClientType() {
  // Must not be zero: AppendMembers takes zero as "not populated" and refuses the document.
  m_dwClientType = 1;
  return true;
}

// Works in two steps: the agent's root folder comes from one module, and the other reads the
// product version for that folder into four bytes. A failure in either step returns false, with
// the old version already cleared.
bool CCAInfo::PopulateClientVersion() {
  REPLY_LOG_INFO("Start");
  std::memset(m_bVersion, 0, sizeof m_bVersion);
  const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
  auto rootDir = AGENT_IMPORT(util, GetClientAgentRootDir);
  wchar_t root[kNameChars] = {};
  if (rootDir == nullptr || !rootDir(root, kNameChars)) {
    REPLY_LOG_ERROR("GetClientAgentRootDir failed");
    return false;
  }
  const coreimports::AgentModule edition(coreimports::AgentModule::kEditionInfo);
  auto productVersion = AGENT_IMPORT(edition, GetProductVersionW);
  DWORD error = 0;
  if (productVersion == nullptr || !productVersion(m_bVersion, root, nullptr, &error)) {
    REPLY_LOG_ERROR("GetProductVersion failed(%lu)", static_cast<unsigned long>(error));
    return false;
  }
  REPLY_LOG_INFO("End");
  return true;
}

bool CCAInfo::PopulateClientSpecialSpVersion() {
  REPLY_LOG_INFO("Start");
  std::memset(m_wSpecialSp, 0, sizeof m_wSpecialSp);
  m_wSpecialSpMask = 0;
  const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
  auto special = AGENT_IMPORT(util, GetClientSpecialDatVersion);
  WORD major = 0, minor = 0;
  if (special == nullptr || !special(&major, &minor)) {
    REPLY_LOG_ERROR("GetClientSpecialDatVersion failed");
    return false;
  }
  m_wSpecialSp[0] = major;
  m_wSpecialSp[1] = minor;
  // Bits 0 and 1 mark the first two parts as present. The mask lets a version of 0.0 count as
  // known, since AppendMembers refuses the parts only when the mask is zero too.
  m_wSpecialSpMask = 3;
  REPLY_LOG_INFO("End");
  return true;
}

bool CCAInfo::PopulateGroupGuids() {
  REPLY_LOG_INFO("Start");
  std::memset(m_szGroupGuid, 0, sizeof m_szGroupGuid);
  std::string group;
  bool noTenant = false;
  if (!TenantText("groupId", group, &noTenant)) {
    if (noTenant) REPLY_LOG_ERROR("getInstance is failed, Exit.");
    return false;
  }
  // One byte must remain for the terminator that the memset left: 99 characters fit, 100 are
  // refused rather than cut, as a shortened id would name another group.
  if (group.size() >= sizeof m_szGroupGuid) return false;
  std::memcpy(m_szGroupGuid, group.c_str(), group.size());
  // The group id is the tenant's data: the log line keeps it out.
  REPLY_LOG_INFO("GUID for Debug: %s.", "(present)");
  REPLY_LOG_INFO("End");
  return true;
}

// Cannot fail: types 1 and 2 pass through, and everything else, including a failed query, becomes
// 3. A returned 0 or 7 is therefore reported as 3.
bool CCAInfo::PopulateInstType() {
  REPLY_LOG_INFO("Start");
  const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
  auto upgradeType = AGENT_IMPORT(util, GetClientUpgradeType);
  BYTE type = 0;
  if (upgradeType == nullptr || !upgradeType(&type)) type = 0;
  m_dwInstType = (type == 1 || type == 2) ? type : 3;
  REPLY_LOG_ERROR("Installation Type: %d", static_cast<int>(m_dwInstType));
  REPLY_LOG_INFO("End");
  return true;
}

// Runs the collection and stops at the first mandatory failure. The members of steps not reached
// keep their earlier values, so the object should not be rendered after a false result.
bool CCAInfo::PopulateClientAgentInfo() {
  REPLY_LOG_INFO("Start");
  if (!PopulateIPAddress()) {
    REPLY_LOG_ERROR("PopulateIPAddress failed");
    return false;
  }
  struct Step {
    bool (CCAInfo::*run)();
    const char* failure;
  };
  const Step steps[] = {
      {&CCAInfo::PopulateClientType, "PopulateClientType failed"},
      {&CCAInfo::PopulateClientVersion, "PopulateClientVersion failed"},
      {&CCAInfo::PopulateGroupGuids, "PopulateGroupGuids failed"},
      {&CCAInfo::PopulateClientSpecialSpVersion, "PopulateClientSpecialSpVersion failed"},
      {&CCAInfo::PopulateDomainName, "PopulateDomainName failed"},
      {&CCAInfo::PopulateEndpointName, "PopulateEndpointName failed"},
      {&CCAInfo::PopulateMacAddress, "PopulateMacAddress failed"},
      {&CCAInfo::PopulateSubnet, "PopulateSubnet failed"},
  };
  for (const Step& step : steps) {
    if (!(this->*step.run)()) {
      REPLY_LOG_ERROR("%s", step.failure);
      return false;
    }
  }
  // A missing user does not end the collection, so the installation type is still gathered.
  // AppendMembers refuses an empty name later, though, and ToJson then gives an empty text.
  if (!PopulateUserName()) REPLY_LOG_ERROR("PopulateUserName failed");
  if (!PopulateInstType()) {
    REPLY_LOG_ERROR("PopulateInstType failed");
    return false;
  }
  REPLY_LOG_INFO("End");
  return true;
}

// Copies the populated members into m_objAgentInfo and returns false at the first mandatory one
// that is missing. The object is then left half filled, which is why ToJson discards the result
// instead of rendering it.
bool CCAInfo::AppendMembers() {
  Json::Value& info = m_objAgentInfo;
  if (!WideMember(info, "enm", m_wszEndpointName, kNameChars)) return false;
  if (!WideMember(info, "dnm", m_wszDomainName, kNameChars)) return false;
  if (m_dwIPAddress == 0) return false;
  info["ipfcl"] = Dotted(m_dwIPAddress);
  if (m_dwClientType == 0) return false;
  info["clty"] = static_cast<Json::UInt>(m_dwClientType);
  if (m_bVersion[0] == 0 && m_bVersion[1] == 0 && m_bVersion[2] == 0 && m_bVersion[3] == 0) return false;
  char version[20];
  std::snprintf(version, sizeof version, "%d.%d.%d.%d", m_bVersion[0], m_bVersion[1], m_bVersion[2], m_bVersion[3]);
  info["clv"] = version;
  static const SYSPRB_MAC_ADDRESSES kNoMacs = {};
  // Refused only when the whole structure is zero. With one address present the others may be
  // empty strings.
  if (std::memcmp(&m_macAddresses, &kNoMacs, sizeof kNoMacs) == 0) return false;
  // The length is bounded by the field size, so a field filled to its last byte without a
  // terminator is still read correctly.
  info["mid1"] = std::string(m_macAddresses.szMac1, strnlen(m_macAddresses.szMac1, sizeof m_macAddresses.szMac1));
  info["mid2"] = std::string(m_macAddresses.szMac2, strnlen(m_macAddresses.szMac2, sizeof m_macAddresses.szMac2));
  info["mid3"] = std::string(m_macAddresses.szMac3, strnlen(m_macAddresses.szMac3, sizeof m_macAddresses.szMac3));
  if (m_wSpecialSpMask == 0 && m_wSpecialSp[0] == 0 && m_wSpecialSp[1] == 0 && m_wSpecialSp[2] == 0 &&
      m_wSpecialSp[3] == 0) {
    return false;
  }
  std::string special;
  if (m_wSpecialSpMask & 1) special = std::to_string(m_wSpecialSp[0]);
  // Each set bit adds its part with a leading dot. Mask 3 with parts 5 and 2 gives "5", then
  // "5.2"; bits 2 and 3 are clear, so nothing follows.
  for (int part = 1; part < 4; ++part) {
    if (m_wSpecialSpMask & (1 << part)) special += "." + std::to_string(m_wSpecialSp[part]);
  }
  info["clssv"] = special;
  Json::Value group(Json::objectValue);
  group["id"] = m_szGroupGuid;
  info["grp"] = group;
  REPLY_LOG_INFO("m_szSubnetMask: %s", m_szSubnetMask);
  info["sbnet"] = m_szSubnetMask;
  if (m_szUserName[0] == 0) return false;
  info["unm"] = m_szUserName;
  REPLY_LOG_INFO("Installation Type While Appending: %d", static_cast<int>(m_dwInstType));
  info["clinstty"] = static_cast<Json::UInt>(m_dwInstType);
  const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
  auto udi = AGENT_IMPORT(util, GetClientUDI);
  char udiText[100] = {};
  // Unlike the members above, this one is optional: a failed query is logged and sent as an empty
  // "udiId".
  if (udi == nullptr || !udi(udiText, sizeof udiText)) udiText[0] = 0;
  udiText[sizeof udiText - 1] = 0;
  if (udiText[0] == 0) REPLY_LOG_ERROR("UDI str is empty ");
  info["udiId"] = udiText;
  return true;
}

// Returns true on every path, so callers have to look at the text: empty means that a member was
// missing, an exception occurred or nothing changed.
bool CCAInfo::ToJson(std::string& text) {
  REPLY_LOG_INFO("Start");
  text.clear();
  m_objAgentInfo = Json::Value(Json::objectValue);
  try {
    if (!AppendMembers()) return true;
  } catch (...) {
    REPLY_LOG_ERROR("Found global exception in AppendInstTypeToJson.");
    return true;
  }
  // Read once, so that storing the user name and the decision to withhold below rest on the same
  // status.
  const int32_t status = agentreply::ReadRegistrationStatus();
  if (status == agentreply::kRegisteredStatus && !PersistUserNameToDB()) REPLY_LOG_ERROR("PersistUserNameToDB failed");
  try {
    Json::Value document(Json::objectValue);
    document["ca"] = m_objAgentInfo;
    const std::string result = FastJsonText(document);
    bool changed = true;
    // If the comparison itself fails, the document is given out, so a broken check cannot hold
    // back a change.
    if (!CheckAndUpdateStatusMd5(agentreply::kDigestOfAgentInfo, result.c_str(), &changed)) {
      REPLY_LOG_ERROR("CheckAndUpdateStatusMd5 failed");
      text = result;
      return true;
    }
    // Both conditions are needed: while the status is anything but registered, an unchanged
    // document is still given out.
    if (!changed && status == agentreply::kRegisteredStatus) {
      REPLY_LOG_INFO("No change in CA info");
      return true;
    }
    text = result;
  } catch (...) {
    REPLY_LOG_ERROR("Unknown exception caught");
    text.clear();
  }
  REPLY_LOG_INFO("End");
  return true;
}

bool CCAInfo::GetClientAgentVersionInfo(std::string& text) {
  text.clear();
  if (!PopulateClientVersion()) return false;
  if (m_bVersion[0] == 0 && m_bVersion[1] == 0 && m_bVersion[2] == 0 && m_bVersion[3] == 0) return false;
  char version[20];
  std::snprintf(version, sizeof version, "%d.%d.%d.%d", m_bVersion[0], m_bVersion[1], m_bVersion[2], m_bVersion[3]);
  m_objAgentInfo = Json::Value(Json::objectValue);
  m_objAgentInfo["clv"] = version;
  text = FastJsonText(m_objAgentInfo);
  return !text.empty();
}

// Stores the name without its terminator; FetchUserNameFromDB supplies one through its zeroed
// buffer. An empty name is refused, so a failed user query does not replace the stored name.
bool CCAInfo::PersistUserNameToDB() {
  REPLY_LOG_INFO("storing user : %s", m_szUserName);
  const size_t length = strnlen(m_szUserName, sizeof m_szUserName);
  if (length == 0) {
    REPLY_LOG_ERROR("failed storing user, invalid length : %d", 0);
    return false;
  }
  if (!SetClientBlobData(DB_ID_CLIENT_LAST_LOGIN_USERNAME, m_szUserName, static_cast<DWORD>(length))) {
    REPLY_LOG_ERROR("SetClientBlobData failed for %lu", static_cast<unsigned long>(DB_ID_CLIENT_LAST_LOGIN_USERNAME));
    return false;
  }
  return true;
}

bool CCAInfo::FetchUserNameFromDB(std::string& name) {
  REPLY_LOG_ERROR("Entry.");
  char stored[kUserNameBytes] = {};
  // At most 254 bytes, so the buffer stays terminated.
  if (!GetClientBlobData(DB_ID_CLIENT_LAST_LOGIN_USERNAME, stored, kUserNameBytes - 1)) {
    REPLY_LOG_ERROR("GetClientBlobData failed for DB_ID_CLIENT_LAST_LOGIN_USERNAME");
    return false;
  }
  name = stored;
  REPLY_LOG_INFO("Fetched UserName form DB : %s", stored);
  return true;
}

// Brings the stored name up to date with the current user. Failures are logged and the result is
// true regardless. If the current user cannot be read, the empty name differs from a stored one,
// but PersistUserNameToDB rejects it and the record stays.
bool CCAInfo::GetLastLogonUserNameInfo() {
  REPLY_LOG_INFO("GetLastLogonUserNameInfo Entry");
  if (!PopulateUserName()) REPLY_LOG_ERROR("PopulateUserName Failed");
  std::string stored;
  const bool found = FetchUserNameFromDB(stored);
  if (!found) REPLY_LOG_INFO("FetchUserNameFromDB failed");
  const bool differs = stored != m_szUserName;
  if (found && differs) REPLY_LOG_INFO("Last logon user changed from %s to %s", stored.c_str(), m_szUserName);
  if ((differs || !found) && !PersistUserNameToDB()) REPLY_LOG_ERROR("PersistUserNameToDB call : %s", m_szUserName);
  REPLY_LOG_INFO("GetLastLogonUserNameInfo Exit");
  return true;
}
