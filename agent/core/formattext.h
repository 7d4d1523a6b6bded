// Appending printf-formatted text to a string, through the system's C runtime formatting (the
// system's reading of formats: "%s" is wide text in the wide family, narrow in the narrow one).
#pragma once

#include <cstdarg>
#include <string>

#include "platform/base/winformat.h"

namespace formattext_detail {

inline int Format(wchar_t* buffer, size_t size, const wchar_t* format, va_list args) {
  return _vsnwprintf_s(buffer, size, _TRUNCATE, format, args);
}
inline int Format(char* buffer, size_t size, const char* format, va_list args) {
  return _vsnprintf_s(buffer, size, _TRUNCATE, format, args);
}
inline int Count(const wchar_t* format, va_list args) { return _vscwprintf(format, args); }
inline int Count(const char* format, va_list args) { return _vscprintf(format, args); }

}  // namespace formattext_detail

// Appends the formatted text to `out`. The text is formatted once into `firstTry` units of room;
// only a longer text is counted and formatted again. False, with `out` as it was, when the format
// is malformed or an argument does not convert (errno and the last error say which).
template <class C>
bool AppendFormattedV(std::basic_string<C>& out, const C* format, va_list args, size_t firstTry = 256) {
  using namespace formattext_detail;
  const size_t at = out.size();
  out.resize(at + firstTry);
  va_list pass;
  va_copy(pass, args);
  // The string's own terminator slot takes the formatted text's terminator.
  int n = Format(out.data() + at, out.size() - at + 1, format, pass);
  va_end(pass);
  if (n < 0) {
    va_copy(pass, args);
    const int needed = Count(format, pass);
    va_end(pass);
    if (needed >= 0) {
      out.resize(at + static_cast<size_t>(needed));
      va_copy(pass, args);
      n = Format(out.data() + at, static_cast<size_t>(needed) + 1, format, pass);
      va_end(pass);
      if (n != needed) n = -1;
    }
  }
  out.resize(n >= 0 ? at + static_cast<size_t>(n) : at);
  return n >= 0;
}
