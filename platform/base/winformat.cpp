#include "platform/base/winformat.h"

#include <locale.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <new>

#include "platform/wintypes.h"

namespace plat {
namespace {

// Length modifiers of the system's printf family.
enum class Length { kNone, kHH, kH, kL, kLL, kBigL, kI, kI32, kI64, kJ, kZ, kT, kW };

template <typename C>
bool IsDigit(C c) {
  return c >= '0' && c <= '9';
}

template <typename C>
bool IsFlag(C c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

template <typename C>
Length ParseLength(const C*& p) {
  switch (*p) {
    case 'h':
      ++p;
      if (*p == 'h') return ++p, Length::kHH;
      return Length::kH;
    case 'l':
      ++p;
      if (*p == 'l') return ++p, Length::kLL;
      return Length::kL;
    case 'L':
      return ++p, Length::kBigL;
    case 'w':
      return ++p, Length::kW;
    case 'j':
      return ++p, Length::kJ;
    case 'z':
      return ++p, Length::kZ;
    case 't':
      return ++p, Length::kT;
    case 'I':
      ++p;
      if (p[0] == '6' && p[1] == '4') return p += 2, Length::kI64;
      if (p[0] == '3' && p[1] == '2') return p += 2, Length::kI32;
      return Length::kI;
    default:
      return Length::kNone;
  }
}

// The host's modifier for an integer conversion, or null where the system has none. The system's
// long is 32 bits, so "l" reads an int; "I" is pointer-sized.
const char* IntegerModifier(Length len) {
  switch (len) {
    case Length::kNone:
    case Length::kL:
    case Length::kI32:
      return "";
    case Length::kHH:
      return "hh";
    case Length::kH:
      return "h";
    case Length::kLL:
    case Length::kI64:
      return "ll";
    case Length::kI:
    case Length::kZ:
      return "z";
    case Length::kJ:
      return "j";
    case Length::kT:
      return "t";
    default:
      return nullptr;
  }
}

// Appends the host's modifier and conversion for one conversion of the system's format. False for a
// conversion the system's printf does not accept or that is refused here ("%n" writes through an
// argument, which the system's runtime refuses by default too).
template <typename C>
bool PutConversion(std::basic_string<C>& out, C conv, Length len, bool wideFamily, bool hasPrecision) {
  auto put = [&out](const char* s) {
    while (*s) out.push_back(static_cast<C>(*s++));
  };
  switch (conv) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X': {
      const char* mod = IntegerModifier(len);
      if (mod == nullptr) return false;
      put(mod);
      out.push_back(conv);
      return true;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (len == Length::kBigL) {
        put("L");
      } else if (len != Length::kNone && len != Length::kL) {
        return false;
      }
      out.push_back(conv);
      return true;
    case 'c':
    case 'C':
    case 's':
    case 'S': {
      const bool lower = conv == 'c' || conv == 's';
      bool wide;
      switch (len) {
        case Length::kNone:
          // The lower-case letter takes the family's own kind of text, the upper-case the other.
          wide = lower == wideFamily;
          break;
        case Length::kH:
          wide = false;
          break;
        case Length::kL:
        case Length::kW:
          wide = true;
          break;
        default:
          return false;
      }
      if (wide) put("l");
      put(conv == 'c' || conv == 'C' ? "c" : "s");
      return true;
    }
    case 'p':
      // The system prints an address as all its hexadecimal digits, upper case, zero-padded.
      if (len != Length::kNone) return false;
      put(hasPrecision ? "lX" : ".16lX");
      return true;
    default:
      return false;
  }
}

template <typename C>
bool Translate(const C* in, std::basic_string<C>& out, bool wideFamily) {
  out.clear();
  if (in == nullptr) return false;
  for (const C* p = in; *p != 0;) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    ++p;
    out.push_back('%');
    if (*p == '%') {
      out.push_back(*p++);
      continue;
    }
    while (IsFlag(*p)) out.push_back(*p++);
    if (*p == '*') {
      out.push_back(*p++);
    } else {
      while (IsDigit(*p)) out.push_back(*p++);
    }
    bool hasPrecision = false;
    bool starPrecision = false;
    const size_t precisionAt = out.size();
    if (*p == '.') {
      hasPrecision = true;
      out.push_back(*p++);
      if (*p == '*') {
        starPrecision = true;
        out.push_back(*p++);
      } else {
        while (IsDigit(*p)) out.push_back(*p++);
      }
    }
    const Length len = ParseLength(p);
    const C conv = *p;
    if (conv == 0) return false;  // a "%" with no conversion at the end of the format
    ++p;
    if (conv == 'p' && hasPrecision && !starPrecision) {
      // The system always prints every digit of an address, whatever precision the format asks
      // for. A "*" precision stays, since its argument must still be read.
      out.resize(precisionAt);
      hasPrecision = false;
    }
    if (!PutConversion(out, conv, len, wideFamily, hasPrecision)) return false;
  }
  return true;
}

// Narrow text is UTF-8 and numbers follow the "C" conventions whatever locale the process has set:
// the formatting runs under this locale on the calling thread only.
class ScopedHostLocale {
 public:
  ScopedHostLocale() {
    static const locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    previous_ = utf8 != static_cast<locale_t>(0) ? uselocale(utf8) : static_cast<locale_t>(0);
  }
  ~ScopedHostLocale() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  ScopedHostLocale(const ScopedHostLocale&) = delete;
  ScopedHostLocale& operator=(const ScopedHostLocale&) = delete;

