// The object table: the state of kernel objects (events, mutexes, semaphores), their names, the
// processes holding them, the threads owning mutexes and the shared values. A system root's table
// is a file under the root mapped by every process of that machine; the process's own table holds
// unnamed objects (and named ones when no system root is set). Everything in a table but the
// shared values (read and written as single atomic words) is read and changed under its lock, a
// robust process-shared mutex, so that a process killed while holding it leaves the table usable.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

namespace plat::kern {

enum class Kind : uint32_t { Free = 0, Event = 1, Mutex = 2, Semaphore = 3 };

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kMaxProcesses = 256;
constexpr uint32_t kProcessWords = kMaxProcesses / 64;
constexpr uint32_t kNameBytes = 4 * MAX_PATH + 4;  // UTF-8 of a name of up to MAX_PATH characters
constexpr uint32_t kValueNameBytes = 32;

struct ObjectSlot {
  std::atomic<uint32_t> seq;  // futex word: bumped whenever the object may satisfy more waits
  uint32_t kind;
  uint64_t uid;               // tells successive objects of one slot apart
  uint32_t manualReset;
  int32_t count;              // event: 1 when signalled; semaphore: its count; mutex: recursion
  int32_t maximum;            // semaphore only
  uint32_t owner;             // mutex: the owning thread record, or kNone
  uint32_t abandoned;         // mutex: its owner died holding it; the next owner is told
  uint32_t name;              // the name slot, or kNone
  uint32_t nextFree;
};

struct NameSlot {
  uint32_t object;  // kNone when the slot is free
  uint32_t hash;
  uint32_t length;
  uint32_t nextFree;
  uint64_t holders[kProcessWords];  // process records holding a handle to the object
  char text[kNameBytes];
};

struct ProcessRecord {
  int32_t pid;  // 0 when free
  uint32_t reserved;
  uint64_t startTime;  // clock ticks since boot: tells a reused pid apart
};

struct ThreadRecord {
  int32_t pid;  // 0 when free
  int32_t tid;
  uint32_t owned;  // how many mutexes it owns
  uint32_t reserved;
  // Locked by the thread for as long as it may own mutexes. Robust: when the thread dies (its
  // process killed included) the host marks the lock's word and wakes one sleeper on it.
  pthread_mutex_t life;
};

struct ValueSlot {
  std::atomic<uint32_t> value;
  uint32_t used;
  char name[kValueNameBytes];
};

struct Header {
  uint32_t magic;
  uint32_t version;
  uint64_t bytes;
  uint32_t objectCap, nameCap, threadCap, valueCap;
  uint32_t objectHigh, objectFree, nameHigh, nameFree;
  uint64_t nextUid;
  pthread_mutex_t lock;
};

// Futex words to wake once the table locks are released.
using Wakes = std::vector<const std::atomic<uint32_t>*>;

class Table {
 public:
  // The process's own table.
  static Table& Private();
  // The table of the system root in force, or the private one without a system root. Null (last
  // error set) when the root's table cannot be mapped.
  static Table* Current();

  bool shared() const { return shared_; }

  void Lock();
  void Unlock();

  // Everything below runs under the lock.
  ObjectSlot& object(uint32_t i) { return objects_[i]; }
  NameSlot& name(uint32_t i) { return names_[i]; }
  ThreadRecord& thread(uint32_t i) { return threads_[i]; }

  // A new object of `kind` in its initial (unsignalled, unowned) state, or kNone when full.
  uint32_t NewObject(Kind kind);
  void DeleteObject(uint32_t object, Wakes& wakes);
  // Bumps the object's futex word so that its waiters re-check.
  void Changed(uint32_t object, Wakes& wakes);

  uint32_t FindName(std::string_view name);
  // Names an object, with this process as its only holder; false when the names are full.
  bool NameObject(uint32_t object, std::string_view name);
  // This process's hold on a named object: added, or dropped (deleting the object with the last).
  bool Hold(uint32_t object);
  void Release(uint32_t object, Wakes& wakes);

  // Forgets processes that ended and threads that died, abandoning their mutexes and deleting the
  // objects nobody holds any more.
  void Sweep(Wakes& wakes);

  // The calling thread's record (created when `create`), or kNone.
  uint32_t SelfThread(bool create);
  bool ThreadAlive(uint32_t record);
  // The life word of a thread record, for a waiter to sleep on while that thread owns a mutex.
  std::atomic<uint32_t>& LifeWord(uint32_t record);
  // Abandons every mutex a thread owns and frees its record.
  void EndThread(uint32_t record, Wakes& wakes);

  // The shared value `name`, created with `initial`; null when the table has no room.
  std::atomic<uint32_t>* Value(std::string_view name, uint32_t initial);

  Table(void* base, bool shared);

 private:
  uint32_t SelfProcess();
  bool ProcessAlive(const ProcessRecord& record);
  void ForgetProcess(uint32_t record, Wakes& wakes);
  void FreeName(uint32_t name);

  Header* header_;
  ObjectSlot* objects_;
  NameSlot* names_;
  ProcessRecord* processes_;
  ThreadRecord* threads_;
  ValueSlot* values_;
  bool shared_;
  int32_t selfPid_ = 0;
  uint32_t selfRecord_ = kNone;
};

// Locks one or more tables (in address order, so two waits never deadlock) and, after unlocking,
// wakes the words the holder collected.
class TableGuard {
 public:
  explicit TableGuard(Table* table);
  explicit TableGuard(std::vector<Table*> tables);
  ~TableGuard();
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;
  Wakes& wakes() { return wakes_; }

 private:
  std::vector<Table*> tables_;
  Wakes wakes_;
};

// Releases the calling thread's records in every table, abandoning the mutexes it still owns. Runs
// when a thread ends (also on its own for threads the layer did not start).
void EndCurrentThread();

}  // namespace plat::kern
