#include "platform/registry/store.h"

#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/base/clock.h"
#include "platform/base/ownerfiles.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"

namespace plat::reg {

namespace {

// How long a busy store is waited for: long enough for another process's short transaction, short
// enough that a stuck peer shows up as an error instead of a hang.
constexpr int kBusyTimeoutMs = 15000;

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  match TEXT NOT NULL,
  written INTEGER NOT NULL,
  UNIQUE(parent, match));
CREATE TABLE IF NOT EXISTS vals(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  match TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, match));
)";

// The two stored roots; the other predefined keys are places below them.
constexpr const char* kMachineRoot = "MACHINE";
constexpr const char* kUsersRoot = "USER";

int64_t Now() { return GetClock().SystemTime100ns(); }

std::string ColumnText(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

std::string ColumnBlob(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, col)))
           : std::string();
}

// A value row selected as (name, type, data).
ValueData ValueRow(sqlite3_stmt* s) {
  return ValueData{ColumnText(s, 0), static_cast<DWORD>(sqlite3_column_int64(s, 1)), ColumnBlob(s, 2)};
}

// Switching the store to the write-ahead log reads its header and then upgrades to a write lock.
// SQLite refuses that upgrade at once, without asking the busy handler, while another connection
// reads: several processes opening a new store together. So the switch is tried again here, within
// the same bound as any other wait for the store. Once in the log, the switch takes no write lock.
int SwitchToWriteAheadLog(sqlite3* db) {
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(kBusyTimeoutMs);
  milliseconds pause(1);
  for (;;) {
    const int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(25));
  }
}

// A cache entry's key: a row id and a match name.
std::string CacheKey(int64_t id, const std::string& match) {
  std::string key(reinterpret_cast<const char*>(&id), sizeof(id));
  key += match;
  return key;
}

// The process's id, kept so that the check for a fork on every call costs no system call; a
// forked child sets its own at the fork.
std::atomic<pid_t> processId{0};
void RememberChildId() { processId.store(getpid(), std::memory_order_relaxed); }
pid_t ProcessId() {
  static const bool watching = [] {
    processId.store(getpid(), std::memory_order_relaxed);
    return pthread_atfork(nullptr, nullptr, RememberChildId) == 0;
  }();
  return watching ? processId.load(std::memory_order_relaxed) : getpid();
}

}  // namespace

// What this process has read since the change counter last moved: key ids by parent and name (0:
// no such key), whether a key exists, and values by key and name (none: no such value).
struct Store::Cache {
  // The counter's value these answers belong to; odd values are never kept, so 1 means "nothing".
  uint64_t generation = 1;
  std::unordered_map<std::string, int64_t> keys;
  std::unordered_map<int64_t, bool> alive;
  std::unordered_map<std::string, std::optional<ValueData>> values;

  void Clear() {
    keys.clear();
    alive.clear();
    values.clear();
  }
  // A process that reads many distinct keys without any write in between keeps a bounded amount.
  void Bound() {
    constexpr size_t kMaxEntries = 8192;
    if (keys.size() + alive.size() + values.size() > kMaxEntries) Clear();
  }
};

Name MakeName(std::wstring_view name) {
  // Plain ASCII, nearly every name: upper-cased by itself, without the platform's fold.
  if (std::all_of(name.begin(), name.end(), [](wchar_t c) { return c > 0 && c < 0x80; })) {
    Name out{std::string(name.size(), '\0'), std::string(name.size(), '\0')};
    for (size_t i = 0; i < name.size(); ++i) {
      const char c = static_cast<char>(name[i]);
      out.given[i] = c;
      out.match[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    }
    return out;
  }
  // The system matches names by upper-casing them; the platform's fold lower-cases, so ASCII is
  // raised again to keep the system's enumeration order ("_x" after "Zz").
  std::wstring folded = FoldCase(name);
  for (auto& c : folded) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - 32);
  }
  return Name{WideToUtf8Lossy(name), WideToUtf8Lossy(folded)};
}

