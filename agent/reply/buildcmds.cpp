// The build, service-pack and upgrade commands of the client context: the product's build
// addresses, the choice of the addresses a service pack or an agent upgrade is fetched from, and
// the hand-over to prepsetup, which starts the build fetcher and returns at once.
#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/core/clientblobs.h"
#include "agent/core/textconv.h"
#include "agent/core/utilimports.h"
#include "agent/reply/replylog.h"
#include "agent/reply/resclnt.h"
#include "deploy/libs/prepsetup/prepsetup.h"
#include "platform/base/module.h"
#include "support/agentutil/agentutil.h"

namespace {

constexpr DWORD kPathChars = 260;
constexpr DWORD kProductAddressChars = 2084;
// Appended to update agent addresses only: "HOST" becomes "HOST/update/build/". Server and
// internet addresses are used as they come.
constexpr const char* kUpdateBuildSuffix = "/update/build/";
constexpr const char* kJoinSeparator = "[#^#]";

// Slots of the build-address record.
constexpr size_t kSlotUpdateAgent = 0;
// Byte offsets, slot number times 1024, matching the block the upgrade completion code writes:
// 1024 is slot 1 and 5120 is slot 5. Both sides must change together.
constexpr size_t kSlotInternet = 1024;
constexpr size_t kSlotServer = 2048;
constexpr size_t kSlotFirstPeer = 3072;
constexpr size_t kSlotSecondPeer = 4096;
constexpr size_t kSlotUaUpdateAgent = 5120;
constexpr size_t kSlotUaInternet = 6144;

// A missing member reads as JSON null, whose asString() is empty, so callers test for empty text
// and not for presence.
std::string TextMember(const Json::Value& root, const char* name) { return root[name].asString(); }

// Copies at most 1023 bytes into a zero-filled slot (a longer value is cut).
void PutSlot(std::vector<char>& record, size_t offset, const std::string& text) {
  // No terminator is written; it is the zero already in the record. Each slot is therefore written
  // once into a fresh record, since a shorter text over a longer one would leave the old tail.
  const size_t n = text.size() < kBuildUrlSlotSize - 1 ? text.size() : kBuildUrlSlotSize - 1;
  std::memcpy(record.data() + offset, text.data(), n);
}

bool SlotEmpty(const std::vector<char>& record, size_t offset) { return record[offset] == '\0'; }

// An address goes to the build fetcher as one argument of its command line, and the fetcher splits
// a joined pair at "[#^#]": an address that could break either counts as missing.
bool UsableAddress(const std::string& address) {
  if (address.find(kJoinSeparator) != std::string::npos) return false;
  // The unsigned type matters: the UTF-8 byte 0xC3 would be negative as a signed char and count as
  // a control character. Bytes above 0x7F are let through here.
  for (unsigned char c : address) {
    if (c == ' ' || c == '"' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}
std::string Usable(const std::string& address) { return UsableAddress(address) ? address : std::string(); }

// When only one is empty it takes the other's value.
void ShareAddresses(std::string& first, std::string& second) {
  // Two empty addresses stay empty, so callers still have to test for that.
  if (first.empty()) {
    first = second;
  } else if (second.empty()) {
    second = first;
  }
}

// Major and minor of a "major.minor..." text; numbers that cannot be read stay 0.
void ReadVersion(const std::string& text, unsigned char& major, unsigned char& minor) {
  major = minor = 0;
  std::sscanf(text.c_str(), "%hhu.%hhu", &major, &minor);
}

// The minor number counts only when the majors are equal: stored 10.2 is older than 10.3 but not
// than 9.9. Equal versions are not older.
bool Older(const BYTE stored[2], unsigned char major, unsigned char minor) {
  return stored[0] < major || (stored[0] == major && stored[1] < minor);
}

// Keeps the newest version seen under `versionBlob` and clears the download flag when it changes, so
// that the build fetcher reuses a package only for the version it was downloaded for.
void KeepNewestVersion(DWORD versionBlob, DWORD flagBlob, unsigned char major, unsigned char minor,
                       const char* unreadableMessage) {
  BYTE stored[2] = {};
  const bool read = GetClientBlobData(versionBlob, stored, sizeof stored);
  // The message is the log's format string and has to contain exactly one %d for the blob id.
  if (!read) REPLY_LOG_ERROR(unreadableMessage, static_cast<int>(versionBlob));
  // The same or an older version changes nothing, so the download flag survives a repeated
  // command. An unreadable version is treated as outdated and replaced.
  if (read && !Older(stored, major, minor)) return;
  const BYTE version[2] = {major, minor};
  if (!SetClientBlobData(versionBlob, version, sizeof version)) {
    REPLY_LOG_ERROR("SetClientBlobData failed for %d", static_cast<int>(versionBlob));
  }
  // Cleared even if the version write above failed, so a package is not taken as downloaded for
  // the new version.
  const DWORD notDownloaded = 0;
  if (!SetClientBlobData(flagBlob, &notDownloaded, sizeof notDownloaded)) {
    REPLY_LOG_ERROR("SetClientBlobData failed for %d", static_cast<int>(flagBlob));
  }
}

// Windows' C locale turns every character up to U+00FF into one byte and nothing beyond: a narrow
// address that does not survive it is not plain enough for the build fetcher.
bool OneBytePerCharacter(const std::string& utf8) {
  std::wstring wide;
  if (!ConvertUTF8ToWideString(utf8, wide)) {
    REPLY_LOG_ERROR("ConvertUTF8ToWideChar failed");
    return false;
  }
  for (wchar_t c : wide) {
    // U+00E9 passes, U+0416 does not.
    if (static_cast<unsigned long>(c) > 0xFF) {
      REPLY_LOG_WARN("URL contains non-english chars");
      return false;
    }
  }
  return true;
}

// prepsetup as the process has it, else the agent folder's copy for as long as this object lives.
class PrepSetup {
 public:
  PrepSetup() {
    // GetModuleHandleW does not add a reference, so a module found this way must not be freed and
    // owned_ stays false. LoadLibraryExW below does add one, which the destructor gives back.
    module_ = GetModuleHandleW(L"prepsetup.dll");
    if (module_ != nullptr) return;
    const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
    auto rootDir = AGENT_IMPORT(util, GetClientAgentRootDir);
    wchar_t root[kPathChars] = {};
    if (rootDir == nullptr || !rootDir(root, sizeof root)) return;
    // With the full path given, this flag makes Windows look for the library's own dependencies in
    // its folder and not in the service program's. The name is appended directly, so the root has
    // to end with a separator.
    module_ = LoadLibraryExW((std::wstring(root) + L"prepsetup.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    owned_ = module_ != nullptr;
  }
  ~PrepSetup() {
    if (owned_) FreeLibrary(module_);
  }
  // A copy would free the same module a second time.
  PrepSetup(const PrepSetup&) = delete;
  PrepSetup& operator=(const PrepSetup&) = delete;

  template <typename F>
  F* Export(const char* name) const {
    // A missing module and a missing export both give null, so callers have one test. The pointer
    // must not be used after this object is gone, as the library may be unloaded.
    return module_ == nullptr ? nullptr : reinterpret_cast<F*>(GetProcAddress(module_, name));
  }

 private:
  HMODULE module_ = nullptr;
  bool owned_ = false;
};

// The function type and the export name come from the same token, so they cannot drift apart.
#define PREPSETUP_IMPORT(prep, name) (prep).Export<decltype(::name)>(#name)

bool OnPremises() {
  // Starts false, so a failed call that leaves it alone counts as not on premises, and the
  // internet address is chosen over the server's.
  bool onPrem = false;
  if (!CCSPResponseDetailsForClient::IsOnPrem(onPrem)) REPLY_LOG_WARN("IsOnPrem failed");
  return onPrem;
}

bool Roaming(const char* failure) {
  bool roaming = false;
  if (!CCSPResponseDetailsForClient::CheckIfRoaming(roaming)) REPLY_LOG_WARN("%s", failure);
  return roaming;
}

// One "major"/"minor" member of command 123 as a build-address record.
void StoreUpdateRecord(const Json::Value& urls, DWORD blob) {
  if (!urls.isObject() || urls.empty()) return;  // missing or empty: the stored record stays
  // The command brings no server or peer addresses, so those slots are passed on empty.
  std::vector<char> record(kBuildUrlBlockSize, '\0');
  PutSlot(record, kSlotUpdateAgent, TextMember(urls, "avua"));
  PutSlot(record, kSlotInternet, TextMember(urls, "avin"));
  PutSlot(record, kSlotUaUpdateAgent, TextMember(urls, "uaua"));
  PutSlot(record, kSlotUaInternet, TextMember(urls, "uain"));
  if (!UpdateBuildDownloadURLs(record.data(), blob)) {
    REPLY_LOG_ERROR("UpdateBuildDownloadURLs failed for DB_ID_CLIENT_BUILD_URLS i.e. Major");
  }
}

// A wide field from the ANSI text of a member; one that needs more than the field is left empty.
void WideField(const Json::Value& root, const char* name, WCHAR (&field)[kPathChars]) {
  const std::string text = TextMember(root, name);
  if (!ConvertAnsiToWideChar(text.c_str(), field, kPathChars)) std::memset(field, 0, sizeof field);
}

void NarrowField(const std::string& text, char* field, size_t size) {
  // A 20-byte field keeps 19 characters and the NUL. size must be at least 1, since 0 - 1 would
  // wrap to a huge limit.
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

std::string Utf8(const WCHAR* field) {
  std::string text;
  // An address that cannot be converted becomes empty and so counts as missing in the choice of
  // addresses.
  if (!ConvertWideCharToUTF8(field, text)) text.clear();
  return text;
}

bool GetUpgradeInfo(const Json::Value& root, CLIENT_AGENT_GLOBAL_INFO& info) {
  {
    const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
    auto clientGuid = AGENT_IMPORT(util, GetClientGUID);
    if (clientGuid == nullptr || !clientGuid(info.szClientGUID, sizeof info.szClientGUID)) {
      // Wipes what a failed call may have left. An empty GUID is skipped when the upgrade is
      // completed, so no broken identity is carried over.
      std::memset(info.szClientGUID, 0, sizeof info.szClientGUID);
    }
  }
  // A missing type reads as 0. On completion that stores no upgrade type, and the addresses are
  // kept as for a major upgrade.
  info.nType = root["type"].asInt();
  NarrowField(TextMember(root, "oldv"), info.szOldVersion, sizeof info.szOldVersion);
  NarrowField(TextMember(root, "newv"), info.szNewVersion, sizeof info.szNewVersion);
  WideField(root, "ca", info.szCAFromCDN);
  WideField(root, "av", info.szAVFromCDN);
  WideField(root, "ua", info.szUAFromCDN);
  WideField(root, "caua", info.szCAFromUA);
  WideField(root, "avua", info.szAVFromUA);
  WideField(root, "uaua", info.szUAFromUA);
  WideField(root, "caser", info.szCAFromSer);
  WideField(root, "avser", info.szAVFromSer);
  WideField(root, "uaser", info.szUAFromSer);
  return true;
}

}  // namespace

// Replaces the product's address record only if an internet or peer address came with the command.
// With "avua" and "avser" alone usable stays false, the method returns false and the stored record
// is untouched.
bool CCSPResponseDetailsForClient::SetBuildUrls(const Json::Value& root) {
  std::vector<char> record(kBuildUrlBlockSize, '\0');
  bool usable = false;
  const std::string ua = TextMember(root, "avua");
  if (!ua.empty()) {
    PutSlot(record, kSlotUpdateAgent, ua);
  } else {
    REPLY_LOG_WARN("AV build URL(UA) not found");
  }
  const std::string server = TextMember(root, "avser");
  if (!server.empty()) {
    PutSlot(record, kSlotServer, server);
  } else {
    REPLY_LOG_WARN("AV build URL(server) not found");
  }
  const std::string internet = TextMember(root, "avin");
  if (!internet.empty()) {
    PutSlot(record, kSlotInternet, internet);
    usable = true;
  } else {
    REPLY_LOG_WARN("AV build URL(internet) not found");
  }
  if (root.isMember("avpr")) {
    const Json::Value& peers = root["avpr"];
    if (peers.isArray() && !peers.empty()) {
      PutSlot(record, kSlotFirstPeer, peers[0].asString());
      // Two peers are kept; further ones are ignored, and a single peer leaves the second slot
      // empty.
      PutSlot(record, kSlotSecondPeer, peers.size() > 1 ? peers[1].asString() : std::string());
      usable = true;
    }
  } else {
    REPLY_LOG_WARN("AV build p2p not found");
  }
  const bool onPrem = OnPremises();
  REPLY_LOG_INFO("IsOnPrem : %d", onPrem ? 1 : 0);
  if (onPrem) {
    const bool roaming = Roaming("CheckIfRoaming failed");
    // An on-premises client inside its network needs the server or an update agent. A roaming one
    // may do with the internet address or peers.
    if (SlotEmpty(record, kSlotServer) && SlotEmpty(record, kSlotUpdateAgent) && !roaming) {
      REPLY_LOG_WARN("ClientBuildURL's and szAVBuildUrlUA's are empty");
      return false;
    }
  }
  if (!usable) return false;
  if (!SetClientBlobData(DB_ID_CLIENT_BUILD_URLS, record.data(), kBuildUrlBlockSize)) {
    REPLY_LOG_WARN("SetClientBlobData failed to set Client build URLs");
    return false;
  }
  return true;
}

// The two members are independent, and a missing one leaves its own record alone. A failed store
// is only logged, so the answer is true in either case.
bool CCSPResponseDetailsForClient::SetUpdateBuildUrls(const Json::Value& root) {
  REPLY_LOG_DEBUG("CSP_CMD_ID_SET_CLIENT_UPDATE_BUILD_DOWNLOAD_URLS");
  StoreUpdateRecord(root["major"], DB_ID_CLIENT_BUILD_URLS);
  StoreUpdateRecord(root["minor"], DB_ID_CLIENT_MINOR_BUILD_URLS);
  return true;
}

bool CCSPResponseDetailsForClient::ApplyServicePack(const Json::Value& root) {
  REPLY_LOG_INFO("CSP_CMD_ID_SET_CLIENT_APPLY_SERVICE_PACK");
  std::string version = TextMember(root, "spv");
  if (version.size() > kPathChars - 1) version.resize(kPathChars - 1);
  unsigned char major = 0, minor = 0;
  ReadVersion(version, major, minor);
  // Done before the hand-over, so that the build fetcher finds the flag already cleared when the
  // version is new.
  KeepNewestVersion(DB_ID_CLIENT_SP_VERSION, DB_ID_CLIENT_SP_DOWNLOAD_FLAG, major, minor,
                    "GetClientBlobData failed for %d. Setting SP Version in DB.");

  const std::string spua = Usable(TextMember(root, "spua"));
  const std::string spser = Usable(TextMember(root, "spser"));
  const std::string spin = Usable(TextMember(root, "spin"));
  std::string first, second;
  const bool roaming = Roaming("CheckIfClientIsRoaming failed");
  if (roaming) {
    // The second address is the fallback for a roaming client, which may not reach an update agent
    // or server. Otherwise it stays empty until ShareAddresses fills it.
    second = spin;
    if (second.empty()) REPLY_LOG_WARN("AV build URL(Internet) not found");
  }
  // The update agent comes first; without one the server serves an on-premises client and the
  // internet address any other. With "spua" set to "HOST" the first address is
  // "HOST/update/build/".
  if (!spua.empty()) {
    first = spua + kUpdateBuildSuffix;
  } else {
    REPLY_LOG_WARN("AV build URL(UA) not found");
    if (OnPremises()) {
      first = spser;
      if (first.empty()) REPLY_LOG_WARN("AV build URL(SERVER) not found");
    } else {
      first = spin;
      if (first.empty()) REPLY_LOG_WARN("AV build URL(Internet) not found");
    }
  }

  // Must outlive the export pointers taken from it below, so it stays in scope to the end of the
  // method.
  const PrepSetup prep;
  auto isInstalled = PREPSETUP_IMPORT(prep, PrepSetupIsAvInstalled);
  // A missing library or export reads as not installed and leads to the path that also installs
  // the product.
  const bool installed = isInstalled != nullptr && isInstalled();
  REPLY_LOG_INFO("IsAvInstalled:(%d)", installed ? 1 : 0);

  // An unsuitable first address gives way to the second. For a client that is not roaming the
  // second is empty, so both end up empty and the method returns below without starting the
  // fetcher.
  if (!OneBytePerCharacter(first)) first = second;
  ShareAddresses(first, second);
  // No address means nothing to fetch, and the command still counts as handled.
  if (first.empty() && second.empty()) return true;

  if (installed) {
    auto applyPatch = PREPSETUP_IMPORT(prep, PrepSetupApplyPatch);
    if (applyPatch == nullptr || !applyPatch(first.c_str(), second.c_str())) {
      REPLY_LOG_ERROR("PrepSetupApplyPatch Failed");
      return false;
    }
    return true;
  }
  std::vector<char> productFirst(kProductAddressChars, '\0');
  std::vector<char> productSecond(kProductAddressChars, '\0');
  GetBuildDownloadURLs(false, productFirst.data(), kProductAddressChars, productSecond.data(), kProductAddressChars);
  std::string avFirst = Usable(productFirst.data());
  std::string avSecond = Usable(productSecond.data());
  // Dropped before the sharing, so that a client that is not roaming never has the second product
  // address moved into first place. With only the first left, both arguments carry the same
  // address.
  if (!roaming) avSecond.clear();
  ShareAddresses(avFirst, avSecond);
  // Unlike missing service-pack addresses, missing product addresses fail the command, as there
  // would be nothing to install.
  if (avFirst.empty() && avSecond.empty()) {
    REPLY_LOG_ERROR("Empty AV build urls");
    return false;
  }
  auto applyAndInstall = PREPSETUP_IMPORT(prep, PrepSetupApplySPAndInstallAV);
  if (applyAndInstall == nullptr ||
      !applyAndInstall(first.c_str(), second.c_str(), avFirst.c_str(), avSecond.c_str())) {
    REPLY_LOG_ERROR("PrepSetupApplySPAndInstallAV failed");
    return false;
  }
  return true;
}

// True also when the command does not apply to this client. False means the upgrade data could not
// be saved or prepsetup did not take the job.
bool CCSPResponseDetailsForClient::ApplyUpgrade(const Json::Value& root) {
  REPLY_LOG_INFO("Upgrade cmd received");
  CLIENT_AGENT_GLOBAL_INFO info = {};
  GetUpgradeInfo(root, info);

  char own[20] = {};
  if (!GetClientVersion(own, sizeof own, false)) {
    REPLY_LOG_ERROR("GetClientVersion failed");
    return true;
  }
  unsigned char ownMajor = 0, ownMinor = 0;
  ReadVersion(own, ownMajor, ownMinor);
  unsigned char newMajor = 0, newMinor = 0, build = 0, revision = 0;
  std::sscanf(info.szNewVersion, "%hhu.%hhu.%hhu.%hhu", &newMajor, &newMinor, &build, &revision);
  // Only major and minor decide: from 10.2, the version "10.2.9" is refused while "10.3" and
  // "11.0" go on. A version that cannot be read stays 0.0 and is refused too.
  if (newMajor < ownMajor || (newMajor == ownMajor && newMinor <= ownMinor)) {
    REPLY_LOG_WARN("Upgrade cmd is not for client of this version");
    return true;
  }
  KeepNewestVersion(DB_ID_CLIENT_UP_VERSION, DB_ID_CLIENT_UP_DOWNLOAD_FLAG, newMajor, newMinor,
                    "GetClientBlobData failed for reading id(%d).Setting UP Version in DB.");
  {
    const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
    auto store = AGENT_IMPORT(util, SetClientAgentGlobalInfoToINI);
    // Saved before the fetcher starts, because the upgraded agent completes the upgrade from this
    // section at its first start. If the save fails, the upgrade is not started.
    if (store == nullptr || !store(nullptr, L"DATA_FOR_UPGRADE", GLOBAL_INFO_ALL_FIELDS, &info)) {
      REPLY_LOG_ERROR("SetClientAgentGlobalInfoToINI failed returning");
      return false;
    }
  }
  // The filter applies to the agent's own addresses used here; the section saved above keeps them
  // as received.
  const std::string fromCdn = Usable(Utf8(info.szCAFromCDN));
  const std::string fromUa = Usable(Utf8(info.szCAFromUA));
  std::string first, second;
  if (Roaming("CheckIfClientIsRoaming failed")) second = fromCdn;
  if (!fromUa.empty()) {
    first = fromUa + kUpdateBuildSuffix;
  } else {
    // The same order of choice as for a service pack: update agent, then server on premises or CDN
    // otherwise, with the CDN as the second address when roaming.
    first = OnPremises() ? Usable(Utf8(info.szCAFromSer)) : fromCdn;
  }
  ShareAddresses(first, second);

  const PrepSetup prep;
  auto applyUpgrade = PREPSETUP_IMPORT(prep, PrepSetupApplyUpgrade);
  if (applyUpgrade == nullptr || !applyUpgrade(first.c_str(), second.c_str())) {
    REPLY_LOG_ERROR("PrepSetupApplyUpgrade failed.");
    return false;
  }
  return true;
}
