#include "support/tracelog/log_line.h"

#include <climits>
#include <cstring>

#include "platform/base/textconv.h"

namespace tracelog {
namespace {

constexpr size_t kModuleWidth = 12;

// Field widths count UTF-16 units, as the system's wide printf does.
size_t Utf16Units(std::wstring_view text) {
  size_t units = text.size();
  for (wchar_t c : text) {
    if (static_cast<uint32_t>(c) >= 0x10000 && static_cast<uint32_t>(c) <= 0x10FFFF) ++units;
  }
  return units;
}

}  // namespace

void AppendDecimal(std::wstring& out, uint32_t value, size_t minDigits) {
  wchar_t digits[10];
  size_t n = 0;
  do {
    digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t k = n; k < minDigits; ++k) out.push_back(L'0');
  while (n > 0) out.push_back(digits[--n]);
}

void AppendHex8(std::wstring& out, uint32_t value) {
  static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

const wchar_t* LevelTag(uint32_t level) {
  if (level & 8) return L"[DEBUG]";
  if (level & 2) return L"[INFO] ";
  if (level & 1) return L"[ERROR]";
  return L"[WARN] ";
}

const char* SourceFileName(const char* sourceFile) {
  const char* slash = std::strrchr(sourceFile, '\\');
  return slash != nullptr ? slash + 1 : sourceFile;
}

void AppendAnsi(std::wstring& out, std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return;
  // A byte never gives more than one wide character, and ASCII gives itself: widened in place in
  // one pass, and only text with other bytes goes through the conversion.
  const size_t at = out.size();
  out.resize(at + text.size());
  wchar_t* to = out.data() + at;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data() + at,
                                        static_cast<int>(text.size()));
      out.resize(at + static_cast<size_t>(n > 0 ? n : 0));
      return;
    }
    *to++ = static_cast<wchar_t>(c);
  }
}

void AppendModuleAndLevel(std::wstring& line, std::wstring_view module, uint32_t level) {
  const size_t units = Utf16Units(module);
  if (units < kModuleWidth) line.append(kModuleWidth - units, L' ');
  line.append(module);
  line.push_back(L' ');
  line.append(LevelTag(level));
  line.push_back(L' ');
}

void AppendTail(std::wstring& line, std::string_view sourceFileName, std::string_view function, DWORD sourceLine) {
  line.append(L" [");
  AppendAnsi(line, sourceFileName);
  line.push_back(L' ');
  AppendAnsi(line, function);
  line.push_back(L':');
  AppendDecimal(line, sourceLine, 1);
  line.append(L"]\r\n");
}

void EncodeUtf16le(std::wstring_view text, std::string& bytes) {
  // Nearly every line is all in the first plane: one unit a character, in a loop the compiler can
  // widen. Only a line with other characters takes the general form.
  uint32_t above = 0;
  for (wchar_t w : text) above |= static_cast<uint32_t>(w) >> 16;
  if (above == 0) {
    bytes.resize(text.size() * 2);
    char* out = bytes.data();
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<uint32_t>(text[i]);
      out[2 * i] = static_cast<char>(c & 0xFF);
      out[2 * i + 1] = static_cast<char>(c >> 8);
    }
    return;
  }
  bytes.resize(text.size() * 4);
  char* out = bytes.data();
  auto put = [&out](uint32_t unit) {
    *out++ = static_cast<char>(unit & 0xFF);
    *out++ = static_cast<char>(unit >> 8);
  };
  for (wchar_t w : text) {
    const auto c = static_cast<uint32_t>(w);
    if (c < 0x10000) {
      put(c);
    } else if (c <= 0x10FFFF) {
      put(0xD800 | ((c - 0x10000) >> 10));
      put(0xDC00 | ((c - 0x10000) & 0x3FF));
    } else {
      put(0xFFFD);
    }
  }
  bytes.resize(static_cast<size_t>(out - bytes.data()));
}

}  // namespace tracelog
