/*
 * Converts registry text between stored little-endian 16-bit units and wide characters that may
 * hold a whole code point. The UTF-8 conversions go through the wide form, so surrogate pairs are
 * split and joined only here.
 */
#include "platform/registry/regtext.h"

#include "platform/base/textconv.h"
#include "platform/registry/registry.h"

namespace plat::reg {

namespace {

void PutUnit(std::string& out, uint32_t unit) {
  out.push_back(static_cast<char>(unit & 0xff));
  out.push_back(static_cast<char>((unit >> 8) & 0xff));
}

}  // namespace

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::string WideToUnits(const WCHAR* text, size_t count) {
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    // U+1F600 less 0x10000 is 0xF600, which splits into 0xD83D and 0xDE00.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      PutUnit(out, 0xD800 + (c >> 10));
      PutUnit(out, 0xDC00 + (c & 0x3FF));
    } else {
      // Values past U+10FFFF cannot be stored in UTF-16; they become U+FFFD.
      PutUnit(out, c > 0xFFFF ? 0xFFFD : c);
    }
  }
  return out;
}

std::wstring UnitsToWide(std::string_view units) {
  std::wstring out;
  const size_t n = units.size() / 2;
  out.reserve(n);
  auto unit = [&](size_t i) {
    // Without the uint8_t casts, a signed char of 0x80 or more would sign-extend over the upper
    // bits.
    return static_cast<uint32_t>(static_cast<uint8_t>(units[2 * i])) |
           (static_cast<uint32_t>(static_cast<uint8_t>(units[2 * i + 1])) << 8);
  };
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = unit(i);
    // A high surrogate with no low one after it, or at the very end, falls through and is kept as
    // it is.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(u));
  }
  return out;
}

std::string NarrowToUnits(std::string_view text) {
  std::wstring wide = Utf8ToWideLossy(text);
  // The explicit size carries embedded nulls along, such as those between REG_MULTI_SZ strings.
  return WideToUnits(wide.data(), wide.size());
}

std::string UnitsToNarrow(std::string_view units) { return WideToUtf8Lossy(UnitsToWide(units)); }

}  // namespace plat::reg
