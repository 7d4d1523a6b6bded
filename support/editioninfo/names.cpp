#include "support/editioninfo/names.h"

#include <string>

#include "support/editioninfo/editioninfo.h"
#include "support/editioninfo/text.h"

namespace editioninfo {
namespace {

std::wstring Dec(unsigned n) { return std::to_wstring(n); }
std::wstring Dec2(unsigned n) { return n < 10 ? L"0" + Dec(n) : Dec(n); }

// "%s %d.%d": the base, a blank and the dotted pair.
bool FormatBlankDotted(std::wstring_view base, VersionPair v, BoundedText& out) {
  return out.Copy(std::wstring(base) + L" " + Dec(v.major) + L"." + Dec(v.minor));
}

// App Paths entries and files: the digits go before the extension, so that "agentsvc.exe" stays
// an .exe. Without an extension the minor is appended without its leading zero ("%s%d%d").
bool FormatBeforeExtension(std::wstring_view base, VersionPair v, BoundedText& out) {
  const std::wstring digits = Dec(v.major) + Dec2(v.minor);
  if (!out.Copy(base)) return false;
  const size_t dot = out.text().rfind(L'.');
  if (dot == std::wstring::npos) return out.Copy(std::wstring(base) + Dec(v.major) + Dec(v.minor));
  const std::wstring extension = out.text().substr(dot);
  if (Utf16Units(extension) > kMaxText) return false;
  out.CutAt(dot);
  return out.Append(digits) && out.Append(extension);
}

bool IsDigits(std::wstring_view text) {
  if (text.empty()) return false;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
  }
  return true;
}

// At most nine digits, so the value always fits 32 bits.
unsigned ToNumber(std::wstring_view digits) {
  unsigned n = 0;
  for (wchar_t c : digits) n = n * 10 + static_cast<unsigned>(c - L'0');
  return n;
}

constexpr size_t kMaxVersionText = 9;

// "X 10.6": the version follows the last blank.
bool ParseBlankDotted(std::wstring_view name, VersionPair& v) {
  const size_t blank = name.rfind(L' ');
  if (blank == std::wstring_view::npos) return false;
  const std::wstring_view tail = name.substr(blank + 1);
  if (Utf16Units(tail) > kMaxVersionText) return false;
  const size_t dot = tail.find(L'.');
  if (dot == std::wstring_view::npos) return false;
  const std::wstring_view major = tail.substr(0, dot);
  const std::wstring_view minor = tail.substr(dot + 1);
  if (!IsDigits(major) || !IsDigits(minor)) return false;
  v.major = static_cast<BYTE>(ToNumber(major));
  v.minor = static_cast<BYTE>(ToNumber(minor));
  return true;
}

// "X1006.exe", "X1006", "X10": the digits glued to the end of the name, before any extension.
// Every character that is not a decimal digit ends the number, so a base name in any script, or
// one ending in a sign such as "-", still gives back the digits the builder appended.
bool ParseGlued(WORD kind, std::wstring_view name, VersionPair& v) {
  const size_t dot = name.rfind(L'.');
  if (dot != std::wstring_view::npos) name = name.substr(0, dot);
  size_t start = name.size();
  while (start > 0 && name[start - 1] >= L'0' && name[start - 1] <= L'9') --start;
  const std::wstring_view digits = name.substr(start);
  if (digits.empty() || digits.size() > kMaxVersionText) return false;
  const unsigned n = ToNumber(digits);
  if (kind == NAME_BY_VERSION_WEB && digits.size() < 3) {
    v.major = static_cast<BYTE>(n);
    v.minor = 0;
  } else {
    v.major = static_cast<BYTE>(n / 100);
    v.minor = static_cast<BYTE>(n % 100);
  }
  return true;
}

}  // namespace

bool IsNameKind(WORD kind) { return kind >= NAME_BY_VERSION_EVENT && kind <= NAME_BY_VERSION_USER; }

bool FormatName(WORD kind, std::wstring_view base, VersionPair v, size_t capacity, std::wstring& name) {
  BoundedText out(capacity);
  bool ok = false;
  switch (kind) {
    case NAME_BY_VERSION_APP_PATH:
    case NAME_BY_VERSION_FILE:
      ok = FormatBeforeExtension(base, v, out);
      break;
    case NAME_BY_VERSION_WEB:
      ok = out.Copy(std::wstring(base) + Dec(v.major) + (v.minor != 0 ? Dec2(v.minor) : L""));
      break;
    case NAME_BY_VERSION_USER:
      ok = out.Copy(std::wstring(base) + Dec(v.major) + Dec2(v.minor));
      break;
    default:  // events, mutexes, windows, registry keys, services, folders
      ok = FormatBlankDotted(base, v, out);
      break;
  }
  name = out.text();
  return ok;
}

bool ParseName(WORD kind, std::wstring_view name, VersionPair& v) {
  switch (kind) {
    case NAME_BY_VERSION_APP_PATH:
    case NAME_BY_VERSION_FILE:
    case NAME_BY_VERSION_WEB:
    case NAME_BY_VERSION_USER:
      return ParseGlued(kind, name, v);
    default:
      return ParseBlankDotted(name, v);
  }
}

}  // namespace editioninfo
