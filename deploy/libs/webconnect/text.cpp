/*
 * Turns wide text into the bytes that leave the library: ANSI text in a caller's buffer, or
 * UTF-16LE entries at the end of the log. Both conversions run twice, first to measure and then to
 * write.
 */
#include <cwchar>
#include <string>

#include "deploy/libs/filestub/filestub.h"
#include "deploy/libs/webconnect/webconnect_internal.h"
#include "platform/base/textconv.h"

namespace webconnect {

int WideToAnsiString(LPCWSTR text, char* out, int size) {
  if (text == nullptr || out == nullptr || size <= 0) return 0;
  // Measured first: a text that does not fit with its terminator fails whole.
  const int needed = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0 || needed > size) return 0;
  const int written = WideCharToMultiByte(CP_ACP, 0, text, -1, out, size, nullptr, nullptr);
  // The counts include the terminator: "abc" takes 4 bytes in a single-byte code page and returns
  // 3, while an empty text returns 0 just as a failure does.
  return written > 0 ? written - 1 : 0;
}

bool WithinLimit(LPCWSTR text, size_t limit) { return text == nullptr || std::wcslen(text) <= limit; }

void AppendLog(const std::wstring& line) {
  const std::wstring entry = line + L"\r\n";
  const int bytes = WideCharToUTF16LE(entry.c_str(), static_cast<int>(entry.size()), nullptr, 0);
  if (bytes <= 0) return;
  std::string utf16(static_cast<size_t>(bytes), '\0');
  if (WideCharToUTF16LE(entry.c_str(), static_cast<int>(entry.size()), reinterpret_cast<BYTE*>(utf16.data()), bytes) !=
      bytes) {
    return;
  }
  HANDLE file = my_open_create(kLogPath, FS_O_BINARY | FS_O_CREAT | FS_O_RDWR, FS_S_IREAD | FS_S_IWRITE);
  if (file == INVALID_HANDLE_VALUE) return;
  // The open flags hold no append mode, so seek to the end.
  my_lseek(file, 0, 2);
  my_write(file, utf16.data(), static_cast<DWORD>(utf16.size()));
  my_close(file);
}

}  // namespace webconnect
