/*
 * Creates, opens and releases Windows mutexes held as slots of an object table. The owner is a
 * thread's record in that table, with a count of how often it holds the mutex; the final release
 * queues a wake for the waiters.
 */
#include "platform/kernel/sync.h"
#include "platform/kernel/sync_object.h"

using plat::kern::HandleKind;
using plat::kern::ObjectSlot;
using plat::kern::SyncObject;
using plat::kern::Wakes;

extern "C" HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  plat::kern::ObjectSpec spec{HandleKind::Mutex};
  spec.initialOwner = initialOwner != FALSE;  // only a newly made mutex is owned at once
  return plat::kern::CreateObject(name, spec);
}

extern "C" HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
  std::wstring wide;
  if (!plat::kern::WidenName(name, wide)) return nullptr;
  return CreateMutexW(attributes, initialOwner, name ? wide.c_str() : nullptr);
}

extern "C" HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) { return plat::kern::OpenObject(HandleKind::Mutex, name); }

extern "C" BOOL ReleaseMutex(HANDLE mutex) {
  return plat::kern::WithState(mutex, HandleKind::Mutex, [](SyncObject& object, ObjectSlot& state, Wakes& wakes) {
    plat::kern::Table* table = object.table();
    // Looks the record up without making one: a thread that has none owns no mutex here.
    const uint32_t self = table->SelfThread(false);
    if (self == plat::kern::kNone || state.owner != self) {
      SetLastError(ERROR_NOT_OWNER);
      return false;
    }
    // A count of 2 needs two releases; only the second clears the owner.
    if (--state.count == 0) {
      state.owner = plat::kern::kNone;
      --table->thread(self).owned;
      table->Changed(object.slot(), wakes);
    }
    return true;
  });
}
