// The agent information document ("ca", command 101 and half of 122): the machine's network
// identity, user, agent version, group and installation type, withheld while registered when
// unchanged (digest 17); its reduced form for command 118 and the last logged-on user (blob 70).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "platform/wintypes.h"
#include "sysinfo/sysprobe/sysprobe.h"

class CCAInfo {
 public:
  CCAInfo();

  // Network identity and user (sysprobe).
  bool PopulateIPAddress();
  bool PopulateEndpointName();
  bool PopulateDomainName();
  bool PopulateMacAddress();
  bool PopulateSubnet();
  bool PopulateUserName();
  // Agent facts.
  bool PopulateClientType();
  bool PopulateClientVersion();
  bool PopulateClientSpecialSpVersion();
  bool PopulateGroupGuids();
  bool PopulateInstType();
  bool PopulateClientAgentInfo();

  // The document, or an empty text when a member cannot be given or it is withheld as unchanged.
  bool ToJson(std::string& text);
  // {"clv":...} for command 118, without a change check.
  bool GetClientAgentVersionInfo(std::string& text);
  bool GetLastLogonUserNameInfo();
  bool PersistUserNameToDB();
  bool FetchUserNameFromDB(std::string& name);

  uint32_t InstallationType() const { return m_dwInstType; }
  // The collected address (network order), endpoint name and subnet mask.
  DWORD IPAddress() const { return m_dwIPAddress; }
  const wchar_t* EndpointName() const { return m_wszEndpointName; }
  const char* SubnetMask() const { return m_szSubnetMask; }
  const char* GroupGuid() const { return m_szGroupGuid; }

 private:
  bool AppendMembers();

  DWORD m_dwIPAddress = 0;
  wchar_t m_wszEndpointName[260] = {};
  char m_szSubnetMask[260] = {};
  uint32_t m_dwClientType = 0;
  uint32_t m_dwInstType = 0;
  Json::Value m_objAgentInfo;
  BYTE m_bVersion[4] = {};
  SYSPRB_MAC_ADDRESSES m_macAddresses = {};
  char m_szGroupGuid[100] = {};
  uint16_t m_wSpecialSp[4] = {};
  uint16_t m_wSpecialSpMask = 0;
  wchar_t m_wszDomainName[260] = {};
  char m_szUserName[255] = {};
};

namespace agentreply {
constexpr DWORD kDigestOfAgentInfo = 17;
constexpr DWORD kLookupPauseMs = 5000;
constexpr int kMaxLookupSeconds = 30;
}  // namespace agentreply
