// The store's change counter: a small file beside the store, mapped by every process that opens
// it, that tells a process whether any process has written the store since it last looked. It
// lets a process keep what it read while nothing changed, without asking SQLite (a read
// transaction takes file locks every time).
//
// Every writer bumps the counter twice under a lock of its own on the file: to an odd value before
// it changes the store and to the next even value once its transaction has ended. A reader that
// finds the value even and unchanged knows that no write has ended since; one that finds it odd
// reads the store itself. A writer that dies between the two bumps leaves the value odd (nothing is
// cached until the next writer ends), never a stale answer; the lock dies with its process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace plat::reg {

class ChangeCounter {
 public:
  // The counter of the store at `storePath`, creating its file owner-only; null where it cannot be
  // had (a process without it never caches, and its writes still reach the store).
  static std::unique_ptr<ChangeCounter> Open(const std::string& storePath);

  ~ChangeCounter();
  ChangeCounter(const ChangeCounter&) = delete;
  ChangeCounter& operator=(const ChangeCounter&) = delete;

  uint64_t Load() const { return value_->load(std::memory_order_acquire); }

  // Takes the writers' lock (waiting at most `timeoutMs`) and makes the value odd; false when the
  // lock could not be had in time. EndWrite makes it even again and releases the lock.
  bool BeginWrite(int timeoutMs);
  void EndWrite();

 private:
  ChangeCounter(int fd, std::atomic<uint64_t>* value) : fd_(fd), value_(value) {}
  int fd_;
  std::atomic<uint64_t>* value_;
};

// The counter's file for the store at `storePath`.
std::string ChangeCounterPath(const std::string& storePath);

}  // namespace plat::reg
