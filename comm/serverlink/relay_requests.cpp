// The wrapper's exchanges with the relay itself: the envelope, relay registration and
// unregistration, the relay configuration, and what relay error codes change.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "agent/core/clientblobs.h"
#include "comm/messages/include/jsontext.h"
#include "comm/serverlink/commutil.h"
#include "comm/serverlink/logredact.h"
#include "comm/serverlink/relay.h"
#include "comm/serverlink/sllog.h"
#include "comm/serverlink/vzinet.h"
#include "support/agentutil/agentutil.h"

namespace {

// Wraps data in a JSON envelope, sends it to the relay and turns the reply into a CCSRespParser, a
// connection state and a last relay error. RequestToRP and RegisterToRP call each other: a request
// first makes sure of the registration, and the registration is itself a request with that check
// skipped. The stored status links them, since only kRelayRegistered passes the check; after
// HandleRPErrorCodes has stored kRelayReset, the next checked request registers again. A true
// result means a readable answer, and the relay's verdict is in its actionStatus.
constexpr int kRegistrationAnswerKind = 201;  // the answer kind whose payload commands are read

// A failed read always yields kRelayNotRegistered, whatever the call left behind, so RegisterToRP
// can ignore the result and simply register.
bool ReadRelayStatus(int32_t* status) {
  *status = kRelayNotRegistered;
  if (GetClientRegStatus(status, true)) return true;
  SL_ERROR("GetClientRegStatus failed");
  *status = kRelayNotRegistered;
  return false;
}

bool WriteRelayStatus(int32_t status) {
  if (SetClientRegStatus(&status, true)) return true;
  SL_ERROR("SetClientRegStatus failed");
  return false;
}

}  // namespace

bool CServerlink::RequestToRP(CCSRespParser** out, const char* type, int id, const std::wstring& path, int verb,
                              const Json::Value& data, bool skipRegistrationCheck) {
  // On true the caller owns `*out`. On false it is left alone, except when a refused relay
  // registration is handed over, so callers should set it to null first and check it even after a
  // failure.
  if (out == nullptr) {
    SL_ERROR("Invalid input parameters.");
    return false;
  }
  // A failure is only logged because InitServerlink also gives false when just the unregistration
  // path is missing, and the other paths can still be used.
  if (!m_bInitialized && !InitServerlink(&m_connObject)) SL_ERROR("InitServerlink failed");
  if (!skipRegistrationCheck) {
    // RegisterToRP fills this only for 20039 and 20016; other refusals are freed there.
    CCSRespParser* refusal = nullptr;
    if (!RegisterToRP(&refusal)) {
      SL_ERROR("Not registered to RP");
      if (refusal != nullptr) *out = refusal;
      return false;
    }
  }
  bool result = false;
  try {
    Json::Value envelope(Json::objectValue);
    envelope["type"] = type;
    envelope["id"] = id;
    Json::Value sid(Json::objectValue);
    sid["pid"] = m_nPid;
    sid["pguid"] = m_strPGuid;
    envelope["sid"] = sid;
    Json::Value eguids(Json::arrayValue);
    const auto& object = m_connObject;
    eguids.append(std::string(object.clientGuid, strnlen(object.clientGuid, sizeof object.clientGuid)));
    envelope["eguids"] = eguids;
    envelope["loc"] = std::string(m_connObject.locale, strnlen(m_connObject.locale, sizeof m_connObject.locale));
    envelope["apiv"] = "1.0";
    Json::Value pdata(Json::objectValue);
    pdata["dataid"] = 0;
    pdata["data"] = data;
    envelope["pdata"] = pdata;

    // The log sees the envelope before the key is added, and without the identities it carries.
    Json::Value forLog = envelope;
    // Redaction works on a copy, so the envelope that is sent keeps its values.
    serverlink::RedactSecrets(forLog);
    const std::string relayHost(m_connObject.info.csUrl, strnlen(m_connObject.info.csUrl, 19));
    SL_INFO("RPIP: %s, RP port: %u, ReqURL:%S, ReqData:%s", relayHost.c_str(),
            static_cast<unsigned>(m_connObject.info.csPrtNo), path.c_str(), StyledJsonText(forLog).c_str());

    std::string pk;
    CClientCommUtil::EncryptClientData(m_strPk, &pk);
    envelope["sid"]["pk"] = pk;
    const std::string body = StyledJsonText(envelope);

    char* answer = nullptr;
    const int rc = CClientCommUtil::DoCloudCommunication(path, &m_connObject.info, body.c_str(), &answer, verb);
    if (rc != 0) {
      SetClientConnState(kConnRelayUnreachable);
      SetLastRelayError(kRelayUnreachable);
    } else {
      std::unique_ptr<CCSRespParser> response(new (std::nothrow) CCSRespParser());
      // Every relay answer is read as kind 201, so a non-empty payload must hold a readable
      // command list. One without "md5" makes the whole request fail.
      if (response && response->ParseResponse(answer, kRegistrationAnswerKind)) {
        result = true;
        if (m_bRoamingSupported) {
          if (response->errorCodes.empty()) {
            SetLastRelayError(0);
          } else {
            HandleRPErrorCodes(response.get());
          }
        }
        *out = response.release();
      } else {
        SL_ERROR("ParseResponse failed");
      }
      // The relay did reply, so the state is kConnRelay even if the answer was unreadable; the
      // last relay error then stays as it was.
      SetClientConnState(kConnRelay);
      std::free(answer);
    }
  } catch (...) {
    SL_ERROR("Exception occured");
    result = false;
  }
  SL_INFO("end");
  return result;
}

