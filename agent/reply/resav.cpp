/*
 * Forwards the agent's commands to the protection product through the entry points held in
 * m_entries. Init has to come first: it finds the product's folder, acquires the command module,
 * loads the report module and compares versions, and GetResponse refuses to work without both
 * module handles. Some commands do more than pass through: they start or unload the web server
 * when peer updates are on, or hold a status back when its digest has not changed. Texts received
 * from the product go back to it through freeText, while callers get their own copy.
 */
#include "agent/reply/resav.h"

#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/core/clientblobs.h"
#include "agent/core/utilimports.h"
#include "agent/reply/emergency.h"
#include "agent/reply/replylog.h"
#include "agent/reply/webserver.h"
#include "comm/messages/include/jsontext.h"
#include "deploy/libs/prepsetup/prepsetup.h"
#include "platform/base/files.h"
#include "platform/net/winsock.h"
#include "support/agentutil/agentutil.h"
#include "support/editioninfo/editioninfo.h"

namespace {

constexpr DWORD kPathChars = 260;
constexpr DWORD kVersionRequest = 15;
constexpr DWORD kStartPeerServerAfterSet = 21;
constexpr DWORD kStatusWithDigest = 9;
constexpr DWORD kStopPeerServerBeforeGet = 19;
constexpr DWORD kRegisterCallback = 135;
constexpr DWORD kUnregisterCallback = 136;
// These two name the digest a status is compared with, not commands; 21 here is unrelated to
// command 21 above.
constexpr DWORD kDigestOfStatus = 21;
constexpr DWORD kDigestOfPeerStatus = 23;

// The product's folder through prepsetup: the copy the process has, else the one of the agent folder.
bool ProductFolder(std::wstring& folder) {
  // GetModuleHandleW takes no reference, so `loaded` stays null for a copy the process already had
  // and only a copy loaded here is freed below.
  HMODULE prepsetup = GetModuleHandleW(L"prepsetup.dll");
  HMODULE loaded = nullptr;
  if (prepsetup == nullptr) {
    const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
    auto rootDir = AGENT_IMPORT(util, GetClientAgentRootDir);
    wchar_t root[kPathChars] = {};
    if (rootDir == nullptr || !rootDir(root, kPathChars)) return false;
    // The name is appended directly, so this relies on the root folder ending in a backslash. The
    // altered search path makes the loader look for the module's own dependencies in its folder.
    loaded = prepsetup =
        LoadLibraryExW((std::wstring(root) + L"prepsetup.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (prepsetup == nullptr) return false;
  }
  auto productPath = reinterpret_cast<decltype(&::PrepSetupGetAvInstallationPath)>(
      GetProcAddress(prepsetup, "PrepSetupGetAvInstallationPath"));
  wchar_t path[kPathChars] = {};
  const bool found = productPath != nullptr && productPath(path);
  // From here on productPath may point into an unloaded module; the result is already in the local
  // array.
  if (loaded != nullptr) FreeLibrary(loaded);
  if (!found) return false;
  folder = path;
  // Callers append file names directly, so the folder must end in a backslash.
  if (folder.empty() || folder.back() != L'\\') folder.push_back(L'\\');
  return true;
}

// Peer-to-peer updates are on (status 1).
bool PeerUpdatesOn() {
  // A missing import or a failed read counts as off, so the web server is then neither started nor
  // unloaded.
  const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
  auto ptpStatus = AGENT_IMPORT(util, GetPTPStatus);
  BYTE status = 0;
  return ptpStatus != nullptr && ptpStatus(&status) && status == 1;
}

// A version member: missing counts as 0, anything but an unsigned number fails.
bool VersionMember(const Json::Value& document, const char* name, unsigned& value) {
  // The document must be an object, which the caller checks first. Reading through the const
  // reference yields null for a missing member instead of adding one.
  const Json::Value& member = document[name];
  if (member.isNull()) {
    value = 0;
    return true;
  }
  if (!member.isUInt()) return false;
  value = member.asUInt();
  return true;
}

}  // namespace

CCSPResponseDetailsForAv::CCSPResponseDetailsForAv(PFN_NOTIFY_CLIENT_CORE notify) : m_pfnNotifyClientCore(notify) {}
CCSPResponseDetailsForAv::CCSPResponseDetailsForAv() = default;

BOOL CCSPResponseDetailsForAv::Init() {
  REPLY_LOG_INFO("Entry");
  std::wstring folder;
  if (!ProductFolder(folder)) {
    REPLY_LOG_ERROR("PrepSetupGetAvInstallationPath failed");
    return FALSE;
  }
  // From here on a failure has to give the cache back; a failed Acquire leaves nothing to release.
  if (!scanlinkcache::Acquire(folder, m_hScanLink, m_entries)) {
    m_hScanLink = nullptr;
    return FALSE;
  }
  if (!BindReportModuleAndCheckVersion(folder)) {
    scanlinkcache::Release();
    return FALSE;
  }
  REPLY_LOG_INFO("Exit");
  return TRUE;
}

// Needs m_entries filled by Acquire, because the product's version is asked for with a normal get
// command. Each failure after the load releases the report module again, so the caller only has to
// give back the command module.
bool CCSPResponseDetailsForAv::BindReportModuleAndCheckVersion(const std::wstring& productFolder) {
  m_hTallyKit = LoadLibraryExW((productFolder + L"tallykit.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (m_hTallyKit == nullptr) {
    REPLY_LOG_ERROR("LoadLibraryEx failed for tallykit.dll. Error:%lu", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  char* text = nullptr;
  ULONGLONG cookie = 0;
  if (!m_entries.getResponse(kVersionRequest, &text, &cookie) || text == nullptr) {
    REPLY_LOG_ERROR("Version request to the protection product failed");
    ReleaseReportModule();
    return false;
  }
  // The answer is copied and returned to the product at once, so the failure paths below have no
  // product text left to free.
  const std::string answer(text);
  m_entries.freeText(text, &cookie);

  Json::Value document;
  unsigned major = 0, minor = 0;
  if (!ReadJsonText(answer, document) || !document.isObject() || !VersionMember(document, "MajorVersion", major) ||
      !VersionMember(document, "MinorVersion", minor)) {
    REPLY_LOG_ERROR("parse failed");
    ReleaseReportModule();
    return false;
  }
  const coreimports::AgentModule edition(coreimports::AgentModule::kEditionInfo);
  auto versionOf = AGENT_IMPORT(edition, GetVersionNumericA);
  BYTE own[2] = {};
  DWORD error = 0;
  if (versionOf == nullptr || !versionOf(own, nullptr, nullptr, &error)) {
    REPLY_LOG_ERROR("GetVersionNumericA failed");
    ReleaseReportModule();
    return false;
  }
  // The agent's numbers are single bytes, so the product's are cut to their low byte before
  // comparing. Product 8.1 matches own values 8 and 1; product 8.2 does not.
  if ((major & 0xFF) != own[0] || (minor & 0xFF) != own[1]) {
    REPLY_LOG_ERROR("Version mismatch: product %u.%u, agent %u.%u", major, minor, own[0], own[1]);
    ReleaseReportModule();
    return false;
  }
  return true;
}

void CCSPResponseDetailsForAv::ReleaseReportModule() {
  if (m_hTallyKit != nullptr) FreeLibrary(m_hTallyKit);
  // Clearing the handle makes a second call do nothing and makes GetResponse refuse.
  m_hTallyKit = nullptr;
}

BOOL CCSPResponseDetailsForAv::Deinit() {
  // Done first, so the report module is gone even when the temp folder cannot be found and FALSE
  // is returned.
  ReleaseReportModule();
  const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
  auto tempDir = AGENT_IMPORT(util, GetClientAgentTempDir);
  wchar_t folder[kPathChars] = {};
  if (tempDir == nullptr || !tempDir(folder, kPathChars)) {
    REPLY_LOG_ERROR("GetClientAgentTempDir failed");
    return FALSE;
  }
  const std::wstring log = std::wstring(folder) + L"cavirlog.dat";
  if (GetFileAttributesW(log.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // DeleteFileW refuses a read-only file, so the attributes are reset first. Whether the delete
    // worked does not affect the result.
    SetFileAttributesW(log.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(log.c_str());
  }
  return TRUE;
}

BOOL CCSPResponseDetailsForAv::SetCommand(DWORD commandId, const char* payload) {
  if (m_entries.setCommand == nullptr) return FALSE;
  try {
    ULONGLONG extra = 0;
    if (!m_entries.setCommand(commandId, payload, &extra)) {
      REPLY_LOG_ERROR("SetCommand of the protection product failed for %lu", static_cast<unsigned long>(commandId));
      return FALSE;
    }
    // The web server is started only after the product accepted the command, and the outcome of
    // the start does not change the answer.
    if (commandId == kStartPeerServerAfterSet && PeerUpdatesOn()) agentreply::LoadWebServer();
  } catch (...) {
    REPLY_LOG_ERROR("Exception thrown.");
    return FALSE;
  }
  return TRUE;
}

BOOL CCSPResponseDetailsForAv::SetCallback(DWORD commandId) {
  if (commandId == kRegisterCallback) {
    return m_entries.registerCallback != nullptr &&
           m_entries.registerCallback(CCAEmergencyCallbackHandler::CAEmergencyCallback, 0);
  }
  if (commandId == kUnregisterCallback) {
    return m_entries.unregisterCallback != nullptr && m_entries.unregisterCallback();
  }
  // Ids other than these two succeed without doing anything.
  return TRUE;
}

BOOL CCSPResponseDetailsForAv::GetResponse(DWORD commandId, char** response) {
  if (m_hScanLink == nullptr || m_hTallyKit == nullptr || response == nullptr) return FALSE;
  char* text = nullptr;
  ULONGLONG cookie = 0;
  if (!m_entries.getResponse(commandId, &text, &cookie) || text == nullptr) {
    REPLY_LOG_ERROR("GetResponse of the protection product failed for %lu", static_cast<unsigned long>(commandId));
    return FALSE;
  }
  DWORD digestId = 0;
  if (commandId == kStatusWithDigest) {
    digestId = kDigestOfStatus;
  } else if (commandId == kStopPeerServerBeforeGet) {
    digestId = kDigestOfPeerStatus;
    // This comes before the digest check, so the server is unloaded even when the status turns out
    // unchanged and the request fails.
    if (PeerUpdatesOn()) agentreply::UnloadWebServer();
  }
  // An unchanged status is not sent again: the request fails, and with it the batch.
  bool changed = true;
  // When the digests cannot be compared, the status is treated as changed and sent.
  if (digestId != 0 && CheckAndUpdateStatusMd5(digestId, text, &changed) && !changed) {
    REPLY_LOG_INFO("Status %lu unchanged", static_cast<unsigned long>(commandId));
    m_entries.freeText(text, &cookie);
    return FALSE;
  }
  const size_t length = std::strlen(text);
  // The base class releases the text with free, so it must be a calloc copy and not the product's
  // own pointer. The extra zeroed byte ends the string.
  char* copy = static_cast<char*>(std::calloc(length + 1, 1));
  if (copy == nullptr) {
    REPLY_LOG_ERROR("Memory allocation Failed");
    m_entries.freeText(text, &cookie);
    return FALSE;
  }
  std::memcpy(copy, text, length);
  *response = copy;
  // *response is already set here, so a failing freeText returns FALSE together with a text the
  // caller still has to release.
  return m_entries.freeText(text, &cookie);
}

namespace agentreply {

BOOL CheckScanStatusDigest(const char* text, bool* changed) {
  if (text == nullptr || changed == nullptr) return FALSE;
  // Uses the same digest as command 19, so a call here also changes what the next such status is
  // compared with.
  return CheckAndUpdateStatusMd5(kDigestOfPeerStatus, text, changed) ? TRUE : FALSE;
}

BOOL ParsePortList(const char* text, uint16_t* ports, size_t maxPorts, size_t* count) {
  if (count != nullptr) *count = 0;
  if (text == nullptr || *text == '\0' || ports == nullptr || count == nullptr) {
    REPLY_LOG_ERROR("No ports to parse.");
    return FALSE;
  }
  if (std::strchr(text, ',') == nullptr) REPLY_LOG_INFO("Only one port.");
  const std::string list(text);
  size_t start = 0;
  while (start <= list.size()) {
    // With "80,443" the first end is 2 and start moves to 3; then no comma is found, end becomes
    // the size 6, and start = 7 ends the loop.
    const size_t end = std::min(list.find(',', start), list.size());
    // Checked before storing, so nothing is written past the array. With room for 2, "1,2,3" fails
    // with the first two stored and *count at 2.
    if (*count == maxPorts) {
      REPLY_LOG_ERROR("Max size exceeded");
      return FALSE;
    }
    const unsigned long port = std::strtoul(list.substr(start, end - start).c_str(), nullptr, 10);
    ports[(*count)++] = htons(static_cast<uint16_t>(port));
    start = end + 1;
  }
  return TRUE;
}

}  // namespace agentreply
