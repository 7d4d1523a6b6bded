// The DiskStorage table: never patched row by row; rewritten whole when the disks changed.
#define INV_SOURCE "hwinvdb.cpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "inventory/database.h"
#include "inventory/delta.h"
#include "inventory/invlog.h"
#include "inventory/sqlexec.h"
#include "inventory/tables.h"

namespace inventory {
namespace {

// Decides whether the scanned disks differ enough from the DiskStorage rows to justify rewriting
// the table. An empty table is simply filled; otherwise three tests run in order: fixed-media
// sizes per disk, disks the table does not know, then missing volumes and free space.
// UpdateDiskTable does the rewrite by deleting all rows and inserting the scan again. The size
// test also adds its sums to the totals shared through ProcessDiskTotals, which are reset on each
// run.
constexpr const char* kFn = "UpdateDiskStorageData()";
// Compared with scanned entries and also bound into the queries, so it must equal the MediaType
// value that the rows store.
constexpr uint32_t kFixedMedia = 12;
constexpr uint64_t kFreeSpaceThreshold = 104857600;  // 100 MiB

// Writes one row per volume, so a disk without volumes leaves no trace in the table. The disk
// count test relies on this.
void InsertVolumes(CppSQLite3DB& db, const DiskEntry& disk) {
  for (const VolumeEntry& v : disk.vtVolumes) {
    ExecBound(db, kFn,
              "insert into DiskStorage (DiskNumber, MediaType, VolumeName, FileSystem, TotalSize, FreeSpace, "
              "IsVolEncrypted ) values (?, ?, ?, ?, ?, ?, ?);",
              {disk.DiskNumber, v.MediaType, v.strVolumeName, v.strFileSystemName, v.TotalSize, v.FreeSpace,
               int32_t{v.IsVolEncrypted}});
  }
}

void RecordDisk(const DiskEntry& disk, uint8_t kind, uint8_t mark, ASSET_DATA_DELTA* delta) {
  DiskEntry record = disk;
  if (!InsertRecordsInDeltaSet(&record, TABLE_ID_DISK_STORAGE, kind, mark, delta)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"InsertRecordsInDeltaSet() failed...!!!");
  }
}

// The first two characters of a volume name (all of a shorter one): the drive letter and colon.
std::string DrivePart(const std::string& name) { return name.substr(0, 2); }

// A stored number as SQLite's own text-to-integer reading gives it (NULL and non-numbers as 0).
int64_t Int64(const std::optional<std::string>& text) {
  return text ? static_cast<int64_t>(std::strtoll(text->c_str(), nullptr, 10)) : 0;
}

// SUM over no rows still returns one row holding NULL, which Int64 turns into 0. A disk with no
// stored fixed volumes therefore has a previous size of 0.
int64_t ScalarInt64(CppSQLite3DB& db, const char* sql, const SqlValues& values) {
  const std::vector<SqlRow> rows = SelectBound(db, sql, values);
  return rows.empty() || rows[0].empty() ? 0 : Int64(rows[0][0]);
}

}  // namespace