// A cached statement, reset and unbound when the scope ends.
class Store::Statement {
 public:
  Statement(Store& store, const char* sql) : s_(store.Prepare(sql)) {}
  ~Statement() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  bool ok() const { return s_ != nullptr; }
  Statement& Int(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Statement& Text(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Blob(int i, const std::string& v) {
    sqlite3_bind_blob(s_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// BEGIN IMMEDIATE takes the write lock at once, so two writers queue on the busy handler instead of
// one of them failing with a lock upgrade conflict half-way through.
class Store::Transaction {
 public:
  explicit Transaction(Store& store) : store_(store) {
    // The counter turns odd before anything changes and even only after the transaction has
    // ended, so no reader keeps an answer older than a write that has ended.
    counted_ = store_.counter_ != nullptr;
    if (counted_ && !store_.counter_->BeginWrite(kBusyTimeoutMs)) {
      counted_ = false;
      rc_ = SQLITE_BUSY;
      open_ = false;
      return;
    }
    rc_ = sqlite3_exec(store_.db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    open_ = rc_ == SQLITE_OK;
  }
  ~Transaction() {
    if (open_) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (counted_) store_.counter_->EndWrite();
  }
  int rc() const { return rc_; }
  LSTATUS Commit() {
    int rc = sqlite3_exec(store_.db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return store_.Fail(rc);
    open_ = false;
    return ERROR_SUCCESS;
  }

 private:
  Store& store_;
  int rc_;
  bool open_;
  bool counted_;
};

Store::Store(sqlite3* db, std::string path)
    : db_(db), path_(std::move(path)), pid_(ProcessId()), cache_(std::make_unique<Cache>()) {}

Store::~Store() {
  // A forked child must not touch the parent's connection: SQLite's locks belong to the parent.
  if (ProcessId() != pid_) return;
  for (auto& entry : statements_) sqlite3_finalize(entry.second);
  sqlite3_close(db_);
}

std::shared_ptr<Store> Store::Current(LSTATUS& error) {
  static std::mutex mutex;
  static auto* current = new std::shared_ptr<Store>();  // never destroyed: handles may outlive exit
  const std::string path = RegistryStorePath();
  if (path.empty()) {
    error = ERROR_REGISTRY_IO_FAILED;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (*current && (*current)->path_ == path && (*current)->pid_ == ProcessId()) return *current;

  PrepareOwnerOnlyDatabase(path);  // the store holds secrets: settings, credentials, keys
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    error = ERROR_REGISTRY_IO_FAILED;
    return nullptr;
  }
  std::shared_ptr<Store> store(new Store(db, path));
  store->counter_ = ChangeCounter::Open(path);
  error = store->Init();
  if (error != ERROR_SUCCESS) return nullptr;
  *current = store;
  return store;
}

LSTATUS Store::Fail(int rc) {
  switch (rc & 0xff) {
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

LSTATUS Store::Init() {
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // WAL lets readers go on while one process writes; NORMAL sync keeps each commit cheap and still
  // never loses a committed transaction to a process crash.
  int rc = SwitchToWriteAheadLog(db_);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(rc);
  {
    Transaction tx(*this);
    if (tx.rc() != SQLITE_OK) return Fail(tx.rc());
    rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Fail(rc);
    for (const char* root : {kMachineRoot, kUsersRoot}) {
      Statement ins(*this, "INSERT OR IGNORE INTO keys(parent, name, match, written) VALUES(0, ?1, ?1, ?2)");
      ins.Text(1, root).Int(2, Now());
      rc = ins.Step();
      if (rc != SQLITE_DONE) return Fail(rc);
    }
    LSTATUS err = tx.Commit();
    if (err != ERROR_SUCCESS) return err;
  }
  for (auto [root, id] : {std::pair{kMachineRoot, &machineRoot_}, std::pair{kUsersRoot, &usersRoot_}}) {
    Statement sel(*this, "SELECT id FROM keys WHERE parent = 0 AND match = ?1");
    sel.Text(1, root);
    if (sel.Step() != SQLITE_ROW) return ERROR_REGISTRY_CORRUPT;
    *id = sqlite3_column_int64(sel.get(), 0);
  }
  return ERROR_SUCCESS;
}

sqlite3_stmt* Store::Prepare(const char* sql) {
  // Statements are keyed by the address of their literal text: each call site has its own.
  for (auto& entry : statements_) {
    if (entry.first == sql) return entry.second;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) return nullptr;
  statements_.emplace_back(sql, s);
  return s;
}

bool Store::Cached() {
  if (!counter_) return false;
  const uint64_t now = counter_->Load();
  if (now & 1) return false;
  if (now != cache_->generation) {
    cache_->Clear();
    cache_->generation = now;
  }
  cache_->Bound();
  return true;
}

LSTATUS Store::CheckKeyLocked(int64_t id) {
  const bool cached = Cached();
  if (cached) {
    auto hit = cache_->alive.find(id);
    if (hit != cache_->alive.end()) return hit->second ? ERROR_SUCCESS : ERROR_KEY_DELETED;
  }
  Statement sel(*this, "SELECT 1 FROM keys WHERE id = ?1");
  sel.Int(1, id);
  int rc = sel.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(rc);
  if (cached) cache_->alive[id] = rc == SQLITE_ROW;
  return rc == SQLITE_ROW ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

LSTATUS Store::CheckKey(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return CheckKeyLocked(id);
}

// ERROR_FILE_NOT_FOUND for something missing below `key`, unless `key` itself is gone.
LSTATUS Store::Missing(int64_t key) {
  LSTATUS err = CheckKeyLocked(key);
  return err == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : err;
}

LSTATUS Store::Touch(int64_t id) {
  Statement upd(*this, "UPDATE keys SET written = ?2 WHERE id = ?1");
  upd.Int(1, id).Int(2, Now());
  int rc = upd.Step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : Fail(rc);
}

LSTATUS Store::Find(int64_t parent, const Name& name, int64_t& id) {
  const bool cached = Cached();
  std::string slot;
  if (cached) {
    slot = CacheKey(parent, name.match);
    auto hit = cache_->keys.find(slot);
    if (hit != cache_->keys.end()) {
      if (hit->second == 0) return ERROR_FILE_NOT_FOUND;
      id = hit->second;
      return ERROR_SUCCESS;
    }
  }
  Statement sel(*this, "SELECT id FROM keys WHERE parent = ?1 AND match = ?2");
  sel.Int(1, parent).Text(2, name.match);
  int rc = sel.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(rc);
  const int64_t found = rc == SQLITE_ROW ? sqlite3_column_int64(sel.get(), 0) : 0;
  if (cached) cache_->keys.emplace(std::move(slot), found);
  if (found == 0) return ERROR_FILE_NOT_FOUND;
  id = found;
  return ERROR_SUCCESS;
}

LSTATUS Store::Walk(int64_t start, const std::vector<Name>& names, bool create, int64_t& id, bool* created) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (created) *created = false;
  // Read first: opening an existing key must not take the store's write lock.
  int64_t cur = start;
  size_t done = 0;
  LSTATUS err = ERROR_SUCCESS;
  for (; done < names.size(); ++done) {
    err = Find(cur, names[done], cur);
    if (err != ERROR_SUCCESS) break;
  }
  if (done == names.size()) {
    if (names.empty()) {
      err = CheckKeyLocked(start);
      if (err != ERROR_SUCCESS) return err;
    }
    id = cur;
    return ERROR_SUCCESS;
  }
  if (err != ERROR_FILE_NOT_FOUND) return err;
  if (!create) return Missing(cur);

  Transaction tx(*this);
  if (tx.rc() != SQLITE_OK) return Fail(tx.rc());
  // Another process may have made or removed keys since the read: walk again under the lock.
  err = CheckKeyLocked(start);
  if (err != ERROR_SUCCESS) return err;
  cur = start;
  bool made = false;
  for (const Name& name : names) {
    made = false;
    err = Find(cur, name, cur);
    if (err == ERROR_FILE_NOT_FOUND) {
      const int64_t parent = cur;
      Statement ins(*this, "INSERT INTO keys(parent, name, match, written) VALUES(?1, ?2, ?3, ?4)");
      ins.Int(1, parent).Text(2, name.given).Text(3, name.match).Int(4, Now());
      int rc = ins.Step();
      if (rc != SQLITE_DONE) return Fail(rc);
      cur = sqlite3_last_insert_rowid(db_);
      if ((err = Touch(parent)) != ERROR_SUCCESS) return err;
      made = true;
    } else if (err != ERROR_SUCCESS) {
      return err;
    }
  }
  if ((err = tx.Commit()) != ERROR_SUCCESS) return err;
  id = cur;
  if (created) *created = made;
  return ERROR_SUCCESS;
}

LSTATUS Store::HasSubKeys(int64_t id, bool& any) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement sel(*this, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
  sel.Int(1, id);
  int rc = sel.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(rc);
  any = rc == SQLITE_ROW;
  return ERROR_SUCCESS;
}

LSTATUS Store::GetValue(int64_t key, const Name& name, ValueData& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool cached = Cached();
  std::string slot;
  if (cached) {
    slot = CacheKey(key, name.match);
    auto hit = cache_->values.find(slot);
    if (hit != cache_->values.end()) {
      if (!hit->second) return Missing(key);
      out = *hit->second;
      return ERROR_SUCCESS;
    }
  }
  Statement sel(*this, "SELECT name, type, data FROM vals WHERE key = ?1 AND match = ?2");
  sel.Int(1, key).Text(2, name.match);
  int rc = sel.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(rc);
  std::optional<ValueData> value;
  if (rc == SQLITE_ROW) value = ValueRow(sel.get());
  if (cached) cache_->values.emplace(std::move(slot), value);
  if (!value) return Missing(key);
  out = std::move(*value);
  return ERROR_SUCCESS;
}

LSTATUS Store::SetValue(int64_t key, const Name& name, DWORD type, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction tx(*this);
  if (tx.rc() != SQLITE_OK) return Fail(tx.rc());
  LSTATUS err = CheckKeyLocked(key);
  if (err != ERROR_SUCCESS) return err;
  // An existing value keeps its name and its place in the enumeration order.
  Statement up(*this,
               "INSERT INTO vals(key, name, match, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
               "ON CONFLICT(key, match) DO UPDATE SET type = excluded.type, data = excluded.data");
  up.Int(1, key).Text(2, name.given).Text(3, name.match).Int(4, type).Blob(5, bytes);
  int rc = up.Step();
  if (rc != SQLITE_DONE) return Fail(rc);
  if ((err = Touch(key)) != ERROR_SUCCESS) return err;
  return tx.Commit();
}

LSTATUS Store::DeleteValue(int64_t key, const Name& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction tx(*this);
  if (tx.rc() != SQLITE_OK) return Fail(tx.rc());
  Statement del(*this, "DELETE FROM vals WHERE key = ?1 AND match = ?2");
  del.Int(1, key).Text(2, name.match);
  int rc = del.Step();
  if (rc != SQLITE_DONE) return Fail(rc);
  if (sqlite3_changes(db_) == 0) return Missing(key);
  LSTATUS err = Touch(key);
  if (err != ERROR_SUCCESS) return err;
  return tx.Commit();
}

LSTATUS Store::DeleteTree(int64_t id, bool keepKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction tx(*this);
  if (tx.rc() != SQLITE_OK) return Fail(tx.rc());
  Statement par(*this, "SELECT parent FROM keys WHERE id = ?1");
  par.Int(1, id);
  int rc = par.Step();
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return Fail(rc);
  const int64_t parent = sqlite3_column_int64(par.get(), 0);

  Statement vals(
      *this,
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
      "DELETE FROM vals WHERE key IN sub");
  vals.Int(1, id);
  if ((rc = vals.Step()) != SQLITE_DONE) return Fail(rc);
  Statement keys(
      *this,
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
      "DELETE FROM keys WHERE id IN sub AND (?2 = 0 OR id <> ?1)");
  keys.Int(1, id).Int(2, keepKey ? 1 : 0);
  if ((rc = keys.Step()) != SQLITE_DONE) return Fail(rc);
  LSTATUS err = Touch(keepKey ? id : parent);
  if (err != ERROR_SUCCESS) return err;
  return tx.Commit();
}

LSTATUS Store::RowAt(Statement& sel, int64_t key, DWORD index) {
  sel.Int(1, key).Int(2, index);
  int rc = sel.Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  if (rc != SQLITE_DONE) return Fail(rc);
  LSTATUS err = CheckKeyLocked(key);
  return err == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : err;
}

LSTATUS Store::EnumKey(int64_t key, DWORD index, std::string& name, int64_t& written) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement sel(*this, "SELECT name, written FROM keys WHERE parent = ?1 ORDER BY match LIMIT 1 OFFSET ?2");
  LSTATUS err = RowAt(sel, key, index);
  if (err != ERROR_SUCCESS) return err;
  name = ColumnText(sel.get(), 0);
  written = sqlite3_column_int64(sel.get(), 1);
  return ERROR_SUCCESS;
}

LSTATUS Store::EnumValue(int64_t key, DWORD index, ValueData& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement sel(*this, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
  LSTATUS err = RowAt(sel, key, index);
  if (err == ERROR_SUCCESS) out = ValueRow(sel.get());
  return err;
}

LSTATUS Store::ListKey(int64_t key, std::vector<std::string>& subKeys, std::vector<ValueData>& values,
                       int64_t& written) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One read transaction, so that the counts and the lengths describe the same moment.
  if (int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr); rc != SQLITE_OK) return Fail(rc);
  struct End {
    sqlite3* db;
    ~End() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  } end{db_};
  {
    Statement sel(*this, "SELECT written FROM keys WHERE id = ?1");
    sel.Int(1, key);
    int rc = sel.Step();
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return Fail(rc);
    written = sqlite3_column_int64(sel.get(), 0);
  }
  Statement keys(*this, "SELECT name FROM keys WHERE parent = ?1");
  keys.Int(1, key);
  int rc;
  while ((rc = keys.Step()) == SQLITE_ROW) subKeys.push_back(ColumnText(keys.get(), 0));
  if (rc != SQLITE_DONE) return Fail(rc);
  Statement vals(*this, "SELECT name, type, data FROM vals WHERE key = ?1");
  vals.Int(1, key);
  while ((rc = vals.Step()) == SQLITE_ROW) values.push_back(ValueRow(vals.get()));
  return rc == SQLITE_DONE ? ERROR_SUCCESS : Fail(rc);
}

}  // namespace plat::reg

namespace plat {

std::string RegistryStorePath() {
  auto root = SysrootDir();
  if (!root) return std::string();
  return *root + "/registry.db";
}

}  // namespace plat
