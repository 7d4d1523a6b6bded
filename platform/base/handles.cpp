/*
 * Maps handle values to shared objects in one process-wide table under one mutex. Insertion issues
 * a value, lookup lends a further reference, and removal drops the table's own, so an object still
 * in use outlives its closing.
 */
#include "platform/base/handles.h"

#include <mutex>
#include <unordered_map>

namespace plat {
namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
  uintptr_t next = 0x100;
};

Table& GetTable() {
  static Table* table = new Table;  // never destroyed: handles may be closed during exit
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<Object> object) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Values run 0x100, 0x104, 0x108 and are not reissued after removal, so a stale handle fails
  // lookup instead of reaching a newer object.
  const uintptr_t value = t.next;
  t.next += 4;  // handle values are multiples of four, as the system's are
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> LookupHandle(HANDLE handle) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The reference is copied under the lock, so a concurrent removal cannot destroy the object
  // first.
  return it->second;
}

bool RemoveHandle(HANDLE handle) {
  std::shared_ptr<Object> victim;  // destroyed outside the lock
  Table& t = GetTable();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    // Were the last reference dropped under the lock, a destructor that closes another handle
    // would deadlock on this non-recursive mutex.
    victim = std::move(it->second);
    t.objects.erase(it);
  }
  return true;
}

}  // namespace plat

extern "C" BOOL CloseHandle(HANDLE handle) { return plat::RemoveHandle(handle) ? TRUE : FALSE; }
