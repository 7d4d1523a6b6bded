// buildfetch's own text log: UTF-16LE lines in EventLog\buildfetch.log below the program folder,
// one backup generation (buildfetch.bak), level bits and size limit read once at start.
#pragma once

#include "platform/wintypes.h"

namespace buildfetch {

inline constexpr DWORD kLogError = 1;
inline constexpr DWORD kLogInfo = 2;
inline constexpr DWORD kLogWarn = 4;
inline constexpr DWORD kLogDebug = 8;

// Fallbacks when the program folder is unknown: error and information, 10 MiB.
inline constexpr DWORD kFallbackMask = 3;
inline constexpr DWORD kFallbackLimit = 0xA00000;

// Reads the level mask and size limit from config\ovraconf.ini below `programFolder` (with its
// trailing backslash). False only for a null folder; a missing file gives mask 0 and 512000.
bool ReadLogSettings(const WCHAR* programFolder, DWORD* mask, DWORD* sizeLimit);

// Sets the log and backup files below `programFolder` (null: "c:\") and the level state from its
// settings (the fallbacks when the folder is null). Called once by the entry.
void InitLog(const WCHAR* programFolder);
// The level state alone (tests, the entry's fallback).
void SetLogLevel(DWORD mask, DWORD sizeLimit);

// Writes one line. `path` null means the process's log file. False when a required argument is
// missing or the line cannot be written; true without writing when the level is masked off.
bool WriteLog(const WCHAR* path, DWORD level, const WCHAR* module, const char* function, const char* sourceFile,
              UINT line, const WCHAR* format, ...);

}  // namespace buildfetch

#define BF_LOG(level, ...) \
  ::buildfetch::WriteLog(nullptr, (level), L"buildfetch.exe", __func__, __FILE__, __LINE__, __VA_ARGS__)
