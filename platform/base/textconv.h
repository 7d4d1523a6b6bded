// Text conversion between the host's wide text (wchar_t, UTF-32), UTF-8 (the narrow text of the
// wire, of JSON and of the "ANSI code page" on this platform) and UTF-16LE (wide text as files and
// records store it). Invalid input is refused, never guessed at.
#pragma once

#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace plat {

// UTF-8 to wide text. False for invalid UTF-8 (overlong forms, surrogates, values past U+10FFFF).
bool Utf8ToWide(std::string_view in, std::wstring& out);
// Wide text to UTF-8. False when the text holds a surrogate or a value past U+10FFFF.
bool WideToUtf8(std::wstring_view in, std::string& out);
// Lenient forms for logging and paths built by the program itself: invalid units become U+FFFD.
std::wstring Utf8ToWideLossy(std::string_view in);
std::string WideToUtf8Lossy(std::wstring_view in);

// Wide text to UTF-16LE bytes (no terminator, no byte-order mark).
bool WideToUtf16le(std::wstring_view in, std::string& bytes);
// UTF-16LE bytes to wide text. False for an odd byte count or an unpaired surrogate.
bool Utf16leToWide(std::string_view bytes, std::wstring& out);

// Case folding used for every case-insensitive name of the platform (paths, registry, INI, objects).
wchar_t FoldCase(wchar_t c);
std::wstring FoldCase(std::wstring_view s);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);

}  // namespace plat

// The code-page conversions of the system. Code pages CP_ACP, CP_OEMCP, CP_THREAD_ACP and CP_UTF8
// are all UTF-8 here. Sizes are in units (bytes or wide characters); a size of -1 converts up to and
// including the terminator. A zero output size asks for the size needed.
#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_THREAD_ACP 3u
#define CP_UTF8 65001u
#define MB_PRECOMPOSED 0x00000001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

extern "C" int MultiByteToWideChar(UINT codePage, DWORD flags, const char* in, int inBytes, WCHAR* out, int outChars);
extern "C" int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* in, int inChars, char* out, int outBytes,
                                   const char* defaultChar, BOOL* usedDefaultChar);

// Ordinal comparison of two texts, value by value; with `ignoreCase` both are first mapped to upper
// case, as the system's comparison does. A count of -1 takes the text up to its terminator. The
// result is CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN (a text that is the start of the other
// is the lesser), or 0 with ERROR_INVALID_PARAMETER for a null text or a count below -1.
#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3
extern "C" int CompareStringOrdinal(const WCHAR* string1, int count1, const WCHAR* string2, int count2,
                                    BOOL ignoreCase);

// An extension of this platform: wide text as files and records store it, UTF-16LE. The system
// holds wide text in memory in that form and writes it out as it is; here a WCHAR is a 32-bit value,
// so wide text goes to UTF-16LE bytes (and back) through these two. Sizes follow the code-page
// conversions: an input size of -1 takes the text up to and including its terminator (a zero unit
// for the bytes), a zero output size asks for the size needed, and the result is the size written
// (bytes, or wide characters). Nothing is ever guessed at: failure gives 0 with
// ERROR_INVALID_PARAMETER for a null input, an input size of 0 or below -1, or a null output with a
// size; ERROR_INSUFFICIENT_BUFFER for an output too small; ERROR_NO_UNICODE_TRANSLATION for text
// that has no UTF-16 form (a surrogate or a value past U+10FFFF) or bytes that are not UTF-16LE (an
// odd count, an unpaired surrogate); ERROR_ARITHMETIC_OVERFLOW for a result past INT_MAX.
extern "C" int WideCharToUTF16LE(const WCHAR* in, int inChars, BYTE* out, int outBytes);
extern "C" int UTF16LEToWideChar(const BYTE* in, int inBytes, WCHAR* out, int outChars);
