// Text handling shared by the exports: narrow arguments become wide text before any work, and
// results go back into the caller's buffer, cut to its size when they do not fit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace editioninfo {

// The longest folder, path, name or text the library handles, in UTF-16 code units, as the system
// keeps them in buffers of MAX_PATH units with a terminator.
constexpr size_t kMaxText = MAX_PATH - 1;

// The length of a text as the system counts it: in UTF-16 code units.
size_t Utf16Units(std::wstring_view text);

// An argument as wide text: narrow text is converted from the ANSI code page (false when it does
// not convert), wide text is taken as it is.
bool ToWide(const char* text, std::wstring& wide);
bool ToWide(const wchar_t* text, std::wstring& wide);

// Writes `text` and a terminator into a buffer of `chars` units (chars > 0). When it does not fit,
// the buffer holds as much of it as fits (narrow: whole characters only) and the result is false.
// Narrow output is converted to the ANSI code page; text that does not convert writes nothing.
bool PutText(std::wstring_view text, wchar_t* out, size_t chars);
bool PutText(std::wstring_view text, char* out, size_t chars);

// A text with a fixed capacity, with the copy and append rules of the system's bounded string
// routines: what does not fit is cut off and the operation fails.
class BoundedText {
 public:
  explicit BoundedText(size_t capacity) : capacity_(capacity) {}
  bool Copy(std::wstring_view text);
  bool Append(std::wstring_view text);
  void CutAt(size_t length) { text_.resize(length); }
  const std::wstring& text() const { return text_; }

 private:
  size_t capacity_;
  std::wstring text_;
};

}  // namespace editioninfo
