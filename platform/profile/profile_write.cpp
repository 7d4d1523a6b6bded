/*
 * Turns the write calls into line edits on a profile file. Arguments are trimmed and checked
 * first, so a refused call never touches the file. The edit itself is a callback that
 * RewriteProfileFile runs on the content it has just read; the callback only records drops,
 * replacements and insertions, and one that records nothing leaves the file as it is.
 */
#include <string_view>

#include "platform/base/textconv.h"
#include "platform/profile/ini_document.h"
#include "platform/profile/ini_file.h"
#include "platform/profile/profile_core.h"

namespace plat::profile {
namespace {

bool HasLineBreak(std::wstring_view s) { return s.find_first_of(L"\r\n") != std::wstring_view::npos; }

// Names and values must stay on their own line and keep their meaning when read back: a line break
// in a value (often text from the server) would otherwise plant other keys or sections in the file.
bool ValidSection(std::wstring_view s) { return !HasLineBreak(s) && s.find(L']') == std::wstring_view::npos; }
// The empty test must come first, since k[0] is read afterwards. A leading '[' or ';' would make
// the written line read back as a section header or a comment.
bool ValidKey(std::wstring_view k) {
  return !k.empty() && !HasLineBreak(k) && k.find(L'=') == std::wstring_view::npos && k[0] != L'[' && k[0] != L';';
}
// A line without '=' is accepted, as are comments. An empty or blank line is not, nor one whose
// first non-blank character is '['.
bool ValidSectionLine(std::wstring_view line) {
  const std::wstring_view t = TrimIniBlanks(line);
  return !HasLineBreak(line) && !t.empty() && t[0] != L'[';
}

bool Refuse() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

// Every section of that name goes, so that none of its keys can be read afterwards.
void DropSections(const IniDocument& doc, std::wstring_view section, IniRewriter& rw) {
  for (size_t i = 0; i < doc.LineCount(); ++i) {
    if (doc.Kind(i) != IniLineKind::kSection || !EqualsNoCase(doc.Name(i), section)) continue;
    const size_t end = doc.EntriesEnd(i);
    for (size_t j = i; j < end; ++j) rw.Drop(j);
  }
}

std::wstring Header(std::wstring_view section) { return L"[" + std::wstring(section) + L"]"; }

bool Rewrite(const WCHAR* file, const ProfileEdit& edit) {
  std::string path;
  return ResolveProfilePath(file, path) && RewriteProfileFile(path, edit);
}

}  // namespace

bool WriteProfileString(const WCHAR* section, const WCHAR* key, const WCHAR* value, const WCHAR* file) {
  if (section == nullptr) return Refuse();
  const std::wstring_view sec = TrimIniBlanks(section);
  const std::wstring_view k = key ? TrimIniBlanks(key) : std::wstring_view();
  const std::wstring_view v = value ? std::wstring_view(value) : std::wstring_view();
  if (!ValidSection(sec) || (key && !ValidKey(k)) || HasLineBreak(v)) return Refuse();
  return Rewrite(file, [&](const IniDocument& doc, IniRewriter& rw) {
    if (key == nullptr) {
      DropSections(doc, sec, rw);
      return true;
    }
    const size_t header = doc.FindSection(sec);
    if (value == nullptr) {
      // Deleting from a section that does not exist succeeds without an edit, so a missing file is
      // not created.
      if (header == IniDocument::npos) return true;
      for (size_t i = header + 1; i < doc.SectionEnd(header); ++i) {
        // The loop goes on after a match: with "k=1" and "k=2" in the section, dropping only the
        // first would let the second show through.
        if (doc.Kind(i) == IniLineKind::kEntry && doc.HasValue(i) && EqualsNoCase(doc.Name(i), k)) rw.Drop(i);
      }
      return true;
    }
    if (header == IniDocument::npos) {
      // Both insertions share one index and come out in the order they were made, so the header
      // must be added before its key.
      rw.InsertBefore(doc.LineCount(), Header(sec));
      rw.InsertBefore(doc.LineCount(), std::wstring(k) + L"=" + std::wstring(v));
      return true;
    }
    const size_t line = doc.FindKey(header, k);
    if (line == IniDocument::npos) {
      rw.InsertBefore(doc.EntriesEnd(header), std::wstring(k) + L"=" + std::wstring(v));
    } else if (doc.Value(line) != v) {
      // The key keeps the spelling it has in the file.
      rw.Replace(line, std::wstring(doc.Name(line)) + L"=" + std::wstring(v));
    }
    return true;
  });
}

bool WriteProfileSection(const WCHAR* section, const WCHAR* lines, const WCHAR* file) {
  if (lines == nullptr) return WriteProfileString(section, nullptr, nullptr, file);
  if (section == nullptr) return Refuse();
  const std::wstring_view sec = TrimIniBlanks(section);
  if (!ValidSection(sec)) return Refuse();
  std::vector<std::wstring> entries;
  // Each step skips the text and its zero: for "a=1", "b=2" and the closing zero, p advances by 4
  // twice and stops. An empty list is valid and leaves the section with its header alone.
  for (const WCHAR* p = lines; *p != L'\0'; p += entries.back().size() + 1) {
    entries.emplace_back(p);
    if (!ValidSectionLine(entries.back())) return Refuse();
  }
  return Rewrite(file, [&](const IniDocument& doc, IniRewriter& rw) {
    const size_t header = doc.FindSection(sec);
    size_t at = doc.LineCount();
    if (header == IniDocument::npos) {
      rw.InsertBefore(at, Header(sec));
    } else {
      // New entries go in before the first line after the header. They are kept even when that
      // line is dropped, so the old entries give way to the new ones in the same place.
      at = header + 1;
      for (size_t i = at; i < doc.EntriesEnd(header); ++i) rw.Drop(i);
    }
    for (auto& e : entries) rw.InsertBefore(at, std::move(e));
    return true;
  });
}

}  // namespace plat::profile
