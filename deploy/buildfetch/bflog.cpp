/*
 * Appends one formatted line per enabled message to a log file that is opened and closed again for
 * that line. InitLog or SetLogLevel first puts the level mask and size limit into one process-wide
 * state. WriteLog then tests the mask under the lock, formats the line without it, and takes it
 * again to rotate, write and close. As the file isn't held open between calls, rotation can rename
 * it.
 */
#include "deploy/buildfetch/bflog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "agent/core/formattext.h"
#include "agent/core/textconv.h"
#include "deploy/buildfetch/helpers.h"
#include "platform/base/files.h"
#include "platform/base/process_ids.h"
#include "platform/base/time.h"
#include "platform/profile/profile.h"

namespace buildfetch {
namespace {

constexpr DWORD kSettingChars = 260;
constexpr const WCHAR* kSection = L"ADMIN_CONSOLE_CLIENT_AGENT_LOG_SECTION";

struct LogState {
  // Made with the state, at the first log call at the latest, so no call can find it unmade; it
  // is never deleted, as a call from another object's clean-up at exit may still come.
  LogState() { InitializeLock(&lock); }
  CRITICAL_SECTION lock;  // serialises open, rotation, writing and closing
  std::wstring file = L"c:\\EventLog\\buildfetch.log";
  std::wstring backup = L"c:\\EventLog\\buildfetch.bak";
  // While this is 0, as it is before InitLog or SetLogLevel runs, WriteLog drops lines and still
  // returns true.
  DWORD mask = 0;
  DWORD limit = 512000;
};

LogState& State() {
  static LogState state;
  return state;
}

// A setting: `missing` when the key is absent, `empty` when present without a value.
std::wstring Setting(const std::wstring& ini, const WCHAR* key, const WCHAR* missing, const WCHAR* empty) {
  WCHAR value[kSettingChars] = {};
  GetPrivateProfileStringW(kSection, key, missing, value, kSettingChars, ini.c_str());
  return value[0] == L'\0' ? std::wstring(empty) : std::wstring(value);
}

std::wstring FileName(const char* sourcePath) {
  const char* slash = std::strrchr(sourcePath, '\\');
  const char* name = slash ? slash + 1 : sourcePath;
  std::wstring wide;
  if (!ConvertUTF8ToWideString(name, wide)) wide = L"?";
  return wide;
}

bool Append(std::wstring& out, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = AppendFormattedV(out, format, args);
  va_end(args);
  return ok;
}

// The first matching bit wins, so a level with several bits gets one tag: 3 (error and
// information) gives [INFO].
const WCHAR* Tag(DWORD level) {
  if (level & kLogDebug) return L"[DEBUG]";
  if (level & kLogInfo) return L"[INFO]";
  if (level & kLogError) return L"[ERROR]";
  return L"[WARN]";
}

// Returns -1 when the length can't be found; OpenRotated then goes on without rotating.
long FileLength(FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  return std::ftell(file);
}

// Opens the log for appending, rotating it first when it has reached the limit.
FILE* OpenRotated(const std::wstring& path, const std::wstring& backup, DWORD limit) {
  // Binary mode keeps the UTF-16 bytes as they are; text mode would put a 0x0D byte before each
  // 0x0A byte and shift what follows.
  FILE* file = _wfopen(path.c_str(), L"ab");
  if (file == nullptr) return nullptr;
  const long length = FileLength(file);
  // The length is tested before the write: with a limit of 512000, a file of 511990 bytes still
  // takes the next line whole and is rotated at the call after. A limit of 0, which
  // ReadLogSettings also gives for text without a leading number, turns rotation off.
  if (limit == 0 || length < 0 || static_cast<unsigned long>(length) < limit) return file;
  std::fclose(file);
  // MoveFileW doesn't replace an existing target and DeleteFileW refuses a read-only file, so the
  // old backup has its attributes reset and is deleted first. If the move fails, the reopening
  // below appends to the full file.
  if (GetFileAttributesW(backup.c_str()) != INVALID_FILE_ATTRIBUTES) {
    SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(backup.c_str());
  }
  MoveFileW(path.c_str(), backup.c_str());
  return _wfopen(path.c_str(), L"ab");
}

}  // namespace

bool ReadLogSettings(const WCHAR* programFolder, DWORD* mask, DWORD* sizeLimit) {
  if (programFolder == nullptr || mask == nullptr || sizeLimit == nullptr) return false;
  const std::wstring ini = std::wstring(programFolder) + L"config\\ovraconf.ini";
  *sizeLimit =
      static_cast<DWORD>(std::wcstoul(Setting(ini, L"logfilesize", L"512000", L"512000").c_str(), nullptr, 10));
  struct Bit {
    const WCHAR* key;
    const WCHAR* empty;
    DWORD bit;
  };
  static const Bit kBits[] = {{L"logtracelevel_error", L"1", kLogError},
                              {L"logtracelevel_warn", L"1", kLogWarn},
                              {L"logtracelevel_debug", L"0", kLogDebug},
                              {L"logtracelevel_info", L"0", kLogInfo}};
  *mask = 0;
  // An absent key leaves its bit clear; an empty one takes its row's default. Error "1", warn
  // empty, debug absent and info "1" give 1 | 4 | 2 = 7.
  for (const Bit& b : kBits) {
    if (Setting(ini, b.key, L"0", b.empty) == L"1") *mask |= b.bit;  // "1" has no case
  }
  return true;
}

void SetLogLevel(DWORD mask, DWORD sizeLimit) {
  LogState& state = State();
  LockHolder hold(&state.lock);
  state.mask = mask;
  state.limit = sizeLimit;
}

void InitLog(const WCHAR* programFolder) {
  const std::wstring folder = std::wstring(programFolder ? programFolder : L"c:\\") + L"EventLog\\";
  DWORD mask = kFallbackMask, limit = kFallbackLimit;
  if (!ReadLogSettings(programFolder, &mask, &limit)) {
    mask = kFallbackMask;
    limit = kFallbackLimit;
  }
  LogState& state = State();
  LockHolder hold(&state.lock);
  state.file = folder + L"buildfetch.log";
  state.backup = folder + L"buildfetch.bak";
  state.mask = mask;
  state.limit = limit;
}

bool WriteLog(const WCHAR* path, DWORD level, const WCHAR* module, const char* function, const char* sourceFile,
              UINT line, const WCHAR* format, ...) {
  if (module == nullptr || function == nullptr || sourceFile == nullptr || format == nullptr) return false;
  LogState& state = State();
  {
    LockHolder hold(&state.lock);
    if ((level & state.mask) == 0) return true;
  }
  const DWORD savedError = GetLastError();  // callers log their failures before they read it
  SYSTEMTIME now = {};
  GetLocalTime(&now);
  std::wstring text;
  std::wstring functionName;
  if (!ConvertUTF8ToWideString(function, functionName)) functionName = L"?";
  // Day comes before month, and the thread id is hexadecimal: "05-03 14:07:09.042:00001A2C
  // buildfetch.exe  [INFO] ". The widths only pad, so a module name longer than 12 characters
  // isn't cut.
  bool ok = Append(text, L"%02d-%02d %02d:%02d:%02d.%03d:%08X %12s %7s ", now.wDay, now.wMonth, now.wHour, now.wMinute,
                   now.wSecond, now.wMilliseconds, GetCurrentThreadId(), module, Tag(level));
  va_list args;
  va_start(args, format);
  ok = ok && AppendFormattedV(text, format, args);
  va_end(args);
  ok = ok && Append(text, L" [%s %s:%u]\r\n", FileName(sourceFile).c_str(), functionName.c_str(), line);
  std::string bytes;
  if (!ok || !ConvertWideToUTF16LE(text, bytes)) {
    SetLastError(savedError);
    return false;
  }
  LockHolder hold(&state.lock);
  FILE* file = OpenRotated(path ? std::wstring(path) : state.file, state.backup, state.limit);
  if (file == nullptr) {
    SetLastError(savedError);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Buffered bytes may reach the disk only here, so a full disk can show up as a failed close
  // after a good fwrite; both results count.
  const bool closed = std::fclose(file) == 0;
  SetLastError(savedError);
  return written && closed;
}

}  // namespace buildfetch
