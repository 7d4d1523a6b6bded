/*
 * Creates, opens, sets and resets Windows events held as slots of an object table. An event's
 * state is its slot's count, 1 when set and 0 when not. The narrow and Ex forms convert their
 * arguments and go through the wide ones.
 */
#include "platform/kernel/sync.h"
#include "platform/kernel/sync_object.h"

using plat::kern::HandleKind;
using plat::kern::ObjectSlot;
using plat::kern::SyncObject;
using plat::kern::Wakes;

extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  plat::kern::ObjectSpec spec{HandleKind::Event};
  spec.manualReset = manualReset != FALSE;
  spec.initial = initialState != FALSE;
  return plat::kern::CreateObject(name, spec);
}

extern "C" HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
  std::wstring wide;
  if (!plat::kern::WidenName(name, wide)) return nullptr;
  // A null name stays null, so the wide call still sees that no name was given.
  return CreateEventW(attributes, manualReset, initialState, name ? wide.c_str() : nullptr);
}

extern "C" HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD) {
  return CreateEventW(attributes, (flags & CREATE_EVENT_MANUAL_RESET) != 0, (flags & CREATE_EVENT_INITIAL_SET) != 0,
                      name);
}

extern "C" HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) { return plat::kern::OpenObject(HandleKind::Event, name); }

extern "C" HANDLE OpenEventA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name) {
  std::wstring wide;
  if (!plat::kern::WidenName(name, wide)) return nullptr;
  return OpenEventW(desiredAccess, inheritHandle, name ? wide.c_str() : nullptr);
}

extern "C" BOOL SetEvent(HANDLE event) {
  return plat::kern::WithState(event, HandleKind::Event, [](SyncObject& object, ObjectSlot& state, Wakes& wakes) {
    // Setting an event that is already set changes nothing, so waiters are woken only on the step
    // from 0 to 1.
    if (state.count == 0) {
      state.count = 1;
      object.table()->Changed(object.slot(), wakes);
    }
    return true;
  });
}

extern "C" BOOL ResetEvent(HANDLE event) {
  return plat::kern::WithState(event, HandleKind::Event, [](SyncObject&, ObjectSlot& state, Wakes&) {
    // No Changed() here: clearing the state lets no waiter through.
    state.count = 0;
    return true;
  });
}
