// Name matching of the system's searches: "*" and "?" with the system's rules for dots, ignoring
// case. "?" matches one character, but none at a dot or at the end of the name; "*" before a dot
// stops at the name's last dot; a dot before "*", "?" or the end of the pattern also matches the
// end of the name. So "*.*" matches every name, "*." the names without an extension, and
// "*.txt" "a.b.txt".
#pragma once

#include <string_view>

namespace plat {

bool MatchesWildcard(std::wstring_view pattern, std::wstring_view name);
inline bool HasWildcard(std::wstring_view pattern) { return pattern.find_first_of(L"*?") != std::wstring_view::npos; }

}  // namespace plat
