// prepsetup's internal routines, shared by its sources and reached by the tests.
#pragma once

#include <exception>
#include <string>

#include "platform/registry/registry.h"
#include "platform/wintypes.h"
#include "support/tracelog/tracelog.h"

#define PREPSETUP_LOG(level, format, ...) TRACE_LOG(level, "prepsetup.dll", format __VA_OPT__(, ) __VA_ARGS__)
#define PREPSETUP_LOGA(level, format, ...) TRACE_LOGA(level, "prepsetup.dll", format __VA_OPT__(, ) __VA_ARGS__)

namespace prepsetup {

inline constexpr size_t kPathChars = MAX_PATH;
inline constexpr size_t kAddressChars = MAX_PATH;
inline constexpr size_t kSpAddressChars = 2084;
inline constexpr size_t kAvAddressChars = 1042;
inline constexpr const char* kBusyEventBase = "buildfetch_1.0";

// Starts `program` (relative to the agent folder when `relative` is 1) with `parameters` after its
// quoted path; waits for it to end when `wait` is 1. The parameters are never logged: the removal
// request's hold a credential.
bool ExecFile(const WCHAR* program, DWORD relative, DWORD show, DWORD wait, const WCHAR* parameters);

// The second way to start a program when creating its process failed: through the shell, hidden,
// with the path quoted and both texts in UTF-8.
bool ShellStart(const std::wstring& program, const std::wstring& arguments);

// Whether the file at `path` carries a trusted signature of the maker, or of the signer of this
// library (the narrow form of buildfetch's signature check, without its registry record).
bool IsSignedByMakerOrUs(const char* path);

// An address as the launchers take it: converted from the ANSI code page when it fits `chars`
// (terminator included), else empty. An address holding a blank, a double quote or a control
// character would change the command line's shape, so it is taken as empty too. `refused` tells
// whether a non-empty address was dropped.
std::wstring ConvertAddress(const char* address, size_t chars, bool* refused = nullptr);

// A wide text as UTF-8 (the ANSI code page here); false when it cannot be converted.
bool WideToUtf8Text(const std::wstring& text, std::string* out);

// The agent folder with its trailing backslash; false when it cannot be read.
bool AgentFolder(std::wstring* folder);

// Whether buildfetch's single-instance event exists, under the versioned or the plain name.
bool BuildfetchRunning();

// Registry readers: the Windows error code, 0 on success; -1 for a missing argument.
LONG GetRegValueExW(HKEY hive, const WCHAR* key, const WCHAR* value, BYTE* buffer, DWORD bytes);
LONG GetRegValueExA(HKEY hive, const char* key, const char* value, BYTE* buffer, DWORD bytes);

// The wide reader opens its key through this opener; a test puts one in its place to make a read
// fail as a registry under strain does (null restores the registry's own).
using KeyOpenerW = LONG (*)(HKEY hive, const WCHAR* key, DWORD options, REGSAM access, HKEY* result);
void SetKeyOpenerForTest(KeyOpenerW opener);

// 0 when the product is installed and managed by an agent of this version, a Windows error code
// from a registry read, or -1.
LONG CheckForIsAVInstalled();
// The App Paths key of the stand-alone update manager for the agent's version.
bool StandAloneUmKey(std::wstring* key);
bool ReadProductInfo(const WCHAR* folder, char* company, char* product);

// No exception leaves an export: one is logged and the export answers false.
template <class Body>
bool Guarded(Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    PREPSETUP_LOGA(LOG_LEVEL_DEBUG, "Exception : %s", e.what());
  } catch (...) {
    PREPSETUP_LOG(LOG_LEVEL_DEBUG, L"Found Global Exception");
  }
  return false;
}

}  // namespace prepsetup
