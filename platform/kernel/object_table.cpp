#include "platform/kernel/object_table.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/process_ids.h"
#include "platform/kernel/futex.h"

namespace plat::kern {
namespace {

int32_t HostTid() { return static_cast<int32_t>(GetCurrentThreadId()); }

// The state letter and start time of a process, from /proc; false when it does not exist.
bool ReadProcessStat(int32_t pid, char& state, uint64_t& startTime) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name in parentheses may hold blanks and parentheses: fields start after the last ')'.
  const char* p = strrchr(buf, ')');
  if (p == nullptr) return false;
  p += 2;
  state = *p;
  // Field 3 is the state, field 22 the start time.
  for (int field = 3; field < 22; ++field) {
    p = strchr(p, ' ');
    if (p == nullptr) return false;
    ++p;
  }
  startTime = strtoull(p, nullptr, 10);
  return true;
}

uint64_t SelfStartTime() {
  char state;
  uint64_t start = 0;
  ReadProcessStat(getpid(), state, start);
  return start;
}

uint32_t Hash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

bool HasBit(const uint64_t* words, uint32_t bit) { return (words[bit / 64] >> (bit % 64)) & 1u; }
void SetBit(uint64_t* words, uint32_t bit) { words[bit / 64] |= uint64_t{1} << (bit % 64); }
void ClearBit(uint64_t* words, uint32_t bit) { words[bit / 64] &= ~(uint64_t{1} << (bit % 64)); }
bool NoBits(const uint64_t* words) {
  return std::all_of(words, words + kProcessWords, [](uint64_t w) { return w == 0; });
}

// Takes a slot from a free list, or else the next slot never used; kNone when all are in use.
template <class Slot>
uint32_t TakeSlot(Slot* slots, uint32_t& freeHead, uint32_t& high, uint32_t capacity) {
  if (freeHead != kNone) {
    const uint32_t i = freeHead;
    freeHead = slots[i].nextFree;
    return i;
  }
  return high < capacity ? high++ : kNone;
}

template <class Slot>
void PutSlot(Slot* slots, uint32_t& freeHead, uint32_t i) {
  slots[i].nextFree = freeHead;
  freeHead = i;
}

// The calling thread's record in each table it has owned mutexes in. Its destructor runs when the
// thread ends, so that mutexes a thread leaves owned are abandoned at once.
struct ThreadRecords {
  std::vector<std::pair<Table*, uint32_t>> records;
  ~ThreadRecords() { EndCurrentThread(); }
};
thread_local ThreadRecords tl_records;

}  // namespace

void Table::Lock() {
  // A holder killed inside the lock leaves it "owner died"; the table stays usable.
  if (pthread_mutex_lock(&header_->lock) == EOWNERDEAD) pthread_mutex_consistent(&header_->lock);
}

void Table::Unlock() { pthread_mutex_unlock(&header_->lock); }

uint32_t Table::NewObject(Kind kind) {
  const uint32_t i = TakeSlot(objects_, header_->objectFree, header_->objectHigh, header_->objectCap);
  if (i == kNone) return kNone;
  ObjectSlot& s = objects_[i];
  s.kind = static_cast<uint32_t>(kind);
  s.uid = header_->nextUid++;
  s.manualReset = 0;
  s.count = 0;
  s.maximum = 0;
  s.owner = kNone;
  s.abandoned = 0;
  s.name = kNone;
  s.nextFree = kNone;
  return i;
}

void Table::DeleteObject(uint32_t object, Wakes& wakes) {
  ObjectSlot& s = objects_[object];
  if (s.kind == static_cast<uint32_t>(Kind::Mutex) && s.owner != kNone && threads_[s.owner].owned > 0) {
    --threads_[s.owner].owned;
  }
  if (s.name != kNone) FreeName(s.name);
  s.kind = static_cast<uint32_t>(Kind::Free);
  s.uid = 0;
  s.owner = kNone;
  s.name = kNone;
  Changed(object, wakes);
  PutSlot(objects_, header_->objectFree, object);
}

void Table::Changed(uint32_t object, Wakes& wakes) {
  objects_[object].seq.fetch_add(1, std::memory_order_release);
  wakes.push_back(&objects_[object].seq);
}

uint32_t Table::FindName(std::string_view name) {
  const uint32_t hash = Hash(name);
  for (uint32_t j = 0; j < header_->nameHigh; ++j) {
    const NameSlot& n = names_[j];
    if (n.object != kNone && n.hash == hash && n.length == name.size() &&
        memcmp(n.text, name.data(), name.size()) == 0) {
      return n.object;
    }
  }
  return kNone;
}

bool Table::NameObject(uint32_t object, std::string_view name) {
  const uint32_t self = SelfProcess();
  if (self == kNone || name.size() >= kNameBytes) return false;
  const uint32_t j = TakeSlot(names_, header_->nameFree, header_->nameHigh, header_->nameCap);
  if (j == kNone) return false;
  NameSlot& n = names_[j];
  n.object = object;
  n.hash = Hash(name);
  n.length = static_cast<uint32_t>(name.size());
  n.nextFree = kNone;
  memset(n.holders, 0, sizeof(n.holders));
  SetBit(n.holders, self);
  memcpy(n.text, name.data(), name.size());
  n.text[name.size()] = '\0';
  objects_[object].name = j;
  return true;
}

void Table::FreeName(uint32_t j) {
  names_[j].object = kNone;
  PutSlot(names_, header_->nameFree, j);
}

bool Table::Hold(uint32_t object) {
  const uint32_t self = SelfProcess();
  if (self == kNone) return false;
  SetBit(names_[objects_[object].name].holders, self);
  return true;
}

