#include "platform/registry/changecounter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace plat::reg {

namespace {

// The mapped size: one page, of which the counter is the first eight bytes.
constexpr size_t kFileBytes = 4096;

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the counter is shared between processes");

}  // namespace

std::string ChangeCounterPath(const std::string& storePath) { return storePath + "-ver"; }

std::unique_ptr<ChangeCounter> ChangeCounter::Open(const std::string& storePath) {
  const std::string path = ChangeCounterPath(storePath);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Growing a short file only adds zeros, so processes opening it together agree on its content.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_size < static_cast<off_t>(kFileBytes) && ftruncate(fd, kFileBytes) != 0)) {
    close(fd);
    return nullptr;
  }
  if ((st.st_mode & 077) != 0) fchmod(fd, st.st_mode & 0700);
  void* map = mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<ChangeCounter>(new ChangeCounter(fd, static_cast<std::atomic<uint64_t>*>(map)));
}

ChangeCounter::~ChangeCounter() {
  munmap(value_, kFileBytes);
  close(fd_);
}

bool ChangeCounter::BeginWrite(int timeoutMs) {
  // The same bounded wait as SQLite's for a busy store: a stuck peer shows as an error, not a hang.
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeoutMs);
  microseconds pause(50);  // writes hold the lock for a transaction: well under a millisecond
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, microseconds(5000));
  }
  // Odd already: a writer died before its end. Skipping to the next odd value still tells every
  // reader that a write began after it last looked.
  const uint64_t now = value_->load(std::memory_order_relaxed);
  value_->store(now + ((now & 1) ? 2 : 1), std::memory_order_seq_cst);
  return true;
}

void ChangeCounter::EndWrite() {
  value_->fetch_add(1, std::memory_order_seq_cst);
  flock(fd_, LOCK_UN);
}

}  // namespace plat::reg
