#include "agent/core/clientblobs.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "agent/core/md5.h"
#include "agent/core/utilimports.h"
#include "support/agentutil/agentutil.h"
#include "support/editioninfo/editioninfo.h"

namespace {

// agentutil's client database exports, looked up once per loaded copy of agentutil instead of at
// every routine: a lookup by name walks every loaded module, which cost more than the statement.
struct DbExports {
  HMODULE module = nullptr;
  decltype(&::CLOpenDatabase) open = nullptr;
  decltype(&::CLCloseDatabase) close = nullptr;
  decltype(&::CLSetDataByType) set = nullptr;
  decltype(&::CLGetDataByType) get = nullptr;
  decltype(&::CLDeleteDataById) remove = nullptr;
  decltype(&::CLAddPendingTask) addTask = nullptr;
  decltype(&::CLGetPendingTasks) getTasks = nullptr;
  decltype(&::CLFreePendingTasksObjcet) freeTasks = nullptr;
};

// The exports of the agentutil the process has loaded now (all null when none is). The ones kept
// serve while the module that holds them is still the one loaded: agentutil may be unloaded and
// another copy loaded (a test loads a fresh copy for each machine), and a pointer into an unloaded
// copy must never be called. The module holding an export is asked by its address, which is far
// cheaper than a lookup by name; the name wins at the same time as before, because the copy loaded
// first is the one a lookup by name finds for as long as it stays loaded.
DbExports CurrentDbExports() {
  static std::mutex mutex;
  static DbExports kept;
  DbExports exports;
  {
    std::lock_guard<std::mutex> lock(mutex);
    exports = kept;
  }
  if (exports.module != nullptr) {
    HMODULE holder = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(exports.open), &holder) &&
        holder == exports.module) {
      return exports;
    }
  }
  coreimports::AgentModule agentutil(coreimports::AgentModule::kAgentUtil);
  exports = DbExports{};
  exports.open = AGENT_IMPORT(agentutil, CLOpenDatabase);
  exports.close = AGENT_IMPORT(agentutil, CLCloseDatabase);
  exports.set = AGENT_IMPORT(agentutil, CLSetDataByType);
  exports.get = AGENT_IMPORT(agentutil, CLGetDataByType);
  exports.remove = AGENT_IMPORT(agentutil, CLDeleteDataById);
  exports.addTask = AGENT_IMPORT(agentutil, CLAddPendingTask);
  exports.getTasks = AGENT_IMPORT(agentutil, CLGetPendingTasks);
  exports.freeTasks = AGENT_IMPORT(agentutil, CLFreePendingTasksObjcet);
  // Kept only with the export the check asks about; without it every routine fails anyway.
  HMODULE module = nullptr;
  if (exports.open != nullptr &&
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(exports.open), &module)) {
    exports.module = module;
  }
  std::lock_guard<std::mutex> lock(mutex);
  kept = exports;
  return exports;
}

// A connection to agentutil's client database for the length of one routine, closed on every
// path, with the exports it uses. Every operation fails when agentutil is not loaded.
class ClientDb {
 public:
  ClientDb() : ClientDb(nullptr) {}
  // Works on a connection the caller opened (and closes), or opens its own for null.
  explicit ClientDb(void* borrowed) : exports_(CurrentDbExports()), handle_(borrowed) {
    if (handle_ == nullptr && exports_.open != nullptr && exports_.open(&handle_)) owned_ = true;
  }
  ~ClientDb() {
    if (owned_ && exports_.close != nullptr) exports_.close(handle_);
  }
  ClientDb(const ClientDb&) = delete;
  ClientDb& operator=(const ClientDb&) = delete;

  bool ok() const { return handle_ != nullptr; }
  void* handle() const { return handle_; }

  bool Set(DWORD id, const void* data, DWORD size) const {
    return ok() && exports_.set != nullptr && exports_.set(handle_, id, CLIENTDB_TYPE_BINARY, size, data);
  }
  bool Get(DWORD id, void* out, DWORD size) const {
    return ok() && exports_.get != nullptr && size <= INT_MAX &&
           exports_.get(handle_, id, CLIENTDB_TYPE_BINARY, static_cast<int>(size), out);
  }
  bool Delete(DWORD id) const { return ok() && exports_.remove != nullptr && exports_.remove(handle_, id); }
  bool AddPendingTask(DWORD id, const void* data, DWORD size) const {
    return ok() && exports_.addTask != nullptr && exports_.addTask(handle_, id, CLIENTDB_TYPE_BINARY, size, data);
  }
  bool GetPendingTasks(PENDING_TASK_LIST** list) const {
    return ok() && exports_.getTasks != nullptr && exports_.getTasks(handle_, list);
  }

