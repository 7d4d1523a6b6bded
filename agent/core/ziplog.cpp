// The zip routines' own trace file.
#include <cstring>
#include <cwchar>
#include <string>

#include "agent/core/textconv.h"
#include "agent/core/ziparchive.h"
#include "platform/base/files.h"
#include "platform/base/module.h"
#include "platform/base/process_ids.h"
#include "platform/base/time.h"

namespace {

// The trace goes into the agent's event-log folder beside the running program rather than to the
// root of drive C, where any user could have placed a file or link of that name first.
bool DefaultTracePath(std::wstring& path) {
  WCHAR program[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  path.assign(program, n);
  const size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos) return false;
  path.resize(slash + 1);
  path.append(L"eventlog\\minizip.log");
  return true;
}

// A narrow text of the ANSI code page as wide text; bytes that do not decode become U+FFFD.
std::wstring Widen(const char* text) {
  std::wstring wide;
  ConvertUTF8ToWideString(text, wide);
  return wide;
}

}  // namespace

bool WriteZipLogW(const wchar_t* logPath, int, const char* text1, const char* text2, const wchar_t* message) {
  if (text1 == nullptr || text2 == nullptr || message == nullptr) return false;
  std::wstring path;
  if (logPath != nullptr) {
    path = logPath;
  } else if (!DefaultTracePath(path)) {
    return false;
  }
  FILE* file = _wfopen(path.c_str(), L"r+b");
  if (file == nullptr) file = _wfopen(path.c_str(), L"w+b");
  if (file == nullptr) return false;

  SYSTEMTIME now;
  GetLocalTime(&now);
  wchar_t head[64];
  std::swprintf(head, 64, L"%02u:%02u:%02u:%08X ", now.wHour, now.wMinute, now.wSecond, GetCurrentThreadId());
  std::wstring line(head);
  const std::wstring first = Widen(text1);
  if (first.size() < 12) line.append(12 - first.size(), L' ');
  line.append(first).append(L" ").append(Widen(text2)).append(L" ").append(message).append(L"\r\n");

  std::string bytes;
  const bool encoded = ConvertWideToUTF16LE(line, bytes);
  const bool written =
      encoded && std::fseek(file, 0, SEEK_END) == 0 && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  return written && closed;
}

bool WriteZipLog(const wchar_t* logPath, int unused, const char* text1, const char* text2, const char* message) {
  if (message == nullptr) return false;
  std::wstring wide(std::strlen(message) + 1, L'\0');
  if (!ConvertAnsiToWideChar(message, wide.data(), static_cast<int32_t>(wide.size()))) return false;
  return WriteZipLogW(logPath, unused, text1, text2, wide.c_str());
}
