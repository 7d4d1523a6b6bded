// The one place where a printf format written for the system crosses into the host's printf.
//
// The system's printf family reads formats its own way: in the wide family "%s" and "%c" take wide
// text and "%S"/"%C" narrow text, while the narrow family reads them the other way round; "%hs",
// "%hc" are always narrow and "%ls", "%lc", "%ws", "%wc" always wide; "l" on an integer means
// 32 bits (its long is 32 bits); "%I64d", "%I32d" and the pointer-sized "%Id" carry their sizes in
// the modifier; "%p" prints every digit of an address, upper case, whatever the precision; "%n"
// is refused. The host's printf (glibc) needs "%ls"/"%lc" for wide text in both families and knows
// none of the "I" modifiers (its "I" is a flag that changes the digits), so a format is translated
// before it reaches the host.
//
// Narrow text in and out is UTF-8 (the system's ANSI code page here), whatever the process locale;
// numbers always use the "C" conventions, as the system's runtime does by default.
//
// A malformed format (a dangling "%", an unknown conversion or modifier, "%n", a positional
// argument) is refused before a single argument is read: the call fails with the last error
// ERROR_INVALID_PARAMETER. Text that cannot be converted between wide and narrow fails with
// ERROR_NO_UNICODE_TRANSLATION. Output is never truncated.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <optional>
#include <string>

namespace plat {

// Translates a format of the system's wide printf family into one for the host's vswprintf, or of
// its narrow family into one for the host's vsnprintf. False for a malformed format.
bool TranslateWideFormat(const wchar_t* format, std::wstring& hostFormat);
bool TranslateNarrowFormat(const char* format, std::string& hostFormat);

// Formats with the system's meaning of the format and appends the result to `out`. On failure
// `out` is left as it was.
bool AppendFormatW(std::wstring& out, const wchar_t* format, va_list args);
bool AppendFormatA(std::string& out, const char* format, va_list args);

// The same, into a new text; nothing on failure.
std::optional<std::wstring> FormatW(const wchar_t* format, va_list args);
std::optional<std::string> FormatA(const char* format, va_list args);

}  // namespace plat

// The system's C runtime formatting, with the reading of formats above. Failure gives -1 with errno
// EINVAL (a malformed format, a null format or buffer, a zero buffer size), EILSEQ (text that
// cannot be converted) or ENOMEM, and the last error as above.
//
// The counting forms give the units the formatted text needs, without its terminator.
extern "C" int _vscwprintf(const wchar_t* format, va_list args);
extern "C" int _vscprintf(const char* format, va_list args);

// The bounded forms write into a buffer of `sizeOfBuffer` units at most `count` of them and a
// terminator, and give the units written. A text longer than `count` is cut there, terminated, and
// the result is -1; with `count` _TRUNCATE as much as the buffer holds goes in. A text that does not
// fit the buffer when `count` allows more than it holds fails with errno ERANGE (the system calls
// its invalid-parameter handler there). On every failure the buffer holds an empty text.
#ifndef _TRUNCATE
#define _TRUNCATE (static_cast<size_t>(-1))
#endif
extern "C" int _vsnwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count, const wchar_t* format, va_list args);
extern "C" int _vsnprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, va_list args);
