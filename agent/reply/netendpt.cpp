/*
 * Browses the network through netscan.dll and turns the machine list it returns into JSON text.
 * GetEnumeratedMachine tries to borrow a network identity for the thread, resolves the library's
 * entries through NetScanUse and drops the identity right after the browse. ToJson then copies the
 * records into the text, and the list goes back to the library that made it, all before NetScanUse
 * may unload that library.
 */
#include "agent/reply/netendpt.h"

#include <json/json.h>

#include <cstdio>
#include <cwchar>

#include "agent/core/textconv.h"
#include "agent/core/utilimports.h"
#include "agent/reply/replylog.h"
#include "comm/messages/include/jsontext.h"
#include "platform/base/handles.h"
#include "platform/base/module.h"
#include "platform/base/time.h"
#include "platform/security/logon.h"
#include "support/agentutil/agentutil.h"

namespace {

// netscan.dll as the process has loaded it, else the one of the agent folder; null entries when it
// is missing.
class NetScanUse {
 public:
  // A module found already loaded is used without adding a reference, so owned_ stays false and
  // the destructor leaves it alone; only a load made here is undone.
  NetScanUse() {
    module_ = GetModuleHandleW(L"netscan.dll");
    if (module_ == nullptr) {
      const coreimports::AgentModule util(coreimports::AgentModule::kAgentUtil);
      auto rootDir = AGENT_IMPORT(util, GetClientAgentRootDir);
      wchar_t root[260] = {};
      if (rootDir == nullptr || !rootDir(root, 260)) return;
      root[259] = 0;
      // The full path with the altered search order makes the system look for the library's own
      // dependencies in its folder first.
      module_ = LoadLibraryExW((std::wstring(root) + L"netscan.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      if (module_ == nullptr) return;
      owned_ = true;
    }
    enumerate =
        reinterpret_cast<decltype(&::GetEnumeratedEndpoints)>(GetProcAddress(module_, "GetEnumeratedEndpoints"));
    freeList = reinterpret_cast<decltype(&::FreeNetResourcesList)>(GetProcAddress(module_, "FreeNetResourcesList"));
  }
  ~NetScanUse() {
    if (owned_) FreeLibrary(module_);
  }
  NetScanUse(const NetScanUse&) = delete;
  NetScanUse& operator=(const NetScanUse&) = delete;

  decltype(&::GetEnumeratedEndpoints) enumerate = nullptr;
  decltype(&::FreeNetResourcesList) freeList = nullptr;

 private:
  HMODULE module_ = nullptr;
  bool owned_ = false;
};

// The length is capped at the field size, so a field filled to its end without a terminator is not
// read past.
bool RecordText(const WCHAR* text, std::string& out) {
  const std::wstring bounded(text, wcsnlen(text, SERVER_RECORD_TEXT_CHARS));
  return ConvertWideCharToUTF8(bounded.c_str(), out);
}

}  // namespace

BOOL CEnumNetworkEndpt::GetEnumeratedMachine(SERVER_RECORD_NODE** list, std::string& text) {
  text.clear();
  if (list != nullptr) *list = nullptr;
  // The browse reaches other machines with the network identity of NetworkService; the outcome does
  // not stop the command.
  bool impersonating = false;
  HANDLE token = nullptr;
  // This logon type keeps the local identity and applies the given account to network connections
  // only.
  if (LogonUserA("NetworkService", "NT AUTHORITY", "", LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_WINNT50,
                 &token)) {
    impersonating = ImpersonateLoggedOnUser(token) != FALSE;
    if (!impersonating) std::printf("Failed for impersonate.\n");
    CloseHandle(token);
  }
  SERVER_RECORD_NODE* machines = nullptr;
  {
    // The block sets the library's lifetime: the list must be converted and freed before the
    // closing brace.
    const NetScanUse netscan;
    if (netscan.enumerate != nullptr) machines = netscan.enumerate();
    // The thread goes back to its own identity at once: it is the core's thread and runs later
    // commands as the process.
    if (impersonating) RevertToSelf();
    if (machines == nullptr) {
      REPLY_LOG_ERROR("GetEnumeratedEndpoints failed.");
      return FALSE;
    }
    ToJson(machines, text);
    if (netscan.freeList != nullptr) netscan.freeList(machines);
  }
  return TRUE;
}

void CEnumNetworkEndpt::ToJson(const SERVER_RECORD_NODE* list, std::string& text) {
  Json::Value document(Json::objectValue);
  try {
    for (const SERVER_RECORD_NODE* node = list; node != nullptr; node = node->pNext) {
      std::string name, domain, os;
      if (!RecordText(node->record.szResName, name) || !RecordText(node->record.szDomainName, domain) ||
          !RecordText(node->record.szOSName, os)) {
        REPLY_LOG_ERROR("ConvertWideCharToUTF8 failed.");
        continue;
      }
      Json::Value machine(Json::objectValue);
      machine["enm"] = name;
      machine["dnm"] = domain;
      machine["os"] = os;
      // The first append creates the array, so with no usable record "mcinf" is absent rather than
      // empty.
      document["mcinf"].append(machine);
    }
    // The server reads the time as the file time divided by 100.
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    // Widened before the shift, since a 32-bit value cannot be shifted by 32. Ticks are 100 ns, so
    // one second is 10000000 ticks and adds 100000 to "enmtm".
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    document["enmtm"] = static_cast<Json::Int64>(ticks / 100);
  } catch (...) {
    REPLY_LOG_ERROR("Unknown exception found.");
  }
  text = FastJsonText(document);
}
