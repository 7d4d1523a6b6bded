// The registry store: one SQLite database per system root, one connection per process and root.
// Keys are rows with a parent, a name as created and a match name (the name upper-cased); values
// are rows of their key. Row ids are never reused, so a handle that names a deleted key keeps
// naming nothing and answers ERROR_KEY_DELETED. Key lookups and value reads are kept by the process
// while the store's change counter says that no process has written since (changecounter.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry/changecounter.h"
#include "platform/wintypes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace plat::reg {

// A name of a path component: as given (UTF-8) and as matched (upper-cased, UTF-8).
struct Name {
  std::string given;
  std::string match;
};
Name MakeName(std::wstring_view name);

struct ValueData {
  std::string name;  // UTF-8, as created
  DWORD type = 0;
  std::string bytes;
};

class Store {
 public:
  // The store of the system root in force (opening or creating it), or null with the error.
  static std::shared_ptr<Store> Current(LSTATUS& error);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  int64_t machineRoot() const { return machineRoot_; }
  int64_t usersRoot() const { return usersRoot_; }
  const std::string& path() const { return path_; }

  // Walks `names` down from `start`; with `create`, missing keys are made (in one transaction).
  // `created` tells whether the last key was made by this call.
  LSTATUS Walk(int64_t start, const std::vector<Name>& names, bool create, int64_t& id, bool* created);
  LSTATUS CheckKey(int64_t id);  // ERROR_SUCCESS or ERROR_KEY_DELETED
  LSTATUS HasSubKeys(int64_t id, bool& any);

  LSTATUS GetValue(int64_t key, const Name& name, ValueData& out);
  LSTATUS SetValue(int64_t key, const Name& name, DWORD type, const std::string& bytes);
  LSTATUS DeleteValue(int64_t key, const Name& name);

  // Deletes the key and everything below it, or (keepKey) only its values and subkeys.
  LSTATUS DeleteTree(int64_t id, bool keepKey);

  LSTATUS EnumKey(int64_t key, DWORD index, std::string& name, int64_t& written);
  LSTATUS EnumValue(int64_t key, DWORD index, ValueData& out);
  // Everything below one key at once, for RegQueryInfoKey; `written` is its last write time.
  LSTATUS ListKey(int64_t key, std::vector<std::string>& subKeys, std::vector<ValueData>& values, int64_t& written);

 private:
  class Statement;
  class Transaction;
  struct Cache;
  Store(sqlite3* db, std::string path);
  LSTATUS Init();
  sqlite3_stmt* Prepare(const char* sql);
  LSTATUS CheckKeyLocked(int64_t id);
  LSTATUS Missing(int64_t key);
  // Steps `sel` (bound ?1 key, ?2 index) to one row; ERROR_NO_MORE_ITEMS past the last.
  LSTATUS RowAt(Statement& sel, int64_t key, DWORD index);
  LSTATUS Find(int64_t parent, const Name& name, int64_t& id);
  LSTATUS Touch(int64_t id);
  LSTATUS Fail(int rc);
  // Whether this read may use and keep cached answers: the counter is even (no write under way)
  // and, when it moved, what was kept is dropped first. Called right before each lookup.
  bool Cached();

  std::mutex mutex_;
  sqlite3* db_;
  std::string path_;
  pid_t pid_;
  std::vector<std::pair<const char*, sqlite3_stmt*>> statements_;
  int64_t machineRoot_ = 0;
  int64_t usersRoot_ = 0;
  std::unique_ptr<ChangeCounter> counter_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace plat::reg
