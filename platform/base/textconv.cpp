/*
 * Converts text between UTF-8, UTF-16LE and wide strings in which one wchar_t holds a whole code
 * point, and compares text without regard to case. The plat functions build their result in a
 * local string and swap it in at the end, so a strict conversion that fails leaves the caller's
 * string as it was; the lossy ones put U+FFFD in place of what is invalid. The extern "C"
 * functions check their arguments, run these conversions, then apply the Windows size rules: an
 * output size of 0 only measures, and a failure returns 0 with the last error set.
 */
#include "platform/base/textconv.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cwctype>
#include <locale.h>

namespace plat {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Surrogates are refused because they are halves of a UTF-16 pair, not characters.
bool IsScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Decodes one UTF-8 sequence at in[i]; advances i. Returns false for an invalid sequence (i then
// advances by one byte so that a lossy caller can resynchronise).
bool DecodeUtf8(std::string_view in, size_t& i, char32_t& cp) {
  // The caller must ensure that i is inside the text. After a failure cp may hold a partial value
  // and must not be used.
  const auto b0 = static_cast<unsigned char>(in[i]);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  int len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    // `min` is the smallest code point that needs this length; it is used below to refuse longer
    // forms than necessary.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return false;
  }
  if (i + len > in.size()) {
    ++i;
    return false;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(in[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 80 decodes to 0, below the minimum of 0x80 for two bytes, and is refused. Only C0 is
  // skipped, so the 80 is then invalid in its turn and a lossy caller writes two replacements.
  if (cp < min || !IsScalar(cp)) {
    ++i;
    return false;
  }
  i += len;
  return true;
}

// Expects a code point that passed IsScalar. U+00E9, for example, gives 0xC0 | 3 = C3 and 0x80 |
// 0x29 = A9.
void EncodeUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

template <bool Lossy>
bool Utf8ToWideImpl(std::string_view in, std::wstring& out) {
  std::wstring result;
  // Enough in all cases, since a byte gives at most one character.
  result.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    char32_t cp;
    if (!DecodeUtf8(in, i, cp)) {
      if (!Lossy) return false;
      cp = kReplacement;
    }
    result.push_back(static_cast<wchar_t>(cp));
  }
  out.swap(result);
  return true;
}

template <bool Lossy>
bool WideToUtf8Impl(std::wstring_view in, std::string& out) {
  std::string result;
  result.reserve(in.size());
  for (wchar_t w : in) {
    auto c = static_cast<char32_t>(w);
    if (!IsScalar(c)) {
      if (!Lossy) return false;
      c = kReplacement;
    }
    EncodeUtf8(c, result);
  }
  out.swap(result);
  return true;
}

// Made once, on first use, and kept for the life of the process, so that case mapping does not
// depend on the locale the program has set. If it cannot be made the result is null, and the
// callers then leave characters outside ASCII unchanged.
locale_t FoldLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// The system's comparisons that ignore case map both sides to upper case.
wchar_t UpperCase(wchar_t c) {
  if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
  locale_t loc = FoldLocale();
  return loc ? static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), loc)) : c;
}

}  // namespace

bool Utf8ToWide(std::string_view in, std::wstring& out) { return Utf8ToWideImpl<false>(in, out); }
bool WideToUtf8(std::wstring_view in, std::string& out) { return WideToUtf8Impl<false>(in, out); }

// The lossy form has no failing path, so its result needs no check.
std::wstring Utf8ToWideLossy(std::string_view in) {
  std::wstring out;
  Utf8ToWideImpl<true>(in, out);
  return out;
}

std::string WideToUtf8Lossy(std::wstring_view in) {
  std::string out;
  WideToUtf8Impl<true>(in, out);
  return out;
}

