// The single-instance event of buildfetch's jobs ("Global\buildfetch_1.0"): its existence tells
// prepsetup, the uninstaller and the installer's actions that a job runs.
#pragma once

#include "platform/security/security.h"
#include "platform/wintypes.h"

namespace buildfetch {

inline constexpr const WCHAR* kSingleInstanceEvent = L"buildfetch_1.0";

// The machine-wide object name of a base name ("Global\" + name).
bool EventObjectName(const WCHAR* baseName, WCHAR* name, DWORD chars);

// True when the event, or one of its names carrying an earlier agent version, can be opened.
bool IsAlreadyRunning(const WCHAR* baseName);

// Creates the event (manual reset, not signalled) with access for everyone. An event that exists
// already is returned with the last error ERROR_ALREADY_EXISTS. The four outputs hold the security
// record until DestroyEventEx; null on failure, with nothing left allocated.
HANDLE CreateEventEx(SECURITY_ATTRIBUTES** attributes, PSID* sid, PACL* acl, PSECURITY_DESCRIPTOR* descriptor,
                     const WCHAR* baseName);

// Frees the security record, closes the event and clears every argument. A second call on the same
// (cleared) record frees nothing and is true.
bool DestroyEventEx(SECURITY_ATTRIBUTES** attributes, PSID* sid, PACL* acl, PSECURITY_DESCRIPTOR* descriptor,
                    HANDLE* event);

// The single-instance event held by a job, with its security record; released when the hold ends
// (or earlier by Release, which may be called again).
struct EventHold {
  SECURITY_ATTRIBUTES* attributes = nullptr;
  PSID sid = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  HANDLE event = nullptr;

  enum class Taken { kHeld, kFailed, kByAnotherJob };
  // Creates the single-instance event. Another job that created it between the caller's busy test
  // and this creation holds it: then nothing is held here (as after a failure).
  Taken Take();
  void Release() { DestroyEventEx(&attributes, &sid, &acl, &descriptor, &event); }
  EventHold() = default;
  EventHold(const EventHold&) = delete;
  EventHold& operator=(const EventHold&) = delete;
  ~EventHold() { Release(); }
};

}  // namespace buildfetch