// Reports all disks as DELTA_CHANGED, including those whose own data stayed the same, because the
// table is replaced as a whole.
bool UpdateDiskTable(const std::vector<DiskEntry>& disks, CppSQLite3DB& db, uint8_t mark, ASSET_DATA_DELTA* delta,
                     uint32_t* error) {
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entry.");
  if (error == nullptr) {
    INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Invalid Parameter.");
    return false;
  }
  *error = 0;
  try {
    // Must come before the inserts, or the old rows would stay beside the new ones and count twice
    // in later sums.
    ExecBound(db, kFn, "delete from DiskStorage", {});
    for (const DiskEntry& d : disks) {
      InsertVolumes(db, d);
      RecordDisk(d, DELTA_CHANGED, mark, delta);
    }
  } catch (const CppSQLite3Exception& e) {
    *error = kErrDatabase;
    INV_LOGA(LOG_LEVEL_ERROR, kFn, "%s", e.errorMessage());
    return false;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

bool UpdateDiskStorageData(const std::vector<DiskEntry>* disks, CppSQLite3DB* db, uint8_t* changed,
                           ASSET_DATA_DELTA* delta, uint32_t* error) {
  if (!BeginStep(kFn, disks, db, delta, changed, error)) return false;
  // A reference to the shared totals, so the reset clears them for other users too. After a first
  // fill they stay at their defaults, as that path returns before the summing.
  DiskTotals& totals = ProcessDiskTotals();
  totals = DiskTotals();
  try {
    CppSQLite3Table t = db->GetTable("select * from DiskStorage;");
    if (t.NumRows() == 0) {
      for (const DiskEntry& d : *disks) {
        InsertVolumes(*db, d);
        RecordDisk(d, DELTA_ADDED, 0, delta);
      }
      *changed = 1;
      INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
      return true;
    }
    bool diskChanged = false;
    bool rewriteMark = false;
    // The rows are read by position below: 0 is the name, 1 the encryption flag, 2 the size.
    const std::vector<SqlRow> fixed = SelectBound(
        *db, "select VolumeName,IsVolEncrypted,TotalSize from DiskStorage where MediaType=? order by VolumeName",
        {kFixedMedia});

    // Size test: the fixed-media sizes of each disk against the stored ones, allowing for volumes
    // whose encryption lock changed (a locked volume reports no size).
    for (const DiskEntry& d : *disks) {
      int64_t current = 0;
      uint64_t allowance = 0;
      for (const VolumeEntry& v : d.vtVolumes) {
        if (v.MediaType != kFixedMedia) continue;
        current += static_cast<int64_t>(v.TotalSize);
        for (const SqlRow& r : fixed) {
          const std::string name = r[0].value_or("");
          const bool encrypted = Int64(r[1]) == 1;
          const int64_t size = Int64(r[2]);
          // Only the drive part is compared, because locking changes the rest of the name: D:
          // becomes D: (Encrypted Drive).
          if (DrivePart(v.strVolumeName) == DrivePart(name) && (v.IsVolEncrypted != 0) != encrypted) {
            // The larger size is the one seen while unlocked. Say C: has 100 and D: 50, and D: is
            // now locked: the sum falls from 150 to 100, the allowance is 50, and the test sees no
            // change. The volume test below still misses the stored name D: and rewrites with mark
            // 0.
            allowance += std::max(v.TotalSize, static_cast<uint64_t>(size));
          }
        }
      }
      const int64_t previous = ScalarInt64(
          *db, "select SUM(TotalSize) AS TotalDiskSize from DiskStorage where MediaType = ? and DiskNumber = ?",
          {kFixedMedia, d.DiskNumber});
      if (allowance != AbsoluteDifference(current, previous)) {
        rewriteMark = true;
        diskChanged = true;
        *changed = 1;
      }
      totals.current += current;
      totals.previous += previous;
    }
    if (diskChanged) {
      // Waits until the loop is over, so the shared totals cover all disks and not just those up
      // to the first difference.
      if (!UpdateDiskTable(*disks, *db, 1, delta, error)) {
        INV_LOG(LOG_LEVEL_ERROR, kFn, L"UpdateDiskTable() failed..(Error : %lu).", static_cast<unsigned long>(*error));
        return false;
      }
      return true;
    }

    // Disk count test: a disk the table does not know.
    const int64_t storedDisks =
        ScalarInt64(*db, "select COUNT(distinct DiskNumber) as DiskCounts from DiskStorage", {});
    if (storedDisks != static_cast<int64_t>(disks->size())) {
      for (const DiskEntry& d : *disks) {
        // Such a disk never has rows, so without this line it would look new on each run.
        if (d.vtVolumes.empty()) continue;
        if (!SelectBound(*db, "select * from DiskStorage where DiskNumber = ?;", {d.DiskNumber}).empty()) continue;
        diskChanged = true;
        // The first volume stands for the disk. Fixed media is rewritten at once with mark 1;
        // otherwise only diskChanged is kept, and the rewrite happens after the volume test with
        // mark 0.
        rewriteMark = d.vtVolumes.front().MediaType == kFixedMedia;
        if (rewriteMark) {
          *changed = 1;
          if (!UpdateDiskTable(*disks, *db, 1, delta, error)) {
            INV_LOG(LOG_LEVEL_ERROR, kFn, L"UpdateDiskTable() failed..(Error : %lu).",
                    static_cast<unsigned long>(*error));
            return false;
          }
          return true;
        }
      }
    }

    // Volume test: a stored volume gone, or its free space moved by 100 MiB or more.
    bool rewrite = false;
    const std::vector<SqlRow> volumes =
        SelectBound(*db, "select VolumeName, FreeSpace from DiskStorage order by VolumeName", {});
    for (const SqlRow& r : volumes) {
      const std::string name = r[0].value_or("");
      const VolumeEntry* found = nullptr;
      for (const DiskEntry& d : *disks) {
        for (const VolumeEntry& v : d.vtVolumes) {
          // The full name is compared here, so a volume that was locked or unlocked counts as
          // gone.
          if (v.strVolumeName == name) {
            found = &v;
            break;
          }
        }
        if (found != nullptr) break;
      }
      if (found == nullptr) {
        INV_LOGA(LOG_LEVEL_DEBUG, kFn, "Volume \"%s\" not found...so setting the change flag.", name.c_str());
        rewrite = true;
        break;
      }
      const int64_t stored = Int64(r[1]);
      const uint64_t moved = AbsoluteDifference(static_cast<int64_t>(found->FreeSpace), stored);
      // The limit itself counts: a move of 104857600 bytes in either direction triggers a rewrite,
      // 104857599 does not.
      if (moved >= kFreeSpaceThreshold) {
        INV_LOGA(LOG_LEVEL_DEBUG, kFn, "Disk Free Space is changed for volume => %s to %lld from %lld (%lld)",
                 found->strVolumeName.c_str(), static_cast<long long>(found->FreeSpace), static_cast<long long>(stored),
                 static_cast<long long>(moved));
        rewrite = true;
        break;
      }
    }
    if (rewrite || diskChanged) {
      *changed = 1;
      if (!UpdateDiskTable(*disks, *db, rewriteMark ? 1 : 0, delta, error)) {
        INV_LOG(LOG_LEVEL_ERROR, kFn, L"UpdateDiskTable failed");
        return false;
      }
    }
  } catch (const CppSQLite3Exception& e) {
    *error = kErrDatabase;
    INV_LOGA(LOG_LEVEL_ERROR, kFn, "%s", e.errorMessage());
    return false;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

}  // namespace inventory
