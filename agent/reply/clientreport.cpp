#include "agent/reply/clientreport.h"

#include <json/json.h>

#include <cstring>
#include <exception>
#include <utility>

#include "agent/core/textconv.h"
#include "agent/reply/replylog.h"
#include "comm/messages/include/jsontext.h"
#include "platform/base/files.h"
#include "support/agentutil/clientdb/cppsqlite3.h"

namespace {

// The member a row of (module, sub-module) goes to; null: the row is dropped.
const char* ModuleMember(int module, int subModule) {
  switch (module) {
    case 1:
      return "virusScanList";
    case 2:
      return "antiMalwareList";
    case 3:
      return subModule == 1 ? nullptr : "webSecurityList";
    case 5:
      return "deviceControlList";
    case 6:
      return "applicationControlOnAccessList";
    case 7:
      return "applicationControlOnDemandList";
    case 8:
      return "intrusionPreventionList";
    case 9:
      return "portScanList";
    case 10:
      return "ddosList";
    case 11:
      return "firewallList";
    case 12:
      return "vulnerabilityScanList";
    case 13:
      return "fileActivityMonitorList";
    case 14:
      return "dataLossPreventionList";
    case 15:
      return "dataAtRestScanList";
    case 16:
      return "patchScanList";
    case 17:
      return "patchInstallList";
    case 18:
      return "firewallWifiList";
    case 20:
      if (subModule == 2) return "clientAssetInfo";
      return subModule == 4 ? "installedProgramList" : nullptr;
    case 21:
      return "ransomewareList";
    case 22:
      return "endpointThreatHuntList";
    case 23:
      return "googleAccessControllerList";
    default:
      return nullptr;
  }
}

// Places one row's report in the batch; false when the row was dropped.
bool PlaceRow(Json::Value& batch, int module, int subModule, const char* data) {
  if (data == nullptr) {
    REPLY_LOG_ERROR("Null value");
    return false;
  }
  Json::Value report;
  if (!ReadJsonText(data, data + std::strlen(data), report)) {
    REPLY_LOG_ERROR("parse failed for(%s)", data);
    return false;
  }
  const char* member = ModuleMember(module, subModule);
  if (member == nullptr) {
    if (module == 3 || module == 20) return false;  // a sub-module nobody reads
    REPLY_LOG_ERROR("Invalid module id : (%d).", module);
    return false;
  }
  if (module == 20 && subModule == 2) {
    batch[member] = std::move(report);  // the asset document replaces, the lists accumulate
  } else {
    batch[member].append(std::move(report));
  }
  return true;
}

// The copy must exist already: opening it must never create a database.
bool CopyExists(const std::string& path) {
  std::wstring wide;
  if (!ConvertUTF8ToWideString(path, wide)) return false;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

CClientReport::CClientReport() = default;

CClientReport::~CClientReport() {
  REPLY_LOG_INFO("Entry");
  REPLY_LOG_INFO("Exit");
}

bool CClientReport::SetClientReportInfo(int batchSize, const char* path) {
  if (batchSize <= 0 || path == nullptr || *path == '\0') return false;
  m_batchSize = batchSize;
  if (m_dbPath != path) {
    // Another copy: its rows owe nothing to the position in the last one.
    m_dbPath = path;
    m_lastRowId = 0;
    m_started = false;
    m_exhausted = false;
  }
  return true;
}

bool CClientReport::DeleteCopy() {
  m_lastRowId = 0;
  m_started = false;
  m_exhausted = false;
  if (!DeleteFileA(m_dbPath.c_str())) {
    REPLY_LOG_ERROR("DeleteFileA failed with error (%lu).", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  return true;
}

BOOL CClientReport::GetClientReportData(int batchSize, const char* path, std::string& text, bool& more) {
  more = false;
  text.clear();
  try {
    if (!SetClientReportInfo(batchSize, path)) {
      REPLY_LOG_ERROR("SetClientReportInfo failed.");
      return FALSE;
    }
    if (m_exhausted) return DeleteCopy() ? TRUE : FALSE;
    if (!GetClientReportJson(text)) {
      REPLY_LOG_ERROR("GetVirusScanReport failed.");
      return FALSE;
    }
    if (text.empty() && !DeleteCopy()) return FALSE;
    more = true;
    return TRUE;
  } catch (const CppSQLite3Exception& e) {
    REPLY_LOG_ERROR("SQLiteException : (%s).", e.errorMessage());
  } catch (...) {
    REPLY_LOG_ERROR("Exception thrown.");
  }
  return FALSE;
}

void CClientReport::ReadBatch(CppSQLite3DB& db, bool first, int64_t position, std::string& text, int64_t* read,
                              int64_t* last) {
  // Row ids bound as 64-bit values, the batch taken by count in row order: gaps in the ids neither
  // shorten a batch nor end the run early.
  CppSQLite3Statement statement = db.CompileStatement(
      first ? "SELECT rowid, report_data, module_id, sub_module_id FROM client_reports ORDER BY rowid LIMIT ?2;"
            : "SELECT rowid, report_data, module_id, sub_module_id FROM client_reports WHERE rowid > ?1 "
              "ORDER BY rowid LIMIT ?2;");
  if (!first) statement.Bind(1, static_cast<int64_t>(position));
  statement.Bind(2, static_cast<int64_t>(m_batchSize));
  CppSQLite3Query rows = statement.ExecQuery();
  Json::Value batch(Json::objectValue);
  bool used = false;
  *read = 0;
  *last = position;
  for (; !rows.Eof(); rows.NextRow()) {
    ++*read;
    *last = rows.GetInt64Field(0);
    const char* data = rows.FieldIsNull(1) ? nullptr : rows.FieldValue(1);
    used = PlaceRow(batch, rows.GetIntField(2, 0), rows.GetIntField(3, 0), data) || used;
  }
  text = used ? FastJsonText(batch) : std::string();
}

BOOL CClientReport::GetClientReportJson(std::string& text) {
  text.clear();
  try {
    if (!CopyExists(m_dbPath)) throw CppSQLite3Exception(CPPSQLITE_ERROR, "no report database at the path");
    CppSQLite3DB db;
    db.Open(m_dbPath.c_str());
    // The copy is the core's scratch file, made afresh for each report run: the deletes of sent
    // rows need not wait for the disk (a lost one only sends those rows again).
    db.ExecDML("PRAGMA synchronous=OFF;");
    // The new position is kept only once the batch is whole: a failure part-way leaves the next
    // call to read the same rows again, so no row is deleted unsent.
    int64_t position = m_lastRowId;
    bool started = m_started;
    bool exhausted = false;
    std::string batch;
    for (;;) {
      if (started) {
        CppSQLite3Statement erase = db.CompileStatement("DELETE FROM client_reports WHERE rowid <= ?1;");
        erase.Bind(1, static_cast<int64_t>(position));
        erase.ExecDML();
      }
      int64_t read = 0;
      int64_t last = position;
      ReadBatch(db, !started, position, batch, &read, &last);
      if (read > 0) {
        position = last;
        started = true;
      }
      if (read < m_batchSize) exhausted = true;
      // A batch of unusable rows only moves the position: they are dropped and the next rows read.
      if (!batch.empty() || exhausted) break;
    }
    db.Close();
    m_lastRowId = position;
    m_started = started;
    m_exhausted = exhausted;
    text = std::move(batch);
    return TRUE;
  } catch (const CppSQLite3Exception& e) {
    REPLY_LOG_ERROR("SQLiteException : (%s).", e.errorMessage());
  } catch (...) {
    REPLY_LOG_ERROR("Exception thrown.");
  }
  text.clear();
  return FALSE;
}
