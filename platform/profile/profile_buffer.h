// How the profile readers fill a caller's buffer, in wide characters or in ANSI bytes.
//
// One text: copied with its terminator; when it does not fit it is cut to size - 1 units, the
// result is the number of units copied and the last error ERROR_MORE_DATA.
// A list (names or lines): each item followed by a zero and the list by one more; when it does not
// fit the last item is cut, two zeros close the buffer, and the result is size - 2.
// ANSI text is UTF-8 here: a cut never splits a character, so what the caller gets stays valid.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

namespace plat::profile {

// The number of units of `s` that fit in `room` without splitting a character.
template <class Ch>
size_t FitUnits(std::basic_string_view<Ch> s, size_t room) {
  size_t n = std::min(s.size(), room);
  if constexpr (sizeof(Ch) == 1) {
    while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  }
  return n;
}

// `buffer` is non-null and `size` non-zero. `error` becomes the last error when everything fits.
template <class Ch>
DWORD CopyProfileText(std::basic_string_view<Ch> text, Ch* buffer, DWORD size, DWORD error) {
  const bool fits = text.size() < size;
  const size_t n = fits ? text.size() : FitUnits(text, size - 1);
  std::copy_n(text.data(), n, buffer);
  buffer[n] = Ch(0);
  SetLastError(fits ? error : ERROR_MORE_DATA);
  return static_cast<DWORD>(n);
}

template <class Ch>
DWORD CopyProfileList(const std::vector<std::basic_string<Ch>>& items, Ch* buffer, DWORD size, DWORD error) {
  size_t pos = 0;
  for (const auto& item : items) {
    if (size >= 2 && pos + item.size() + 1 <= size - 1) {
      std::copy_n(item.data(), item.size(), buffer + pos);
      pos += item.size();
      buffer[pos++] = Ch(0);
      continue;
    }
    if (size < 2) {
      buffer[0] = Ch(0);
      SetLastError(ERROR_MORE_DATA);
      return 0;
    }
    const size_t room = pos < size - 2 ? size - 2 - pos : 0;
    const size_t n = FitUnits(std::basic_string_view<Ch>(item), room);
    std::copy_n(item.data(), n, buffer + pos);
    std::fill(buffer + pos + n, buffer + size, Ch(0));
    SetLastError(ERROR_MORE_DATA);
    return size - 2;
  }
  buffer[pos] = Ch(0);
  if (pos == 0 && size >= 2) buffer[1] = Ch(0);  // an empty list is two zeros as well
  SetLastError(error);
  return static_cast<DWORD>(pos);
}

}  // namespace plat::profile
