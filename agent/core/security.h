// Security attributes that let every account change the state of a named object (the core's
// status events are set by other processes), and the lookup of the maker's update manager.
#pragma once

#include <cstdint>

#include "platform/security/security.h"

// The holder of what the attributes point to. Clear it (all zero) before use; keep it alive while
// objects are created with its attributes, and release it afterwards.
struct EVERYONE_SECURITY {
  PSID everyoneSid;                 // the "Everyone" group; freed with FreeSid
  PACL acl;                         // local memory
  PSECURITY_DESCRIPTOR descriptor;  // SECURITY_DESCRIPTOR_MIN_LENGTH bytes of zeroed local memory
  SECURITY_ATTRIBUTES attributes;   // length, the descriptor, handles not inherited
};

// Grants `accessMask` to Everyone, inherited by sub-containers and objects. `out` is cleared first
// (default security) so that a caller that goes on after a failure still creates its objects.
bool CreateSecurityAttributeForEveryone(EVERYONE_SECURITY* holder, SECURITY_ATTRIBUTES* out, uint32_t accessMask);
// Frees what the holder holds (each part only when present) and clears it. Always true.
bool ReleaseSecurityAttributeForEveryone(EVERYONE_SECURITY* holder);

// Whether the update manager is installed: its App Paths entry for one of the versions it has
// shipped as, newest line first (10.50 to 10.52, then 10.3 to 10.8). With a path buffer the entry's
// "Path" value is copied into it (cut to fit). The program name is the advanced setting
// `updatemanagername`, kDefaultUpdateManagerName when it is not set.
constexpr wchar_t kDefaultUpdateManagerName[] = L"vzupdmgr";
constexpr wchar_t kUpdateManagerNameSetting[] = L"updatemanagername";
bool GetUpdateManagerPath(bool* found, wchar_t* path, uint32_t pathChars);
