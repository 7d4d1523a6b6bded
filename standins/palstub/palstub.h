// palstub.dll: the interface module of the protection product's Palisor feature, which guards
// services against removal. The agent's service asks it to trust the service process around the
// deletion of the service.
//
// Configured by "palstub.ini" beside the module, section [Palisor]: Supported and Installed (1 or
// 0, default 1) answer the two questions; TrustValue (decimal, default 1311768467463790320) is the
// value a trust call hands out. Every trust and untrust call is appended to "palstub.log" beside
// the module as "trust <value>" or "untrust <value>", one a line.
//
// The installer side asks the feature to trust a process by id through its interface: the entry
// that LoadPalisorInterfaceAndGetProcAddress hands out for "PL_TrustMe" or "PL_UntrustMe"
// (PALISOR_PROCESS_CALL) logs "trustme <process id>" or "untrustme <process id>" and answers
// TRUE; TrustMeError (decimal, default 0) makes it fail with that error instead. Every load and
// unload of the interface is appended to "palstub-interface.log" beside the module as
// "load <name>" or "unload", so that a test sees the interface given back after a failed call.
#pragma once

#include "standins/common/module_file.h"

namespace palstub {
inline constexpr const wchar_t* kSettingsFile = L"palstub.ini";
inline constexpr const wchar_t* kCallLog = L"palstub.log";
inline constexpr const wchar_t* kInterfaceLog = L"palstub-interface.log";
inline constexpr const wchar_t* kSection = L"Palisor";
inline constexpr unsigned long long kDefaultTrustValue = 1311768467463790320ull;
}  // namespace palstub

STANDIN_API BYTE IsPalisorSupportedOS();
STANDIN_API BYTE IsPalisorInstalled();
STANDIN_API void TrustServiceProcessForEntity(ULONGLONG* trustValue);
STANDIN_API void UntrustServiceProcessForEntity(ULONGLONG trustValue);

// The feature's interface: `name` is "PL_TrustMe" or "PL_UntrustMe"; *entry receives the call.
typedef BOOL (*PALISOR_PROCESS_CALL)(DWORD processId, DWORD* error);
STANDIN_API BOOL LoadPalisorInterfaceAndGetProcAddress(const char* name, HANDLE* palisorInterface, void** entry,
                                                       DWORD* error);
STANDIN_API BOOL UnLoadPalisorInterface(HANDLE palisorInterface, DWORD* error);
