// Small helpers that buildfetch's flows share: the JSON builder of the installation status, file
// checksums, the product's version and the names derived from it, registry calls that accept "|"
// for "\" in key paths, and two text helpers. None of them logs.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/base/time.h"
#include "platform/kernel/sync.h"
#include "platform/registry/registry.h"
#include "platform/wintypes.h"

namespace buildfetch {

// Builds one JSON object member by member; every setter replaces a member of that name.
class CJsonHelper {
 public:
  CJsonHelper() = default;
  ~CJsonHelper() = default;
  CJsonHelper(const CJsonHelper&) = delete;
  CJsonHelper& operator=(const CJsonHelper&) = delete;

  void SetString(const char* name, const char* value);
  void SetWideString(const char* name, const WCHAR* value);
  void SetStdString(const char* name, const std::string& value);
  void SetUInt(const char* name, uint32_t value);
  void SetByte(const char* name, uint8_t value);
  void SetUShort(const char* name, uint16_t value);
  bool SetInt64(const char* name, int64_t value);
  bool SetInt(const char* name, int32_t value);
  // Milliseconds since 1970 of the fields read as local time with daylight saving taken as not in
  // effect: in summer an hour later than the true instant. The time's milliseconds are dropped.
  bool SetTime(const char* name, const SYSTEMTIME& time);
  // The compact text (sorted members, no blanks, a final line feed) in a new heap text; null on
  // failure. Release it with FreeText.
  char* GetText() const;
  static void FreeText(char* text);

 private:
  Json::Value value_;
};

// Seconds since 1970 of calendar fields read as local standard time (mktime, isdst 0); -1 when
// they do not convert.
int64_t StandardLocalSeconds(const SYSTEMTIME& time);

bool TmToSystemTime(const std::tm* broken, SYSTEMTIME* time);

// The standard CRC-32 of a whole file. False for null arguments or a file that cannot be read.
bool CalculateCheckSum(const WCHAR* path, uint32_t* checksum);

// Appends the text's UTF-16LE code units and CR LF (the file is created when missing). Returns the
// close result, -1 when the file cannot be opened.
int AppendLineToFile(const WCHAR* path, const WCHAR* text);

// The template with its first "__DATE__" and its first "__TIME__" replaced; empty for a null
// argument.
std::wstring ReplaceDateTimeMacros(const WCHAR* pattern, const WCHAR* date, const WCHAR* time);

// The product's version from MSICONF.DAT beside the program (`programFolder`), else in the
// product folder (`productFolder`, may be null). Both folders end with a backslash.
bool GetMsiConfVersionIn(const WCHAR* programFolder, const WCHAR* productFolder, int16_t* major, int16_t* minor);

inline constexpr int kProductClientAgent = 1;
inline constexpr int kProductAgentServer = 2;
// "AGENTSVC1001.EXE" / "HUBSVC1001.EXE" and "CLIENT AGENT 10.1" / "AGENT SERVER 10.1" for a version.
bool FormatProductExeName(int16_t major, int16_t minor, WCHAR* text, DWORD chars, int kind);
bool FormatProductServiceName(int16_t major, int16_t minor, WCHAR* text, DWORD chars, int kind);

// Registry helpers whose key paths may use "|" for "\".
std::wstring RegistryPath(const WCHAR* keyPath);
bool IsRegistryKeyValuePresent(HKEY root, const WCHAR* keyPath, const WCHAR* valueName);
bool GetRegistryValue(HKEY root, const WCHAR* keyPath, const WCHAR* valueName, BYTE* data, DWORD* dataBytes);
bool CreateRegistryKey(HKEY root, const WCHAR* keyPath);
bool SetRegistryValue(HKEY root, const WCHAR* keyPath, const WCHAR* valueName, DWORD type, const BYTE* data,
                      DWORD dataBytes);
bool SetRegistryValue32(HKEY root, const WCHAR* keyPath, const WCHAR* valueName, DWORD type, const BYTE* data,
                        DWORD dataBytes);

// The lock wrappers: a critical section of the process. Enter and leave answer true (false only for
// a null lock).
void InitializeLock(LPCRITICAL_SECTION lock);
void DeleteLock(LPCRITICAL_SECTION lock);
bool EnterLock(LPCRITICAL_SECTION lock);
bool LeaveLock(LPCRITICAL_SECTION lock);

// Holds a lock of the wrappers for a scope.
class LockHolder {
 public:
  explicit LockHolder(LPCRITICAL_SECTION lock) : lock_(lock) { EnterLock(lock_); }
  ~LockHolder() { LeaveLock(lock_); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  LPCRITICAL_SECTION lock_;
};

}  // namespace buildfetch
