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

// The client database exports of agentutil; each fails when agentutil is not loaded.
namespace cl {

bool Open(void** db) {
  auto open = AGENTUTIL_IMPORT(CLOpenDatabase);
  return open != nullptr && open(db);
}
bool Close(void* db) {
  auto close = AGENTUTIL_IMPORT(CLCloseDatabase);
  return close != nullptr && close(db);
}
bool SetData(void* db, DWORD id, DWORD size, const void* data) {
  auto set = AGENTUTIL_IMPORT(CLSetDataByType);
  return set != nullptr && set(db, id, CLIENTDB_TYPE_BINARY, size, data);
}
bool GetData(void* db, DWORD id, DWORD size, void* out) {
  auto get = AGENTUTIL_IMPORT(CLGetDataByType);
  return get != nullptr && size <= INT_MAX && get(db, id, CLIENTDB_TYPE_BINARY, static_cast<int>(size), out);
}
bool Delete(void* db, DWORD id) {
  auto remove = AGENTUTIL_IMPORT(CLDeleteDataById);
  return remove != nullptr && remove(db, id);
}
bool AddPendingTask(void* db, DWORD id, DWORD size, const void* data) {
  auto add = AGENTUTIL_IMPORT(CLAddPendingTask);
  return add != nullptr && add(db, id, CLIENTDB_TYPE_BINARY, size, data);
}
bool GetPendingTasks(void* db, PENDING_TASK_LIST** list) {
  auto get = AGENTUTIL_IMPORT(CLGetPendingTasks);
  return get != nullptr && get(db, list);
}
bool FreePendingTasks(PENDING_TASK_LIST** list) {
  auto free = AGENTUTIL_IMPORT(CLFreePendingTasksObjcet);
  return free != nullptr && free(list);
}

}  // namespace cl

// One connection for the length of a routine: closed on every path.
class ClientDb {
 public:
  ClientDb() {
    if (!cl::Open(&handle_)) handle_ = nullptr;
  }
  ~ClientDb() {
    if (handle_ != nullptr) cl::Close(handle_);
  }
  ClientDb(const ClientDb&) = delete;
  ClientDb& operator=(const ClientDb&) = delete;

  bool ok() const { return handle_ != nullptr; }
  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

bool SetBlob(void* db, DWORD id, const void* data, DWORD size) { return cl::SetData(db, id, size, data); }

bool GetBlob(void* db, DWORD id, void* out, DWORD size) { return cl::GetData(db, id, size, out); }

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
    case 12: return 30;
    case 20: return 32;
    case 21: return 33;
    case 23: return 34;
    case 24: return 35;
    case 25: return 38;
    default: return 0;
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
  ClientDb db;
  return db.ok() && SetBlob(db.handle(), id, data, size);
}

bool GetClientBlobData(DWORD id, void* out, DWORD size) {
  if (out == nullptr || size == 0) return false;
  ClientDb db;
  return db.ok() && GetBlob(db.handle(), id, out, size);
}

bool DeleteClientBlobData(DWORD id) {
  if (id == 0) return false;
  ClientDb db;
  return db.ok() && cl::Delete(db.handle(), id);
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
  if (db != nullptr) {
    return SetBlob(db, id, newDigest, kMd5Size) && SetBlob(db, id + 1, oldDigest, kMd5Size);
  }
  ClientDb own;
  return own.ok() && SetBlob(own.handle(), id, newDigest, kMd5Size) &&
         SetBlob(own.handle(), id + 1, oldDigest, kMd5Size);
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
  GetBlob(db.handle(), id, stored, sizeof(stored));  // all zero when nothing is stored yet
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
  GetBlob(db.handle(), id + 1, before, sizeof(before));  // zeros when missing
  return SetBlob(db.handle(), id, before, kMd5Size);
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
  if (!GetBlob(db.handle(), blob, &stored, 1)) {
    *count = 1;
  } else {
    *count = static_cast<BYTE>(stored + 1);
    next = blob == kUnwrappedRetryBlob ? *count : static_cast<BYTE>(*count % 3);
  }
  return SetBlob(db.handle(), blob, &next, 1);
}

bool UpdateRetryCountForAVDownload(DWORD id) {
  std::lock_guard<std::mutex> lock(AvDownloadRetryLock());
  ClientDb db;
  if (!db.ok()) return false;
  uint32_t count = 0;
  GetBlob(db.handle(), id, &count, sizeof(count));  // a missing count is 0
  ++count;
  return SetBlob(db.handle(), id, &count, sizeof(count));
}

void GetBuildDownloadURLs(bool minor, char* url, DWORD urlSize, char* url2, DWORD url2Size) {
  char block[kBuildUrlBlockSize + 1];
  if (!ReadBuildBlock(minor ? DB_ID_CLIENT_MINOR_BUILD_URLS : DB_ID_CLIENT_BUILD_URLS, block)) return;
  const bool peerSlotsEmpty = *Slot(block, 3) == '\0' && *Slot(block, 4) == '\0';
  if (!minor) {
    BYTE peerStatus = 0;
    auto getPeerStatus = AGENTUTIL_IMPORT(GetPTPStatus);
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
  ClientDb db;
  return db.ok() && cl::AddPendingTask(db.handle(), id, size, data);
}

bool GetClientPendingTasks(PENDING_TASK_LIST** list) {
  if (list == nullptr) return false;
  ClientDb db;
  return db.ok() && cl::GetPendingTasks(db.handle(), list);
}

bool FreeClientPendingTasks(PENDING_TASK_LIST** list) {
  if (list == nullptr) return false;
  return cl::FreePendingTasks(list);
}

DWORD GetCommandGuidBlobId(DWORD commandId) { return commandId + DB_ID_LAST_CMD_GUID_BASE; }

bool GetClientVersion(char* out, DWORD size, bool full) {
  if (out == nullptr || size == 0) return false;
  wchar_t root[MAX_PATH] = {};
  BYTE version[4] = {};
  DWORD error = 0;
  auto getRoot = AGENTUTIL_IMPORT(GetClientAgentRootDir);
  coreimports::EditionInfo editionInfo;
  auto getVersion = EDITIONINFO_IMPORT(editionInfo, GetProductVersionW);
  if (getRoot == nullptr || getVersion == nullptr || !getRoot(root, MAX_PATH) ||
      !getVersion(version, root, nullptr, &error)) {
    return false;
  }
  // The text is at most 20 characters with its terminator; a smaller buffer must not be overrun.
  char text[20];
  const int length = full ? std::snprintf(text, sizeof(text), "%u.%u.%u.%u", version[0], version[1], version[2],
                                          version[3])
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
