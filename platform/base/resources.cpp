#include "platform/base/resources.h"

#include <algorithm>
#include <string>

#include "platform/base/module.h"
#include "platform/base/textconv.h"

namespace {

// The whole text `id` of the module, or false with the last error set.
bool ReadText(HINSTANCE module, UINT id, std::wstring& text) {
  if (module == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  auto reader = reinterpret_cast<STRING_RESOURCE_READER>(GetProcAddress(module, STRING_RESOURCE_EXPORT));
  if (reader == nullptr) {
    // An unknown handle keeps the loader's answer; a module without the export has no texts.
    if (GetLastError() == ERROR_PROC_NOT_FOUND) SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  // Resource texts are short; grow only for the rare long one.
  for (int chars = 512; chars <= (1 << 20); chars *= 4) {
    std::wstring buffer(static_cast<size_t>(chars), L'\0');
    const int n = reader(id, buffer.data(), chars);
    if (n < 0) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return false;
    }
    if (n < chars - 1) {
      text.assign(buffer.data(), static_cast<size_t>(n));
      if (text.empty()) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return !text.empty();
    }
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return false;
}

}  // namespace

extern "C" int LoadStringW(HINSTANCE module, UINT id, WCHAR* buffer, int bufferChars) {
  if (buffer == nullptr || bufferChars < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  buffer[0] = L'\0';
  std::wstring text;
  if (!ReadText(module, id, text)) return 0;
  const size_t n = std::min(text.size(), static_cast<size_t>(bufferChars - 1));
  text.copy(buffer, n);
  buffer[n] = L'\0';
  return static_cast<int>(n);
}

extern "C" int LoadStringA(HINSTANCE module, UINT id, char* buffer, int bufferBytes) {
  if (buffer == nullptr || bufferBytes < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  buffer[0] = '\0';
  std::wstring text;
  if (!ReadText(module, id, text)) return 0;
  // Character by character, so that a cut never leaves half a UTF-8 sequence.
  std::string out;
  for (const wchar_t c : text) {
    std::string one;
    if (!plat::WideToUtf8(std::wstring_view(&c, 1), one)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    if (out.size() + one.size() > static_cast<size_t>(bufferBytes - 1)) break;
    out += one;
  }
  out.copy(buffer, out.size());
  buffer[out.size()] = '\0';
  return static_cast<int>(out.size());
}
