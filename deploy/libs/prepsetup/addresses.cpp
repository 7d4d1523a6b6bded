// Server addresses as the launchers take them.
#include <cwctype>
#include <vector>

#include "deploy/libs/prepsetup/prepsetup_internal.h"
#include "platform/base/textconv.h"

namespace prepsetup {
namespace {

// Characters that would split an address into two arguments or end its quoting in buildfetch's
// command line.
bool BreaksCommandLine(const std::wstring& text) {
  for (wchar_t c : text) {
    if (c == L' ' || c == L'"' || c == L'\t' || std::iswcntrl(static_cast<wint_t>(c))) return true;
  }
  return false;
}

}  // namespace

// `chars` counts the terminator, so an address of `chars` - 1 characters still fits and a longer
// one fails to convert. An empty result has two meanings that `refused` keeps apart: false when
// the caller gave null or an empty text, true when the conversion failed or the text would break
// the command line.
std::wstring ConvertAddress(const char* address, size_t chars, bool* refused) {
  if (refused != nullptr) *refused = false;
  if (address == nullptr || *address == '\0') return {};
  std::vector<WCHAR> buffer(chars, L'\0');
  const int converted =
      MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, address, -1, buffer.data(), static_cast<int>(chars));
  std::wstring text = converted > 0 ? std::wstring(buffer.data()) : std::wstring();
  if (!text.empty() && BreaksCommandLine(text)) text.clear();
  if (text.empty() && refused != nullptr) *refused = true;
  return text;
}

bool WideToUtf8Text(const std::wstring& text, std::string* out) {
  if (text.empty()) {
    out->clear();
    return true;
  }
  // The first call asks for the byte count, terminator included because the length is -1; the
  // second must fill exactly that many. On failure `out` keeps its old text.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  std::vector<char> buffer(static_cast<size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, buffer.data(), bytes, nullptr, nullptr) != bytes) return false;
  out->assign(buffer.data());
  return true;
}

}  // namespace prepsetup
