// The report pager: the protection product's module reports, from the copy of its report database
// that the core placed in the agent's temp folder, handed to the server batch by batch as one JSON
// object each. A batch's rows are deleted from the copy when the next batch is asked for, and the
// copy itself once the table is exhausted. The position lives as long as the client context.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wintypes.h"

class CppSQLite3DB;

class CClientReport {
 public:
  CClientReport();
  ~CClientReport();
  CClientReport(const CClientReport&) = delete;
  CClientReport& operator=(const CClientReport&) = delete;

  // The next batch of at most `batchSize` rows of the database at `path` (UTF-8). `more` is true
  // when a batch (possibly empty: nothing usable was left) was read; false with an empty text once
  // the copy was deleted after the end of the table.
  BOOL GetClientReportData(int batchSize, const char* path, std::string& text, bool& more);
  // One batch into `text` (empty when no row of the rest of the table was usable).
  BOOL GetClientReportJson(std::string& text);

  // The position: the highest row id handed out (0 while idle) and whether the table is exhausted.
  int64_t LastRowId() const { return m_lastRowId; }
  bool Exhausted() const { return m_exhausted; }

 private:
  bool SetClientReportInfo(int batchSize, const char* path);
  bool DeleteCopy();
  // Reads the batch after `position` into `text`; *read rows were read, *last is the highest row id.
  void ReadBatch(CppSQLite3DB& db, bool first, int64_t position, std::string& text, int64_t* read, int64_t* last);

  int64_t m_lastRowId = 0;  // 64-bit: row ids are, and a 32-bit copy would wrap
  bool m_started = false;   // a batch was handed out from this copy
  bool m_exhausted = false;
  int m_batchSize = 0;
  std::string m_dbPath;
};
