#include "platform/base/wildcard.h"

#include <string>

#include "platform/base/textconv.h"

namespace plat {
namespace {

// Pattern tokens besides literal (case-folded) characters; none of them can be part of a name.
constexpr wchar_t kAnyRun = L'*';    // any characters
constexpr wchar_t kRunToDot = L'<';  // any characters up to the name's last dot
constexpr wchar_t kOneChar = L'>';   // one character, or none at a dot or the end
constexpr wchar_t kDotOrEnd = L'"';  // a dot, or the end of the name

std::wstring Tokens(std::wstring_view pattern) {
  std::wstring out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const wchar_t c = pattern[i];
    const wchar_t next = i + 1 < pattern.size() ? pattern[i + 1] : L'\0';
    if (c == L'?') {
      out += kOneChar;
    } else if (c == L'*') {
      out += next == L'.' ? kRunToDot : kAnyRun;
    } else if (c == L'.' && (next == L'\0' || next == L'*' || next == L'?')) {
      out += kDotOrEnd;
    } else {
      out += FoldCase(c);
    }
  }
  return out;
}

bool Match(std::wstring_view p, std::wstring_view n, size_t lastDot) {
  size_t pi = 0, ni = 0;
  while (pi < p.size()) {
    const wchar_t t = p[pi];
    if (t == kAnyRun || t == kRunToDot) {
      const size_t limit = t == kRunToDot && lastDot != std::wstring_view::npos && lastDot >= ni ? lastDot : n.size();
      for (size_t k = ni; k <= limit; ++k) {
        if (Match(p.substr(pi + 1), n.substr(k),
                  lastDot == std::wstring_view::npos || lastDot < k ? std::wstring_view::npos : lastDot - k)) {
          return true;
        }
      }
      return false;
    }
    if (t == kOneChar) {
      if (ni < n.size() && n[ni] != L'.') ++ni;
    } else if (t == kDotOrEnd) {
      if (ni < n.size()) {
        if (n[ni] != L'.') return false;
        ++ni;
      }
    } else {
      if (ni >= n.size() || n[ni] != t) return false;
      ++ni;
    }
    ++pi;
  }
  return ni == n.size();
}

}  // namespace

bool MatchesWildcard(std::wstring_view pattern, std::wstring_view name) {
  const std::wstring tokens = Tokens(pattern);
  const std::wstring folded = FoldCase(name);
  return Match(tokens, folded, folded.rfind(L'.'));
}

}  // namespace plat
