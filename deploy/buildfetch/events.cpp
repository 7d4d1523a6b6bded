/*
 * Marks a running job by the existence of a named event in the Global namespace and looks for such
 * marks left by other processes. EventHold::Take creates the event through CreateEventEx and reads
 * the last error to tell a new event from one that another job already owns. The same four
 * security outputs travel from CreateEventEx through EventHold to DestroyEventEx, which must get
 * them back unchanged. The event is never signalled here; an open handle keeping the name alive is
 * the whole message.
 */
#include "deploy/buildfetch/events.h"

#include <cstdio>
#include <new>

#include "deploy/buildfetch/bflog.h"
#include "deploy/buildfetch/signature.h"
#include "platform/base/handles.h"
#include "platform/kernel/sync.h"

namespace buildfetch {
namespace {

constexpr DWORD kNameChars = 512;

// Agent versions whose builds named the event with their version (7.60 is minor 60, not 6).
struct Version {
  BYTE major;
  BYTE minor;
};
// Each pair gives one more name to probe: {7, 60} turns into "Global\buildfetch_1.0 7.60".
constexpr Version kVersions[] = {{3, 50}, {4, 0},  {4, 1},  {4, 2},  {4, 5},  {4, 6},  {5, 0},  {5, 1},  {5, 2},
                                 {5, 3},  {6, 0},  {6, 1},  {6, 2},  {6, 3},  {6, 4},  {7, 0},  {7, 1},  {7, 2},
                                 {7, 3},  {7, 4},  {7, 5},  {7, 6},  {7, 60}, {10, 0}, {10, 1}, {10, 2}, {10, 3},
                                 {10, 4}, {10, 5}, {10, 6}, {10, 7}, {10, 8}, {10, 9}};

bool Opens(const WCHAR* name) {
  HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
  if (event == nullptr) return false;
  BF_LOG(kLogInfo, L"OpenEvent - Error Code (%d).", GetLastError());
  BF_LOG(kLogInfo, L"OpenEvent successful.");
  CloseHandle(event);
  return true;
}

}  // namespace

// swprintf answers a negative number when the text does not fit, so the n > 0 test also refuses
// names that are too long.
bool EventObjectName(const WCHAR* baseName, WCHAR* name, DWORD chars) {
  if (baseName == nullptr || name == nullptr) return false;
  const int n = std::swprintf(name, chars, L"Global\\%ls", baseName);
  return n > 0 && static_cast<DWORD>(n) < chars;
}

bool IsAlreadyRunning(const WCHAR* baseName) {
  WCHAR name[kNameChars] = {};
  if (baseName == nullptr || !EventObjectName(baseName, name, kNameChars)) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return false;
  }
  // The plain name is tried first, then the versioned ones; the first that opens ends the search.
  if (Opens(name)) return true;
  for (const Version& v : kVersions) {
    WCHAR versioned[kNameChars] = {};
    if (std::swprintf(versioned, kNameChars, L"%ls %d.%d", name, v.major, v.minor) <= 0) continue;
    if (Opens(versioned)) return true;
  }
  BF_LOG(kLogError, L"OpenEvent failed - Error Code (%d).", GetLastError());
  return false;
}

HANDLE CreateEventEx(SECURITY_ATTRIBUTES** attributes, PSID* sid, PACL* acl, PSECURITY_DESCRIPTOR* descriptor,
                     const WCHAR* baseName) {
  if (attributes == nullptr || sid == nullptr || acl == nullptr || descriptor == nullptr || baseName == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return nullptr;
  }
  *attributes = nullptr;
  *sid = nullptr;
  *acl = nullptr;
  *descriptor = nullptr;
  WCHAR name[kNameChars] = {};
  if (!EventObjectName(baseName, name, kNameChars)) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return nullptr;
  }
  // A failed allocation gives null instead of an exception and shares the failure branch below,
  // where deleting null does nothing.
  SECURITY_ATTRIBUTES* record = new (std::nothrow) SECURITY_ATTRIBUTES{};
  BF_LOG(kLogInfo, L"calling CreateSecurityAttributeForEveryone.");
  if (record == nullptr || !CreateSecurityAttributeForEveryone(record, sid, acl, descriptor, EVENT_ALL_ACCESS)) {
    BF_LOG(kLogError, L"CreateSecurityAttributeForEveryone failed.");
    delete record;
    return nullptr;
  }
  BF_LOG(kLogInfo, L"Event Object Name:- (%s)", name);
  HANDLE event = CreateEventW(record, TRUE, FALSE, name);
  const DWORD error = GetLastError();
  if (event != nullptr) {
    // 183: the event existed (a second buildfetch raced this one); the handle is still ours.
    BF_LOG(kLogInfo, L"CreateEvent successful :- Error Code (%d)", error);
    *attributes = record;
    // Logging may change the last error, so the value saved right after CreateEventW is put back.
    // Take depends on it to see ERROR_ALREADY_EXISTS.
    SetLastError(error);
    return event;
  }
  BF_LOG(kLogError, L"CreateEvent failed - Error Code (%d).", error);
  BF_LOG(kLogInfo, L"calling FreeSecurityAttributeForEveryone.");
  FreeSecurityAttributeForEveryone(record, *sid, *acl, *descriptor);
  delete record;
  *sid = nullptr;
  *acl = nullptr;
  *descriptor = nullptr;
  SetLastError(error);
  return nullptr;
}

bool DestroyEventEx(SECURITY_ATTRIBUTES** attributes, PSID* sid, PACL* acl, PSECURITY_DESCRIPTOR* descriptor,
                    HANDLE* event) {
  if (attributes == nullptr || sid == nullptr || acl == nullptr || descriptor == nullptr || event == nullptr) {
    BF_LOG(kLogError, L"Invalid Parameters.");
    return false;
  }
  // The record pointer stands for all four security outputs: when it is null, nothing is freed,
  // which makes a repeated call harmless.
  if (*attributes != nullptr) {
    FreeSecurityAttributeForEveryone(*attributes, *sid, *acl, *descriptor);
    delete *attributes;
  }
  *attributes = nullptr;
  *sid = nullptr;
  *acl = nullptr;
  *descriptor = nullptr;
  if (*event != nullptr) CloseHandle(*event);
  *event = nullptr;
  return true;
}

// Call this on an empty hold, because CreateEventEx clears the four outputs without freeing what
// they held.
EventHold::Taken EventHold::Take() {
  event = CreateEventEx(&attributes, &sid, &acl, &descriptor, kSingleInstanceEvent);
  if (event == nullptr) return Taken::kFailed;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // The handle to the other job's event must be closed at once: while it stayed open, the name
    // would outlive that job and still look busy.
    Release();
    return Taken::kByAnotherJob;
  }
  return Taken::kHeld;
}

}  // namespace buildfetch
