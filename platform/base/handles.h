// The process's handle table. Every host resource that the system's code sees as a HANDLE (files,
// kernel objects, threads, processes, find searches, ...) is an Object owned by this table; the
// handle value is released through CloseHandle (or the kind's own close call).
#pragma once

#include <memory>

#include "platform/wintypes.h"

namespace plat {

class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;
};

// Adds an object and returns its new handle (never null, never INVALID_HANDLE_VALUE).
HANDLE InsertHandle(std::shared_ptr<Object> object);
// The object of a handle, or null (last error ERROR_INVALID_HANDLE) for an unknown handle.
std::shared_ptr<Object> LookupHandle(HANDLE handle);
// Removes a handle; the object is destroyed when the last user lets go of it.
bool RemoveHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<T>(LookupHandle(handle));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace plat

extern "C" BOOL CloseHandle(HANDLE handle);