 private:
  const DbExports exports_;
  void* handle_;
  bool owned_ = false;
};

bool IsDigestPair(DWORD id) {
  switch (id) {
    case DB_ID_CA_INFO_MD5:
    case DB_ID_OS_INFO_MD5:
    case DB_ID_AV_STATUS9_MD5:
    case DB_ID_AV_STATUS19_MD5:
    case DB_ID_CMD114_STATUS_MD5:
    case DB_ID_CMD119_STATUS_MD5:
    case DB_ID_AV_DOWNLOAD_INFO_MD5:
      return true;
    default:
      return false;
  }
}

// The counter blob of a retry type, 0 for a type without one.
DWORD RetryCounterBlob(DWORD type) {
  switch (type) {
    case 12:
      return 30;
    case 20:
      return 32;
    case 21:
      return 33;
    case 23:
      return 34;
    case 24:
      return 35;
    case 25:
      return 38;
    default:
      return 0;
  }
}
// The one counter that keeps counting instead of wrapping at 3.
constexpr DWORD kUnwrappedRetryBlob = 38;

std::mutex& AvDownloadRetryLock() {
  static std::mutex lock;
  return lock;
}

const char* Slot(const char* block, int slot) { return block + slot * kBuildUrlSlotSize; }

// Copies as much of `text` as fits, always terminated; nothing for a missing buffer or a size that
// is no buffer size at all.
void CopyTruncated(char* out, DWORD size, const char* text) {
  if (out == nullptr || size == 0 || size > INT_MAX) return;
  const size_t length = strnlen(text, size - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

void AppendTruncated(char* out, DWORD size, const char* text) {
  if (out == nullptr || size == 0 || size > INT_MAX) return;
  const size_t used = strnlen(out, size - 1);
  CopyTruncated(out + used, static_cast<DWORD>(size - used), text);
}

constexpr const char* kBuildPath = "/update/build/";

bool ReadBuildBlock(DWORD id, char (&block)[kBuildUrlBlockSize + 1]) {
  std::memset(block, 0, sizeof(block));
  return GetClientBlobData(id, block, kBuildUrlBlockSize);
}

constexpr BYTE kZeros[260] = {};

}  // namespace

bool SetClientBlobData(DWORD id, const void* data, DWORD size) {
  if (data == nullptr || size == 0) return false;
  return ClientDb().Set(id, data, size);
}

bool GetClientBlobData(DWORD id, void* out, DWORD size) {
  if (out == nullptr || size == 0) return false;
  return ClientDb().Get(id, out, size);
}

bool DeleteClientBlobData(DWORD id) {
  if (id == 0) return false;
  return ClientDb().Delete(id);
}

bool SetClientRegStatus(const int32_t* status, bool relay) {
  if (status == nullptr) return false;
  return SetClientBlobData(relay ? DB_ID_CLIENT_RP_REG_STATUS : DB_ID_CLIENT_REG_STATUS, status, sizeof(*status));
}

bool GetClientRegStatus(int32_t* status, bool relay) {
  if (status == nullptr) return false;
  *status = 0;
  return GetClientBlobData(relay ? DB_ID_CLIENT_RP_REG_STATUS : DB_ID_CLIENT_REG_STATUS, status, sizeof(*status));
}

bool UpdateBuildDownloadURLs(const char* block, DWORD id) { return SetClientBlobData(id, block, kBuildUrlBlockSize); }

template <DWORD Id, DWORD Size>
bool FixedClientBlob<Id, Size>::Set(const void* data) {
  return SetClientBlobData(Id, data, Size);
}

template <DWORD Id, DWORD Size>
bool FixedClientBlob<Id, Size>::Get(void* out) {
  if (out == nullptr) return false;
  std::memset(out, 0, Size);
  return GetClientBlobData(Id, out, Size);
}

template struct FixedClientBlob<RP_CLIENT_STATUS, 2>;
template struct FixedClientBlob<RP_CLOUD_ID_INFO, 150>;
template struct FixedClientBlob<CLOUD_CONN_INFO, 5206>;
template struct FixedClientBlob<5, 8>;
template struct FixedClientBlob<6, 8>;
template struct FixedClientBlob<8, 1>;
template struct FixedClientBlob<DB_ID_CLIENT_REPORT_MASK, 63>;
template struct FixedClientBlob<DB_ID_CLIENT_UNINSTALL_PASSWORD, 41>;

bool SetClientRecord(DWORD id, const void* data) { return SetClientBlobData(id, data, kClientRecordSize); }

bool GetClientRecord(DWORD id, void* out) {
  if (out == nullptr) return false;
  std::memset(out, 0, kClientRecordSize);
  return GetClientBlobData(id, out, kClientRecordSize);
}

bool UpdateStatusMd5Pair(DWORD id, const BYTE newDigest[16], const BYTE oldDigest[16], void* db) {
  if (!IsDigestPair(id) || newDigest == nullptr || oldDigest == nullptr) return false;
  ClientDb connection(db);
  return connection.Set(id, newDigest, kMd5Size) && connection.Set(id + 1, oldDigest, kMd5Size);
}

bool CheckAndUpdateStatusMd5(DWORD id, const char* text, bool* changed) {
  if (changed == nullptr) return false;
  if (text == nullptr) {
    *changed = false;
    return false;
  }
  *changed = true;
  ClientDb db;
  if (!db.ok()) return false;
  BYTE stored[kMd5Size] = {};
  db.Get(id, stored, sizeof(stored));  // all zero when nothing is stored yet
  BYTE digest[kMd5Size] = {};
  CMd5 md5;
  if (!md5.GetBufferMd5(reinterpret_cast<const unsigned char*>(text), static_cast<unsigned>(std::strlen(text)),
                        digest)) {
    return false;
  }
  if (std::memcmp(digest, stored, kMd5Size) == 0) {
    *changed = false;
    return true;
  }
  // Only the pairs move on: for any other id, id + 1 is another record (19 after 18 is the
  // operating-system digest), which must not be overwritten. A pair that could not be stored is
  // reported, so the caller does not count the text as recorded.
  return UpdateStatusMd5Pair(id, digest, stored, db.handle());
}

bool ResetNewOldMd5ById(DWORD id) {
  switch (id) {
    case DB_ID_CA_INFO_MD5:
    case DB_ID_OS_INFO_MD5:
    case DB_ID_AV_STATUS9_MD5:
    case DB_ID_AV_STATUS19_MD5:
    case DB_ID_AV_DOWNLOAD_INFO_MD5:
      break;
    default:
      return false;
  }
  ClientDb db;
  if (!db.ok()) return false;
  BYTE before[kMd5Size] = {};
  db.Get(id + 1, before, sizeof(before));  // zeros when missing
  return db.Set(id, before, kMd5Size);
}

bool HandleRetry(DWORD type, BYTE* count, int mode) {
  if (count == nullptr) return false;
  const DWORD blob = RetryCounterBlob(type);
  if (blob == 0) {
    *count = 0;
    return true;
  }
  if (mode == 1) {
    *count = 0;
    const BYTE zero = 0;
    return SetClientBlobData(blob, &zero, 1);
  }
  if (mode != 2) return true;
  ClientDb db;
  if (!db.ok()) return false;
  BYTE stored = 0;
  BYTE next = 1;
  if (!db.Get(blob, &stored, 1)) {
    *count = 1;
  } else {
    *count = static_cast<BYTE>(stored + 1);
    next = blob == kUnwrappedRetryBlob ? *count : static_cast<BYTE>(*count % 3);
  }
  return db.Set(blob, &next, 1);
}

bool UpdateRetryCountForAVDownload(DWORD id) {
  std::lock_guard<std::mutex> lock(AvDownloadRetryLock());
  ClientDb db;
  if (!db.ok()) return false;
  uint32_t count = 0;
  db.Get(id, &count, sizeof(count));  // a missing count is 0
  ++count;
  return db.Set(id, &count, sizeof(count));
}

void GetBuildDownloadURLs(bool minor, char* url, DWORD urlSize, char* url2, DWORD url2Size) {
  char block[kBuildUrlBlockSize + 1];
  if (!ReadBuildBlock(minor ? DB_ID_CLIENT_MINOR_BUILD_URLS : DB_ID_CLIENT_BUILD_URLS, block)) return;
  const bool peerSlotsEmpty = *Slot(block, 3) == '\0' && *Slot(block, 4) == '\0';
  if (!minor) {
    BYTE peerStatus = 0;
    coreimports::AgentModule agentutil(coreimports::AgentModule::kAgentUtil);
    auto getPeerStatus = AGENT_IMPORT(agentutil, GetPTPStatus);
    if (getPeerStatus != nullptr && getPeerStatus(&peerStatus) && peerStatus == 1) {
      if (*Slot(block, 3) != '\0') CopyTruncated(url, urlSize, Slot(block, 3));
      if (*Slot(block, 4) != '\0') CopyTruncated(url2, url2Size, Slot(block, 4));
    }
    if (peerSlotsEmpty) {
      if (*Slot(block, 0) != '\0') {
        CopyTruncated(url, urlSize, Slot(block, 0));
        AppendTruncated(url, urlSize, kBuildPath);
      } else if (*Slot(block, 2) != '\0') {
        CopyTruncated(url, urlSize, Slot(block, 2));
      }
    }
  }
  if (*Slot(block, 4) == '\0') CopyTruncated(url2, url2Size, Slot(block, 1));
}

void GetAlternateBuildDownloadURLs(bool minor, char* url, DWORD urlSize, char* url2, DWORD url2Size) {
  char block[kBuildUrlBlockSize + 1];
  if (!ReadBuildBlock(minor ? DB_ID_CLIENT_MINOR_BUILD_URLS : DB_ID_CLIENT_UA_BUILD_URLS, block)) return;
  if (*Slot(block, 0) != '\0') {
    CopyTruncated(url, urlSize, Slot(block, 5));
    AppendTruncated(url, urlSize, kBuildPath);
  } else {
    CopyTruncated(url, urlSize, Slot(block, 7));
  }
  CopyTruncated(url2, url2Size, Slot(block, 6));
}

bool SetClientPendingCommands(DWORD id, const char* data, DWORD size) {
  if (data == nullptr || size == 0) return false;
  return ClientDb().AddPendingTask(id, data, size);
}

bool GetClientPendingTasks(PENDING_TASK_LIST** list) {
  if (list == nullptr) return false;
  return ClientDb().GetPendingTasks(list);
}

bool FreeClientPendingTasks(PENDING_TASK_LIST** list) {
  if (list == nullptr) return false;
  auto free = CurrentDbExports().freeTasks;
  return free != nullptr && free(list);
}

DWORD GetCommandGuidBlobId(DWORD commandId) { return commandId + DB_ID_LAST_CMD_GUID_BASE; }

bool GetClientVersion(char* out, DWORD size, bool full) {
  if (out == nullptr || size == 0) return false;
  wchar_t root[MAX_PATH] = {};
  BYTE version[4] = {};
  DWORD error = 0;
  coreimports::AgentModule agentutil(coreimports::AgentModule::kAgentUtil);
  coreimports::AgentModule editionInfo(coreimports::AgentModule::kEditionInfo);
  auto getRoot = AGENT_IMPORT(agentutil, GetClientAgentRootDir);
  auto getVersion = AGENT_IMPORT(editionInfo, GetProductVersionW);
  if (getRoot == nullptr || getVersion == nullptr || !getRoot(root, MAX_PATH) ||
      !getVersion(version, root, nullptr, &error)) {
    return false;
  }
  // The text is at most 20 characters with its terminator; a smaller buffer must not be overrun.
  char text[20];
  const int length =
      full ? std::snprintf(text, sizeof(text), "%u.%u.%u.%u", version[0], version[1], version[2], version[3])
           : std::snprintf(text, sizeof(text), "%u.%u", version[0], version[1]);
  if (length < 0 || static_cast<DWORD>(length) >= size) return false;
  std::memcpy(out, text, static_cast<size_t>(length) + 1);
  return true;
}

bool RevertP2PDataAfterSendingFailed(Json::Value sent) {
  try {
    if (!sent.isObject()) return true;
    auto sentText = [](const Json::Value& object, const char* name) {
      const Json::Value& member = object[name];
      return member.isString() && !member.asString().empty();
    };
    if (sentText(sent, "sbnet")) SetClientBlobData(DB_ID_CA_P2P_UPDATE_SUBNET, kZeros, sizeof(kZeros));
    if (sentText(sent, "osv")) SetClientBlobData(DB_ID_CA_P2P_UPDATE_OSVERSION, kZeros, sizeof(kZeros));
    const Json::Value& urls = sent["srvurls"];
    if (urls.isObject() && !urls.empty()) {
      if (sentText(urls, "srvipurl")) SetClientBlobData(DB_ID_CA_P2P_UPDATE_IPADDRESS, kZeros, sizeof(kZeros));
      if (sentText(urls, "srvhosturl")) SetClientBlobData(DB_ID_CA_P2P_UPDATE_ENDPOINTNAME, kZeros, sizeof(kZeros));
      SetClientBlobData(DB_ID_CA_P2P_UPDATE_WEBSERVERPORT, kZeros, 2);
    }
  } catch (...) {
  }
  return true;
}
