/*
 * Copies a path unchanged into the caller's buffer, wide or narrow, or fails without touching the
 * buffer.
 */
#include "agent/core/shortpath.h"

#include <cstring>
#include <cwchar>

namespace {

template <class Char, class Length>
bool CopyIfFits(const Char* path, Char* out, uint32_t outUnits, Length length) {
  if (path == nullptr || out == nullptr || outUnits == 0) return false;
  const size_t n = length(path);
  // The terminator takes a unit too: 259 characters fit a buffer of 260, 260 characters do not.
  if (n + 1 > outUnits) return false;
  std::memcpy(out, path, (n + 1) * sizeof(Char));
  return true;
}

}  // namespace

bool ShortOrLongPathW(const wchar_t* path, wchar_t* out, uint32_t outChars) {
  return CopyIfFits(path, out, outChars, [](const wchar_t* p) { return std::wcslen(p); });
}

bool ShortOrLongPathA(const char* path, char* out, uint32_t outBytes) {
  return CopyIfFits(path, out, outBytes, [](const char* p) { return std::strlen(p); });
}
