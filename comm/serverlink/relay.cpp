// The relay wrapper: direct first, then through the relay; its own relay operations are in
// relay_requests.cpp.
#include "comm/serverlink/relay.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include "comm/serverlink/sllog.h"
#include "comm/serverlink/vzinet.h"
#include "support/agentutil/agentutil.h"

namespace {

// Runs an operation on the wrapped client first and resends a failed one through the relay.
// DirectAttempt turns the direct result into either a direct connection state with no relay error,
// or a copy of the request that failed. RelayRouteOpen then decides whether to go on, and
// ForwardToRP passes that copy to RequestToRP. The relay step depends on InitServerlink, which
// puts the relay's address into m_connObject and reads identity, key and paths from the tenant
// data. InitCSClient has to come first, as nothing else supplies a filled connection object.
constexpr size_t kRelayHostChars = 259;

// A tenant text widened one byte per character, as the relay paths are kept.
std::wstring WidenBytes(const char* text) {
  std::wstring wide;
  // The step through unsigned char keeps bytes above 127 positive: 0xE9 becomes character 0xE9,
  // not a negative value where char is signed. No decoding takes place, so a two-byte UTF-8 letter
  // becomes two characters.
  for (const char* p = text; *p != '\0'; ++p) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
  return wide;
}

// On success the lookup's allocated text is copied and freed here. On failure `out` keeps its old
// content, so a caller that wants it empty has to clear it beforehand, as InitServerlink does.
bool TenantText(CTenantInfo* tenant, const char* key, std::string& out) {
  char* value = nullptr;
  if (tenant == nullptr || !tenant->GetTenantInfoOfGivenKey(key, &value) || value == nullptr) {
    SL_ERROR("GetTenantInfoOfGivenKey() failed for %s", key);
    return false;
  }
  out = value;
  std::free(value);
  return true;
}

}  // namespace

CServerlink::CServerlink(IClientComm* wrapped, bool roamingSupported)
    : m_pCSClient(wrapped), m_bRoamingSupported(roamingSupported) {}

// The wrapper owns the client it was given; nobody else may delete it afterwards.
CServerlink::~CServerlink() { delete m_pCSClient; }

bool CServerlink::InitCSClient(const CS_CONNECTION_OBJECT* init) {
  SL_INFO("Start");
  if (!ClientPresent()) return false;
  const bool direct = m_pCSClient->InitCSClient(init);
  if (!direct) SL_ERROR("InitCSClient failed for CS Client");
  // Without relay support the direct result counts. With it, a direct failure is only logged and
  // the relay's result is returned, so the client can start while the management server cannot be
  // reached.
  if (!m_bRoamingSupported) return direct;
  // Starting from the stored state lets SetClientConnState skip writing a state that the settings
  // already hold.
  int state = 0;
  if (GetClientConnectionStatus(&state)) {
    m_dwConnState = static_cast<uint32_t>(state);
  } else {
    SL_ERROR("GetClientConnectionStatus failed");
  }
  const bool relay = InitServerlink(init);
  if (!relay) SL_ERROR("InitCSClient failed for RP Client");
  return relay;
}

