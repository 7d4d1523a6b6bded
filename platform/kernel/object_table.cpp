/*
 * Keeps kernel objects, their names and named 32-bit values in fixed arrays that several processes
 * may share, under one robust lock. A TableGuard takes that lock, gathers the words of changed
 * objects and wakes their sleepers after unlocking. Process and thread records carry a robust life
 * lock, which the host marks when its holder ends; Sweep() reads those marks to drop what the dead
 * left behind. When a holder dies inside the table's lock, the next one to take it runs Repair()
 * before doing anything else.
 */
#include "platform/kernel/object_table.h"

#include <errno.h>
#include <linux/futex.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/base/process_ids.h"
#include "platform/kernel/fault_point.h"
#include "platform/kernel/futex.h"
#include "platform/kernel/life_holder.h"

namespace plat::kern {
namespace {

int32_t HostTid() { return static_cast<int32_t>(GetCurrentThreadId()); }

uint32_t Hash(std::string_view s) {
  // The result is stored in name slots that other processes search, so all processes sharing a
  // table must compute it alike.
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// Bit 70, for example, is bit 6 of word 1.
bool HasBit(const uint64_t* words, uint32_t bit) { return (words[bit / 64] >> (bit % 64)) & 1u; }
void SetBit(uint64_t* words, uint32_t bit) { words[bit / 64] |= uint64_t{1} << (bit % 64); }
void ClearBit(uint64_t* words, uint32_t bit) { words[bit / 64] &= ~(uint64_t{1} << (bit % 64)); }
bool NoBits(const uint64_t* words) {
  return std::all_of(words, words + kProcessWords, [](uint64_t w) { return w == 0; });
}

// Calls fn(bit) for every bit set in the words as they are at the call.
template <class F>
void ForEachBit(const uint64_t* words, F&& fn) {
  // Each word is copied before its bits are walked, lowest first, so fn may clear bits in it.
  // Returning false from fn ends the walk.
  for (uint32_t w = 0; w < kProcessWords; ++w) {
    for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      if (!fn(w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits)))) return;
    }
  }
}

bool IsObjectKind(uint32_t kind) {
  // Relies on the enum's order: a new object kind must lie between Event and Semaphore, or
  // Repair() will free its slots.
  return kind >= static_cast<uint32_t>(Kind::Event) && kind <= static_cast<uint32_t>(Kind::Semaphore);
}

// The word of a robust lock: its owner's thread id and the host's "owner died" bit.
std::atomic<uint32_t>& LockWord(pthread_mutex_t& lock) {
  // Reaches into glibc's own layout of the mutex, because pthreads offers no call that tells who
  // holds a lock.
  static_assert(sizeof(lock.__data.__lock) == sizeof(std::atomic<uint32_t>));
  return *reinterpret_cast<std::atomic<uint32_t>*>(&lock.__data.__lock);
}

bool HeldBy(pthread_mutex_t& lock, int32_t tid) {
  const uint32_t word = LockWord(lock).load(std::memory_order_acquire);
  // The mask strips the flag bits, so a lock with waiters still matches its owner. A tid of 0
  // marks a record not yet filled in, which counts as not held.
  return tid != 0 && (word & FUTEX_TID_MASK) == static_cast<uint32_t>(tid) && (word & FUTEX_OWNER_DIED) == 0;
}

void InitRobust(pthread_mutex_t& lock, bool shared) {
  // A reused record still holds the lock state of its former owner; it is wiped before the lock is
  // made anew.
  memset(&lock, 0, sizeof(lock));
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (shared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&lock, &attr);
  pthread_mutexattr_destroy(&attr);
}

std::atomic<uint32_t> g_dieAt{0};

// The calling thread's record in each table it has owned mutexes in. Its destructor runs when the
// thread ends, so that mutexes a thread leaves owned are abandoned at once.
struct ThreadRecords {
  std::vector<std::pair<Table*, uint32_t>> records;
  ~ThreadRecords() { EndCurrentThread(); }
};
thread_local ThreadRecords tl_records;

}  // namespace

void DieAtFaultPoint(uint32_t n) { g_dieAt.store(n, std::memory_order_relaxed); }

