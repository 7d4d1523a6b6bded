// The LocalUsers and Installed_Programs tables: compare by key, queue removals and additions, write
// changes at once.
#define INV_SOURCE "hwinvdb.cpp"

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "inventory/database.h"
#include "inventory/delta.h"
#include "inventory/invlog.h"
#include "inventory/sqlexec.h"
#include "inventory/tables.h"

namespace inventory {
namespace {

// Brings the two tables in line with the collected lists and records each difference in the change
// set. Each step starts with BeginStep and reads its whole table; if that is empty, it inserts the
// list directly. Otherwise a scan of the stored rows finds removals and changes, and a scan of the
// list finds additions. Updates run during the scan, while deletes and inserts wait in a queue for
// RunQueue. A database exception ends the step with kErrDatabase.
constexpr const char* kUsersFn = "UpdateLocalUserData()";
constexpr const char* kProgramsFn = "UpdateInstalledProgramsData()";

// Values are bound by position, so the columns must keep the order of UserValues.
constexpr const char* kAddUser =
    "insert into LocalUsers (UserName, AccountType, LastLogonTime, AccountStatus ) values (?, ?, ?, ?);";
// The ten placeholders follow the order of ProgramValues; a new column has to be added in both
// places.
constexpr const char* kAddProgram =
    "insert into Installed_Programs (Name, Publisher, InstalledDate, ProgramSize, Version1, Version2, Version3, "
    "Version4, PartialKey, LicenseStatus ) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

SqlValues UserValues(const UserEntry& u) {
  return {u.UserName, u.AccountType, u.LastLogonTime, int32_t{u.AccountStatus}};
}

// Versions and the licence status are stored as unsigned 32-bit numbers (4294967295 for -1).
SqlValues ProgramValues(const ProgramEntry& p) {
  return {p.Name,
          p.Publisher,
          p.InstalledDate,
          p.ProgramSize,
          static_cast<uint32_t>(p.Version1),
          static_cast<uint32_t>(p.Version2),
          static_cast<uint32_t>(p.Version3),
          static_cast<uint32_t>(p.Version4),
          p.PartialKey,
          static_cast<uint32_t>(p.LicenseStatus)};
}

// The key of a stored program: its Name ("NULL" for a NULL) and its four versions as written.
ProgramEntry StoredProgram(const CppSQLite3Table& t) {
  // Only the key fields are filled. A removal record built from this entry therefore carries the
  // name and versions, with the other fields at their defaults.
  ProgramEntry p;
  p.Name = TextOf(t, "Name", "NULL");
  p.Version1 = Low32(t, "Version1");
  p.Version2 = Low32(t, "Version2");
  p.Version3 = Low32(t, "Version3");
  p.Version4 = Low32(t, "Version4");
  return p;
}

using ProgramKeyTuple = std::tuple<std::string, int32_t, int32_t, int32_t, int32_t>;
// Publisher, date and size are not part of the key, so a difference in them does not make a
// program count as another one.
ProgramKeyTuple KeyOf(const ProgramEntry& p) { return {p.Name, p.Version1, p.Version2, p.Version3, p.Version4}; }

// Same order as the where clauses of the delete and update statements. The casts must match those
// in ProgramValues: a version of -1 is stored as 4294967295 and has to be searched for as that
// number.
SqlValues ProgramKey(const ProgramEntry& p) {
  return {p.Name, static_cast<uint32_t>(p.Version1), static_cast<uint32_t>(p.Version2),
          static_cast<uint32_t>(p.Version3), static_cast<uint32_t>(p.Version4)};
}

}  // namespace

// Statements run in queue order. An exception from one of them leaves the rest unexecuted and
// passes to the caller.
void RunQueue(CppSQLite3DB& db, const char* fn, const std::vector<QueuedStatement>& queue, unsigned level) {
  for (const QueuedStatement& q : queue) ExecBound(db, fn, q.sql, q.values, level);
}

// The common start of a step: argument checks, error and changed flag cleared.
bool BeginStep(const char* fn, const void* part, CppSQLite3DB* db, ASSET_DATA_DELTA* delta, uint8_t* changed,
               uint32_t* error) {
  INV_LOG(LOG_LEVEL_DEBUG, fn, L"Entry.");
  // Tested ahead of the other pointers because their failure is reported through it.
  if (error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, fn, L"Invalid Parameter. Exit.");
    return false;
  }
  if (changed == nullptr || part == nullptr || db == nullptr || delta == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, fn, L"NULL Parameter received. Exit.");
    *error = kErrGeneral;
    return false;
  }
  *error = 0;
  *changed = 0;
  return true;
}

