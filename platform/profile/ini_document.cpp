#include "platform/profile/ini_document.h"

#include <cstring>

#include "platform/base/textconv.h"

namespace plat::profile {
namespace {

// UTF-16LE to wide text, an unpaired surrogate becoming U+FFFD: a damaged line must not hide the
// rest of the file, and the line itself is written back byte for byte unless a write replaces it.
void DecodeUtf16leLossy(std::string_view bytes, std::wstring& out) {
  const size_t units = bytes.size() / 2;
  out.resize(units);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = 0;
  for (size_t i = 0; i < units; ++i) {
    const char32_t u = p[2 * i] | (p[2 * i + 1] << 8);
    if (u < 0xD800 || u > 0xDFFF) {
      out[n++] = static_cast<wchar_t>(u);
      continue;
    }
    const char32_t low = i + 1 < units ? (p[2 * i + 2] | (p[2 * i + 3] << 8)) : 0;
    if (u <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
      out[n++] = static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else {
      out[n++] = L'\xFFFD';
    }
  }
  out.resize(n);
}

bool IsAscii(std::string_view s) {
  unsigned char any = 0;
  for (const char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

}  // namespace

std::wstring_view TrimIniBlanks(std::wstring_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsIniBlank(s[b])) ++b;
  while (e > b && IsIniBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

IniDocument::IniDocument(std::string bytes) : bytes_(std::move(bytes)) {
  const auto starts = [&](const char* bom, size_t n) {
    return bytes_.size() >= n && std::memcmp(bytes_.data(), bom, n) == 0;
  };
  if (starts("\xFF\xFE", 2)) {
    encoding_ = IniEncoding::kUtf16le;
    bomSize_ = 2;
  } else if (starts("\xEF\xBB\xBF", 3)) {
    encoding_ = IniEncoding::kUtf8Bom;
    bomSize_ = 3;
  }
  const bool wide = encoding_ == IniEncoding::kUtf16le;
  // A UTF-16 file of an odd byte count ends in half a code unit (a write cut short, a stray byte
  // appended). It is no text, and a rewrite that kept it would shift every unit written after it.
  if (wide && (bytes_.size() - bomSize_) % 2 != 0) bytes_.pop_back();
  const std::string_view body = std::string_view(bytes_).substr(bomSize_);
  // The line feed is one code unit in both encodings and never part of a longer sequence, so
  // decoding the whole body at once keeps the n-th line feed of the bytes the n-th of the text.
  if (wide) {
    DecodeUtf16leLossy(body, text_);
  } else if (IsAscii(body)) {
    text_.assign(body.begin(), body.end());  // settings files mostly are: skip the decoder
  } else if (!Utf8ToWide(body, text_)) {
    text_ = Utf8ToWideLossy(body);
  }
  size_t raw = bomSize_;
  size_t txt = 0;
  while (raw < bytes_.size()) {
    Line line;
    line.begin = raw;
    line.end = NextLineStart(raw);
    size_t txtEnd = text_.find(L'\n', txt);
    if (txtEnd == std::wstring::npos) txtEnd = text_.size();
    Classify(line, txt, txtEnd);
    lines_.push_back(line);
    raw = line.end;
    txt = txtEnd + 1;
  }
}

void IniDocument::Classify(Line& line, size_t textBegin, size_t textEnd) const {
  const IniLineParts parts = ClassifyIniLine(std::wstring_view(text_).substr(textBegin, textEnd - textBegin));
  const auto span = [&](std::wstring_view t) { return Span{static_cast<size_t>(t.data() - text_.data()), t.size()}; };
  line.kind = parts.kind;
  if (parts.kind == IniLineKind::kSection || parts.kind == IniLineKind::kEntry) line.name = span(parts.name);
  if (parts.hasValue) {
    line.value = span(parts.value);
    line.hasValue = true;
  }
}

IniLineParts ClassifyIniLine(std::wstring_view whole) {
  IniLineParts parts;
  const std::wstring_view content = TrimIniBlanks(whole);
  if (content.empty()) {
    parts.kind = IniLineKind::kBlank;
  } else if (content[0] == L';') {
    parts.kind = IniLineKind::kComment;
  } else if (content[0] == L'[') {
    // Whatever follows the closing bracket is ignored; a header without one names the rest.
    parts.kind = IniLineKind::kSection;
    const size_t close = content.find(L']');
    parts.name =
        TrimIniBlanks(content.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1));
  } else {
    parts.kind = IniLineKind::kEntry;
    const size_t eq = content.find(L'=');
    if (eq == std::wstring_view::npos) {
      parts.name = TrimIniBlanks(content);
    } else {
      parts.name = TrimIniBlanks(content.substr(0, eq));
      parts.value = TrimIniBlanks(content.substr(eq + 1));
      parts.hasValue = true;
    }
  }
  return parts;
}

bool FindIniValue(std::string_view bytes, std::wstring_view section, std::wstring_view key, std::wstring& value) {
  if (key.empty()) return false;
  size_t bom = 0;
  bool wide = false;
  if (bytes.size() >= 2 && std::memcmp(bytes.data(), "\xFF\xFE", 2) == 0) {
    bom = 2;
    wide = true;
    if (bytes.size() % 2 != 0) bytes.remove_suffix(1);  // half a code unit: no text (as the document)
  } else if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0) {
    bom = 3;
  }
  const std::string_view body = bytes.substr(bom);
  // Line by line, each decoded alone: a line feed is one code unit that no longer sequence holds,
  // and both decoders replace a bad sequence unit by unit, so a line's text is what the whole
  // body's decoding holds for it.
  std::wstring text;
  bool inSection = false;
  for (size_t at = 0; at < body.size();) {
    size_t end = at;
    size_t next = body.size();
    for (;;) {
      const void* hit = std::memchr(body.data() + end, '\n', body.size() - end);
      if (hit == nullptr) {
        end = body.size();
        break;
      }
      end = static_cast<size_t>(static_cast<const char*>(hit) - body.data());
      if (!wide) {
        next = end + 1;
        break;
      }
      if (end % 2 == 0 && end + 1 < body.size() && body[end + 1] == '\0') {
        next = end + 2;
        break;
      }
      ++end;
    }
    const std::string_view raw = body.substr(at, end - at);
    at = next;
    // Outside the section only headers matter: a line whose first character that is not a blank
    // is no '[' is passed over undecoded (blanks are ASCII, and in UTF-16 one unit each).
    const size_t step = wide ? 2 : 1;
    size_t first = 0;
    while (first + step <= raw.size() && (!wide || raw[first + 1] == '\0') &&
           IsIniBlank(static_cast<unsigned char>(raw[first]))) {
      first += step;
    }
    if (first + step > raw.size()) continue;  // a blank line (or half a unit of one)
    const bool header = raw[first] == '[' && (!wide || raw[first + 1] == '\0');
    if (!inSection && !header) continue;
    if (wide) {
      DecodeUtf16leLossy(raw, text);
    } else if (IsAscii(raw)) {
      text.assign(raw.begin(), raw.end());
    } else {
      text = Utf8ToWideLossy(raw);
    }
    const IniLineParts parts = ClassifyIniLine(text);
    if (parts.kind == IniLineKind::kSection) {
      if (inSection) return false;  // only the first section of the name counts
      inSection = EqualsNoCase(parts.name, section);
    } else if (inSection && parts.kind == IniLineKind::kEntry && parts.hasValue && EqualsNoCase(parts.name, key)) {
      value.assign(parts.value);
      return true;
    }
  }
  return false;
}

std::string_view IniDocument::Raw(size_t line) const {
  return std::string_view(bytes_).substr(lines_[line].begin, lines_[line].end - lines_[line].begin);
}

bool IniDocument::EndsWithNewline(size_t line) const {
  const std::string_view raw = Raw(line);
  if (encoding_ == IniEncoding::kUtf16le) {
    return raw.size() >= 2 && raw[raw.size() - 2] == '\n' && raw[raw.size() - 1] == '\0';
  }
  return !raw.empty() && raw.back() == '\n';
}

size_t IniDocument::NextLineStart(size_t from) const {
  const bool wide = encoding_ == IniEncoding::kUtf16le;
  while (from < bytes_.size()) {
    const void* hit = std::memchr(bytes_.data() + from, '\n', bytes_.size() - from);
    if (hit == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - bytes_.data());
    if (!wide) return at + 1;
    // In UTF-16LE only a 0A byte at the start of a code unit, followed by 00, is a line feed.
    if ((at - bomSize_) % 2 == 0 && at + 1 < bytes_.size() && bytes_[at + 1] == '\0') return at + 2;
    from = at + 1;
  }
  return bytes_.size();
}

size_t IniDocument::FindSection(std::wstring_view name) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == IniLineKind::kSection && EqualsNoCase(Name(i), name)) return i;
  }
  return npos;
}

size_t IniDocument::SectionEnd(size_t header) const {
  size_t i = header + 1;
  while (i < lines_.size() && lines_[i].kind != IniLineKind::kSection) ++i;
  return i;
}

size_t IniDocument::EntriesEnd(size_t header) const {
  size_t end = header + 1;
  for (size_t i = header + 1; i < lines_.size() && lines_[i].kind != IniLineKind::kSection; ++i) {
    if (lines_[i].kind == IniLineKind::kEntry) end = i + 1;
  }
  return end;
}

size_t IniDocument::FindKey(size_t header, std::wstring_view key) const {
  if (key.empty()) return npos;
  for (size_t i = header + 1; i < lines_.size() && lines_[i].kind != IniLineKind::kSection; ++i) {
    if (lines_[i].kind == IniLineKind::kEntry && lines_[i].hasValue && EqualsNoCase(Name(i), key)) return i;
  }
  return npos;
}

}  // namespace plat::profile