 private:
  locale_t previous_;
};

// Most messages fit here, which spares a second pass.
constexpr size_t kStackChars = 1024;

}  // namespace

bool TranslateWideFormat(const wchar_t* format, std::wstring& hostFormat) {
  return Translate(format, hostFormat, true);
}

bool TranslateNarrowFormat(const char* format, std::string& hostFormat) { return Translate(format, hostFormat, false); }

bool AppendFormatW(std::wstring& out, const wchar_t* format, va_list args) {
  thread_local std::wstring hostFormat;
  if (!TranslateWideFormat(format, hostFormat)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  ScopedHostLocale locale;
  wchar_t first[kStackChars];
  va_list ap;
  va_copy(ap, args);
  int n = vswprintf(first, kStackChars, hostFormat.c_str(), ap);
  va_end(ap);
  if (n >= 0) {
    out.append(first, static_cast<size_t>(n));
    return true;
  }
  // The host's wide printf neither counts nor tells a short buffer from unconvertible text, so a
  // longer message is formatted into a memory stream that grows to whatever it needs.
  wchar_t* text = nullptr;
  size_t size = 0;
  FILE* stream = open_wmemstream(&text, &size);
  if (stream == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  va_copy(ap, args);
  n = vfwprintf(stream, hostFormat.c_str(), ap);
  va_end(ap);
  const bool closed = fclose(stream) == 0;
  const bool ok = n >= 0 && closed;
  if (ok) out.append(text, size);
  free(text);
  if (!ok) SetLastError(n < 0 ? ERROR_NO_UNICODE_TRANSLATION : ERROR_NOT_ENOUGH_MEMORY);
  return ok;
}

bool AppendFormatA(std::string& out, const char* format, va_list args) {
  thread_local std::string hostFormat;
  if (!TranslateNarrowFormat(format, hostFormat)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  ScopedHostLocale locale;
  char first[kStackChars];
  va_list ap;
  va_copy(ap, args);
  const int n = vsnprintf(first, sizeof first, hostFormat.c_str(), ap);
  va_end(ap);
  if (n < 0) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  const auto count = static_cast<size_t>(n);
  if (count < sizeof first) {
    out.append(first, count);
    return true;
  }
  // The first pass counted the whole text: format it again straight into a buffer of that size.
  const size_t base = out.size();
  out.resize(base + count);
  va_copy(ap, args);
  const int again = vsnprintf(out.data() + base, count + 1, hostFormat.c_str(), ap);
  va_end(ap);
  if (again != n) {
    out.resize(base);
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  return true;
}

std::optional<std::wstring> FormatW(const wchar_t* format, va_list args) {
  std::wstring out;
  if (!AppendFormatW(out, format, args)) return std::nullopt;
  return out;
}

std::optional<std::string> FormatA(const char* format, va_list args) {
  std::string out;
  if (!AppendFormatA(out, format, args)) return std::nullopt;
  return out;
}

}  // namespace plat

namespace {

template <class C>
bool AppendFormat(std::basic_string<C>& out, const C* format, va_list args) {
  if constexpr (sizeof(C) == sizeof(char)) {
    return plat::AppendFormatA(out, format, args);
  } else {
    return plat::AppendFormatW(out, format, args);
  }
}

int Failed(int err, DWORD error) {
  errno = err;
  SetLastError(error);
  return -1;
}

// The C runtime's errno for a failure the formatting reported through the last error.
int FormatFailed() {
  const DWORD error = GetLastError();
  if (error == ERROR_INVALID_PARAMETER) return Failed(EINVAL, error);
  if (error == ERROR_NO_UNICODE_TRANSLATION) return Failed(EILSEQ, error);
  return Failed(ENOMEM, error);
}

// Formats into a text of the calling thread, reused call after call; a rare huge text does not keep
// its memory. False when the formatting failed (the last error says why).
template <class C>
bool FormatToScratch(const C* format, va_list args, std::basic_string<C>*& text) {
  thread_local std::basic_string<C> scratch;
  constexpr size_t kKeep = 64 * 1024;
  if (scratch.capacity() > kKeep) std::basic_string<C>().swap(scratch);
  scratch.clear();
  text = &scratch;
  return AppendFormat(scratch, format, args);
}

template <class C>
int Count(const C* format, va_list args) {
  if (format == nullptr) return Failed(EINVAL, ERROR_INVALID_PARAMETER);
  try {
    std::basic_string<C>* text = nullptr;
    if (!FormatToScratch(format, args, text)) return FormatFailed();
    if (text->size() > static_cast<size_t>(INT_MAX)) return Failed(ENOMEM, ERROR_ARITHMETIC_OVERFLOW);
    return static_cast<int>(text->size());
  } catch (const std::bad_alloc&) {
    return Failed(ENOMEM, ERROR_NOT_ENOUGH_MEMORY);
  }
}

template <class C>
int FormatInto(C* buffer, size_t sizeOfBuffer, size_t count, const C* format, va_list args) {
  if (buffer == nullptr || sizeOfBuffer == 0) return Failed(EINVAL, ERROR_INVALID_PARAMETER);
  buffer[0] = C(0);
  if (format == nullptr) return Failed(EINVAL, ERROR_INVALID_PARAMETER);
  try {
    std::basic_string<C>* text = nullptr;
    if (!FormatToScratch(format, args, text)) return FormatFailed();
    const size_t room = sizeOfBuffer - 1;
    const bool limited = count != _TRUNCATE && count < sizeOfBuffer;
    const size_t limit = limited ? count : room;
    const size_t n = text->size() < limit ? text->size() : limit;
    if (n < text->size() && !limited && count != _TRUNCATE) return Failed(ERANGE, ERROR_INSUFFICIENT_BUFFER);
    if (n > static_cast<size_t>(INT_MAX)) return Failed(ENOMEM, ERROR_ARITHMETIC_OVERFLOW);
    text->copy(buffer, n);
    buffer[n] = C(0);
    return n == text->size() ? static_cast<int>(n) : -1;
  } catch (const std::bad_alloc&) {
    return Failed(ENOMEM, ERROR_NOT_ENOUGH_MEMORY);
  }
}

}  // namespace

extern "C" int _vscwprintf(const wchar_t* format, va_list args) { return Count(format, args); }

extern "C" int _vscprintf(const char* format, va_list args) { return Count(format, args); }

extern "C" int _vsnwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count, const wchar_t* format, va_list args) {
  return FormatInto(buffer, sizeOfBuffer, count, format, args);
}

extern "C" int _vsnprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, va_list args) {
  return FormatInto(buffer, sizeOfBuffer, count, format, args);
}