bool UpdateLocalUserData(const SystemRecord* system, CppSQLite3DB* db, ASSET_DATA_DELTA* delta, uint8_t* changed,
                         uint32_t* error) {
  if (!BeginStep(kUsersFn, system, db, delta, changed, error)) return false;
  const std::vector<UserEntry>& users = system->vtLocalUsers;
  try {
    CppSQLite3Table t = db->GetTable("select * from LocalUsers;");
    if (t.NumRows() == 0) {
      for (const UserEntry& u : users) {
        ExecBound(*db, kUsersFn, kAddUser, UserValues(u));
        // The change set function takes a pointer to a modifiable record, while the list is const,
        // so a copy is handed over.
        UserEntry record = u;
        if (!InsertRecordsInDeltaSet(&record, TABLE_ID_LOCAL_USERS, DELTA_ADDED, 0, delta)) {
          INV_LOG(LOG_LEVEL_ERROR, kUsersFn, L"InsertRecordsInDeltaSet() failed..!!!");
          return false;
        }
      }
      *changed = 1;
      INV_LOG(LOG_LEVEL_DEBUG, kUsersFn, L"Exit.");
      return true;
    }
    // With A and B stored and B and C collected, the first scan queues the delete of A and the
    // second queues the insert of C. B is updated at once if its data differ, and otherwise left
    // alone.
    std::vector<QueuedStatement> queue;
    for (int row = 0; row < t.NumRows(); ++row) {
      t.SetRow(row);
      const std::string name = TextOf(t, "UserName");
      const UserEntry* found = nullptr;
      // Names are compared exactly, including case, and the first match counts. The pointer stays
      // valid because the list is not modified during the step.
      for (const UserEntry& u : users) {
        if (u.UserName == name) {
          found = &u;
          break;
        }
      }
      UserEntry record;
      record.UserName = name;
      uint8_t kind = 0;
      if (found == nullptr) {
        queue.push_back({"delete from LocalUsers where UserName = ?;", {name}});
        // A removed user is recorded by name with these fixed values; the stored type, logon time
        // and status are not carried over.
        record.AccountType = 0;
        record.LastLogonTime = -1;
        record.AccountStatus = 0;
        kind = DELTA_REMOVED;
      } else {
        const int status = t.GetIntField("AccountStatus", 0);
        const int type = t.GetIntField("AccountType", 0);
        const int64_t logon = t.GetInt64Field("LastLogonTime", 0);
        // The stored numbers are cast to the field types before comparing, so both sides have the
        // same width and sign. An account type stored as 4294967295 thus equals the unsigned value
        // of the entry.
        if (found->AccountStatus == static_cast<uint8_t>(status) && found->AccountType == static_cast<uint32_t>(type) &&
            found->LastLogonTime == logon) {
          // An unchanged user produces no statement and no record, and leaves the changed flag as
          // it was.
          continue;
        }
        ExecBound(*db, kUsersFn,
                  "update LocalUsers set AccountType = ?, AccountStatus = ?, LastLogonTime = ? where UserName = ?",
                  {found->AccountType, int32_t{found->AccountStatus}, found->LastLogonTime, name});
        // The record carries the values before the change.
        record.AccountType = static_cast<uint32_t>(type);
        record.LastLogonTime = logon;
        record.AccountStatus = static_cast<uint8_t>(status);
        kind = DELTA_CHANGED;
      }
      // Serves both removals and changes. A failure returns before RunQueue, so none of the queued
      // statements is executed; updates already run are not undone here.
      if (!InsertRecordsInDeltaSet(&record, TABLE_ID_LOCAL_USERS, kind, 0, delta)) {
        INV_LOG(LOG_LEVEL_ERROR, kUsersFn, L"InsertRecordsInDeltaSet() failed...");
        return false;
      }
      *changed = 1;
    }
    // Runs after the first scan is finished, because it moves the current row of the same table
    // object.
    for (const UserEntry& u : users) {
      bool stored = false;
      for (int row = 0; row < t.NumRows() && !stored; ++row) {
        t.SetRow(row);
        stored = u.UserName == TextOf(t, "UserName");
      }
      if (stored) continue;
      queue.push_back({kAddUser, UserValues(u)});
      UserEntry record = u;
      if (!InsertRecordsInDeltaSet(&record, TABLE_ID_LOCAL_USERS, DELTA_ADDED, 0, delta)) {
        INV_LOG(LOG_LEVEL_ERROR, kUsersFn, L"InsertRecordsInDeltaSet() failed...");
        return false;
      }
      *changed = 1;
    }
    // The first scan queues only deletes and the second only inserts, so all deletes run before
    // the first insert.
    RunQueue(*db, kUsersFn, queue, LOG_LEVEL_DEBUG);
  } catch (const CppSQLite3Exception& e) {
    *error = kErrDatabase;
    INV_LOGA(LOG_LEVEL_ERROR, kUsersFn, "%s", e.errorMessage());
    return false;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kUsersFn, L"Exit.");
  return true;
}

