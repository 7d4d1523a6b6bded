// Helpers shared by the profile tests: a file's text in each encoding the functions read.
#pragma once

#include <string>
#include <vector>

#include "platform/base/textconv.h"

namespace plat::profile::testing {

enum class Encoding { kAnsi, kUtf8Bom, kUtf16le };

inline const char* Name(Encoding e) {
  switch (e) {
    case Encoding::kAnsi:
      return "ANSI";
    case Encoding::kUtf8Bom:
      return "UTF-8 with BOM";
    case Encoding::kUtf16le:
      return "UTF-16LE";
  }
  return "?";
}

inline const std::vector<Encoding> kAllEncodings = {Encoding::kAnsi, Encoding::kUtf8Bom, Encoding::kUtf16le};

inline std::string Encode(const std::wstring& text, Encoding e) {
  std::string bytes;
  if (e == Encoding::kUtf16le) {
    WideToUtf16le(text, bytes);
    return std::string("\xFF\xFE", 2) + bytes;
  }
  WideToUtf8(text, bytes);
  return e == Encoding::kUtf8Bom ? "\xEF\xBB\xBF" + bytes : bytes;
}

// A double-zero list as its items.
template <class Ch>
std::vector<std::basic_string<Ch>> SplitList(const Ch* list) {
  std::vector<std::basic_string<Ch>> items;
  for (const Ch* p = list; *p; p += items.back().size() + 1) items.emplace_back(p);
  return items;
}

}  // namespace plat::profile::testing
