// SCANLINK.DLL: the protection product's command module, loaded from the product's folder. The agent
// forwards the product's own request ids to it and registers a callback through which the product
// reports emergencies. Every entry answers a BOOL.
//
// This stand-in simulates a product set up by files beside the module:
//
//   scanlink.ini, section [ScanLink]:
//     FailEntries=4,6      ; entries (by number, 1 to 7) that answer FALSE
//     FailGet=9            ; get ids that answer FALSE
//     FailSet=21           ; set ids that answer FALSE
//     Journal=C:\sl.log    ; when given, one line per call: "<entry> <id> <payload>"; the payloads of
//                          ; 18 and 36 carry identity data and are written as "[withheld]"
//   response<id>.txt       ; the text a get command answers (id 15: the version document with
//                          ; "MajorVersion" and "MinorVersion"); none: the get answers FALSE
//   client_reports.db      ; the report database (table client_reports) whose path get 10 answers;
//                          ; made empty when missing, replaced by an empty one by set 11
//   emergency.spool        ; lines "<module id> <emergency id>" that the module hands to the registered
//                          ; callback, from its own thread, when the event below is set (by this process
//                          ; or another one)
//
// Named event "Global\ScanLinkEmergency" (auto-reset): set it after appending to the spool. Nothing is
// handed over before entry 6 registered a callback, nor after entry 7 or 5 (or the module's unload):
// those return only once the module's thread has stopped.
#pragma once

#include "platform/wintypes.h"

#define SCANLINK_API extern "C" __attribute__((visibility("default")))

typedef BOOL (*PFN_EMERGENCY_CALLBACK)(DWORD moduleId, DWORD emergencyId);

// 1: a set command with its UTF-8 payload; *extra is the module's own value.
SCANLINK_API BOOL SLSetCommand(DWORD id, const char* payload, ULONGLONG* extra);
// 2: the answer to a get command in a text the module allocates; *cookie is needed to free it.
SCANLINK_API BOOL SLGetResponse(DWORD id, char** text, ULONGLONG* cookie);
// 3: releases a text of entry 2.
SCANLINK_API BOOL SLFreeText(char* text, ULONGLONG* cookie);
// 4 and 5: start and stop the module's work.
SCANLINK_API BOOL SLInitialize();
SCANLINK_API BOOL SLUninitialize();
// 6 and 7: the emergency callback.
SCANLINK_API BOOL SLRegisterEmergencyCallback(PFN_EMERGENCY_CALLBACK callback, ULONG_PTR reserved);
SCANLINK_API BOOL SLUnregisterEmergencyCallback();