bool UpdateInstalledProgramsData(const std::vector<ProgramEntry>* programs, CppSQLite3DB* db, ASSET_DATA_DELTA* delta,
                                 uint8_t* changed, uint32_t* error) {
  if (!BeginStep(kProgramsFn, programs, db, delta, changed, error)) return false;
  // The mark is passed through unchanged: 0 for the initial fill and for licence changes, 1 for
  // removals and additions found by comparison.
  auto record = [&](const ProgramEntry& p, uint8_t kind, uint8_t mark) {
    ProgramEntry copy = p;
    const bool ok = InsertRecordsInDeltaSet(&copy, TABLE_ID_INSTALLED_PROGRAMS, kind, mark, delta);
    if (!ok) INV_LOG(LOG_LEVEL_ERROR, kProgramsFn, L"InsertRecordsInDeltaSet() failed..!!!");
    return ok;
  };
  try {
    CppSQLite3Table t = db->GetTable("select * from Installed_Programs;");
    if (t.NumRows() == 0) {
      for (const ProgramEntry& p : *programs) {
        ExecBound(*db, kProgramsFn, kAddProgram, ProgramValues(p));
        if (!record(p, DELTA_ADDED, 0)) return false;
      }
      *changed = 1;
      INV_LOG(LOG_LEVEL_DEBUG, kProgramsFn, L"Exit.");
      return true;
    }
    // The stored rows are read once; both scans look keys up instead of rescanning, keeping the
    // first match in list order.
    struct StoredRow {
      ProgramEntry key;
      std::string partialKey;
      int32_t licenseStatus;
    };
    std::vector<StoredRow> rows;
    rows.reserve(static_cast<size_t>(t.NumRows()));
    std::set<ProgramKeyTuple> storedKeys;
    for (int row = 0; row < t.NumRows(); ++row) {
      t.SetRow(row);
      // A NULL licence key is read as the text "NULL", so it differs from an empty collected key
      // and leads to an update.
      rows.push_back({StoredProgram(t), TextOf(t, "PartialKey", "NULL"), Low32(t, "LicenseStatus")});
      storedKeys.insert(KeyOf(rows.back().key));
    }
    std::map<ProgramKeyTuple, const ProgramEntry*> listed;
    // The map holds pointers into the caller's list, which must not grow or shrink while the scans
    // use them.
    for (const ProgramEntry& p : *programs) listed.emplace(KeyOf(p), &p);

    std::vector<QueuedStatement> queue;
    for (const StoredRow& row : rows) {
      const ProgramEntry& stored = row.key;
      const auto hit = listed.find(KeyOf(stored));
      if (hit == listed.end()) {
        // Only this version of the program: other versions of the same name stay.
        queue.push_back(
            {"delete from Installed_Programs where Name = ? and Version1 = ? and Version2 = ? and "
             "Version3 = ? and Version4 = ?;",
             ProgramKey(stored)});
        record(stored, DELTA_REMOVED, 1);
        *changed = 1;
        continue;
      }
      const ProgramEntry* found = hit->second;
      // Only licence data can make a stored program count as changed; a different publisher, date
      // or size leaves the row as it is.
      if (found->PartialKey == row.partialKey && found->LicenseStatus == row.licenseStatus) continue;
      // That version's row only: another version of the name keeps its own licence data.
      SqlValues values = {found->PartialKey, static_cast<uint32_t>(found->LicenseStatus)};
      // The five key values go after the two new ones, matching the seven placeholders of the
      // update below.
      for (SqlValue& v : ProgramKey(stored)) values.push_back(std::move(v));
      const char* update =
          "update Installed_Programs SET PartialKey = ?, LicenseStatus = ? where Name = ? and Version1 = ? and "
          "Version2 = ? and Version3 = ? and Version4 = ?;";
      INV_LOGA(LOG_LEVEL_DEBUG, kProgramsFn, "Updating Liscense Info : %s", ExpandedSql(update, values).c_str());
      ExecBound(*db, kProgramsFn, update, values);
      // Carries the new licence data, unlike the user step, which records the values from before
      // the change.
      record(*found, DELTA_CHANGED, 0);
      *changed = 1;
    }
    // storedKeys reflects the table as it was read, so the updates and queued deletes of the first
    // scan do not affect this test.
    for (const ProgramEntry& p : *programs) {
      if (storedKeys.count(KeyOf(p)) != 0) continue;
      queue.push_back({kAddProgram, ProgramValues(p)});
      record(p, DELTA_ADDED, 1);
      *changed = 1;
    }
    RunQueue(*db, kProgramsFn, queue, LOG_LEVEL_INFO);
  } catch (const CppSQLite3Exception& e) {
    *error = kErrDatabase;
    // Statements that ran before the exception are not rolled back here.
    INV_LOGA(LOG_LEVEL_ERROR, kProgramsFn, "%s", e.errorMessage());
    return false;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kProgramsFn, L"Exit.");
  return true;
}

}  // namespace inventory
