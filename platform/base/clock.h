// The clock behind every time the layer gives out (tick counts, system and local time) and behind
// sleeps and wait time-outs. Tests install a ManualClock so that a long pause or an expiry is
// reached by advancing time instead of waiting for it.
#pragma once

#include <cstdint>
#include <mutex>

namespace plat {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start; never goes back.
  virtual uint64_t MonotonicMs() = 0;
  // 100-nanosecond intervals since 1601-01-01 UTC (the system's FILETIME count).
  virtual int64_t SystemTime100ns() = 0;
  // Blocks the calling thread for `ms` milliseconds of this clock.
  virtual void SleepMs(uint32_t ms) = 0;
};

// The clock in force for the process (the host's real clock unless a test installed another).
Clock& GetClock();
// Installs a clock (null restores the real one). The caller keeps ownership and keeps the clock
// alive until it is replaced.
void SetClock(Clock* clock);

// Callbacks run after a manual clock moves, so that waits with time-outs measured on it (kernel
// objects) re-check their deadlines. A listener must not block.
using ClockListener = void (*)();
void AddClockListener(ClockListener listener);
void NotifyClockListeners();

// A clock that only moves when told to. Sleeping threads wake when Advance passes their deadline.
class ManualClock : public Clock {
 public:
  // Starts at the given system time; the monotonic count starts at `startMs`.
  explicit ManualClock(int64_t systemTime100ns, uint64_t startMs = 1000000);
  uint64_t MonotonicMs() override;
  int64_t SystemTime100ns() override;
  void SleepMs(uint32_t ms) override;
  void Advance(uint64_t ms);
  void SetSystemTime100ns(int64_t value);

 private:
  std::mutex mutex_;
  uint64_t monotonicMs_;
  int64_t systemTime100ns_;
};

}  // namespace plat