void Table::Release(uint32_t object, Wakes& wakes) {
  const uint32_t self = SelfProcess();
  NameSlot& n = names_[objects_[object].name];
  if (self != kNone) ClearBit(n.holders, self);
  if (NoBits(n.holders)) DeleteObject(object, wakes);
}

uint32_t Table::SelfProcess() {
  const int32_t pid = getpid();
  if (selfRecord_ != kNone && selfPid_ == pid && processes_[selfRecord_].pid == pid) return selfRecord_;
  const uint64_t start = SelfStartTime();
  for (uint32_t r = 0; r < kMaxProcesses; ++r) {
    if (processes_[r].pid == 0) {
      processes_[r].pid = pid;
      processes_[r].startTime = start;
      selfPid_ = pid;
      selfRecord_ = r;
      return r;
    }
  }
  return kNone;
}

bool Table::ProcessAlive(const ProcessRecord& record) {
  if (kill(record.pid, 0) != 0 && errno == ESRCH) return false;
  char state;
  uint64_t start;
  // A process the host keeps us from reading about still exists; the next sweep looks again.
  if (!ReadProcessStat(record.pid, state, start)) return kill(record.pid, 0) == 0 || errno != ESRCH;
  // A zombie has ended: only its exit status waits to be collected.
  return start == record.startTime && state != 'Z' && state != 'X';
}

void Table::ForgetProcess(uint32_t record, Wakes& wakes) {
  for (uint32_t j = 0; j < header_->nameHigh; ++j) {
    NameSlot& n = names_[j];
    if (n.object == kNone || !HasBit(n.holders, record)) continue;
    ClearBit(n.holders, record);
    if (NoBits(n.holders)) DeleteObject(n.object, wakes);
  }
  processes_[record].pid = 0;
}

void Table::Sweep(Wakes& wakes) {
  if (!shared_) return;  // the process's own table has no other process to outlive
  const int32_t pid = getpid();
  for (uint32_t r = 0; r < kMaxProcesses; ++r) {
    const ProcessRecord& p = processes_[r];
    if (p.pid == 0 || (r == selfRecord_ && p.pid == pid && selfPid_ == pid)) continue;
    if (!ProcessAlive(p)) ForgetProcess(r, wakes);
  }
  for (uint32_t t = 0; t < header_->threadCap; ++t) {
    if (threads_[t].pid != 0 && !ThreadAlive(t)) EndThread(t, wakes);
  }
}

std::atomic<uint32_t>& Table::LifeWord(uint32_t record) {
  static_assert(sizeof(threads_[0].life.__data.__lock) == sizeof(std::atomic<uint32_t>));
  return *reinterpret_cast<std::atomic<uint32_t>*>(&threads_[record].life.__data.__lock);
}

bool Table::ThreadAlive(uint32_t record) {
  const ThreadRecord& t = threads_[record];
  if (t.pid == 0) return false;
  const uint32_t word = LifeWord(record).load(std::memory_order_acquire);
  return (word & FUTEX_TID_MASK) == static_cast<uint32_t>(t.tid) && (word & FUTEX_OWNER_DIED) == 0;
}

uint32_t Table::SelfThread(bool create) {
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
  for (uint32_t r = 0; r < header_->threadCap; ++r) {
    ThreadRecord& t = threads_[r];
    if (t.pid != 0) continue;
    memset(&t.life, 0, sizeof(t.life));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (shared_) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&t.life, &attr);
    pthread_mutexattr_destroy(&attr);
    pthread_mutex_lock(&t.life);
    t.pid = pid;
    t.tid = tid;
    t.owned = 0;
    records.emplace_back(this, r);
    return r;
  }
  return kNone;
}

void Table::EndThread(uint32_t record, Wakes& wakes) {
  ThreadRecord& t = threads_[record];
  const bool mine = t.pid == getpid() && t.tid == HostTid();
  // A thread that died may have been killed between taking a mutex and counting it: look anyway.
  if (t.owned > 0 || !mine) {
    for (uint32_t i = 0; i < header_->objectHigh; ++i) {
      ObjectSlot& s = objects_[i];
      if (s.kind != static_cast<uint32_t>(Kind::Mutex) || s.owner != record) continue;
      s.owner = kNone;
      s.count = 0;
      s.abandoned = 1;
      Changed(i, wakes);
    }
  }
  if (mine) pthread_mutex_unlock(&t.life);
  t.pid = 0;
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
    if (strnlen(v.name, kValueNameBytes) == name.size() && memcmp(v.name, name.data(), name.size()) == 0) {
      return &v.value;
    }
  }
  if (unused == nullptr) return nullptr;
  memset(unused->name, 0, sizeof(unused->name));
  memcpy(unused->name, name.data(), name.size());
  unused->value.store(initial, std::memory_order_relaxed);
  unused->used = 1;
  return &unused->value;
}

TableGuard::TableGuard(Table* table) : tables_{table} { table->Lock(); }

TableGuard::TableGuard(std::vector<Table*> tables) : tables_(std::move(tables)) {
  std::sort(tables_.begin(), tables_.end());
  tables_.erase(std::unique(tables_.begin(), tables_.end()), tables_.end());
  for (Table* t : tables_) t->Lock();
}

TableGuard::~TableGuard() {
  for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) (*it)->Unlock();
  for (const auto* word : wakes_) FutexWakeAll(word, false);
}

void EndCurrentThread() {
  auto records = std::move(tl_records.records);
  tl_records.records.clear();
  for (const auto& [table, record] : records) {
    TableGuard guard(table);
    const ThreadRecord& t = table->thread(record);
    if (t.pid == getpid() && t.tid == HostTid()) table->EndThread(record, guard.wakes());
  }
}

}  // namespace plat::kern
