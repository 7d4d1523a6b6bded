// The handle side of kernel objects: a SyncObject is what a handle to an event, mutex, semaphore
// or thread stands for in the process's handle table; the object's state lives in a table slot.
#pragma once

#include <memory>
#include <string>

#include "platform/base/handles.h"
#include "platform/kernel/object_table.h"

namespace plat::kern {

// A completion is the end of a thread (or of a process): an event that only the layer sets.
enum class HandleKind { Event, Mutex, Semaphore, Completion };

Kind SlotKind(HandleKind kind);

class SyncObject : public Object {
 public:
  SyncObject(Table* table, uint32_t slot, uint64_t uid, HandleKind kind, bool named)
      : table_(table), slot_(slot), uid_(uid), kind_(kind), named_(named) {}
  // Drops this process's hold; the object goes when nobody holds it.
  ~SyncObject() override;

  Table* table() const { return table_; }
  uint32_t slot() const { return slot_; }
  uint64_t uid() const { return uid_; }
  HandleKind kind() const { return kind_; }
  // The object's state, or null (last error ERROR_INVALID_HANDLE) when it is gone. Under the lock.
  ObjectSlot* State();

 protected:
  // A fresh, unsignalled completion in the process's table (slot kNone when the table is full).
  SyncObject();

 private:
  Table* table_;
  uint32_t slot_;
  uint64_t uid_;
  HandleKind kind_;
  bool named_;
};

// The creation arguments of an event, mutex or semaphore.
struct ObjectSpec {
  HandleKind kind;
  bool manualReset = false;
  int32_t initial = 0;  // event: signalled when non-zero; semaphore: its count
  int32_t maximum = 0;
  bool initialOwner = false;
};

// Creates an object, or opens the existing one of that name (last error ERROR_ALREADY_EXISTS; a
// name used by another kind gives ERROR_INVALID_HANDLE). Null on failure.
HANDLE CreateObject(const WCHAR* name, const ObjectSpec& spec);
// Opens a named object; ERROR_FILE_NOT_FOUND when no process holds one of that name.
HANDLE OpenObject(HandleKind kind, const WCHAR* name);
// The object of a handle, of any kind or of one kind (else ERROR_INVALID_HANDLE).
std::shared_ptr<SyncObject> LookupSync(HANDLE handle);
std::shared_ptr<SyncObject> LookupSync(HANDLE handle, HandleKind kind);

// The wide form of a narrow (UTF-8) object name; false (ERROR_INVALID_NAME) when it is not valid.
// A null name gives an empty text, which the caller passes on as null.
bool WidenName(const char* name, std::wstring& wide);

// Runs `fn(object, state, wakes)` under the object's table lock; FALSE when the handle is not an
// object of `kind` or when `fn` fails (and has set the last error).
template <class F>
BOOL WithState(HANDLE handle, HandleKind kind, F&& fn) {
  const auto object = LookupSync(handle, kind);
  if (!object) return FALSE;
  TableGuard guard(object->table());
  ObjectSlot* state = object->State();
  if (state == nullptr) return FALSE;
  return fn(*object, *state, guard.wakes()) ? TRUE : FALSE;
}

}  // namespace plat::kern
