// The core's persistent state as numbered binary records ("blobs") of agentutil's client database:
// generic and typed accessors, the digest pairs that keep unchanged status texts from being sent
// again, retry counters, build-address readers, the queue of records for a later attempt, and the
// command-GUID ids. Every routine opens its own connection and closes it before it returns, so any
// thread may call any of them; a database that cannot be opened makes every routine fail with
// nothing changed. None of them logs: callers log their failures.
#pragma once

#include <json/json.h>

#include <cstdint>

#include "platform/wintypes.h"
#include "support/agentutil/clientdb/clientdb.h"
#include "support/agentutil/clientdb/dbids.h"

// Build-address blocks (ids 40, 46, 69): eight zero-terminated narrow texts of 1024 bytes.
constexpr DWORD kBuildUrlBlockSize = 8192;
constexpr DWORD kBuildUrlSlotSize = 1024;
// The record of caller-given id that SetClientRecord/GetClientRecord hold.
constexpr DWORD kClientRecordSize = 3220;
constexpr DWORD kMd5Size = 16;

bool SetClientBlobData(DWORD id, const void* data, DWORD size);
// Reads exactly what is stored under `id` into `out`; false when it is missing or larger than `size`.
bool GetClientBlobData(DWORD id, void* out, DWORD size);
bool DeleteClientBlobData(DWORD id);

// The registration status with the server (id 25) or, with `relay`, with the relay (id 63).
bool SetClientRegStatus(const int32_t* status, bool relay);
bool GetClientRegStatus(int32_t* status, bool relay);

// Stores a whole build-address block (the caller passes kBuildUrlBlockSize bytes) under id 40 or 46.
bool UpdateBuildDownloadURLs(const char* block, DWORD id);

// Records of a fixed size under a fixed id: Set stores exactly Size bytes, Get clears Size bytes of
// its output and reads them.
template <DWORD Id, DWORD Size>
struct FixedClientBlob {
  static constexpr DWORD kId = Id;
  static constexpr DWORD kSize = Size;
  static bool Set(const void* data);
  static bool Get(void* out);
};
using RpClientStatusBlob = FixedClientBlob<RP_CLIENT_STATUS, 2>;
using RpCloudIdInfoBlob = FixedClientBlob<RP_CLOUD_ID_INFO, 150>;
using CloudConnInfoBlob = FixedClientBlob<CLOUD_CONN_INFO, 5206>;
using ClientBlob5 = FixedClientBlob<5, 8>;
using ClientBlob6 = FixedClientBlob<6, 8>;
using ClientBlob8 = FixedClientBlob<8, 1>;
using ClientReportMaskBlob = FixedClientBlob<DB_ID_CLIENT_REPORT_MASK, 63>;
using UninstallPasswordBlob = FixedClientBlob<DB_ID_CLIENT_UNINSTALL_PASSWORD, 41>;

extern template struct FixedClientBlob<RP_CLIENT_STATUS, 2>;
extern template struct FixedClientBlob<RP_CLOUD_ID_INFO, 150>;
extern template struct FixedClientBlob<CLOUD_CONN_INFO, 5206>;
extern template struct FixedClientBlob<5, 8>;
extern template struct FixedClientBlob<6, 8>;
extern template struct FixedClientBlob<8, 1>;
extern template struct FixedClientBlob<DB_ID_CLIENT_REPORT_MASK, 63>;
extern template struct FixedClientBlob<DB_ID_CLIENT_UNINSTALL_PASSWORD, 41>;

// A kClientRecordSize-byte record under an id of the caller.
bool SetClientRecord(DWORD id, const void* data);
bool GetClientRecord(DWORD id, void* out);

// Digest pairs: `id` holds the MD5 of the status text last handed for sending, id + 1 the one before.
// `changed` tells whether the text differs from the last one (and must be sent); the pair is moved
// on when it does.
bool CheckAndUpdateStatusMd5(DWORD id, const char* text, bool* changed);
// For the pairs 17, 19, 21, 23, 42, 44 and 49; `db` is an open connection or null.
bool UpdateStatusMd5Pair(DWORD id, const BYTE newDigest[16], const BYTE oldDigest[16], void* db);
// After a failed send: id gets the digest before it back (pairs 17, 19, 21, 23 and 49), so the same
// text counts as changed again.
bool ResetNewOldMd5ById(DWORD id);

// Retry counters by type (12, 20, 21, 23, 24, 25). Mode 1 resets, mode 2 counts a retry; *count is
// the retries so far. Counters other than type 25's are stored modulo 3.
bool HandleRetry(DWORD type, BYTE* count, int mode);
// Adds one to the 4-byte count under `id`, under a lock of its own.
bool UpdateRetryCountForAVDownload(DWORD id);

// The build addresses (block 40, or 46 for minor upgrades) and the alternate ones (block 69, or 46).
// Outputs that the block does not provide are left as they were.
void GetBuildDownloadURLs(bool minor, char* url, DWORD urlSize, char* url2, DWORD url2Size);
void GetAlternateBuildDownloadURLs(bool minor, char* url, DWORD urlSize, char* url2, DWORD url2Size);

// Records queued for a later attempt.
bool SetClientPendingCommands(DWORD id, const char* data, DWORD size);
// Hands out and removes every queued record (null when there is none).
bool GetClientPendingTasks(PENDING_TASK_LIST** list);
bool FreeClientPendingTasks(PENDING_TASK_LIST** list);

// The blob holding the GUID of the last command of a command id.
DWORD GetCommandGuidBlobId(DWORD commandId);
// The agent's product version: "major.minor.build.revision" (full) or "major.minor".
bool GetClientVersion(char* out, DWORD size, bool full);
// Clears the stored peer-update values that `sent` carried, so that the next comparison finds them
// changed and they are reported again.
bool RevertP2PDataAfterSendingFailed(Json::Value sent);
