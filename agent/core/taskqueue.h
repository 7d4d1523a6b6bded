// The bounded queue of small task records that the core's task performers and the response library's
// emergency relay wait on. Producers append (optionally only when no equal entry is queued), one or more
// consumers block in WaitAndRemove until an entry comes or the queue is closed; closing wakes every
// consumer at once and refuses every later append and wait, while Remove still drains what was left.
// The entries are copied by value; the queue never owns what a value may point to.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

template <typename Task, typename Equal = std::equal_to<Task>>
class CTaskQueue {
 public:
  explicit CTaskQueue(size_t maxCount) : m_maxCount(maxCount) {}
  CTaskQueue(const CTaskQueue&) = delete;
  CTaskQueue& operator=(const CTaskQueue&) = delete;

  // Our primitives cannot fail to be made, so a constructed queue is always usable.
  bool IsAlive() const { return true; }

  // True when the task was queued, or when `unique` is set and an equal task is already waiting (the
  // caller's request is then served by that one). False when the queue is full or closed.
  bool Append(const Task& task, bool unique) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_closed || m_tasks.size() >= m_maxCount) return false;
      if (unique) {
        for (const Task& queued : m_tasks) {
          if (Equal()(queued, task)) return true;
        }
      }
      m_tasks.push_back(task);
    }
    m_ready.notify_one();
    return true;
  }

  // Blocks until a task can be taken (true, the oldest one) or the queue is closed (false, at once for
  // every consumer, even with tasks left in it).
  bool WaitAndRemove(Task* out) {
    if (out == nullptr) return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ready.wait(lock, [this] { return m_closed || !m_tasks.empty(); });
    if (m_closed) return false;
    *out = m_tasks.front();
    m_tasks.pop_front();
    return true;
  }

  // Takes the oldest task without waiting; also after the queue was closed, to drain it.
  bool Remove(Task* out) {
    if (out == nullptr) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_tasks.empty()) return false;
    *out = m_tasks.front();
    m_tasks.pop_front();
    return true;
  }

  // Closes the queue for good and wakes every consumer blocked in WaitAndRemove.
  bool UnblockWaitAndRemove() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_closed = true;
    }
    m_ready.notify_all();
    return true;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.size();
  }

  bool IsClosed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
  }

  size_t MaxCount() const { return m_maxCount; }

 private:
  const size_t m_maxCount;
  mutable std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<Task> m_tasks;
  bool m_closed = false;
};
