// The object table: the state of kernel objects (events, mutexes, semaphores), their names, the
// processes holding them, the threads owning mutexes and the shared values. A system root's table
// is a file under the root mapped by every process of that machine; the process's own table holds
// unnamed objects (and named ones when no system root is set). Everything in a table but the
// shared values (read and written as single atomic words) is read and changed under its lock, a
// robust process-shared mutex. A process killed while holding it may leave a change half made: the
// next process to take the lock is told so and rebuilds what the slots' own states imply.
//
// Whether another process still runs is a memory read: each process record holds a robust lock
// that the process keeps for its whole life, which the host marks "owner died" once it has ended.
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
// Far more processes than one machine runs at once: a record costs 48 bytes, and a bit in each name.
constexpr uint32_t kMaxProcesses = 8192;
constexpr uint32_t kProcessWords = kMaxProcesses / 64;
constexpr uint32_t kNameBuckets = 4096;            // heads of the name index's hash chains
constexpr uint32_t kNameBytes = 4 * MAX_PATH + 4;  // UTF-8 of a name of up to MAX_PATH characters
constexpr uint32_t kValueNameBytes = 32;

struct ObjectSlot {
  std::atomic<uint32_t> seq;  // futex word: bumped whenever the object may satisfy more waits
  uint32_t kind;
  uint64_t uid;  // tells successive objects of one slot apart
  uint32_t manualReset;
  int32_t count;       // event: 1 when signalled; semaphore: its count; mutex: recursion
  int32_t maximum;     // semaphore only
  uint32_t owner;      // mutex: the owning thread record, or kNone
  uint32_t abandoned;  // mutex: its owner died holding it; the next owner is told
  uint32_t name;       // the name slot, or kNone
  uint32_t nextFree;
};

struct NameSlot {
  uint32_t object;  // kNone when the slot is free
  uint32_t hash;
  uint32_t length;
  uint32_t nextFree;
  uint32_t nextInBucket;  // the next name of the same hash chain, or kNone
  uint32_t reserved;
  uint64_t holders[kProcessWords];  // process records holding a handle to the object
  char text[kNameBytes];
};

struct ProcessRecord {
  int32_t pid;        // 0 when free
  int32_t holderTid;  // the thread that holds `life` for the process; 0 until it does
  // Locked for the process's whole life by its holder thread (see life_holder.h).
  pthread_mutex_t life;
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
  uint32_t processHigh, threadHigh;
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

  // Takes the lock; when its last holder died inside it, repairs the table first.
  void Lock(Wakes& wakes);
  void Unlock();

  // Everything below runs under the lock.
  // This process's record, registered when missing (the record of a process that ended is taken
  // over, after forgetting it, when `wakes` is given); kNone when the records are full.
  uint32_t SelfProcess(Wakes* wakes);

  ObjectSlot& object(uint32_t i) { return objects_[i]; }
  NameSlot& name(uint32_t i) { return names_[i]; }
  ThreadRecord& thread(uint32_t i) { return threads_[i]; }

  // A new object of `kind` in its initial (unsignalled, unowned) state, or kNone when full (after
  // forgetting the processes and threads that ended, when `wakes` is given).
  uint32_t NewObject(Kind kind, Wakes* wakes = nullptr);
  void DeleteObject(uint32_t object, Wakes& wakes);
  // Bumps the object's futex word so that its waiters re-check.
  void Changed(uint32_t object, Wakes& wakes);

  // The object named `name`, once the holders of it that have ended are forgotten; kNone when no
  // live process holds one.
  uint32_t FindName(std::string_view name, Wakes& wakes);
  // Names an object, with this process as its only holder; false when the names or the process
  // records are full.
  bool NameObject(uint32_t object, std::string_view name, Wakes& wakes);
  // This process's hold on a named object: added, or dropped (deleting the object with the last).
  bool Hold(uint32_t object, Wakes& wakes);
  void Release(uint32_t object, Wakes& wakes);

  // Forgets processes that ended and threads that died, abandoning their mutexes and deleting the
  // objects nobody holds any more. Runs when the table is full, not on every call.
  void Sweep(Wakes& wakes);

  // The calling thread's record, or kNone. Created when `create` (the record of a thread that died
  // is taken over, after abandoning its mutexes, when `wakes` is given).
  uint32_t SelfThread(bool create, Wakes* wakes = nullptr);
  bool ThreadAlive(uint32_t record);
  // The life word of a thread record, for a waiter to sleep on while that thread owns a mutex.
  std::atomic<uint32_t>& LifeWord(uint32_t record);
  // Abandons every mutex a thread owns and frees its record.
  void EndThread(uint32_t record, Wakes& wakes);

  // The shared value `name`, created with `initial`; null when the table has no room.
  std::atomic<uint32_t>* Value(std::string_view name, uint32_t initial);

  Table(void* base, bool shared);

 private:
  // This process's record if it has one (a forked child has none until it registers).
  uint32_t KnownSelf() const;
  bool ProcessAlive(uint32_t record);
  void ForgetProcess(uint32_t record, Wakes& wakes);
  // Whether name slot `j` is in use and names an object that points back to it.
  bool NameLinked(uint32_t j) const;
  void FreeName(uint32_t name);
  void LinkName(uint32_t name);
  void UnlinkName(uint32_t name);
  uint32_t& Bucket(uint32_t hash) { return buckets_[hash % kNameBuckets]; }
  void Repair(Wakes& wakes);
  void RebuildFreeLists();
  template <class Slot>
  uint32_t TakeSlot(Slot* slots, uint32_t& freeHead, uint32_t& high, uint32_t capacity);
  template <class Slot>
  void PutSlot(Slot* slots, uint32_t& freeHead, uint32_t i);
  // A point where a test may kill the process (fault_point.h); only the shared table's count.
  void FaultPoint() const;

  Header* header_;
  ObjectSlot* objects_;
  NameSlot* names_;
  uint32_t* buckets_;
  ProcessRecord* processes_;
  ThreadRecord* threads_;
  ValueSlot* values_;
  bool shared_;
  int32_t selfPid_ = 0;
  uint32_t selfRecord_ = kNone;
};

// Locks one or more tables (in address order, so two waits never deadlock) and, after unlocking,
// wakes the words the holder (or a repair on the way in) collected.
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
