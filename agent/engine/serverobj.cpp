// Server objects: the connection record from the tenant information, the client's identity, and the
// creation, initialisation, replacement and destruction of the objects the core's threads talk through.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include "agent/engine/engine.h"
#include "agent/engine/enginelog.h"
#include "support/agentutil/agentutil.h"

namespace {

// The same on every machine: lets a client without a GUID still reach the server.
constexpr char kPlaceholderGuid[] = "00000000000000000000000000000000";

// Zero-fills the whole field and then copies at most size - 1 bytes, so the result is always
// terminated: a 20-byte field keeps 19 bytes of a longer text. A null text leaves the field empty.
// The size must be at least 1, since size - 1 would wrap at 0.
void CopyCut(char* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  if (text != nullptr) std::memcpy(field, text, strnlen(text, size - 1));
}

// The tenant information for one routine: released on every exit.
struct TenantRef {
  // May be null. Text and Number use it untested, so a routine has to check info before its first
  // lookup.
  CTenantInfo* info = CTenantInfo::getInstance(1);
  ~TenantRef() {
    if (info != nullptr) CTenantInfo::releaseInstance();
  }
  // The lookup hands over a heap block that the reader must free, so the text is copied out first.
  // On failure out keeps its old content.
  bool Text(const char* name, std::string& out) {
    char* value = nullptr;
    if (!info->GetTenantInfoOfGivenKey(name, &value) || value == nullptr) return false;
    out = value;
    free(value);
    return true;
  }
  bool Number(const char* name, int& out) {
    int* value = nullptr;
    if (!info->GetTenantInfoOfGivenKey(name, &value) || value == nullptr) return false;
    out = *value;
    free(value);
    return true;
  }
};

}  // namespace

bool CheckIfRoamingIsSupported(bool* supported) {
  // Relay use is for a tenant on premises (its "onPrem" flag), and it needs a relay to use: with the
  // relay flag on but no relay address the server object cannot be made, and an on-premises tenant
  // without a relay would never reach its server. Such a tenant runs directly against the server.
  if (!IsOnPrem(supported)) return false;
  // The return value says whether the question could be answered, and *supported holds the answer:
  // a tenant that is not on premises gives true with *supported false.
  if (!*supported) return true;
  TenantRef tenant;
  std::string relay;
  *supported = tenant.info != nullptr && tenant.Text("rpIP", relay) && !relay.empty();
  return true;
}

bool PopulateCSConnectionInfo(CS_CONNECTION_INFO* info) {
  if (info == nullptr) return false;
  TenantRef tenant;
  if (tenant.info == nullptr) return false;
  std::string url, app, cl, rp, ne, po, gn;
  int port = 0;
  // All of these are required and are read before the record is touched: a missing value, or a
  // port of 0, returns false with *info unchanged.
  if (!tenant.Text("csUrl", url) || !tenant.Text("csAppNm", app) || !tenant.Text("csSrvCl", cl) ||
      !tenant.Number("csPrtNo", port) || port == 0 || !tenant.Text("csSrvRp", rp) || !tenant.Text("csSrvPo", po) ||
      !tenant.Text("csSrvNe", ne) || !tenant.Text("csSrvGn", gn)) {
    return false;
  }
  InitCSConnectionInfo(info);
  CopyCut(info->csUrl, sizeof info->csUrl, url.c_str());
  CopyCut(info->csAppNm, sizeof info->csAppNm, app.c_str());
  CopyCut(info->csSrvCl, sizeof info->csSrvCl, cl.c_str());
  CopyCut(info->csSrvRp, sizeof info->csSrvRp, rp.c_str());
  CopyCut(info->csSrvNe, sizeof info->csSrvNe, ne.c_str());
  CopyCut(info->csSrvPo, sizeof info->csSrvPo, po.c_str());
  CopyCut(info->csSrvGn, sizeof info->csSrvGn, gn.c_str());
  info->csPrtNo = static_cast<uint16_t>(port & 0xFFFF);
  std::string relay;
  int relayPort = 0;
  // The relay is optional: without both an address and a non-zero port its two fields stay as
  // InitCSConnectionInfo left them, and the routine still succeeds.
  if (tenant.Text("rpIP", relay) && tenant.Number("rpPrtNo", relayPort) && relayPort != 0) {
    CopyCut(info->rpIP, sizeof info->rpIP, relay.c_str());
    info->rpPrtNo = static_cast<uint16_t>(relayPort & 0xFFFF);
  }
  return true;
}

