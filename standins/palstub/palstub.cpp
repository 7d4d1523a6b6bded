/*
 * Plays a protection feature's interface module: it answers from an INI file and records the calls
 * in two log files, all beside the module. Callers either use the direct trust and untrust
 * exports, or load the interface, get a function pointer for a named entry, call it with a process
 * id and unload the interface again. Both ways log through Append, and nothing is really trusted
 * or guarded.
 */
#include "standins/palstub/palstub.h"

#include <cstdlib>
#include <string>

#include "platform/base/files.h"

namespace {

// The fallback applies only to a missing key or file. A key that is present but empty returns
// empty text, which Flag then reads as 0.
std::wstring Setting(const wchar_t* key, const wchar_t* fallback) {
  std::wstring ini, value;
  if (standins::FileBesideModule(reinterpret_cast<const void*>(&Setting), palstub::kSettingsFile, ini) &&
      standins::ReadModuleSetting(ini, palstub::kSection, key, value)) {
    return value;
  }
  return fallback;
}

// Only the exact text "1" counts as yes; "01" or "true" gives 0.
BYTE Flag(const wchar_t* key) { return Setting(key, L"1") == L"1" ? 1 : 0; }

// Logging is best effort: a file that cannot be found or opened drops the line and leaves the
// caller's result unchanged. Append access alone makes the write land at the end of the file, so
// no seek is needed.
void Append(const wchar_t* log, const std::string& line) {
  std::wstring path;
  if (!standins::FileBesideModule(reinterpret_cast<const void*>(&Setting), log, path)) return;
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

void Log(const char* what, ULONGLONG value) {
  Append(palstub::kCallLog, std::string(what) + " " + std::to_string(value) + "\n");
}

// The one interface a caller loads: any non-null value that the unload gets back.
int gInterface;

BOOL ProcessCall(const char* what, DWORD processId, DWORD* error) {
  // The configured error returns before the Log call, so a failed call leaves no line in the call
  // log.
  const DWORD failure = static_cast<DWORD>(wcstoul(Setting(L"TrustMeError", L"0").c_str(), nullptr, 10));
  if (failure != 0) {
    if (error != nullptr) *error = failure;
    return FALSE;
  }
  Log(what, processId);
  if (error != nullptr) *error = 0;
  return TRUE;
}

BOOL TrustMeCall(DWORD processId, DWORD* error) { return ProcessCall("trustme", processId, error); }
BOOL UntrustMeCall(DWORD processId, DWORD* error) { return ProcessCall("untrustme", processId, error); }

}  // namespace

STANDIN_API BYTE IsPalisorSupportedOS() { return Flag(L"Supported"); }
STANDIN_API BYTE IsPalisorInstalled() { return Flag(L"Installed"); }

STANDIN_API void TrustServiceProcessForEntity(ULONGLONG* trustValue) {
  if (trustValue == nullptr) return;
  // Here an empty value also selects the default, while text that is not a number becomes 0.
  const std::wstring text = Setting(L"TrustValue", L"");
  *trustValue = text.empty() ? palstub::kDefaultTrustValue : wcstoull(text.c_str(), nullptr, 10);
  Log("trust", *trustValue);
}

STANDIN_API void UntrustServiceProcessForEntity(ULONGLONG trustValue) { Log("untrust", trustValue); }

STANDIN_API BOOL LoadPalisorInterfaceAndGetProcAddress(const char* name, HANDLE* palisorInterface, void** entry,
                                                       DWORD* error) {
  if (name == nullptr || palisorInterface == nullptr || entry == nullptr || error == nullptr) return FALSE;
  const std::string wanted = name;
  // Logged before the name is checked, so a request for an unknown entry is recorded too.
  Append(palstub::kInterfaceLog, "load " + wanted + "\n");
  PALISOR_PROCESS_CALL call = wanted == "PL_TrustMe"     ? &TrustMeCall
                              : wanted == "PL_UntrustMe" ? &UntrustMeCall
                                                         : nullptr;
  if (call == nullptr) {
    *error = ERROR_PROC_NOT_FOUND;
    return FALSE;
  }
  *palisorInterface = &gInterface;
  *entry = reinterpret_cast<void*>(call);
  *error = 0;
  return TRUE;
}

STANDIN_API BOOL UnLoadPalisorInterface(HANDLE palisorInterface, DWORD* error) {
  // Recorded before the handle is compared, so an unload with a wrong handle also shows in the
  // log.
  Append(palstub::kInterfaceLog, "unload\n");
  if (error != nullptr) *error = palisorInterface == &gInterface ? 0 : ERROR_INVALID_HANDLE;
  return palisorInterface == &gInterface ? TRUE : FALSE;
}
