// The wait functions. A waiter takes the locks of the tables its objects live in, takes what it
// can, and otherwise sleeps on the objects' futex words, on the life words of the threads owning
// the mutexes it wants (so that their death wakes it) and, for a finite wait, on the process's
// clock word (so that a manual clock's advance wakes it); then it looks again. At a thread's death
// the host wakes one sleeper on its life word; whichever it is abandons the dead thread's mutexes,
// and that wakes the others.
#include <linux/futex.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/base/clock.h"
#include "platform/kernel/futex.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/sync_object.h"
#include "platform/kernel/wait_probe.h"

namespace plat::kern {
namespace {

constexpr DWORD kNotYet = 0xFFFFFFFEu;

std::atomic<uint32_t> g_clockWord{0};
std::atomic<uint32_t> g_sleeping{0};

void ClockMoved() {
  g_clockWord.fetch_add(1, std::memory_order_release);
  FutexWakeAll(&g_clockWord, true);
}

void ListenToClock() {
  static std::once_flag once;
  std::call_once(once, [] { AddClockListener(&ClockMoved); });
}

struct Waited {
  std::shared_ptr<SyncObject> object;
  ObjectSlot* state = nullptr;
  uint32_t self = kNone;  // the waiting thread's record in the object's table (mutexes only)
};

bool IsMutex(const ObjectSlot& s) { return s.kind == static_cast<uint32_t>(Kind::Mutex); }

// Whether the object could be taken now. A mutex whose owner died is abandoned on the way.
bool Available(Waited& w, Wakes& wakes) {
  ObjectSlot& s = *w.state;
  if (!IsMutex(s)) return s.count > 0;
  if (s.owner == kNone || s.owner == w.self) return true;
  Table* table = w.object->table();
  if (table->ThreadAlive(s.owner)) return false;
  table->EndThread(s.owner, wakes);
  return true;
}

// Takes an available object; true when it was a mutex whose owner had died holding it.
bool Take(Waited& w) {
  ObjectSlot& s = *w.state;
  switch (static_cast<Kind>(s.kind)) {
    case Kind::Event:
      if (!s.manualReset) s.count = 0;
      return false;
    case Kind::Semaphore:
      --s.count;
      return false;
    case Kind::Mutex: {
      if (s.owner == w.self) {
        ++s.count;
        return false;
      }
      s.owner = w.self;
      s.count = 1;
      ++w.object->table()->thread(w.self).owned;
      const bool abandoned = s.abandoned != 0;
      s.abandoned = 0;
      return abandoned;
    }
    default:
      return false;
  }
}

// Abandons the mutexes of every owner in the list that has died, whatever the wait then ends with.
// At an owner's death the host wakes a single sleeper; when that is this waiter, the other waiters
// for the owner's mutexes hear of it only through the wake-ups that abandoning them sends.
void AbandonDeadOwners(std::vector<Waited>& waited, Wakes& wakes) {
  for (auto& w : waited) {
    if (w.state == nullptr || !IsMutex(*w.state) || w.state->owner == kNone) continue;
    Table* table = w.object->table();
    if (!table->ThreadAlive(w.state->owner)) table->EndThread(w.state->owner, wakes);
  }
}

DWORD TrySatisfy(std::vector<Waited>& waited, bool all, Wakes& wakes) {
  if (!all) {
    for (size_t i = 0; i < waited.size(); ++i) {
      if (Available(waited[i], wakes))
        return (Take(waited[i]) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
    }
    return kNotYet;
  }
  // Every object is looked at, even after one that is not ready, so that each dead owner is found.
  bool ready = true;
  for (auto& w : waited) ready = Available(w, wakes) && ready;
  if (!ready) return kNotYet;
  DWORD abandoned = kNotYet;
  for (size_t i = 0; i < waited.size(); ++i) {
    if (Take(waited[i]) && abandoned == kNotYet) abandoned = static_cast<DWORD>(i);
  }
  return abandoned == kNotYet ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandoned;
}

void AddWord(std::vector<FutexWord>& words, const std::atomic<uint32_t>* word, uint32_t expected, bool priv) {
  for (const auto& w : words) {
    if (w.word == word) return;
  }
  words.push_back(FutexWord{word, expected, priv});
}

// Marks the owner's life word as having sleepers, so that the host wakes one of them when the owner
// dies. False when the owner is already dead (the caller looks again instead of sleeping).
bool WatchOwner(Table* table, uint32_t owner, std::vector<FutexWord>& words) {
  std::atomic<uint32_t>& life = table->LifeWord(owner);
  const uint32_t tid = static_cast<uint32_t>(table->thread(owner).tid);
  uint32_t v = life.load(std::memory_order_acquire);
  for (;;) {
    if ((v & FUTEX_TID_MASK) != tid || (v & FUTEX_OWNER_DIED) != 0) return false;
    if ((v & FUTEX_WAITERS) != 0 || life.compare_exchange_weak(v, v | FUTEX_WAITERS)) break;
  }
  AddWord(words, &life, v | FUTEX_WAITERS, false);
  return true;
}

timespec HostDeadline(uint64_t remainingMs) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += static_cast<time_t>(remainingMs / 1000);
  t.tv_nsec += static_cast<long>(remainingMs % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    ++t.tv_sec;
  }
  return t;
}

DWORD Wait(DWORD count, const HANDLE* handles, bool all, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<Waited> waited(count);
  std::vector<Table*> tables;
  for (DWORD i = 0; i < count; ++i) {
    waited[i].object = LookupSync(handles[i]);
    if (!waited[i].object) return WAIT_FAILED;
    tables.push_back(waited[i].object->table());
  }
  if (all) {
    // Waiting for all of a list that names one object twice is refused, as the system does.
    for (DWORD i = 0; i < count; ++i) {
      for (DWORD j = 0; j < i; ++j) {
        if (waited[i].object->table() == waited[j].object->table() &&
            waited[i].object->slot() == waited[j].object->slot()) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
  }
  const bool finite = milliseconds != INFINITE;
  if (finite && milliseconds != 0) ListenToClock();
  const uint64_t deadline = GetClock().MonotonicMs() + milliseconds;
  std::vector<FutexWord> words;
  for (;;) {
    const uint32_t clockSeen = g_clockWord.load(std::memory_order_acquire);
    uint64_t remaining = 0;
    bool lookAgain = false;
    bool unwatched = false;
    words.clear();
    {
      TableGuard guard(tables);
      bool gone = false;
      for (auto& w : waited) {
        w.state = w.object->State();
        gone = gone || w.state == nullptr;
      }
      AbandonDeadOwners(waited, guard.wakes());
      if (gone) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      for (auto& w : waited) {
        w.self = IsMutex(*w.state) ? w.object->table()->SelfThread(true, &guard.wakes()) : kNone;
        if (IsMutex(*w.state) && w.self == kNone) {
          SetLastError(ERROR_NOT_ENOUGH_MEMORY);
          return WAIT_FAILED;
        }
      }
      const DWORD result = TrySatisfy(waited, all, guard.wakes());
      if (result != kNotYet) return result;
      if (milliseconds == 0) return WAIT_TIMEOUT;
      if (finite) {
        const uint64_t now = GetClock().MonotonicMs();
        if (now >= deadline) return WAIT_TIMEOUT;
        remaining = deadline - now;
      }
      for (auto& w : waited) AddWord(words, &w.state->seq, w.state->seq.load(std::memory_order_relaxed), false);
      for (auto& w : waited) {
        if (!IsMutex(*w.state) || w.state->owner == kNone || w.state->owner == w.self) continue;
        if (words.size() + 1 >= kMaxFutexWords) {
          unwatched = true;
          break;
        }
        if (!WatchOwner(w.object->table(), w.state->owner, words)) lookAgain = true;
      }
    }
    if (lookAgain) continue;
    if (finite) AddWord(words, &g_clockWord, clockSeen, true);
    // More owners than one sleep can watch (dozens of mutexes, each owned by another thread): look
    // again every second for the ones left out.
    const bool capped = unwatched && (!finite || remaining > 1000);
    // A manual clock moves only when told to, and then wakes the sleepers through its listener:
    // the host's time must not end such a sleep.
    const bool hostLimit = capped || (finite && dynamic_cast<ManualClock*>(&GetClock()) == nullptr);
    const timespec until = HostDeadline(capped ? 1000 : remaining);
    g_sleeping.fetch_add(1, std::memory_order_relaxed);
    const bool slept = FutexWaitAny(words.data(), words.size(), hostLimit ? &until : nullptr);
    g_sleeping.fetch_sub(1, std::memory_order_relaxed);
    if (!slept) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return WAIT_FAILED;
    }
  }
}

}  // namespace

uint32_t SleepingWaiters() { return g_sleeping.load(std::memory_order_relaxed); }

}  // namespace plat::kern

extern "C" DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return plat::kern::Wait(1, &handle, false, milliseconds);
}

extern "C" DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return plat::kern::Wait(count, handles, waitAll != FALSE, milliseconds);
}

extern "C" DWORD SignalObjectAndWait(HANDLE toSignal, HANDLE toWaitOn, DWORD milliseconds, BOOL) {
  const auto object = plat::kern::LookupSync(toSignal);
  if (!object) return WAIT_FAILED;
  BOOL signalled = FALSE;
  switch (object->kind()) {
    case plat::kern::HandleKind::Event:
      signalled = SetEvent(toSignal);
      break;
    case plat::kern::HandleKind::Mutex:
      signalled = ReleaseMutex(toSignal);
      break;
    case plat::kern::HandleKind::Semaphore:
      signalled = ReleaseSemaphore(toSignal, 1, nullptr);
      break;
    case plat::kern::HandleKind::Completion:
      SetLastError(ERROR_INVALID_HANDLE);
      break;
  }
  if (!signalled) return WAIT_FAILED;
  return WaitForSingleObject(toWaitOn, milliseconds);
}
