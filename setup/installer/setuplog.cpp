/*
 * Builds one-line log records and appends them to a UTF-16LE file. The two printf-style writers
 * test the level against the shared settings, format the message to a bounded length and hand it
 * to WriteSetupLogLine, which picks the file, adds time, thread and program, and appends the line
 * under a mutex. The settings are read without a lock, so they have to be filled in before other
 * threads start to log. A bad format or an overlong message is replaced by an error text, and the
 * caller is not told.
 */
#include "setup/installer/setuplog.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>

#include "platform/base/files.h"
#include "platform/base/lowio.h"
#include "platform/base/module.h"
#include "platform/base/process_ids.h"
#include "platform/base/textconv.h"
#include "platform/base/time.h"
#include "platform/base/winformat.h"

namespace setup {
namespace {

constexpr const wchar_t* kFallbackFile = L"kvxlog.log";
constexpr const wchar_t* kInsufficientBuffer = L"LOG ERROR: Insufficient buffer.";
constexpr const wchar_t* kFormatFailed = L"LOG ERROR";

// GetModuleFileNameW returns the buffer size when it has to cut the path, so a result of MAX_PATH
// counts as a failure. The empty string then leads callers to the fallback file or to UNKNOWN.
std::wstring ProgramPath() {
  WCHAR path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? std::wstring() : std::wstring(path, n);
}

// Levels are bits: with a mask of 1, level 2 gives 2 & 1 = 0 and is dropped. Level 0 is dropped
// under every mask.
bool Writable(DWORD level) {
  const SetupLogSettings& s = SetupLog();
  return s.enabled != 0 && (level & s.levelMask) != 0;
}

// Formats into a message of at most `chars` - 1 characters; the error texts take its place when it
// does not fit or the format is bad.
std::wstring Message(size_t chars, const wchar_t* format, va_list args) {
  va_list counting;
  // Counting uses up an argument list, so it works on a copy and `args` stays usable for the real
  // formatting below.
  va_copy(counting, args);
  const int needed = _vscwprintf(format, counting);
  va_end(counting);
  if (needed < 0) return kFormatFailed;
  // The terminator needs a place too: with `chars` at 2048, a text of 2047 characters fits and one
  // of 2048 does not.
  if (static_cast<size_t>(needed) >= chars) return kInsufficientBuffer;
  std::wstring text(static_cast<size_t>(needed) + 1, L'\0');
  if (_vsnwprintf_s(text.data(), text.size(), _TRUNCATE, format, args) != needed) return kFormatFailed;
  text.resize(static_cast<size_t>(needed));
  return text;
}

// One write of the whole line in append mode: lines of other threads and processes never land
// inside it.
void AppendLine(const std::wstring& path, const std::wstring& line) {
  // One wide character becomes at most a surrogate pair, which is 4 bytes in UTF-16.
  std::string bytes(line.size() * 4, '\0');
  const int n = WideCharToUTF16LE(line.data(), static_cast<int>(line.size()), reinterpret_cast<BYTE*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
  if (n <= 0) return;
  bytes.resize(static_cast<size_t>(n));
  int fd = -1;
  // Binary mode keeps the line end as built, and _SH_DENYNO lets other processes have the file
  // open at the same time.
  if (_wsopen_s(&fd, path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0)
    return;
  _write(fd, bytes.data(), static_cast<unsigned int>(bytes.size()));
  _close(fd);
}

}  // namespace

SetupLogSettings& SetupLog() {
  static SetupLogSettings settings;
  return settings;
}

std::wstring FormatSetupLogLine(const SYSTEMTIME* t, DWORD threadId, const wchar_t* program, const wchar_t* function,
                                const wchar_t* message) {
  wchar_t head[96];
  if (t != nullptr) {
    std::swprintf(head, 96, L"%02u-%02u-%04u %02u:%02u:%02u", t->wDay, t->wMonth, t->wYear, t->wHour, t->wMinute,
                  t->wSecond);
  } else {
    std::swprintf(head, 96, L"%17ls", L"");
  }
  wchar_t middle[96];
  std::swprintf(middle, 96, L" %08X %12ls ", static_cast<unsigned>(threadId), program);
  // The message is joined on and not formatted again, so percent signs in it stay as they are.
  return std::wstring(head) + middle + function + L" " + message + L"\r\n";
}

std::wstring DefaultSetupLogPath(std::wstring programPath) {
  // "C:\a\tool.exe" becomes "C:\a\tool.log"; "tool.html", with its dot five places from the end,
  // and an empty path give the fallback.
  if (programPath.size() < 5 || programPath[programPath.size() - 4] != L'.') return kFallbackFile;
  programPath.replace(programPath.size() - 4, 4, L".log");
  return programPath;
}

std::wstring SetupLogFilePath() {
  const wchar_t* set = SetupLog().filePath;
  // A set path of MAX_PATH characters or more goes to the fallback name, not to the path derived
  // from the program.
  if (set != nullptr) return std::wcslen(set) < MAX_PATH ? set : kFallbackFile;
  return DefaultSetupLogPath(ProgramPath());
}

std::wstring SetupLogProgramName() {
  if (SetupLog().programName != nullptr) return SetupLog().programName;
  const std::wstring path = ProgramPath();
  if (path.empty()) return L"UNKNOWN";
  const size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Does not look at `enabled` or the level mask; the two formatting writers do that before they
// call. The time is taken before the lock, so lines of two threads may stand in the file in the
// other order than their stamps.
void WriteSetupLogLine(const wchar_t* function, const wchar_t* message) {
  if (function == nullptr || message == nullptr) return;
  static std::mutex lock;  // one line at a time within the process
  const std::wstring path = SetupLogFilePath();
  SYSTEMTIME now;
  GetLocalTime(&now);
  const std::wstring line =
      FormatSetupLogLine(&now, GetCurrentThreadId(), SetupLogProgramName().c_str(), function, message);
  std::lock_guard<std::mutex> hold(lock);
  AppendLine(path, line);
}

int WriteSetupLog(DWORD level, const wchar_t* function, const wchar_t* format, ...) {
  if (function == nullptr || format == nullptr || !Writable(level)) return 0;
  va_list args;
  va_start(args, format);
  const std::wstring message = Message(kLogMessageChars, format, args);
  va_end(args);
  WriteSetupLogLine(function, message.c_str());
  return 0;
}

void WriteSetupLogSized(DWORD level, const wchar_t* function, size_t chars, const wchar_t* format, ...) {
  if (function == nullptr || format == nullptr || chars == 0 || !Writable(level)) return;
  va_list args;
  va_start(args, format);
  const std::wstring message = Message(chars, format, args);
  va_end(args);
  WriteSetupLogLine(function, message.c_str());
}

}  // namespace setup
