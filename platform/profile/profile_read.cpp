#include <string_view>

#include "platform/profile/ini_document.h"
#include "platform/profile/ini_file.h"
#include "platform/profile/profile_core.h"

namespace plat::profile {
namespace {

// Every read opens the file anew: a value written by any process is seen by the next call.
bool LoadForRead(const WCHAR* file, IniDocument& doc) {
  std::string bytes;
  if (!ReadProfile(file, bytes)) return false;
  doc = IniDocument(std::move(bytes));
  return true;
}

std::wstring_view StripQuotes(std::wstring_view v) {
  if (v.size() >= 2 && (v.front() == L'"' || v.front() == L'\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// The entries of a section: the names of its keys, or its lines as "key=value" (a line without
// '=' as its bare word). Comments are left out.
ProfileList ListSection(const WCHAR* section, const WCHAR* file, bool keyNamesOnly) {
  ProfileList out;
  IniDocument doc;
  if (!LoadForRead(file, doc)) {
    out.error = GetLastError();
    return out;
  }
  const size_t header = section ? doc.FindSection(TrimIniBlanks(section)) : IniDocument::npos;
  if (header == IniDocument::npos) {
    out.error = ERROR_FILE_NOT_FOUND;
    return out;
  }
  for (size_t i = header + 1; i < doc.SectionEnd(header); ++i) {
    if (doc.Kind(i) != IniLineKind::kEntry) continue;
    if (keyNamesOnly) {
      if (doc.HasValue(i) && !doc.Name(i).empty()) out.items.emplace_back(doc.Name(i));
      continue;
    }
    std::wstring item(doc.Name(i));
    if (doc.HasValue(i)) {
      item += L'=';
      item += doc.Value(i);
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

}  // namespace

ProfileText ReadProfileString(const WCHAR* section, const WCHAR* key, const WCHAR* defaultText, const WCHAR* file) {
  ProfileText out;
  std::string bytes;
  // One key is read straight from the bytes, up to its line: no document of the whole file.
  if (ReadProfile(file, bytes)) {
    std::wstring value;
    if (FindIniValue(bytes, TrimIniBlanks(section), TrimIniBlanks(key), value)) {
      out.text = StripQuotes(value);
      return out;
    }
    out.error = ERROR_FILE_NOT_FOUND;
  } else {
    out.error = GetLastError();
  }
  std::wstring_view def = defaultText ? defaultText : L"";
  while (!def.empty() && def.back() == L' ') def.remove_suffix(1);
  out.text = def;
  return out;
}

ProfileList ReadSectionNames(const WCHAR* file) {
  ProfileList out;
  IniDocument doc;
  if (!LoadForRead(file, doc)) {
    out.error = GetLastError();
    return out;
  }
  for (size_t i = 0; i < doc.LineCount(); ++i) {
    // "[]" has no name a list could carry: an empty item would end the list.
    if (doc.Kind(i) == IniLineKind::kSection && !doc.Name(i).empty()) out.items.emplace_back(doc.Name(i));
  }
  return out;
}

ProfileList ReadKeyNames(const WCHAR* section, const WCHAR* file) { return ListSection(section, file, true); }

ProfileList ReadSectionLines(const WCHAR* section, const WCHAR* file) { return ListSection(section, file, false); }

UINT ParseProfileInt(std::wstring_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] <= L' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == L'+' || s[i] == L'-')) negative = s[i++] == L'-';
  unsigned base = 10;
  if (i + 1 < s.size() && s[i] == L'0') {
    switch (s[i + 1]) {
      case L'x':
      case L'X':
        base = 16;
        break;
      case L'o':
      case L'O':
        base = 8;
        break;
      case L'b':
      case L'B':
        base = 2;
        break;
      default:
        break;
    }
    if (base != 10) i += 2;
  }
  UINT value = 0;  // wraps like the system's conversion does; nothing checks for overflow
  for (; i < s.size(); ++i) {
    const wchar_t c = s[i];
    unsigned digit;
    if (c >= L'0' && c <= L'9') {
      digit = static_cast<unsigned>(c - L'0');
    } else if (c >= L'a' && c <= L'f') {
      digit = static_cast<unsigned>(c - L'a' + 10);
    } else if (c >= L'A' && c <= L'F') {
      digit = static_cast<unsigned>(c - L'A' + 10);
    } else {
      break;
    }
    if (digit >= base) break;
    value = value * base + digit;
  }
  return negative ? 0u - value : value;
}

UINT ReadProfileInt(const WCHAR* section, const WCHAR* key, INT defaultValue, const WCHAR* file) {
  if (section == nullptr || key == nullptr) return static_cast<UINT>(defaultValue);
  const ProfileText t = ReadProfileString(section, key, L"", file);
  SetLastError(t.error);
  // An empty value counts as missing here.
  if (t.text.empty()) return static_cast<UINT>(defaultValue);
  return ParseProfileInt(t.text);
}

}  // namespace plat::profile
