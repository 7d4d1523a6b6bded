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

bool ConvertWideStringToUTF8(std::wstring text, std::string& out) { return WideToNarrow(CP_UTF8, text.c_str(), out); }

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

namespace {

// The system's conversions take sizes as int: a longer text is beyond them.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// Converts `in` in one pass into an output of `bound` units, enough for any result, then keeps what
// was written. An empty input converts to an empty output: the system's functions refuse size 0.
template <class Out, class Convert>
bool ConvertBounded(size_t inSize, size_t bound, Out& out, Convert convert) {
  if (inSize == 0) {
    out.clear();
    return true;
  }
  if (!FitsInt(inSize)) return false;
  Out result(bound < static_cast<size_t>(INT_MAX) ? bound : static_cast<size_t>(INT_MAX), typename Out::value_type{});
  if (result.empty()) return false;  // a size of 0 would only ask for the size
  const int n = convert(static_cast<int>(inSize), result.data(), static_cast<int>(result.size()));
  if (n <= 0) return false;
  result.resize(static_cast<size_t>(n));
  out.swap(result);
  return true;
}

}  // namespace

bool ConvertUTF8ToWideExact(std::string_view text, std::wstring& out) {
  // A byte never gives more than one wide character.
  return ConvertBounded(text.size(), text.size(), out, [&](int inSize, wchar_t* buffer, int outSize) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), inSize, buffer, outSize);
  });
}

bool ConvertWideToUTF8Exact(std::wstring_view text, std::string& out) {
  // A wide character never takes more than four bytes.
  return ConvertBounded(text.size(), 4 * text.size(), out, [&](int inSize, char* buffer, int outSize) {
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), inSize, buffer, outSize, nullptr, nullptr);
  });
}

bool ConvertWideToUTF16LE(std::wstring_view text, std::string& bytes) {
  // A wide character takes two bytes, or four as a surrogate pair.
  return ConvertBounded(text.size(), 4 * text.size(), bytes, [&](int inSize, char* buffer, int outSize) {
    return WideCharToUTF16LE(text.data(), inSize, reinterpret_cast<BYTE*>(buffer), outSize);
  });
}

bool ConvertUTF16LEToWide(std::string_view bytes, std::wstring& out) {
  // Two bytes never give more than one wide character.
  return ConvertBounded(bytes.size(), bytes.size() / 2, out, [&](int inSize, wchar_t* buffer, int outSize) {
    return UTF16LEToWideChar(reinterpret_cast<const BYTE*>(bytes.data()), inSize, buffer, outSize);
  });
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
