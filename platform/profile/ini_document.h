// One profile file as it is on disk: its bytes, its encoding and its lines, each classified the way
// the private-profile functions read them. The document never changes; a write builds new bytes
// with IniRewriter (ini_rewriter.h), which copies every line it does not touch byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plat::profile {

enum class IniEncoding {
  kAnsi,     // no byte-order mark: the ANSI code page, which is UTF-8 here
  kUtf8Bom,  // UTF-8 behind EF BB BF
  kUtf16le,  // UTF-16LE behind FF FE
};

enum class IniLineKind {
  kBlank,
  kComment,  // first non-blank character ';'
  kSection,  // "[name]"
  kEntry,    // "key=value", or a bare word without '='
};

class IniDocument {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  // An empty document: what a missing file reads as (ANSI, no lines).
  IniDocument() = default;
  explicit IniDocument(std::string bytes);

  IniEncoding encoding() const { return encoding_; }
  const std::string& bytes() const { return bytes_; }
  // Bytes of the byte-order mark (0 for ANSI).
  size_t bomSize() const { return bomSize_; }

  size_t LineCount() const { return lines_.size(); }
  IniLineKind Kind(size_t line) const { return lines_[line].kind; }
  // Section name of a header, key name of an entry; blanks around it removed.
  std::wstring_view Name(size_t line) const { return View(lines_[line].name); }
  // The value of an entry with '=', blanks around it removed (quotes kept).
  std::wstring_view Value(size_t line) const { return View(lines_[line].value); }
  bool HasValue(size_t line) const { return lines_[line].hasValue; }
  // The line's raw bytes, line end included when it has one.
  std::string_view Raw(size_t line) const;
  bool EndsWithNewline(size_t line) const;

  // The first section of that name (case-insensitive), or npos.
  size_t FindSection(std::wstring_view name) const;
  // The line after the last line of the section whose header is `header`.
  size_t SectionEnd(size_t header) const;
  // The line after the section's last entry, or after its header when it has none. Comments and
  // blank lines after the last entry lead into the next section: writes leave them in place.
  size_t EntriesEnd(size_t header) const;
  // The first entry of that name with a value, between `header` and the section's end, or npos.
  size_t FindKey(size_t header, std::wstring_view key) const;

 private:
  struct Span {
    size_t offset = 0;
    size_t length = 0;
  };
  struct Line {
    size_t begin = 0;  // raw bytes [begin, end)
    size_t end = 0;
    IniLineKind kind = IniLineKind::kBlank;
    Span name;
    Span value;
    bool hasValue = false;
  };

  std::wstring_view View(Span s) const { return std::wstring_view(text_).substr(s.offset, s.length); }
  void Classify(Line& line, size_t textBegin, size_t textEnd) const;
  // The offset just past the line feed that ends the line starting at `from` (or the end of file).
  size_t NextLineStart(size_t from) const;

  std::string bytes_;
  IniEncoding encoding_ = IniEncoding::kAnsi;
  size_t bomSize_ = 0;
  std::wstring text_;  // the decoded content of every line, line ends left out
  std::vector<Line> lines_;
};

// The blanks that the profile functions strip around names and values.
inline bool IsIniBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f';
}
std::wstring_view TrimIniBlanks(std::wstring_view s);

// One line's text as the profile functions read it: its kind, its name and value, blanks around
// them removed.
struct IniLineParts {
  IniLineKind kind = IniLineKind::kBlank;
  std::wstring_view name;
  std::wstring_view value;
  bool hasValue = false;
};
IniLineParts ClassifyIniLine(std::wstring_view line);

// The value of `key` in the first section named `section` (both matched as FindSection and FindKey
// match them), read from a file's bytes up to the entry and no further, without building a
// document: the same answer as IniDocument(bytes) gives. False when there is none.
bool FindIniValue(std::string_view bytes, std::wstring_view section, std::wstring_view key, std::wstring& value);

}  // namespace plat::profile