void Table::FaultPoint() const {
  if (!shared_) return;
  const uint32_t n = g_dieAt.load(std::memory_order_relaxed);
  if (n == 0) return;
  // With the counter at 3, two points are passed and the third kills. The loop keeps this thread
  // from taking another step before the signal lands.
  if (n == 1) {
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
  g_dieAt.store(n - 1, std::memory_order_relaxed);
}

void Table::Lock(Wakes& wakes) {
  // A holder killed inside the lock leaves it "owner died", and maybe a change half made.
  if (pthread_mutex_lock(&header_->lock) != EOWNERDEAD) return;
  // The lock is marked consistent only after the repair: should this process die during it, the
  // next one gets EOWNERDEAD again and starts over. Unlocking without the mark would make the lock
  // unusable for good.
  Repair(wakes);
  pthread_mutex_consistent(&header_->lock);
}

void Table::Unlock() { pthread_mutex_unlock(&header_->lock); }

// The order of the writes below leaves, at every point, a state Repair() reads right: a slot is
// marked in use only once it is off its free list and filled in, and marked free before it goes
// back; an object and its name count as a pair only while each points to the other.

template <class Slot>
uint32_t Table::TakeSlot(Slot* slots, uint32_t& freeHead, uint32_t& high, uint32_t capacity) {
  // Freed slots are used first; then the high mark grows, so a mark of 5 becomes 6 and slot 5 is
  // handed out. A slot taken but not filled in still reads as free, so Repair() can put it back.
  if (freeHead != kNone) {
    const uint32_t i = freeHead;
    freeHead = slots[i].nextFree;
    FaultPoint();
    return i;
  }
  if (high >= capacity) return kNone;
  ++high;
  FaultPoint();
  return high - 1;
}

template <class Slot>
void Table::PutSlot(Slot* slots, uint32_t& freeHead, uint32_t i) {
  slots[i].nextFree = freeHead;
  FaultPoint();
  freeHead = i;
}

uint32_t Table::NewObject(Kind kind, Wakes* wakes) {
  uint32_t i = TakeSlot(objects_, header_->objectFree, header_->objectHigh, header_->objectCap);
  // The table may be full only because of processes that have ended, so one sweep and one retry
  // follow. Without `wakes` there is nowhere to queue the wake-ups a sweep causes, so it is
  // skipped.
  if (i == kNone && wakes != nullptr && shared_) {
    Sweep(*wakes);
    i = TakeSlot(objects_, header_->objectFree, header_->objectHigh, header_->objectCap);
  }
  if (i == kNone) return kNone;
  ObjectSlot& s = objects_[i];
  // seq is not reset: it counts on through each reuse of the slot, so a thread still watching the
  // former object sees a changed value.
  s.uid = header_->nextUid++;
  s.manualReset = 0;
  s.count = 0;
  s.maximum = 0;
  s.owner = kNone;
  s.abandoned = 0;
  s.name = kNone;
  s.nextFree = kNone;
  FaultPoint();
  s.kind = static_cast<uint32_t>(kind);
  FaultPoint();
  return i;
}

void Table::DeleteObject(uint32_t object, Wakes& wakes) {
  ObjectSlot& s = objects_[object];
  if (s.kind == static_cast<uint32_t>(Kind::Free)) return;
  if (s.kind == static_cast<uint32_t>(Kind::Mutex) && s.owner < header_->threadHigh && threads_[s.owner].owned > 0) {
    --threads_[s.owner].owned;
    FaultPoint();
  }
  s.uid = 0;  // handles to it are stale from here
  FaultPoint();
  // The name is freed only if it points back here; otherwise its slot may already serve another
  // object.
  if (s.name < header_->nameHigh && names_[s.name].object == object) FreeName(s.name);
  s.name = kNone;
  s.owner = kNone;
  s.kind = static_cast<uint32_t>(Kind::Free);
  FaultPoint();
  Changed(object, wakes);
  PutSlot(objects_, header_->objectFree, object);
}

void Table::Changed(uint32_t object, Wakes& wakes) {
  // The word changes before any wake is sent, so a thread just about to sleep on the old value
  // returns at once instead of missing the change. The wake itself waits for the TableGuard to
  // unlock.
  objects_[object].seq.fetch_add(1, std::memory_order_release);
  wakes.push_back(&objects_[object].seq);
}

bool Table::NameLinked(uint32_t j) const {
  if (j >= header_->nameHigh) return false;
  const uint32_t object = names_[j].object;
  return object < header_->objectHigh && IsObjectKind(objects_[object].kind) && objects_[object].name == j;
}

uint32_t Table::FindName(std::string_view name, Wakes& wakes) {
  const uint32_t hash = Hash(name);
  uint32_t j = Bucket(hash);
  // No chain can hold more than nameHigh entries, so the step count ends the walk even if damaged
  // links form a ring.
  for (uint32_t steps = 0; j < header_->nameHigh && steps < header_->nameHigh; ++steps, j = names_[j].nextInBucket) {
    const NameSlot& n = names_[j];
    if (n.hash != hash || n.length != name.size() || memcmp(n.text, name.data(), name.size()) != 0 || !NameLinked(j)) {
      continue;
    }
    const uint32_t object = n.object;
    if (!shared_) return object;
    // Holders that ended without closing their handles keep the object no longer.
    const uint32_t self = KnownSelf();
    // Forgetting the last holder deletes the object and frees its name; the callback then returns
    // false, and the lookup reports that nothing was found.
    ForEachBit(n.holders, [&](uint32_t r) {
      if (r != self && !ProcessAlive(r)) ForgetProcess(r, wakes);
      return names_[j].object == object;
    });
    return names_[j].object == object ? object : kNone;
  }
  return kNone;
}

void Table::LinkName(uint32_t j) {
  uint32_t& head = Bucket(names_[j].hash);
  // The new entry points at the old head before it becomes the head, so the chain can be walked at
  // each step.
  names_[j].nextInBucket = head;
  FaultPoint();
  head = j;
  FaultPoint();
}

void Table::UnlinkName(uint32_t j) {
  // `link` is the field that holds the index, either the bucket's head or the previous entry's
  // nextInBucket, so first and later entries come out by the same write.
  uint32_t* link = &Bucket(names_[j].hash);
  for (uint32_t steps = 0; *link < header_->nameHigh && steps < header_->nameHigh; ++steps) {
    if (*link == j) {
      *link = names_[j].nextInBucket;
      FaultPoint();
      return;
    }
    link = &names_[*link].nextInBucket;
  }
}

bool Table::NameObject(uint32_t object, std::string_view name, Wakes& wakes) {
  const uint32_t self = SelfProcess(&wakes);
  // A name needs a registered process to hold it, and the text needs room for its terminator.
  if (self == kNone || name.size() >= kNameBytes) return false;
  uint32_t j = TakeSlot(names_, header_->nameFree, header_->nameHigh, header_->nameCap);
  if (j == kNone && shared_) {
    Sweep(wakes);
    j = TakeSlot(names_, header_->nameFree, header_->nameHigh, header_->nameCap);
  }
  if (j == kNone) return false;
  NameSlot& n = names_[j];
  n.hash = Hash(name);
  n.length = static_cast<uint32_t>(name.size());
  n.nextFree = kNone;
  memset(n.holders, 0, sizeof(n.holders));
  SetBit(n.holders, self);
  memcpy(n.text, name.data(), name.size());
  n.text[name.size()] = '\0';
  FaultPoint();
  // Written only once the text and holders are complete, since this is what marks the name slot as
  // in use. The pair counts as linked when the object's own name field is set further down.
  n.object = object;
  FaultPoint();
  LinkName(j);
  objects_[object].name = j;
  FaultPoint();
  return true;
}

void Table::FreeName(uint32_t j) {
  UnlinkName(j);
  names_[j].object = kNone;
  FaultPoint();
  PutSlot(names_, header_->nameFree, j);
}

bool Table::Hold(uint32_t object, Wakes& wakes) {
  const uint32_t self = SelfProcess(&wakes);
  const uint32_t j = objects_[object].name;
  if (self == kNone || !NameLinked(j) || names_[j].object != object) return false;
  // One bit stands for the whole process: holding again changes nothing, and a single Release()
  // drops the hold.
  SetBit(names_[j].holders, self);
  FaultPoint();
  return true;
}

void Table::Release(uint32_t object, Wakes& wakes) {
  const uint32_t j = objects_[object].name;
  if (!NameLinked(j) || names_[j].object != object) return;
  // Only looks the record up: registering a process just to clear its bit would waste a record.
  const uint32_t self = KnownSelf();
  if (self != kNone) ClearBit(names_[j].holders, self);
  FaultPoint();
  if (NoBits(names_[j].holders)) DeleteObject(object, wakes);
}

// A forked child inherits both fields, but its pid differs, so it does not pass for its parent.
uint32_t Table::KnownSelf() const { return selfRecord_ != kNone && selfPid_ == getpid() ? selfRecord_ : kNone; }

uint32_t Table::SelfProcess(Wakes* wakes) {
  const int32_t pid = getpid();
  if (selfRecord_ != kNone && selfPid_ == pid && processes_[selfRecord_].pid == pid) return selfRecord_;
  uint32_t r = kNone;
  // Takes the first record that is unused or, when wake-ups can be queued, whose process has
  // ended.
  for (uint32_t i = 0; i < header_->processHigh && r == kNone; ++i) {
    if (processes_[i].pid == 0) {
      r = i;
    } else if (wakes != nullptr && shared_ && !ProcessAlive(i)) {
      ForgetProcess(i, *wakes);
      r = i;
    }
  }
  if (r == kNone) {
    if (header_->processHigh >= kMaxProcesses) return kNone;
    r = header_->processHigh++;
    FaultPoint();
  }
  ProcessRecord& p = processes_[r];
  // The old holder id goes first and the new one is stored last. Until then the record reads as
  // dead, so a process killed half way through leaves one that others can reclaim.
  p.holderTid = 0;
  p.pid = pid;
  FaultPoint();
  if (shared_) {
    InitRobust(p.life, true);
    FaultPoint();
    const int32_t holder = HoldForLife(&p.life);
    // Without a holder thread the others would take this process for dead, so the record is given
    // back and registration fails.
    if (holder == 0) {
      p.pid = 0;
      return kNone;
    }
    FaultPoint();
    p.holderTid = holder;
    FaultPoint();
  }
  selfPid_ = pid;
  selfRecord_ = r;
  return r;
}

bool Table::ProcessAlive(uint32_t record) {
  ProcessRecord& p = processes_[record];
  // The pid alone proves nothing, since the host may give it to a new process; the life lock must
  // also still be held.
  return p.pid != 0 && HeldBy(p.life, p.holderTid);
}

void Table::ForgetProcess(uint32_t record, Wakes& wakes) {
  for (uint32_t j = 0; j < header_->nameHigh; ++j) {
    NameSlot& n = names_[j];
    if (!NameLinked(j) || !HasBit(n.holders, record)) continue;
    ClearBit(n.holders, record);
    FaultPoint();
    if (NoBits(n.holders)) DeleteObject(n.object, wakes);
  }
  // The pid goes last: a process killed during the loop above leaves a record that still reads
  // dead, and a later sweep finishes the work.
  processes_[record].pid = 0;
  FaultPoint();
  processes_[record].holderTid = 0;
}

void Table::Sweep(Wakes& wakes) {
  if (!shared_) return;  // the process's own table has no other process to outlive
  const uint32_t self = KnownSelf();
  for (uint32_t r = 0; r < header_->processHigh; ++r) {
    if (r != self && processes_[r].pid != 0 && !ProcessAlive(r)) ForgetProcess(r, wakes);
  }
  // Threads get their own pass, because forgetting a process clears its names and record but not
  // its threads' mutexes.
  for (uint32_t t = 0; t < header_->threadHigh; ++t) {
    if (threads_[t].pid != 0 && !ThreadAlive(t)) EndThread(t, wakes);
  }
}

void Table::Repair(Wakes& wakes) {
  Header& h = *header_;
  // The loops below index the arrays up to these marks, so they are cut to the capacities first.
  h.objectHigh = std::min(h.objectHigh, h.objectCap);
  h.nameHigh = std::min(h.nameHigh, h.nameCap);
  h.processHigh = std::min(h.processHigh, kMaxProcesses);
  h.threadHigh = std::min(h.threadHigh, h.threadCap);
  // A name stays when its object names it back and a registered process holds it.
  for (uint32_t j = 0; j < h.nameHigh; ++j) {
    NameSlot& n = names_[j];
    if (n.object == kNone) continue;
    ForEachBit(n.holders, [&](uint32_t r) {
      if (processes_[r].pid == 0) ClearBit(n.holders, r);
      return true;
    });
    // If a process died in NameObject() after pointing name 3 at object 5 but before object 5
    // pointed back, name 3 is dropped here, and the next loop frees object 5 in a shared table.
    // That loop reads the names, so it must come second.
    if (!NameLinked(j) || n.length >= kNameBytes || NoBits(n.holders)) n.object = kNone;
  }
  // An object stays when its name points back (in the process's own table it may have none).
  for (uint32_t i = 0; i < h.objectHigh; ++i) {
    ObjectSlot& s = objects_[i];
    if (s.kind == static_cast<uint32_t>(Kind::Free)) {
      s.uid = 0;
      continue;
    }
    const bool named = s.name < h.nameHigh && names_[s.name].object == i;
    if (!IsObjectKind(s.kind) || (!named && (shared_ || s.name != kNone))) {
      s.kind = static_cast<uint32_t>(Kind::Free);
      s.uid = 0;
      s.name = kNone;
      s.owner = kNone;
      Changed(i, wakes);
      continue;
    }
    // An owner whose record is gone can never release the mutex, so it becomes free and abandoned.
    // One whose record still has a pid is left for Sweep() or EndThread().
    if (s.kind == static_cast<uint32_t>(Kind::Mutex) && s.owner != kNone &&
        (s.owner >= h.threadHigh || threads_[s.owner].pid == 0)) {
      s.abandoned = 1;
      s.count = 0;
      s.owner = kNone;
      Changed(i, wakes);
    }
  }
  // Each thread's count of owned mutexes, from the mutexes.
  for (uint32_t t = 0; t < h.threadHigh; ++t) threads_[t].owned = 0;
  // Counted afresh, because a death between changing an owner and adjusting the tally leaves them
  // one apart. Owners are valid indexes by now, thanks to the loop above.
  for (uint32_t i = 0; i < h.objectHigh; ++i) {
    const ObjectSlot& s = objects_[i];
    if (s.kind == static_cast<uint32_t>(Kind::Mutex) && s.owner != kNone) ++threads_[s.owner].owned;
  }
  RebuildFreeLists();
}

void Table::RebuildFreeLists() {
  Header& h = *header_;
  h.objectFree = kNone;
  // Walking down leaves the lowest index at the head: with slots 2 and 5 free, 2 is handed out
  // first. Rebuilding also recovers slots that were on no list when the holder died.
  for (uint32_t i = h.objectHigh; i-- > 0;) {
    if (objects_[i].kind == static_cast<uint32_t>(Kind::Free)) {
      objects_[i].nextFree = h.objectFree;
      h.objectFree = i;
    }
  }
  h.nameFree = kNone;
  std::fill(buckets_, buckets_ + kNameBuckets, kNone);
  for (uint32_t j = h.nameHigh; j-- > 0;) {
    NameSlot& n = names_[j];
    if (n.object == kNone) {
      n.nextFree = h.nameFree;
      h.nameFree = j;
    } else {
      n.nextInBucket = Bucket(n.hash);
      Bucket(n.hash) = j;
    }
  }
}

std::atomic<uint32_t>& Table::LifeWord(uint32_t record) { return LockWord(threads_[record].life); }

bool Table::ThreadAlive(uint32_t record) {
  ThreadRecord& t = threads_[record];
  return t.pid != 0 && HeldBy(t.life, t.tid);
}

uint32_t Table::SelfThread(bool create, Wakes* wakes) {
  const int32_t pid = getpid();
  const int32_t tid = HostTid();
  auto& records = tl_records.records;
  for (auto it = records.begin(); it != records.end(); ++it) {
    if (it->first != this) continue;
    const ThreadRecord& t = threads_[it->second];
    if (t.pid == pid && t.tid == tid) return it->second;
    records.erase(it);  // a forked child's copy
    break;
  }
  if (!create) return kNone;
  uint32_t r = kNone;
  for (uint32_t i = 0; i < header_->threadHigh && r == kNone; ++i) {
    if (threads_[i].pid == 0) {
      r = i;
    } else if (wakes != nullptr && shared_ && !ThreadAlive(i)) {
      EndThread(i, *wakes);
      r = i;
    }
  }
  if (r == kNone) {
    if (header_->threadHigh >= header_->threadCap) return kNone;
    r = header_->threadHigh++;
    FaultPoint();
  }
  ThreadRecord& t = threads_[r];
  InitRobust(t.life, shared_);
  // The thread locks this itself and keeps it until EndThread(), so the host marks the lock if the
  // thread ends first.
  pthread_mutex_lock(&t.life);
  FaultPoint();
  t.tid = tid;
  t.owned = 0;
  // The pid is what puts the record in use, so it follows the lock and the tid.
  t.pid = pid;
  FaultPoint();
  records.emplace_back(this, r);
  return r;
}

void Table::EndThread(uint32_t record, Wakes& wakes) {
  ThreadRecord& t = threads_[record];
  const bool mine = t.pid == getpid() && t.tid == HostTid();
  // A thread that died may have been killed between taking a mutex and counting it: look anyway.
  if (t.owned > 0 || !mine) {
    for (uint32_t i = 0; i < header_->objectHigh; ++i) {
      ObjectSlot& s = objects_[i];
      if (s.kind != static_cast<uint32_t>(Kind::Mutex) || s.owner != record) continue;
      s.abandoned = 1;
      s.count = 0;
      s.owner = kNone;
      Changed(i, wakes);
      FaultPoint();
    }
  }
  // Only the owner may unlock it, and it must do so before the record is reused: a lock still held
  // stays on this thread's robust list while another thread wipes its memory.
  if (mine) pthread_mutex_unlock(&t.life);
  // Cleared after the mutexes are abandoned, so that a death in between leaves a record a sweep
  // will still visit.
  t.pid = 0;
  FaultPoint();
  t.tid = 0;
  t.owned = 0;
}

std::atomic<uint32_t>* Table::Value(std::string_view name, uint32_t initial) {
  if (name.empty() || name.size() >= kValueNameBytes) return nullptr;
  ValueSlot* unused = nullptr;
  for (uint32_t i = 0; i < header_->valueCap; ++i) {
    ValueSlot& v = values_[i];
    if (!v.used) {
      if (unused == nullptr) unused = &v;
      continue;
    }
    // The whole array is searched before a free slot is used, so a name never gets two slots. An
    // existing value is returned as it stands and `initial` is ignored.
    if (strnlen(v.name, kValueNameBytes) == name.size() && memcmp(v.name, name.data(), name.size()) == 0) {
      return &v.value;
    }
  }
  if (unused == nullptr) return nullptr;
  memset(unused->name, 0, sizeof(unused->name));
  memcpy(unused->name, name.data(), name.size());
  unused->value.store(initial, std::memory_order_relaxed);
  // Set last, so a slot filled only in part still counts as free.
  unused->used = 1;
  return &unused->value;
}

TableGuard::TableGuard(Table* table) : tables_{table} { table->Lock(wakes_); }

TableGuard::TableGuard(std::vector<Table*> tables) : tables_(std::move(tables)) {
  // Locking in address order keeps two threads that name the same tables in opposite orders from
  // blocking each other. Duplicates go, since a table named twice would be locked twice.
  std::sort(tables_.begin(), tables_.end());
  tables_.erase(std::unique(tables_.begin(), tables_.end()), tables_.end());
  for (Table* t : tables_) t->Lock(wakes_);
}

TableGuard::~TableGuard() {
  for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) (*it)->Unlock();
  // Woken after unlocking, so the sleepers do not run straight into a held lock. The words may be
  // shared between processes, hence no private wake.
  for (const auto* word : wakes_) FutexWakeAll(word, false);
}

void EndCurrentThread() {
  auto records = std::move(tl_records.records);
  tl_records.records.clear();
  for (const auto& [table, record] : records) {
    TableGuard guard(table);
    const ThreadRecord& t = table->thread(record);
    // A forked child's copied list names its parent's records, which must stay as they are.
    if (t.pid == getpid() && t.tid == HostTid()) table->EndThread(record, guard.wakes());
  }
}

}  // namespace plat::kern
