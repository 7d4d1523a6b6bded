/*
 * Moves text between char or wchar_t buffers and wide strings, with paired overloads so one
 * template can serve both forms; false means text was cut or did not convert.
 */
#include "support/editioninfo/text.h"

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "agent/core/textconv.h"

namespace editioninfo {

size_t Utf16Units(std::wstring_view text) {
  size_t units = 0;
  // A code point above 0xFFFF takes a surrogate pair in UTF-16, so U+1F600 counts as 2.
  for (wchar_t c : text) units += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
  return units;
}

bool ToWide(const char* text, std::wstring& wide) { return ConvertUTF8ToWideExact(text, wide); }

bool ToWide(const wchar_t* text, std::wstring& wide) {
  wide.assign(text);
  return true;
}

bool PutText(std::wstring_view text, wchar_t* out, size_t chars) {
  const size_t n = text.size() < chars ? text.size() : chars - 1;
  std::wmemcpy(out, text.data(), n);
  out[n] = L'\0';
  return n == text.size();
}

bool PutText(std::wstring_view text, char* out, size_t chars) {
  std::string narrow;
  if (!ConvertWideToUTF8Exact(text, narrow)) return false;
  size_t n = narrow.size();
  if (n >= chars) {
    // narrow[n] is the first byte dropped: "aé" is 3 bytes, so with chars 3 n starts at 2, on a
    // continuation byte, and falls back to 1.
    n = chars - 1;
    // Never leave half of a multi-byte character at the end of the cut text.
    while (n > 0 && (static_cast<unsigned char>(narrow[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, narrow.data(), n);
  out[n] = '\0';
  return n == narrow.size();
}

bool BoundedText::Copy(std::wstring_view text) {
  text_.clear();
  return Append(text);
}

bool BoundedText::Append(std::wstring_view text) {
  // The text must not be longer than capacity_, or this unsigned subtraction wraps.
  const size_t room = capacity_ - text_.size();
  if (text.size() <= room) {
    text_.append(text);
    return true;
  }
  text_.append(text.substr(0, room));
  return false;
}

}  // namespace editioninfo