// Fills the record step by step and stops at the first missing value, so after false it may be
// half filled and must not be used.
bool InitCSConnectionObject(CS_CONNECTION_OBJECT* init) {
  ENGINE_LOG_INFO("Start");
  if (init == nullptr) return false;
  TenantRef tenant;
  if (tenant.info == nullptr) {
    ENGINE_LOG_ERROR("getInstance() failed.");
    return false;
  }
  std::string tenantId, locale;
  if (!tenant.Text("tenantId", tenantId)) {
    ENGINE_LOG_ERROR("GetTenantInfoOfGivenKey() failed.");
    return false;
  }
  CopyCut(init->tenantId, sizeof init->tenantId, tenantId.c_str());
  char version[20] = {};
  if (!GetClientVersion(version, sizeof version, false)) {
    ENGINE_LOG_ERROR("GetClientVersion() failed.");
    return false;
  }
  ENGINE_LOG_INFO("Client Version: %s", version);
  CopyCut(init->clientVersion, sizeof init->clientVersion, version);
  if (!tenant.Text("locale", locale)) {
    ENGINE_LOG_ERROR("GetTenantInfoOfGivenKey failed for TENANT_INFO_CLIENT_LOCALE");
    return false;
  }
  ENGINE_LOG_INFO("Client locale : %s", locale.c_str());
  CopyCut(init->locale, sizeof init->locale, locale.c_str());
  char guid[100] = {};
  // The one gap that is tolerated: EnsureIdentity may have failed to make a GUID at start-up.
  if (!GetClientGUID(guid, sizeof guid) || guid[0] == '\0') {
    ENGINE_LOG_ERROR("GetClientGUID() failed. Continuing...");
    CopyCut(init->clientGuid, sizeof init->clientGuid, kPlaceholderGuid);
  } else {
    CopyCut(init->clientGuid, sizeof init->clientGuid, guid);
  }
  if (!PopulateCSConnectionInfo(&init->info)) {
    ENGINE_LOG_ERROR("PopulateCSConnectionInfo failed");
    return false;
  }
  ENGINE_LOG_INFO("End");
  return true;
}

// Builds two layers: a direct client, then the object wrapped around it, which the caller gets.
// InitCSClient has not been called on it yet; CreateAndInitializeRpObject adds that step.
bool CreateRPObject(IClientComm** out) {
  ENGINE_LOG_INFO("Entry.");
  if (out == nullptr) return false;
  IClientComm* direct = nullptr;
  if (!CreateCSClientObject(&direct) || direct == nullptr) {
    ENGINE_LOG_ERROR("CreateCSClientObject failed");
    return false;
  }
  bool relay = false;
  if (!CheckIfRoamingIsSupported(&relay)) {
    ENGINE_LOG_WARN("CheckIfRoamingIsSupported failed");
    relay = false;
  }
  if (!CreateServerlinkObject(direct, out, nullptr, relay ? 1 : 0)) {
    ENGINE_LOG_ERROR("CreateServerlinkObject failed.");
    // The wrapper did not take the direct client: it is not used again.
    FreeServerlinkObject(direct, nullptr);
    *out = nullptr;
    return false;
  }
  ENGINE_LOG_INFO("Exit.");
  return true;
}

// With alreadyCreated true and an object present, that object is initialised again in place.
// Otherwise a new one is stored over *object, so a caller passing false must not leave a pointer
// there that it still has to free.
bool CreateAndInitializeRpObject(IClientComm** object, bool alreadyCreated) {
  ENGINE_LOG_INFO("Entry.");
  if (object == nullptr) return false;
  auto init = std::make_unique<CS_CONNECTION_OBJECT>();
  std::memset(init.get(), 0, sizeof *init);
  bool created = false;
  if (!alreadyCreated || *object == nullptr) {
    if (!CreateRPObject(object)) {
      ENGINE_LOG_ERROR("CreateRPObject failed");
      return false;
    }
    created = true;
  }
  // An object this routine made and could not initialise is not handed out.
  auto dropNew = [&] {
    // An object the caller brought stays in *object after a failure and is still the caller's to
    // free.
    if (created) {
      FreeServerlinkObject(*object, nullptr);
      *object = nullptr;
    }
    return false;
  };
  if (!InitCSConnectionObject(init.get())) {
    ENGINE_LOG_ERROR("InitCSConnectionObject failed");
    return dropNew();
  }
  if (!(*object)->InitCSClient(init.get())) {
    ENGINE_LOG_ERROR("InitCSClient failed");
    return dropNew();
  }
  ENGINE_LOG_INFO("Exit.");
  return true;
}

// The new object is made and initialised before the old one is destroyed, so any failure leaves
// *object as it was. Other copies of the old pointer are not updated here; for the core's
// g_serverObject that is the task of ReplaceCoreServerObject.
bool ReInitialiseCommunicationObjects(IClientComm** object) {
  ENGINE_LOG_INFO("Start");
  if (object == nullptr) return false;
  TenantRef tenant;
  if (tenant.info == nullptr) {
    ENGINE_LOG_ERROR("CTenantInfo::getInstance() failed");
    return false;
  }
  if (!tenant.info->PopulateTenantInfo(nullptr)) {
    ENGINE_LOG_ERROR("pTenantInfo->PopulateTenantInfo() failed");
    return false;
  }
  IClientComm* fresh = nullptr;
  if (!CreateAndInitializeRpObject(&fresh, false)) {
    ENGINE_LOG_ERROR("CreateAndInitializeRpObject() failed");
    return false;
  }
  if (*object != nullptr) DeInitAndDestroyRpObject(*object);
  *object = fresh;
  ENGINE_LOG_INFO("Rp initialization done.");
  ENGINE_LOG_INFO("end");
  return true;
}

// For a non-null object the result is always true: a failed DeInitializeServerlink is logged and
// the object is freed all the same, so the pointer must not be used afterwards.
bool DeInitAndDestroyRpObject(IClientComm* object) {
  ENGINE_LOG_INFO("Entry.");
  if (object == nullptr) {
    ENGINE_LOG_ERROR("Invalid input to function.");
    return false;
  }
  if (!object->DeInitializeServerlink()) ENGINE_LOG_ERROR("DeInitializeServerlink() failed.");
  if (!FreeServerlinkObject(object, nullptr)) ENGINE_LOG_ERROR("FreeServerlinkObject() failed.");
  ENGINE_LOG_INFO("Exit.");
  return true;
}
