// A narrow path argument (ANSI code page) as the wide path the file functions take. Internal to the
// helper families that offer narrow-path forms.
#pragma once

#include <string>

#include "agent/core/textconv.h"
#include "platform/wintypes.h"

inline bool AnsiPathToWide(const char* path, std::wstring& wide) {
  // Room for a long "\\?\" path; each narrow byte gives at most one wide character.
  std::wstring buffer(4 * MAX_PATH, L'\0');
  if (!ConvertAnsiToWideChar(path, buffer.data(), static_cast<int32_t>(buffer.size()))) return false;
  wide.assign(buffer.c_str());
  return true;
}
