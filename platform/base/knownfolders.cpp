#include "platform/base/knownfolders.h"

#include <string>
#include <string_view>

namespace {

// The system's buffer rule for folder queries: the length without the terminator when the text
// fits, else the size needed with it (and nothing written).
DWORD CopyOut(std::wstring_view text, WCHAR* buffer, DWORD bufferChars) {
  if (buffer == nullptr || bufferChars < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return static_cast<DWORD>(text.size());
}

}  // namespace

extern "C" DWORD GetWindowsDirectoryW(WCHAR* buffer, UINT bufferChars) {
  return CopyOut(plat::kWindowsFolder, buffer, bufferChars);
}

extern "C" DWORD GetSystemDirectoryW(WCHAR* buffer, UINT bufferChars) {
  return CopyOut(plat::kSystemFolder, buffer, bufferChars);
}

extern "C" DWORD GetTempPathW(DWORD bufferChars, WCHAR* buffer) {
  return CopyOut(std::wstring(plat::kTempFolder) + L"\\", buffer, bufferChars);
}
