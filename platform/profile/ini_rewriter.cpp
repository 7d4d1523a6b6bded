/*
 * Collects line edits against a parsed profile document, then renders the file's new bytes in one
 * pass. Edits are keyed by the document's original line numbers, so adding one never shifts the
 * target of another. The document is held by reference and must outlive the rewriter.
 */
#include "platform/profile/ini_rewriter.h"

#include "platform/base/textconv.h"

namespace plat::profile {

IniRewriter::IniRewriter(const IniDocument& doc) : doc_(doc), edits_(doc.LineCount() + 1) {}

void IniRewriter::Drop(size_t line) {
  edits_[line].drop = true;
  changed_ = true;
}

void IniRewriter::Replace(size_t line, std::wstring text) {
  edits_[line].replace = true;
  edits_[line].replacement = std::move(text);
  changed_ = true;
}

void IniRewriter::InsertBefore(size_t line, std::wstring text) {
  edits_[line].before.push_back(std::move(text));
  changed_ = true;
}

bool IniRewriter::Render(std::string& out) const {
  const bool wide = doc_.encoding() == IniEncoding::kUtf16le;
  out.assign(doc_.bytes(), 0, doc_.bomSize());
  out.reserve(doc_.bytes().size() + 256);
  std::string encoded;
  const auto append = [&](std::wstring_view text) {
    if (!(wide ? WideToUtf16le(text, encoded) : WideToUtf8(text, encoded))) return false;
    out += encoded;
    return true;
  };
  bool unterminated = false;  // the last line copied had no line end (the old end of the file)
  const auto emitNew = [&](const std::wstring& text) {
    // An old last line "x=1" without a line end gets its CR LF first; otherwise an appended "y=2"
    // would run on as "x=1y=2".
    if (unterminated && !append(L"\r\n")) return false;
    unterminated = false;
    return append(text) && append(L"\r\n");
  };
  for (size_t i = 0; i < edits_.size(); ++i) {
    const Edit& e = edits_[i];
    for (const auto& text : e.before) {
      if (!emitNew(text)) return false;
    }
    // Insertions are already out by now, so text placed before a dropped line survives it. The
    // extra slot at LineCount has no line to copy.
    if (i == doc_.LineCount() || e.drop) continue;
    if (e.replace) {
      if (!emitNew(e.replacement)) return false;
    } else {
      out += doc_.Raw(i);
      unterminated = !doc_.EndsWithNewline(i);
    }
  }
  return true;
}

}  // namespace plat::profile
