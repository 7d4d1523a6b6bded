/*
 * Semaphore creation, opening and release: arguments are checked here, then the shared object code
 * finds or makes the table slot, whose count changes only under the table's lock.
 */
#include "platform/kernel/sync.h"
#include "platform/kernel/sync_object.h"

using plat::kern::HandleKind;
using plat::kern::ObjectSlot;
using plat::kern::SyncObject;
using plat::kern::Wakes;

extern "C" HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  plat::kern::ObjectSpec spec{HandleKind::Semaphore};
  spec.initial = initialCount;
  spec.maximum = maximumCount;
  // When the name already exists, the existing semaphore keeps its own count and maximum; these
  // apply only to a new one.
  return plat::kern::CreateObject(name, spec);
}

extern "C" HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) {
  return plat::kern::OpenObject(HandleKind::Semaphore, name);
}

extern "C" BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return plat::kern::WithState(semaphore, HandleKind::Semaphore,
                               [&](SyncObject& object, ObjectSlot& state, Wakes& wakes) {
                                 // Subtracting cannot overflow, as count stays within 0 to
                                 // maximum, whereas adding first could. With maximum 5 and count
                                 // 3, releasing 3 fails (3 > 2) and changes nothing.
                                 if (releaseCount > state.maximum - state.count) {
                                   SetLastError(ERROR_TOO_MANY_POSTS);
                                   return false;
                                 }
                                 if (previousCount != nullptr) *previousCount = state.count;
                                 state.count += releaseCount;
                                 // Waiters are woken only after WithState's guard unlocks the
                                 // table.
                                 object.table()->Changed(object.slot(), wakes);
                                 return true;
                               });
}
