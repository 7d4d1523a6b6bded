#include "agent/core/textconv.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/base/textconv.h"

// Every conversion asks the system for the size first and converts only into a buffer known to be
// large enough, so the system's conversion never truncates behind our back.

namespace {

bool WideToNarrow(UINT codePage, const wchar_t* text, std::string& out) {
  const int needed = WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return false;
  std::vector<char> buffer(static_cast<size_t>(needed), '\0');
  if (WideCharToMultiByte(codePage, 0, text, -1, buffer.data(), needed, nullptr, nullptr) <= 0) return false;
  out.assign(buffer.data());
  return true;
}

bool NarrowToWide(UINT codePage, DWORD flags, const char* text, std::wstring& out) {
  const int needed = MultiByteToWideChar(codePage, flags, text, -1, nullptr, 0);
  if (needed <= 0) return false;
  std::vector<wchar_t> buffer(static_cast<size_t>(needed), L'\0');
  if (MultiByteToWideChar(codePage, flags, text, -1, buffer.data(), needed) <= 0) return false;
  out.assign(buffer.data());
  return true;
}

// Into a caller's buffer: fails unless the text and its terminator fit.
bool NarrowToWideBuffer(UINT codePage, DWORD flags, const char* text, wchar_t* out, int outChars) {
  const int needed = MultiByteToWideChar(codePage, flags, text, -1, nullptr, 0);
  if (needed <= 0 || needed > outChars) return false;
  return MultiByteToWideChar(codePage, flags, text, -1, out, outChars) > 0;
}

}  // namespace

bool ConvertWideCharToUTF8(const wchar_t* text, std::string& out) {
  if (text == nullptr) return false;
  return WideToNarrow(CP_UTF8, text, out);
}

bool ConvertWideStringToUTF8(std::wstring text, std::string& out) {
  return WideToNarrow(CP_UTF8, text.c_str(), out);
}

bool ConvertUTF8ToWideChar(std::string text, wchar_t* out, uint32_t outChars) {
  if (out == nullptr || outChars == 0) return false;
  const size_t chars = outChars > INT_MAX ? INT_MAX : outChars;
  std::wmemset(out, L'\0', chars);
  if (NarrowToWideBuffer(CP_UTF8, 0, text.c_str(), out, static_cast<int>(chars))) return true;
  std::wmemset(out, L'\0', chars);
  return false;
}

bool ConvertUTF8ToWideString(std::string text, std::wstring& out) {
  return NarrowToWide(CP_UTF8, 0, text.c_str(), out);
}

bool ConvertWideCharToAnsi(const wchar_t* text, char* out, int32_t outBytes) {
  if (text == nullptr || out == nullptr || outBytes <= 0) return false;
  const int needed = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0 || needed > outBytes) return false;
  return WideCharToMultiByte(CP_ACP, 0, text, -1, out, outBytes, nullptr, nullptr) > 0;
}

bool ConvertAnsiToWideChar(const char* text, wchar_t* out, int32_t outChars) {
  if (text == nullptr || out == nullptr || outChars <= 0) return false;
  return NarrowToWideBuffer(CP_ACP, MB_PRECOMPOSED, text, out, outChars);
}

size_t ReplaceSpacesWithUnderscores(wchar_t* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  for (; text[n] != L'\0'; ++n) {
    if (text[n] == L' ') text[n] = L'_';
  }
  return n;
}

bool SafeCopyString(const char* source, char* destination, uint32_t size) {
  if (source == nullptr || destination == nullptr || size == 0) return false;
  const size_t n = strnlen(source, size - 1);
  std::memcpy(destination, source, n);
  destination[n] = '\0';
  return true;
}
