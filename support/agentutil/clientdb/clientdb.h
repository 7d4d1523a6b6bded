// The agent's client database `clntinfo.db` in the configuration folder, shared by every process of
// the agent: numbered records (table ClientInfo, one row per DB_ID, see dbids.h), records queued
// for a later attempt (PendingTasks, fetched and cleared as a whole) and the last run of periodic
// events (EvtLatSync).
//
// Callers open a connection, perform one or a few operations and close it at once; nothing is
// cached, so every operation sees what other processes wrote before it. A handle is used by one
// thread at a time. No exception leaves these exports: every failure is a false result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

#include "platform/wintypes.h"

#define CLIENTDB_API extern "C" __attribute__((visibility("default")))

// How ClientInfo.Data was written.
#define CLIENTDB_TYPE_INT 1     // a non-negative 32-bit integer
#define CLIENTDB_TYPE_TEXT 2    // a zero-terminated narrow text
#define CLIENTDB_TYPE_BINARY 3  // a record of a given length, stored in the binary text encoding

// One item handed out by CLGetPendingTasks; it crosses deliverables, so its packing is fixed.
#pragma pack(push, 4)
struct PENDING_TASK {
  int32_t ID;          // the task kind the row was queued under
  BYTE* Data;          // the record's bytes, owned by agentutil
  int32_t DataLength;  // bytes at Data
};
#pragma pack(pop)
static_assert(sizeof(PENDING_TASK) == 16 && offsetof(PENDING_TASK, Data) == 4 &&
              offsetof(PENDING_TASK, DataLength) == 12);

// The items in the order the rows were queued. The list, its items and their data belong to
// agentutil and go back only through CLFreePendingTasksObjcet.
typedef std::list<PENDING_TASK*> PENDING_TASK_LIST;

// A new connection to the database of this agent, creating the file and its three tables when
// missing. The file (and every file SQLite keeps beside it) is readable by its owning account only;
// one an earlier agent left readable by others is made so.
CLIENTDB_API bool CLOpenDatabase(void** ppvDbConn);
// A connection to the database in another agent's folder (a caller buffer of 260 characters ending
// in a backslash; "clntinfo.db" is appended to it in place). Only ClientInfo is created there; the
// file is made its owner's alone as well.
CLIENTDB_API bool CLOpenDatabaseWithPath(void** ppvDbConn, wchar_t* wszCaPath);
CLIENTDB_API bool CLCloseDatabase(void* pvDbConn);

// ClientInfo records. A write replaces the earlier record of that id; a read finds a record only
// under the type it was written with and fails, leaving the buffer as it was, when a binary record
// does not fit (a shorter one fills only its own length).
CLIENTDB_API bool CLSetDataByType(void* pvDbConn, DWORD id, int type, DWORD length, const void* data);
CLIENTDB_API bool CLGetDataByType(void* pvDbConn, DWORD id, int type, int bufferSize, void* buffer);
CLIENTDB_API bool CLDeleteDataById(void* pvDbConn, DWORD id);

// PendingTasks: every add appends a row. CLGetPendingTasks hands out every queued row and empties
// the table in one step; with nothing queued it returns true and leaves *list as it was (callers set
// it to null first). A read that fails leaves every row queued.
CLIENTDB_API bool CLAddPendingTask(void* pvDbConn, DWORD id, int type, DWORD length, const void* data);
CLIENTDB_API bool CLGetPendingTasks(void* pvDbConn, PENDING_TASK_LIST** list);
CLIENTDB_API bool CLFreePendingTasksObjcet(PENDING_TASK_LIST** list);

// EvtLatSync: the period and last run (seconds since 1970, kept as a signed 32-bit value) of a
// periodic event. All three inputs must be non-zero.
CLIENTDB_API bool CLAddEventLastSync(void* pvDbConn, int eventId, int frequency, ULONGLONG lastSync);
CLIENTDB_API bool CLGetDataByEvtID(void* pvDbConn, int eventId, int* frequency, ULONGLONG* lastSync);
