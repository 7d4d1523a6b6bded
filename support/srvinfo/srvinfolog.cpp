/*
 * Builds one log line in memory as UTF-16LE and appends it to a file, first moving a file that has
 * reached the size limit to a single backup. WriteSrvInfoLog drops unwanted levels, settles the
 * two paths, formats the prefix, the caller's text and the source position, and only then takes
 * the lock. Under that lock the file is opened, measured, rotated if full, written and closed, so
 * no handle outlives a call. The mutex is the one piece of state that calls share, and it orders
 * only the threads of this process.
 */
#include "support/srvinfo/srvinfolog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "agent/core/formattext.h"
#include "agent/core/textconv.h"
#include "platform/base/files.h"
#include "platform/base/module.h"
#include "platform/base/process_ids.h"
#include "platform/base/time.h"

namespace srvinfo {
namespace {

std::mutex& LogLock() {
  static std::mutex lock;
  return lock;
}

// The module handle of this library (the program's, when the code is linked into a program).
HMODULE OwnModule() {
  HMODULE module = nullptr;
  // The address of this function picks the module that contains it. The reference count is left
  // alone, so the handle must not be freed.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<const WCHAR*>(&OwnModule), &module);
  return module;
}

// The order of the tests decides for mixed levels: a level with both the information and the error
// bit is tagged [INFO]. [WARN] is what remains when none of the three bits is set.
const wchar_t* Tag(DWORD level) {
  if (level & LOG_LEVEL_DEBUG) return L"[DEBUG]";
  if (level & LOG_LEVEL_INFO) return L"[INFO]";
  if (level & LOG_LEVEL_ERROR) return L"[ERROR]";
  return L"[WARN]";
}

// A narrow name as wide text; bytes that do not decode become U+FFFD.
std::wstring Widen(const char* text) {
  std::wstring wide;
  ConvertUTF8ToWideString(text, wide);
  return wide;
}

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '\\');
  return slash != nullptr ? slash + 1 : path;
}

// Leaves the position at the end of the file. A failure gives -1, which is below the limit, so it
// never starts a rotation.
long long FileSize(FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  return static_cast<long long>(ftello(file));
}

// Moves a full log to the backup (an older backup goes) and opens a new log.
FILE* Rotate(FILE* file, const std::wstring& log, const std::wstring& backup) {
  std::fclose(file);
  if (GetFileAttributesW(backup.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // A read-only backup could not be deleted, and MoveFileW does not replace an existing file, so
    // the old backup has to go first.
    SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(backup.c_str());
  }
  MoveFileW(log.c_str(), backup.c_str());
  // Append mode keeps the old lines if the move did not succeed.
  return _wfopen(log.c_str(), L"ab");
}

}  // namespace

bool DefaultLogPaths(std::wstring& log, std::wstring& backup) {
  // Beside the library in the agent's event-log folder: a folder that only administrators can
  // create, unlike a folder at the root of drive C.
  WCHAR path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(OwnModule(), path, MAX_PATH);
  // A result of MAX_PATH means that the path was cut short, so it is refused like a failure.
  if (n == 0 || n >= MAX_PATH) return false;
  std::wstring folder(path, n);
  const size_t slash = folder.rfind(L'\\');
  if (slash == std::wstring::npos) return false;
  folder.resize(slash + 1);
  folder += L"eventlog\\";
  log = folder + L"srvinfo.log";
  backup = folder + L"srvinfo.bkp";
  return true;
}

bool WriteSrvInfoLog(const wchar_t* logFile, DWORD level, const char* module, const char* function,
                     const char* sourceFile, DWORD line, const wchar_t* format, ...) {
  if (module == nullptr || function == nullptr || sourceFile == nullptr || format == nullptr) return false;
  if ((level & kLogMask) == 0) return true;

  std::wstring log;
  std::wstring backup;
  if (logFile != nullptr) {
    log = logFile;
    // The dot counts as an extension only if no backslash follows it: "C:\a\x.log" gives
    // "C:\a\x.bkp", but "C:\a.b\x" gives "C:\a.b\x.bkp".
    const size_t dot = log.rfind(L'.');
    backup =
        (dot != std::wstring::npos && log.find(L'\\', dot) == std::wstring::npos ? log.substr(0, dot) : log) + L".bkp";
  } else if (!DefaultLogPaths(log, backup)) {
    return false;
  }

  SYSTEMTIME now;
  GetLocalTime(&now);
  wchar_t prefix[128];
  std::swprintf(prefix, 128, L"%02u-%02u %02u:%02u:%02u.%03u:%08X %12ls %7ls ", now.wDay, now.wMonth, now.wHour,
                now.wMinute, now.wSecond, now.wMilliseconds, GetCurrentThreadId(), Widen(module).c_str(), Tag(level));
  std::wstring text(prefix);
  va_list args;
  va_start(args, format);
  const bool formatted = AppendFormattedV(text, format, args);
  va_end(args);
  if (!formatted) return false;
  text += L" [" + Widen(BaseName(sourceFile)) + L" " + Widen(function) + L":" + std::to_wstring(line) + L"]\r\n";
  std::string bytes;
  if (!ConvertWideToUTF16LE(text, bytes)) return false;

  // Held from opening to closing. Otherwise two threads could both find the file full, and the
  // second would replace the fresh backup with an almost empty log.
  const std::lock_guard<std::mutex> hold(LogLock());
  FILE* file = _wfopen(log.c_str(), L"ab");
  if (file == nullptr) return false;
  if (FileSize(file) >= kLogSizeLimit) {
    file = Rotate(file, log, backup);
    if (file == nullptr) return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // The close comes first so that it runs even after a short write. It also flushes the buffer, so
  // its failure counts as a failed write.
  return std::fclose(file) == 0 && written;
}

}  // namespace srvinfo
