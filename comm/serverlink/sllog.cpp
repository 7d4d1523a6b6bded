#include "comm/serverlink/sllog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "agent/core/formattext.h"
#include "platform/base/files.h"
#include "platform/base/handles.h"
#include "platform/base/process_ids.h"
#include "platform/base/time.h"

namespace serverlink {
namespace {

// The log file stays open between lines. Each line first asks the open file whether it still has
// a name: a log deleted, or replaced by another file, is opened again by its path.
class OpenLog {
 public:
  ~OpenLog() { Close(); }
  // The open file of `path` (opened or created when needed; INVALID_HANDLE_VALUE on failure) and its
  // size.
  HANDLE For(const std::wstring& path, uint64_t& size) {
    if (file_ != INVALID_HANDLE_VALUE && path == path_) {
      FILE_STANDARD_INFO facts{};
      if (GetFileInformationByHandleEx(file_, FileStandardInfo, &facts, sizeof facts) && facts.NumberOfLinks != 0 &&
          !facts.DeletePending) {
        size = static_cast<uint64_t>(facts.EndOfFile.QuadPart);
        return file_;
      }
    }
    Close();
    // Appends only: lines of other processes writing the same log never overlap ours.
    file_ = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER bytes{};
    if (file_ == INVALID_HANDLE_VALUE || !GetFileSizeEx(file_, &bytes)) {
      Close();
      return INVALID_HANDLE_VALUE;
    }
    path_ = path;
    size = static_cast<uint64_t>(bytes.QuadPart);
    return file_;
  }
  void Close() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    path_.clear();
  }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::wstring path_;
};

// One lock serialises every line of the process, whichever object or thread writes it.
std::mutex g_lock;
std::wstring g_logPath;     // guarded by g_lock
std::wstring g_backupPath;  // guarded by g_lock
OpenLog g_open;             // guarded by g_lock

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
HANDLE RotateIfFull(HANDLE file, uint64_t size, const std::wstring& logPath, const std::wstring& backupPath) {
  if (size < kLogRotateBytes || backupPath.empty()) return file;
  g_open.Close();
  if (GetFileAttributesW(backupPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
    SetFileAttributesW(backupPath.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(backupPath.c_str());
  }
  MoveFileW(logPath.c_str(), backupPath.c_str());
  return g_open.For(logPath, size);
}

}  // namespace

void SetLogPaths(const std::wstring& logPath, const std::wstring& backupPath) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_logPath = logPath;
  g_backupPath = backupPath;
  g_open.Close();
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
  uint64_t size = 0;
  HANDLE file = g_open.For(path, size);
  if (file == INVALID_HANDLE_VALUE) return false;
  file = RotateIfFull(file, size, path, logPath != nullptr ? std::wstring() : g_backupPath);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

}  // namespace serverlink
