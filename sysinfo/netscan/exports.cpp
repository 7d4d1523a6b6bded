// The library's exports: the live lists and the data file.
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/core/filerewrite.h"
#include "platform/base/files.h"
#include "platform/base/scope_guard.h"
#include "platform/base/time.h"
#include "platform/kernel/sync.h"
#include "sysinfo/netscan/netscan_impl.h"
#include "sysinfo/netscan/netscanlog.h"

using namespace netscan;

namespace {

// A zero timeout turns the wait into a poll, so asking never blocks. A null handle means no stop
// can come, and a wait that fails counts as not signalled.
bool Stopped(HANDLE stopEvent) {
  if (stopEvent == nullptr || WaitForSingleObject(stopEvent, 0) != WAIT_OBJECT_0) return false;
  NSLOG_INFO("Stop event signaled, hence stoping enumaration...");
  return true;
}

// Records of all domains' machines into `content` after the header's room; FALSE when the
// enumeration fails or the stop event is signalled.
BOOL CollectRecords(HANDLE stopEvent, std::string& content, DWORD& records) {
  SERVER_RECORD_NODE* domains = nullptr;
  if (!LocalEnumDomains(nullptr, &domains, 0)) {
    NSLOG_ERROR("LocalEnumDomains() failed");
    return FALSE;
  }
  // Set once the list is held, so every return below, from inside the loop too, frees the domains.
  ScopeGuard freeDomains([&] { FreeEnumList(domains); });
  if (Stopped(stopEvent)) return FALSE;
  for (SERVER_RECORD_NODE* d = domains; d != nullptr; d = d->pNext) {
    SERVER_RECORD_NODE* machines = nullptr;
    if (!LocalEnumServers(d->record.szResName, &machines)) {
      NSLOG_ERROR("LocalEnumServers() failed");
      return FALSE;
    }
    ScopeGuard freeMachines([&] { FreeEnumList(machines); });
    for (SERVER_RECORD_NODE* m = machines; m != nullptr; m = m->pNext) {
      // Asked before each record, so a stop takes effect between machines; LocalEnumServers gets
      // no event and runs to its end.
      if (Stopped(stopEvent)) return FALSE;
      if (!AppendRecord(content, m->record)) {
        NSLOG_ERROR("_write() failed for SERVER_RECORD Error(%u)", static_cast<unsigned>(ERROR_INVALID_DATA));
        return FALSE;
      }
      ++records;
    }
  }
  return TRUE;
}

// The open data file, read-only; null (logged) when it cannot be opened.
HANDLE OpenDataFile() {
  HANDLE file = CreateFileW(kDatFileName, FILE_GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null; turned into null here, it
  // leaves callers one value to test for.
  if (file == INVALID_HANDLE_VALUE) {
    NSLOG_ERRORW(L"_topen() failed for(%s) Error(%u)", kDatFileName, GetLastError());
    return nullptr;
  }
  return file;
}

// At the end of a file ReadFile succeeds with a smaller count. That becomes a failure here, with
// ERROR_HANDLE_EOF set so that the callers' GetLastError() log lines show a reason.
bool ReadExactly(HANDLE file, BYTE* buffer, DWORD bytes) {
  DWORD read = 0;
  if (!ReadFile(file, buffer, bytes, &read, nullptr)) return false;
  if (read != bytes) SetLastError(ERROR_HANDLE_EOF);
  return read == bytes;
}

// `time` and `count` are written only after the whole header is in, so a failed read leaves them
// as they were.
bool ReadHeader(HANDLE file, SYSTEMTIME& time, DWORD& count) {
  BYTE header[kHeaderBytes];
  if (!ReadExactly(file, header, kHeaderBytes)) {
    NSLOG_ERRORW(L"_read() failed for(SERVER_FILE_HEADER) Error(%u)", GetLastError());
    return false;
  }
  ParseHeader(header, time, count);
  return true;
}

// Takes lists built by ReadDataFile, whose nodes come from calloc. The link is read before its
// node is freed.
void FreeFileList(SERVER_RECORD_NODE* list) {
  while (list != nullptr) {
    SERVER_RECORD_NODE* next = list->pNext;
    std::free(list);
    list = next;
  }
}

// The whole data file: its time and its records as a run-time heap list.
bool ReadDataFile(SYSTEMTIME& time, SERVER_RECORD_NODE*& list, DWORD& count) {
  // Cleared before the first step that can fail, so the caller's pointer does not keep an older
  // value after a failure.
  list = nullptr;
  HANDLE file = OpenDataFile();
  if (file == nullptr) return false;
  ScopeGuard closeFile([&] { CloseHandle(file); });
  if (!ReadHeader(file, time, count)) return false;
  // `tail` is the address of the link that takes the next node: first `list` itself, then the last
  // node's pNext. Records stay in file order without walking the list.
  SERVER_RECORD_NODE** tail = &list;
  // The header's count is not compared with the file's size. A count of 3 over two records fails
  // on the third read and drops the two nodes already built; bytes after the last counted record
  // are not read.
  for (DWORD i = 0; i < count; ++i) {
    BYTE bytes[kRecordBytes];
    if (!ReadExactly(file, bytes, kRecordBytes)) {
      NSLOG_ERRORW(L"_read() failed for(SERVER_RECORD) Error(%u)", GetLastError());
      FreeFileList(list);
      list = nullptr;
      return false;
    }
    // calloc leaves pNext null, so the list is properly ended after each append and can be freed
    // from any turn of the loop.
    auto* node = static_cast<SERVER_RECORD_NODE*>(std::calloc(1, sizeof(SERVER_RECORD_NODE)));
    if (node == nullptr) {
      NSLOG_ERRORW(L"malloc() failed for(SERVER_RECORD_NODE) Error(%u)",
                   static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
      FreeFileList(list);
      list = nullptr;
      return false;
    }
    ParseRecord(bytes, node->record);
    *tail = node;
    tail = &node->pNext;
  }
  return true;
}

// The domains of the network for an export that counts: the out count checked first.
bool CountedDomains(const DWORD* count, SERVER_RECORD_NODE** domains) {
  if (count == nullptr) {
    NSLOG_ERROR("Invalid Arguments");
    return false;
  }
  if (!LocalEnumDomains(nullptr, domains, 0)) {
    NSLOG_ERROR("LocalEnumDomains() failed");
    return false;
  }
  return true;
}

DWORD CountNodes(const SERVER_RECORD_NODE* list) {
  DWORD n = 0;
  for (; list != nullptr; list = list->pNext) ++n;
  return n;
}

}  // namespace

// Gathers all records in memory and only then replaces the data file; this order is what keeps the
// old file when the enumeration fails or is stopped.
NETSCAN_API BOOL EnumAllMachines(HANDLE stopEvent, DWORD* count) {
  NSLOG_ENTRY_EXIT();
  if (count == nullptr) {
    NSLOG_ERROR("Invalid Arguments");
    return FALSE;
  }
  *count = 0;
  // An earlier version wrote through this fixed name; what it left behind is of no use. This one
  // replaces the data file through a temporary file of its own, unique to the call, so that calls
  // on several threads or in several processes never write into each other's file.
  DeleteFileW(kDatFileNameTemp);
  if (Stopped(stopEvent)) return FALSE;
  // The header holds the record count, known only at the end, so its bytes are reserved here and
  // overwritten later. Three records make 29 + 3 * 1570 = 4739 bytes.
  std::string content(kHeaderBytes, '\0');
  DWORD records = 0;
  if (!CollectRecords(stopEvent, content, records)) return FALSE;
  SYSTEMTIME now{};
  GetLocalTime(&now);
  content.replace(0, kHeaderBytes, SerializeHeader(now, records));

  // A read-only data file from before must not stop the replacement.
  if (GetFileAttributesW(kDatFileName) != INVALID_FILE_ATTRIBUTES) {
    SetFileAttributesW(kDatFileName, FILE_ATTRIBUTE_NORMAL);
  }
  DWORD failedStep = REWRITE_STEP_NONE;
  const bool written = RewriteFileContent(
      kDatFileName, 0, 0,
      [&](const std::string*, std::string& replacement) {
        replacement = content;
        return DWORD{REWRITE_FILE_REPLACE};
      },
      &failedStep);
  if (!written) {
    // Read before the log calls, which could change it.
    const DWORD error = GetLastError();
    NSLOG_ERRORW(L"CopyFile() failed Error(%u)", error);
    NSLOG_ERRORW(L"DestinationFile:%s", kDatFileName);
    return FALSE;
  }
  *count = records;
  return TRUE;
}

NETSCAN_API BOOL ReadNetEnumMachineInfo(SERVER_RECORD_NODE** list, DWORD* count) {
  NSLOG_ENTRY_EXIT();
  if (list == nullptr || count == nullptr) {
    NSLOG_ERROR("Invalid Arguments");
    return FALSE;
  }
  SYSTEMTIME time{};
  DWORD records = 0;
  // On failure `*list` is null and `*count` keeps its old value. A file with no records is a
  // success with a null list.
  if (!ReadDataFile(time, *list, records)) return FALSE;
  *count = records;
  return TRUE;
}

NETSCAN_API BOOL GetNetEnumMachineInfoRecordCount(DWORD* count) {
  NSLOG_ENTRY_EXIT();
  if (count == nullptr) {
    NSLOG_ERROR("Invalid Arguments");
    return FALSE;
  }
  HANDLE file = OpenDataFile();
  if (file == nullptr) return FALSE;
  ScopeGuard closeFile([&] { CloseHandle(file); });
  SYSTEMTIME time{};
  // Reading stops after the header, so a file cut short among its records still gives its stored
  // count.
  return ReadHeader(file, time, *count) ? TRUE : FALSE;
}

NETSCAN_API BOOL GetUnprotectedMachines(UNPROTECTED_MACHINES* machines) {
  NSLOG_ENTRY_EXIT();
  if (machines == nullptr) {
    NSLOG_ERROR("Invalid Arguments");
    return FALSE;
  }
  SYSTEMTIME time{};
  SERVER_RECORD_NODE* list = nullptr;
  DWORD records = 0;
  // Reads every record although only the time is reported, so a missing record fails the call, and
  // `*machines` is then left unwritten.
  if (!ReadDataFile(time, list, records)) return FALSE;
  // Nothing tells which of the machines are unprotected: none are reported.
  FreeFileList(list);
  machines->stTime = time;
  machines->dwCount = 0;
  machines->pList = nullptr;
  return TRUE;
}

NETSCAN_API BOOL FreeServerRecordLinkList(SERVER_RECORD_NODE* list) {
  NSLOG_ENTRY_EXIT();
  // An empty data file also reads as a null list, so FALSE here need not mean that something went
  // wrong.
  if (list == nullptr) return FALSE;
  FreeFileList(list);
  return TRUE;
}

NETSCAN_API BOOL FreeNetResourcesList(SERVER_RECORD_NODE* list) {
  NSLOG_ENTRY_EXIT();
  FreeEnumList(list);
  return TRUE;
}

NETSCAN_API SERVER_RECORD_NODE* GetEnumeratedEndpoints() {
  NSLOG_ENTRY_EXIT();
  SERVER_RECORD_NODE* domains = nullptr;
  if (!LocalEnumDomains(nullptr, &domains, 0)) {
    NSLOG_ERROR("LocalEnumDomains() failed");
    return nullptr;
  }
  ScopeGuard freeDomains([&] { FreeEnumList(domains); });
  SERVER_RECORD_NODE* all = nullptr;
  // Joins the domains' lists without copying: `tail` refers to the null link at the end, and the
  // nodes attached there belong to `all` from then on, which is why `machines` has no guard. A
  // domain without machines leaves `tail` in place.
  SERVER_RECORD_NODE** tail = &all;
  for (SERVER_RECORD_NODE* d = domains; d != nullptr; d = d->pNext) {
    SERVER_RECORD_NODE* machines = nullptr;
    if (!LocalEnumServers(d->record.szResName, &machines)) {
      NSLOG_ERROR("EnumAllServers() failed");
      FreeEnumList(all);
      return nullptr;
    }
    *tail = machines;
    while (*tail != nullptr) tail = &(*tail)->pNext;
  }
  return all;
}

NETSCAN_API BOOL EnumDomains(DWORD* count) {
  NSLOG_ENTRY_EXIT();
  SERVER_RECORD_NODE* domains = nullptr;
  if (!CountedDomains(count, &domains)) return FALSE;
  *count = CountNodes(domains);
  FreeEnumList(domains);
  return TRUE;
}

NETSCAN_API BOOL EnumServers(DWORD* count) {
  NSLOG_ENTRY_EXIT();
  SERVER_RECORD_NODE* domains = nullptr;
  if (!CountedDomains(count, &domains)) return FALSE;
  ScopeGuard freeDomains([&] { FreeEnumList(domains); });
  // Summed apart from `*count`, which is written only when every domain has been counted.
  DWORD n = 0;
  for (SERVER_RECORD_NODE* d = domains; d != nullptr; d = d->pNext) {
    SERVER_RECORD_NODE* machines = nullptr;
    if (!LocalEnumServers(d->record.szResName, &machines)) {
      NSLOG_ERROR("LocalEnumServers() failed");
      return FALSE;
    }
    n += CountNodes(machines);
    FreeEnumList(machines);
  }
  *count = n;
  return TRUE;
}