void CServerlink::HandleRPErrorCodes(const CCSRespParser* response) {
  if (response == nullptr) {
    SL_ERROR("Invalid input parameters");
    return;
  }
  // Each code is handled in turn and the last recognised one remains as the relay error: 20004
  // followed by 20015 leaves 20015, and a registered status becomes kRelayReset. Codes not listed,
  // such as 101, change nothing.
  for (const int code : response->errorCodes) {
    switch (code) {
      case 20004:
      case 20010:
      case 20011:
      case 20012:
      case 20013:
      case 20036: {
        SetLastRelayError(code);
        int32_t status = kRelayNotRegistered;
        // A client that was never registered stays at 0; any other status becomes 4.
        if (ReadRelayStatus(&status) && status != kRelayNotRegistered) WriteRelayStatus(kRelayReset);
        break;
      }
      case 20015:
      case 20016:
      case 20034:
      case 20039:
        SetLastRelayError(code);
        break;
      case kRelayResetRegistration:
        SetLastRelayError(code);
        WriteRelayStatus(kRelayReset);
        break;
      default:
        break;
    }
  }
}

bool CServerlink::RegisterToRP(CCSRespParser** out) {
  int32_t status = kRelayNotRegistered;
  ReadRelayStatus(&status);
  if (status == kRelayRegistered) {
    SL_INFO("Registered to RP.");
    return true;
  }
  bool result = false;
  CCSRespParser* answer = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(m_csRPRegistration);
    // The final true skips the registration check; without it the two methods would call each
    // other endlessly.
    if (!RequestToRP(&answer, "RPServerPE", 1, m_strRegUrl, VZINET_POST, Json::Value(), true)) {
      SL_ERROR("Register failed for RP client");
      status = kRelayNotRegistered;
    } else if (answer->actionStatus) {
      status = kRelayRegistered;
      result = true;
    } else if (!answer->errorCodes.empty()) {
      // Only the first code counts: 101 gives kRelayPending, any other kRelayNotRegistered. Both
      // return false, and the next checked request tries again. A refusal without codes keeps the
      // status read at the start.
      const int first = answer->errorCodes[0];
      SL_LOG(serverlink::kLogDebug, "Error code:%lu", static_cast<unsigned long>(first));
      status = first == kRelayRegistrationPending ? kRelayPending : kRelayNotRegistered;
      if ((first == kRelayKeepAnswerA || first == kRelayKeepAnswerB) && out != nullptr) {
        *out = answer;
        answer = nullptr;
      }
    }
  }
  Release(answer);
  // This comes after any write by HandleRPErrorCodes in the same exchange and replaces it: a
  // registration refused with 20024 ends at 0, not 4. If the status cannot be stored, even an
  // accepted registration counts as failed.
  if (!WriteRelayStatus(status)) return false;
  SL_INFO("Exit");
  return result;
}

bool CServerlink::UnRegisterFromRP() {
  if (!m_bRoamingSupported) {
    SL_ERROR("Roaming Disabled");
    return true;
  }
  int32_t status = kRelayNotRegistered;
  // With nothing to undo the call succeeds, and a status that cannot be read is treated the same
  // way.
  if (!ReadRelayStatus(&status) || status != kRelayRegistered) {
    SL_INFO("Not Registered to RP.");
    return true;
  }
  CCSRespParser* answer = nullptr;
  bool result = false;
  {
    std::lock_guard<std::recursive_mutex> lock(m_csRPRegistration);
    // The check normally passes at once. If the status has changed meanwhile, RegisterToRP locks
    // m_csRPRegistration again on this thread, which needs the recursive mutex.
    result = RequestToRP(&answer, "RPServerPE", 5, m_strUnRegUrl, VZINET_PUT, Json::Value(), false);
  }
  if (!result) SL_ERROR("UnRegister failed for RP client");
  SL_INFO("Exit");
  Release(answer);
  return result;
}

bool CServerlink::GetRPConfig(CCSRespParser** out) {
  if (!m_bRoamingSupported) {
    SL_ERROR("Roaming disabled...");
    return false;
  }
  const bool result = RequestToRP(out, "RPServerPE", 3, m_strGetCfgUrl, VZINET_POST, Json::Value(), false);
  if (!result) SL_ERROR("GetRPConfig failed");
  return result;
}
