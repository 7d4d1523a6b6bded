// The registry keeps string values as UTF-16LE units; programs hand them in and take them out as
// arrays of the in-memory WCHAR (W functions) or as UTF-8 (A functions). These conversions are exact
// for every unit sequence, unpaired surrogates included, so a W round trip never changes the data.
#pragma once

#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace plat::reg {

bool IsStringType(DWORD type);

// `count` WCHARs to UTF-16LE bytes, and back (an odd final byte is dropped).
std::string WideToUnits(const WCHAR* text, size_t count);
std::wstring UnitsToWide(std::string_view units);
// UTF-8 to UTF-16LE bytes and back; invalid UTF-8 becomes U+FFFD, as the code-page conversion does.
std::string NarrowToUnits(std::string_view text);
std::string UnitsToNarrow(std::string_view units);

// The bytes of a wide string as a W function hands them out.
inline std::string WideBytes(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(WCHAR));
}

}  // namespace plat::reg