bool CServerlink::InitServerlink(const CS_CONNECTION_OBJECT* init) {
  if (m_bInitialized) return true;
  if (!m_bRoamingSupported || init == nullptr) return false;
  // RequestToRP may pass m_connObject itself. That works because only csUrl and csPrtNo are
  // overwritten below, while their sources rpIP and rpPrtNo stay as they are.
  m_connObject = *init;
  // Every relay exchange goes to the relay's address and port.
  const size_t hostLength = strnlen(init->info.rpIP, sizeof init->info.rpIP);
  // The host text may fill rpIP without a terminator, hence the bounded length. Clearing csUrl
  // before the copy keeps the tail of a longer direct address from following a shorter relay host.
  const size_t n = hostLength < kRelayHostChars ? hostLength : kRelayHostChars;
  std::memset(m_connObject.info.csUrl, 0, sizeof m_connObject.info.csUrl);
  std::memcpy(m_connObject.info.csUrl, init->info.rpIP, n);
  m_connObject.info.csPrtNo = init->info.rpPrtNo;

  // A key missing now leaves its field empty, even when an earlier reading had filled it.
  m_nPid = 0;
  m_strPk.clear();
  m_strPGuid.clear();
  CTenantInfo* tenant = CTenantInfo::getInstance(1);
  int* pid = nullptr;
  if (tenant != nullptr && tenant->GetTenantInfoOfGivenKey("pid", &pid) && pid != nullptr) {
    m_nPid = *pid;
    std::free(pid);
  } else {
    SL_ERROR("GetTenantInfoOfGivenKey() failed for %s", "pid");
  }
  TenantText(tenant, "pk", m_strPk);
  TenantText(tenant, "pGuid", m_strPGuid);
  std::string context;
  // A slash is put before the context but not after it: context "relay" and path "/reg" give
  // "/relay/reg", and without a context the path stays "/reg".
  const std::wstring prefix = TenantText(tenant, "rpContextPath", context) ? L"/" + WidenBytes(context.c_str()) : L"";
  struct PathKey {
    const char* key;
    std::wstring* path;
  };
  // rpUnRegUrl must stay last in this list, because the loop keeps only the latest outcome and
  // that becomes the return value.
  const PathKey paths[] = {{"rpRegUrl", &m_strRegUrl},
                           {"rpGetDataUrl", &m_strGetDataUrl},
                           {"rpSetDataUrl", &m_strSetDataUrl},
                           {"rpGetCfgUrl", &m_strGetCfgUrl},
                           {"rpUnRegUrl", &m_strUnRegUrl}};
  bool lastFound = false;
  for (const PathKey& p : paths) {
    std::string value;
    lastFound = TenantText(tenant, p.key, value);
    *p.path = lastFound ? prefix + WidenBytes(value.c_str()) : L"";
  }
  if (tenant != nullptr) CTenantInfo::releaseInstance();
  // Set even when keys were missing. Later calls then return true without reading the tenant data
  // again, until DeInitializeServerlink clears the flag.
  m_bInitialized = true;
  // Only the unregistration path decides: the others are read but not required.
  return lastFound;
}

bool CServerlink::DeInitializeServerlink() {
  if (!ClientPresent()) return false;
  const bool result = m_pCSClient->DeInitializeServerlink();
  if (m_bRoamingSupported && m_bInitialized) m_bInitialized = false;
  return result;
}

void CServerlink::SetFilePartLimit(int kib) {
  SL_INFO("Start");
  if (ClientPresent()) m_pCSClient->SetFilePartLimit(kib);
}

void CServerlink::SetUseRP(bool use) {
  SL_INFO("Start:%d", use ? 1 : 0);
  m_bUseRP = use;
}

void CServerlink::SetLastRelayError(int code) {
  if (m_bRoamingSupported && !SetLastRPErrorCode(code)) SL_ERROR("SetLastRPErrorCode failed");
}

void CServerlink::DirectSucceeded() {
  SetClientConnState(kConnDirect);
  SetLastRelayError(0);
}

// A route that is switched off is recorded as kRelayUnreachable, the same code as a relay that did
// not answer. Without relay support nothing is recorded.
bool CServerlink::RelayRouteOpen() {
  if (!m_bRoamingSupported) return false;
  if (!m_bUseRP) {
    SetLastRelayError(kRelayUnreachable);
    return false;
  }
  SL_INFO("Roaming is enabled");
  return true;
}

// Only changes reach the settings: going from relay (2) to direct (1) writes once, and further
// direct successes write nothing.
void CServerlink::SetClientConnState(uint32_t state) {
  if (state == m_dwConnState || !m_bRoamingSupported) return;
  if (!SetClientConnectionStatus(static_cast<int>(state))) SL_ERROR("SetClientConnectionStatus failed");
  // Taken even when the write failed, so that the same state is not written again.
  m_dwConnState = state;
}

// Null is skipped, so a path that has already given the answer away can still end here.
void CServerlink::Release(CCSRespParser*& response) {
  if (response != nullptr) m_pCSClient->FreeRespObject(response);
  response = nullptr;
}

bool CServerlink::ClientPresent() const {
  if (m_pCSClient != nullptr) return true;
  SL_ERROR("Invalid pointer m_pCSClient");
  return false;
}

