// Test support: the core's notification callback as the response library calls it, recording every
// event in order and able to hold the calling thread back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/wintypes.h"

// The core's side: every notification in order; with the gate closed the worker blocks inside it.
class CoreRecorder {
 public:
  static CoreRecorder& Get() {
    static CoreRecorder recorder;
    return recorder;
  }
  static BOOL Notify(DWORD event, ULONG_PTR, ULONG_PTR) {
    CoreRecorder& self = Get();
    std::unique_lock<std::mutex> lock(self.mutex_);
    self.events_.push_back(event);
    self.changed_.notify_all();
    self.changed_.wait(lock, [&] { return self.open_; });
    return TRUE;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    open_ = true;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (up to 10 s) until `count` notifications came; the events then.
  std::vector<DWORD> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<DWORD> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DWORD> events_;
  bool open_ = true;
};
