#include "comm/serverlink/sllog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "agent/core/formattext.h"
#include "platform/base/files.h"
#include "platform/base/process_ids.h"
#include "platform/base/time.h"

namespace serverlink {
namespace {

// One lock serialises every line of the process, whichever object or thread writes it.
std::mutex g_lock;
std::wstring g_logPath;     // guarded by g_lock
std::wstring g_backupPath;  // guarded by g_lock

const char* LevelTag(uint32_t level) {
  if (level & kLogDebug) return "[DEBUG]";
  if (level & kLogInfo) return "[INFO]";
  if (level & kLogError) return "[ERROR]";
  return "[WARN]";
}

const char* SourceName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  return name;
}

std::string Prefix(const SYSTEMTIME& t, uint32_t level, const char* module) {
  char prefix[128];
  std::snprintf(prefix, sizeof prefix, "%02d-%02d %02d:%02d:%02d.%03d:%08X %12s %7s ", t.wDay, t.wMonth, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds, GetCurrentThreadId(), module, LevelTag(level));
  return prefix;
}

// Makes room when the log has reached its limit: the log becomes the one backup.
FILE* RotateIfFull(FILE* file, const std::wstring& logPath, const std::wstring& backupPath) {
  if (std::fseek(file, 0, SEEK_END) != 0) return file;
  const long size = std::ftell(file);
  if (size < 0 || static_cast<uint64_t>(size) < kLogRotateBytes || backupPath.empty()) return file;
  std::fclose(file);
  if (GetFileAttributesW(backupPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
    SetFileAttributesW(backupPath.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(backupPath.c_str());
  }
  MoveFileW(logPath.c_str(), backupPath.c_str());
  return _wfopen(logPath.c_str(), L"ab");
}

}  // namespace

void SetLogPaths(const std::wstring& logPath, const std::wstring& backupPath) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_logPath = logPath;
  g_backupPath = backupPath;
}

void ClearLogPaths() { SetLogPaths(std::wstring(), std::wstring()); }

std::string FunctionName(const char* signature) {
  std::string s(signature);
  for (const char* noise : {"(anonymous namespace)::", "{anonymous}::", "serverlink::"}) {
    for (size_t at; (at = s.find(noise)) != std::string::npos;) s.erase(at, std::strlen(noise));
  }
  const size_t open = s.find('(');
  if (open != std::string::npos) s.resize(open);
  const size_t space = s.rfind(' ');
  if (space != std::string::npos) s.erase(0, space + 1);
  return s;
}

bool WriteLog(const wchar_t* logPath, uint32_t level, const char* module, const char* function, const char* sourceFile,
              unsigned line, const char* format, ...) {
  if (module == nullptr || function == nullptr || sourceFile == nullptr || format == nullptr) return false;
  if ((level & (kLogError | kLogInfo)) == 0) return true;  // warning and debug lines alone are never written

  SYSTEMTIME now;
  GetLocalTime(&now);
  std::string text = Prefix(now, level, module);
  va_list args;
  va_start(args, format);
  const bool formatted = AppendFormattedV(text, format, args);
  va_end(args);
  if (!formatted) return false;
  text += " [";
  text += SourceName(sourceFile);
  text += ' ';
  text += FunctionName(function);
  text += ':';
  text += std::to_string(line);
  text += "]\r\n";

  std::lock_guard<std::mutex> lock(g_lock);
  const std::wstring path = logPath != nullptr ? std::wstring(logPath) : g_logPath;
  if (path.empty()) return false;  // no log yet: the line is dropped
  FILE* file = _wfopen(path.c_str(), L"ab");
  if (file == nullptr) return false;
  file = RotateIfFull(file, path, logPath != nullptr ? std::wstring() : g_backupPath);
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace serverlink