// `delivered` is the result of a call already made, so the failed request is fetched before
// anything else uses the wrapped client.
bool CServerlink::DirectAttempt(bool delivered, const char* failure, Json::Value& failed) {
  if (delivered) {
    DirectSucceeded();
    return true;
  }
  SL_ERROR("%s", failure);
  failed = m_pCSClient->GetLastErrorInfo();
  return false;
}

// True means that the relay's answer could be read, even if its actionStatus is a refusal.
bool CServerlink::ForwardToRP(CCSRespParser** out, const Json::Value& failed) {
  return RequestToRP(out, "ProdServer", 3, m_strSetDataUrl, VZINET_PUT, failed, false);
}

bool CServerlink::Register(std::string& resp, CCSRespParser** out) {
  std::lock_guard<std::recursive_mutex> lock(m_csRegister);
  if (!ClientPresent()) return false;
  Json::Value failed;
  if (DirectAttempt(m_pCSClient->Register(resp, out), "Register failed for CS client", failed)) return true;
  if (!RelayRouteOpen()) return false;
  // Collected locally because an answer can arrive even when sending fails: if the relay
  // registration is refused with 20039, ForwardToRP gives false but fills `answer`, and Register
  // then returns true with that refusal in `*out`.
  CCSRespParser* answer = nullptr;
  const bool sent = ForwardToRP(&answer, failed);
  if (!sent) SL_ERROR("Register failed for RP client");
  // A refusal the core reads for itself goes to the caller; everything else is only the result.
  if (answer != nullptr && !answer->actionStatus && !answer->errorCodes.empty() &&
      (answer->errorCodes[0] == kRelayKeepAnswerA || answer->errorCodes[0] == kRelayKeepAnswerB) && out != nullptr) {
    *out = answer;
    return true;
  }
  Release(answer);
  return sent;
}

bool CServerlink::SendCommandAck(const CMD_ACK_DETAILS* ack, CCSRespParser** out) {
  if (!ClientPresent()) return false;
  CMD_ACK_DETAILS copy{};
  if (ack != nullptr) copy = *ack;
  Json::Value failed;
  if (DirectAttempt(m_pCSClient->SendCommandAck(ack != nullptr ? &copy : nullptr, out),
                    "SendCommandAck failed for CS client", failed)) {
    return true;
  }
  return RelayRouteOpen() && ForwardToRP(out, failed);
}

bool CServerlink::SetClientData(const CS_CLIENT_DATA* data, unsigned commandId, CCSRespParser** out, bool tryDirect) {
  if (!ClientPresent()) return false;
  Json::Value failed;
  // With tryDirect false the wrapped client is not called, and the request forwarded is whatever
  // its GetLastErrorInfo then gives.
  if (DirectAttempt(tryDirect && m_pCSClient->SetClientData(data, commandId, out, true),
                    "SetClientData failed for CS client", failed)) {
    return true;
  }
  if (!RelayRouteOpen()) return false;
  // The data id is the call's own argument; the record's kind only picks the server's request.
  switch (commandId) {
    case 118:
      SL_INFO("Heart beat triggered");
      break;
    case 9:
      SL_INFO("Get AV status triggered");
      break;
    case 101:
      SL_INFO("Get CA status triggered");
      break;
    case 102:
      SL_INFO("Get OS status triggered");
      break;
    case 131:
      SL_INFO("Get CA P2P Update triggered");
      break;
    default:
      break;
  }
  // The relay's own heartbeat carries no data; everything else is the request that failed.
  const bool sent = commandId == 118
                        ? RequestToRP(out, "RPServerPE", 2, m_strGetDataUrl, VZINET_POST, Json::Value(), false)
                        : ForwardToRP(out, failed);
  if (!sent) SL_ERROR("SetClientData failed for RP client");
  return sent;
}

bool CServerlink::SendNotification(unsigned type, unsigned dataId, std::string& payload, CCSRespParser** out) {
  if (!ClientPresent()) return false;
  Json::Value failed;
  if (DirectAttempt(m_pCSClient->SendNotification(type, dataId, payload, out), "SendNotification failed for CS client",
                    failed)) {
    return true;
  }
  return RelayRouteOpen() && ForwardToRP(out, failed);
}
