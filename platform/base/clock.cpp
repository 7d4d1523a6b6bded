/*
 * Hands out the clock in force and wakes whoever waits on it. GetClock falls back to the host's
 * clock while g_clock is null. SetClock and the setters of a manual clock make their change first
 * and then call NotifyClockListeners, which wakes manual sleepers and runs the registered
 * callbacks, so both see the new state.
 */
#include "platform/base/clock.h"

#include <time.h>

#include <array>
#include <atomic>
#include <condition_variable>

namespace plat {
namespace {

// Seconds between 1601-01-01 and 1970-01-01, in 100-nanosecond units.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

class RealClock final : public Clock {
 public:
  uint64_t MonotonicMs() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }
  int64_t SystemTime100ns() override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return kUnixEpochIn100ns + static_cast<int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
  }
  void SleepMs(uint32_t ms) override {
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left into req, so the next round sleeps only the
    // rest.
    while (nanosleep(&req, &req) != 0) {
    }
  }
};

RealClock g_realClock;
std::atomic<Clock*> g_clock{nullptr};

std::array<std::atomic<ClockListener>, 16> g_listeners{};

// Sleepers of manual clocks wait here; one condition serves every manual clock since only tests
// use them.
std::mutex g_sleepMutex;
std::condition_variable g_sleepCv;

}  // namespace

Clock& GetClock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : g_realClock;
}

void SetClock(Clock* clock) {
  g_clock.store(clock, std::memory_order_release);
  NotifyClockListeners();
}

void AddClockListener(ClockListener listener) {
  for (auto& slot : g_listeners) {
    ClockListener expected = nullptr;
    if (slot.load() == listener) return;
    if (slot.compare_exchange_strong(expected, listener)) return;
  }
}

// Passing through g_sleepMutex waits out a sleeper that has just found its deadline not reached
// but is not yet waiting; without that step it would miss the wake-up.
void NotifyClockListeners() {
  { std::lock_guard<std::mutex> lock(g_sleepMutex); }
  g_sleepCv.notify_all();
  for (auto& slot : g_listeners) {
    if (ClockListener l = slot.load()) l();
  }
}

ManualClock::ManualClock(int64_t systemTime100ns, uint64_t startMs)
    : monotonicMs_(startMs), systemTime100ns_(systemTime100ns) {}

uint64_t ManualClock::MonotonicMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return monotonicMs_;
}

int64_t ManualClock::SystemTime100ns() {
  std::lock_guard<std::mutex> lock(mutex_);
  return systemTime100ns_;
}

void ManualClock::SleepMs(uint32_t ms) {
  const uint64_t deadline = MonotonicMs() + ms;
  std::unique_lock<std::mutex> lock(g_sleepMutex);
  // Started at 1000000, a sleep of 500 ends at 1000500: Advance(499) leaves it waiting, one more
  // millisecond ends it. Replacing the clock ends it too.
  g_sleepCv.wait(lock, [&] { return MonotonicMs() >= deadline || &GetClock() != this; });
}

void ManualClock::Advance(uint64_t ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    monotonicMs_ += ms;
    systemTime100ns_ += static_cast<int64_t>(ms) * 10000;
  }
  // mutex_ must be free here: a sleeper takes it while holding g_sleepMutex, so keeping it could
  // deadlock.
  NotifyClockListeners();
}

void ManualClock::SetSystemTime100ns(int64_t value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    systemTime100ns_ = value;
  }
  NotifyClockListeners();
}

}  // namespace plat