bool WideToUtf16le(std::wstring_view in, std::string& bytes) {
  std::string result;
  result.reserve(in.size() * 2);
  auto put = [&result](char32_t u) {
    result.push_back(static_cast<char>(u & 0xFF));
    result.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (wchar_t w : in) {
    const auto c = static_cast<char32_t>(w);
    if (!IsScalar(c)) return false;
    if (c >= 0x10000) {
      // U+1F600 leaves v = 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200,
      // give DE00. In bytes that is 3D D8 00 DE.
      const char32_t v = c - 0x10000;
      put(0xD800 | (v >> 10));
      put(0xDC00 | (v & 0x3FF));
    } else {
      put(c);
    }
  }
  bytes.swap(result);
  return true;
}

bool Utf16leToWide(std::string_view bytes, std::wstring& out) {
  // An odd count would leave half a unit at the end.
  if (bytes.size() % 2 != 0) return false;
  std::wstring result;
  result.reserve(bytes.size() / 2);
  const size_t n = bytes.size() / 2;
  auto unit = [&bytes](size_t k) {
    // The casts to unsigned char keep bytes of 0x80 and above from being sign-extended into the
    // other half.
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                 (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
  };
  for (size_t k = 0; k < n; ++k) {
    const char32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs a low one right after it; D83D DE00 gives 0x10000 + 0xF400 + 0x200
      // = 0x1F600.
      if (k + 1 >= n) return false;
      const char32_t low = unit(k + 1);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      result.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
      // Skips the low unit, which has been used with the high one.
      ++k;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      result.push_back(static_cast<wchar_t>(u));
    }
  }
  out.swap(result);
  return true;
}

// Maps to lower case, whereas CompareStringOrdinal goes through UpperCase; the two need not agree
// on every character.
wchar_t FoldCase(wchar_t c) {
  if (c < 0x80) return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
  locale_t loc = FoldLocale();
  return loc ? static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

std::wstring FoldCase(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = FoldCase(c);
  return out;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  // Folding replaces one character by one, so texts of different length cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

}  // namespace plat

namespace {

// The conversions below treat all of these pages as UTF-8.
bool KnownCodePage(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_UTF8; }

}  // namespace

extern "C" int MultiByteToWideChar(UINT codePage, DWORD flags, const char* in, int inBytes, WCHAR* out, int outChars) {
  if (!KnownCodePage(codePage) || in == nullptr || inBytes == 0 || outChars < 0 || inBytes < -1 ||
      (out == nullptr && outChars != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is part of the text, converted and counted: "é" is 3 bytes in and 2
  // characters out. With a given count no terminator is added, and zeros inside the text are
  // converted like other characters.
  const size_t len = inBytes == -1 ? std::char_traits<char>::length(in) + 1 : static_cast<size_t>(inBytes);
  std::wstring wide;
  const std::string_view text(in, len);
  if (!plat::Utf8ToWide(text, wide)) {
    // The strict conversion runs first, so invalid input is noticed; only the flag turns it into
    // an error, otherwise it is converted again with replacements.
    if (flags & MB_ERR_INVALID_CHARS) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    wide = plat::Utf8ToWideLossy(text);
  }
  if (outChars == 0) return static_cast<int>(wide.size());
  if (wide.size() > static_cast<size_t>(outChars)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  wide.copy(out, wide.size());
  return static_cast<int>(wide.size());
}

extern "C" int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* in, int inChars, char* out, int outBytes,
                                   const char* /*defaultChar*/, BOOL* usedDefaultChar) {
  if (!KnownCodePage(codePage) || in == nullptr || inChars == 0 || outBytes < 0 || inChars < -1 ||
      (out == nullptr && outBytes != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (usedDefaultChar) *usedDefaultChar = FALSE;
  const size_t len = inChars == -1 ? std::char_traits<wchar_t>::length(in) + 1 : static_cast<size_t>(inChars);
  std::string narrow;
  const std::wstring_view text(in, len);
  // Fails for surrogates and values above 0x10FFFF; without the flag each of them becomes U+FFFD,
  // three bytes in UTF-8.
  if (!plat::WideToUtf8(text, narrow)) {
    if (flags & WC_ERR_INVALID_CHARS) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    narrow = plat::WideToUtf8Lossy(text);
  }
  if (outBytes == 0) return static_cast<int>(narrow.size());
  if (narrow.size() > static_cast<size_t>(outBytes)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  narrow.copy(out, narrow.size());
  return static_cast<int>(narrow.size());
}

namespace {

// The length of a text given by a count, -1 standing for "up to the terminator" (`withTerminator`
// includes it); false for a count below -1.
template <class C>
bool TextLength(const C* text, int count, bool withTerminator, size_t& length) {
  if (count < -1) return false;
  if (count >= 0) {
    length = static_cast<size_t>(count);
    return true;
  }
  // Reads the text, so callers must check it for null first.
  length = std::char_traits<C>::length(text) + (withTerminator ? 1 : 0);
  return true;
}

// Copies a converted text out under the code-page conversions' size rules.
template <class C, class Out>
int CopyOut(const std::basic_string<C>& text, Out* out, int outSize) {
  // The result is returned as an int, so a longer text could not be reported.
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    SetLastError(ERROR_ARITHMETIC_OVERFLOW);
    return 0;
  }
  if (outSize == 0) return static_cast<int>(text.size());
  if (text.size() > static_cast<size_t>(outSize)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(text.begin(), text.end(), out);
  return static_cast<int>(text.size());
}

}  // namespace

extern "C" int CompareStringOrdinal(const WCHAR* string1, int count1, const WCHAR* string2, int count2,
                                    BOOL ignoreCase) {
  size_t n1 = 0;
  size_t n2 = 0;
  if (string1 == nullptr || string2 == nullptr || !TextLength(string1, count1, false, n1) ||
      !TextLength(string2, count2, false, n2)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t common = n1 < n2 ? n1 : n2;
  for (size_t i = 0; i < common; ++i) {
    auto a = static_cast<uint32_t>(string1[i]);
    auto b = static_cast<uint32_t>(string2[i]);
    // Upper case decides the order, not just equality: 'a' against '_' compares 0x41 with 0x5F and
    // is less, though 0x61 would be greater.
    if (a != b && ignoreCase) {
      a = static_cast<uint32_t>(plat::UpperCase(string1[i]));
      b = static_cast<uint32_t>(plat::UpperCase(string2[i]));
    }
    if (a != b) return a < b ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  // When one text begins with the other, the shorter one comes first.
  if (n1 == n2) return CSTR_EQUAL;
  return n1 < n2 ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}

extern "C" int WideCharToUTF16LE(const WCHAR* in, int inChars, BYTE* out, int outBytes) {
  size_t length = 0;
  // TextLength comes last because it reads `in`, which has to be known not to be null by then.
  if (in == nullptr || inChars == 0 || outBytes < 0 || (out == nullptr && outBytes != 0) ||
      !TextLength(in, inChars, true, length)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string bytes;
  if (!plat::WideToUtf16le(std::wstring_view(in, length), bytes)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return CopyOut(bytes, out, outBytes);
}

extern "C" int UTF16LEToWideChar(const BYTE* in, int inBytes, WCHAR* out, int outChars) {
  if (in == nullptr || inBytes == 0 || inBytes < -1 || outChars < 0 || (out == nullptr && outChars != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t length = static_cast<size_t>(inBytes);
  // Looks for a whole zero unit, two bytes at a time, since ASCII text has a zero in every second
  // byte. For 61 00 00 00 the loop stops at 2, and adding the terminator makes the length 4.
  if (inBytes == -1) {
    length = 0;
    while (in[length] != 0 || in[length + 1] != 0) length += 2;
    length += 2;
  }
  std::wstring text;
  if (!plat::Utf16leToWide(std::string_view(reinterpret_cast<const char*>(in), length), text)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // The size here counts wide characters, so a surrogate pair of four bytes takes one place.
  return CopyOut(text, out, outChars);
}
