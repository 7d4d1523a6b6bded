// The private-profile operations in wide text, before their results are copied into a caller's
// buffer (profile_buffer.h). The exports of profile.h, wide and ANSI, are thin shells over these.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace plat::profile {

// A value read, or the default; `error` is what the last error becomes if the text fits.
struct ProfileText {
  std::wstring text;
  DWORD error = ERROR_SUCCESS;
};

// Names or lines for a double-zero list.
struct ProfileList {
  std::vector<std::wstring> items;
  DWORD error = ERROR_SUCCESS;
};

// The value of a key (blanks around it and one pair of enclosing quotes removed), or the default
// (null is empty, trailing blanks removed) when the file, the section or the key is missing.
ProfileText ReadProfileString(const WCHAR* section, const WCHAR* key, const WCHAR* defaultText, const WCHAR* file);
// The section names of the file.
ProfileList ReadSectionNames(const WCHAR* file);
// The key names of a section (entries with '=').
ProfileList ReadKeyNames(const WCHAR* section, const WCHAR* file);
// The entries of a section as "key=value" (or the bare word of a line without '=').
ProfileList ReadSectionLines(const WCHAR* section, const WCHAR* file);
// A key's value as a number, or the default when it is missing or empty.
UINT ReadProfileInt(const WCHAR* section, const WCHAR* key, INT defaultValue, const WCHAR* file);
// The number of a text as the system converts profile integers: leading blanks, a sign, a "0x",
// "0o" or "0b" base prefix, then the digits up to the first character that is not one.
UINT ParseProfileInt(std::wstring_view text);

// Sets a key (value non-null), deletes it (value null) or deletes the section (key null).
bool WriteProfileString(const WCHAR* section, const WCHAR* key, const WCHAR* value, const WCHAR* file);
// Replaces the entries of a section with the lines of a double-zero list (null deletes the section).
bool WriteProfileSection(const WCHAR* section, const WCHAR* lines, const WCHAR* file);

}  // namespace plat::profile
