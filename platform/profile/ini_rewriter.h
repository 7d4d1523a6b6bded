// Builds the new bytes of a profile file from its document and a few line edits. Lines that no
// edit touches are copied byte for byte (comments, blank lines, odd spacing, their own line ends);
// new and replaced lines are encoded as the file is and end with CR LF.
#pragma once

#include <string>
#include <vector>

#include "platform/profile/ini_document.h"

namespace plat::profile {

class IniRewriter {
 public:
  explicit IniRewriter(const IniDocument& doc);

  void Drop(size_t line);
  void Replace(size_t line, std::wstring text);
  // `line` == doc.LineCount() appends at the end of the file.
  void InsertBefore(size_t line, std::wstring text);

  bool changed() const { return changed_; }
  // False when a new line cannot be encoded in the file's encoding.
  bool Render(std::string& out) const;

 private:
  struct Edit {
    bool drop = false;
    bool replace = false;
    std::wstring replacement;
    std::vector<std::wstring> before;
  };

  const IniDocument& doc_;
  std::vector<Edit> edits_;  // one per line, plus one for the end of the file
  bool changed_ = false;
};

}  // namespace plat::profile
