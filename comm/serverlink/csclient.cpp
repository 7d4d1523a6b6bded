// The client object: its settings, identity, configuration operations and the exchange every
// current action shares.
#include "comm/serverlink/csclient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "agent/core/textconv.h"
#include "comm/messages/include/jsontext.h"
#include "comm/serverlink/commutil.h"
#include "comm/serverlink/logredact.h"
#include "comm/serverlink/sllog.h"

namespace {

constexpr size_t kTextChars = 259;  // texts of the connection record are taken up to this length

// Reads the field as a fixed array that may lack its terminator: strnlen stops at fieldSize, then
// the limit cuts further. A 300-byte field with no null in it gives 259 characters. fieldSize must
// not exceed the real array.
std::string Bounded(const char* field, size_t fieldSize, size_t limit = kTextChars) {
  return std::string(field, std::min(strnlen(field, fieldSize), limit));
}

// outSize must be at least 1, because the subtraction would wrap at 0. A text of 120 characters
// copied into 100 bytes keeps its first 99 and gets the null at index 99.
void CopyCut(char* out, size_t outSize, const std::string& text) {
  const size_t n = std::min(text.size(), outSize - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

void LogRequest(const char* function, const Json::Value& request) {
  // RedactSecrets changes the value it is given, so it works on a copy and the caller's request
  // keeps its members.
  Json::Value copy = request;
  serverlink::RedactSecrets(copy);
  SL_LOG_AS(function, serverlink::kLogInfo, "Request: %s", StyledJsonText(copy).c_str());
}

CCSClient::CCSClient() : payloadKey_(kDefaultPayloadKey) {
  SL_INFO("Entry.");
  InitCSConnectionInfo(&connection_);
  SL_INFO("Exit.");
}

CCSClient::~CCSClient() {
  // An earlier explicit DeInitializeServerlink has already cleared this flag, so the closing work
  // isn't repeated here.
  if (initialized_) {
    DeInitializeServerlink();
    initialized_ = false;
  }
  filePartLimit_ = kDefaultFilePartLimit;
}

// Once a client is initialised, a further call returns true and applies nothing from the new
// record; new settings go through SetConfigParams and SetClientIdentity. After a failed attempt
// the flag stays false, so the call can be made again.
bool CCSClient::InitCSClient(const CS_CONNECTION_OBJECT* init) {
  SL_INFO("Entry.");
  if (init == nullptr) {
    SL_ERROR("Invalid input parameters.");
    return false;
  }
  bool ok = true;
  if (initialized_) {
    SL_INFO("Already initialized.");
  } else {
    try {
      // The mutex has to be recursive: SetClientIdentity and ApplyConfig take it again on this
      // same thread.
      std::lock_guard<std::recursive_mutex> lock(lock_);
      connection_ = init->info;
      SetClientIdentity(init);
      ok = SetConfigParams(&init->info);
    } catch (...) {
      ok = false;
    }
    // A client without a server to talk to is not initialised: the caller learns it here, not at
    // every later exchange.
    if (!ok) SL_ERROR("Initialization error.");
    initialized_ = ok;
  }
  const std::string host = Bounded(connection_.csUrl, sizeof connection_.csUrl);
  SL_INFO("Init Data: CSIP: %s, CSPort: %u.", host.c_str(), static_cast<unsigned>(connection_.csPrtNo));
  SL_INFO("Exit.");
  return ok;
}

int CCSClient::Communicate(const std::wstring& path, const char* body, char** answer, int verb, bool toFile,
                           const char* fileName, AnswerPieceSink sink) {
  // Tries the lock without waiting. The thread that gets it uses link_ and holds the lock until
  // the exchange returns; another thread arriving meanwhile passes a null pointer and so gets a
  // connection made for that one exchange.
  std::unique_lock<std::mutex> kept(linkMutex_, std::try_to_lock);
  return CClientCommUtil::DoCloudCommunication(path, &connection_, body, answer, verb, toFile, fileName,
                                               std::move(sink), kept.owns_lock() ? &link_ : nullptr);
}

bool CCSClient::DeInitializeServerlink() {
  SL_INFO("Entry.");
  initialized_ = false;
  {
    // Waits for an exchange running on link_ to finish, so the connection isn't closed under it.
    // Settings and identity stay, and with the flag cleared InitCSClient will apply a new record.
    std::lock_guard<std::mutex> kept(linkMutex_);
    link_.CloseAll();
  }
  SL_INFO("Exit.");
  return true;
}

bool CCSClient::SetConfigParams(const CS_CONNECTION_INFO* info) {
  if (info == nullptr) return false;
  try {
    return ApplyConfig(*info);
  } catch (...) {
    SL_ERROR("Unknown error.");
    return false;
  }
}

// Converts all seven texts into locals before it touches a member, so a record with an
// inconvertible text or no host leaves the present paths and connection in force. An application
// name "app" with a client service "cl" gives the client path "/app/cl".
bool CCSClient::ApplyConfig(const CS_CONNECTION_INFO& config) {
  const CS_CONNECTION_INFO* info = &config;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::wstring host, app;
  std::wstring services[5];
  // The order ties each field to its index below: client, report, response, policy, general.
  // Reordering one side alone would send requests to the wrong service.
  const char* const fields[5] = {info->csSrvCl, info->csSrvRp, info->csSrvNe, info->csSrvPo, info->csSrvGn};
  bool ok = ConvertUTF8ToWideExact(Bounded(info->csUrl, sizeof info->csUrl), host) &&
            ConvertUTF8ToWideExact(Bounded(info->csAppNm, sizeof info->csAppNm), app);
  // The table holds bare pointers, so sizeof can't give the array size; the 260 stands in for it
  // and must not exceed any of these five arrays. The loop ends at the first text that fails.
  for (int i = 0; ok && i < 5; ++i) ok = ConvertUTF8ToWideExact(Bounded(fields[i], 260), services[i]);
  if (!ok || host.empty()) return false;
  connection_ = *info;
  host_ = host;
  port_ = info->csPrtNo;
  clientPath_ = L"/" + app + L"/" + services[0];
  reportPath_ = L"/" + app + L"/" + services[1];
  responsePath_ = L"/" + app + L"/" + services[2];
  policyPath_ = L"/" + app + L"/" + services[3];
  generalPath_ = L"/" + app + L"/" + services[4];
  // The older actions share the general service; the server tells them apart by their "action".
  olderPath_ = generalPath_;
  // So do the transfers in parts (uploadDataClient, downloadDataClient), which the connection
  // record names no service of their own for.
  transferPath_ = generalPath_;
  return true;
}

void CCSClient::SetClientIdentity(const CS_CONNECTION_OBJECT* init) {
  if (init == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  try {
    tenantId_ = Bounded(init->tenantId, sizeof init->tenantId);
    clientGuid_ = Bounded(init->clientGuid, sizeof init->clientGuid);
    clientVersion_ = Bounded(init->clientVersion, sizeof init->clientVersion);
    locale_ = Bounded(init->locale, sizeof init->locale);
  } catch (...) {
    SL_ERROR("Unknown error.");
  }
}

void CCSClient::GetInitializationData(CS_INIT_DATA* out) {
  if (out == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  CopyCut(out->productGUID, sizeof out->productGUID, productGuid_);
  CopyCut(out->prodKey, sizeof out->prodKey, productKey_);
  CopyCut(out->version, sizeof out->version, clientVersion_);
  CopyCut(out->clientGUID, sizeof out->clientGUID, clientGuid_);
}

// The argument counts KiB and the member bytes: 16384 gives 16777216, the default. Values must lie
// between 0 and 4194303, as the shifted result has to fit in 32 bits.
void CCSClient::SetFilePartLimit(int kib) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  SL_INFO("Setting file part limit to: %d", kib);
  filePartLimit_ = static_cast<uint32_t>(kib) << 10;
}

// A null is refused and leaves the callback set before in place.
bool CCSClient::SetCallbackForProxy(PFN_GET_RP_ALTERNATE_PROXY callback) {
  SL_INFO("Start..");
  if (callback == nullptr) {
    SL_ERROR("Invalid parameter");
    return false;
  }
  m_pfn_GetRPAlternateProxy = callback;
  SL_INFO("this pointer: (%p), Callback Address:(%p).", static_cast<void*>(this), reinterpret_cast<void*>(callback));
  SL_INFO("End.");
  return true;
}

// Takes the objects that Exchange hands out through its `out` argument; a null is accepted. The
// pointer is dead afterwards.
void CCSClient::FreeRespObject(CCSRespParser* response) {
  SL_INFO("Entry");
  if (response != nullptr) {
    response->Clear();
    delete response;
  }
  SL_INFO("Exit");
}

// Hands over the last request that failed in transport, in full and not redacted. The swap leaves
// a null behind, so a second call returns null until another exchange fails.
Json::Value CCSClient::GetLastErrorInfo() {
  Json::Value taken;
  taken.swap(lastUndelivered_);
  return taken;
}

Json::Value CCSClient::Envelope(const char* type) const {
  Json::Value request(Json::objectValue);
  request["type"] = type;
  request["tenantId"] = tenantId_.substr(0, kTextChars);
  request["clientGuid"] = clientGuid_;
  request["v"] = clientVersion_;
  request["loc"] = locale_;
  return request;
}

// Its keys differ from those of Envelope: "clientGUID" and "version" here, "clientGuid" and "v"
// there. JSON names are case-sensitive, so the two can't be exchanged.
Json::Value CCSClient::OlderEnvelope(const char* action) const {
  Json::Value request(Json::objectValue);
  request["action"] = action;
  request["productGUID"] = productGuid_;
  request["prodKey"] = productKey_;
  request["clientGUID"] = clientGuid_;
  request["version"] = clientVersion_;
  return request;
}

// `text` is what gets sent, while `request` serves the log and the record of undelivered requests,
// so the caller must render the one from the other. True means the answer was read, and *out is
// written only then; the callers set it to null beforehand.
bool CCSClient::Exchange(const char* function, const Json::Value& request, const std::string& text,
                         const std::wstring& path, int verb, int dataId, CCSRespParser** out, bool logTransportFailure,
                         const char* allocationFailure) {
  LogRequest(function, request);
  char* answer = nullptr;
  const int rc = Communicate(path, text.c_str(), &answer, verb);
  // What goes wrong here is logged under the action's name, as the action's own step.
  if (rc != 0) {
    if (logTransportFailure) SL_LOG_AS(function, serverlink::kLogError, "DoCloudCommunication failed");
    // Only the latest such request is kept, for GetLastErrorInfo. An answer that arrives but can't
    // be read doesn't count as undelivered.
    lastUndelivered_ = request;
    return false;
  }
  // The nothrow form turns a lack of memory into a null that can be logged under the action's
  // name. The unique_ptr deletes the object if parsing fails.
  std::unique_ptr<CCSRespParser> response(new (std::nothrow) CCSRespParser());
  if (!response) {
    SL_LOG_AS(function, serverlink::kLogError, "%s", allocationFailure);
    std::free(answer);
    return false;
  }
  const bool parsed = response->ParseResponse(answer, dataId);
  std::free(answer);
  if (!parsed) {
    SL_LOG_AS(function, serverlink::kLogError, "ParseResponse failed");
    return false;
  }
  *out = response.release();
  return true;
}
