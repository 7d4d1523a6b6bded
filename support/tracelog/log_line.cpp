#include "support/tracelog/log_line.h"

#include <climits>
#include <cstring>

#include "platform/base/textconv.h"

namespace tracelog {
namespace {

constexpr size_t kModuleWidth = 12;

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

// Field widths count UTF-16 units, as the system's wide printf does.
size_t Utf16Units(std::wstring_view text) {
  size_t units = text.size();
  for (wchar_t c : text) {
    if (static_cast<uint32_t>(c) >= 0x10000 && static_cast<uint32_t>(c) <= 0x10FFFF) ++units;
  }
  return units;
}

}  // namespace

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
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      if (text.size() > static_cast<size_t>(INT_MAX)) return;
      // A byte never gives more than one wide character.
      const size_t at = out.size();
      out.resize(at + text.size());
      const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data() + at,
                                        static_cast<int>(text.size()));
      out.resize(at + static_cast<size_t>(n > 0 ? n : 0));
      return;
    }
  }
  out.append(text.begin(), text.end());
}

void AppendPrefix(std::wstring& line, const SYSTEMTIME& time, DWORD threadId, std::wstring_view module,
                  uint32_t level) {
  const struct {
    uint32_t value;
    size_t digits;
    wchar_t after;
  } fields[] = {
      {time.wDay, 2, L'-'},    {time.wMonth, 2, L' '},  {time.wHour, 2, L':'},
      {time.wMinute, 2, L':'}, {time.wSecond, 2, L'.'}, {time.wMilliseconds, 3, L':'},
  };
  for (const auto& field : fields) {
    AppendDecimal(line, field.value, field.digits);
    line.push_back(field.after);
  }
  AppendHex8(line, threadId);
  line.push_back(L' ');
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
