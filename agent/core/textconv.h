// Text conversion between wide text, UTF-8 and the ANSI code page (UTF-8 on this platform), with the
// buffer rules every library of the agent relies on: an output buffer is always zero-terminated when
// the result is true, and a text that does not fit, terminator included, fails instead of being cut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Wide text to UTF-8; `out` is replaced. False for a null text or a failed conversion (out unchanged).
bool ConvertWideCharToUTF8(const wchar_t* text, std::string& out);
bool ConvertWideStringToUTF8(std::wstring text, std::string& out);

// UTF-8 to wide text into a buffer of `outChars` characters. The buffer is zero-filled first and
// again on failure. False for a null output, a zero size or a text that does not fit.
bool ConvertUTF8ToWideChar(std::string text, wchar_t* out, uint32_t outChars);
// UTF-8 to wide text; `out` is replaced. False on failure (out unchanged).
bool ConvertUTF8ToWideString(std::string text, std::wstring& out);

// Whole texts, zeros within them included, converted exactly: text that does not convert (invalid
// UTF-8, a surrogate or a value past U+10FFFF) gives false and leaves `out` unchanged. For text
// that must come back as it went, such as paths and stored values.
bool ConvertUTF8ToWideExact(std::string_view text, std::wstring& out);
bool ConvertWideToUTF8Exact(std::wstring_view text, std::string& out);

// Wide text as files and records store it: UTF-16LE bytes, without terminator. False, with `out`
// unchanged, for text that has no UTF-16 form or bytes that are not UTF-16LE (an odd count, an
// unpaired surrogate).
bool ConvertWideToUTF16LE(std::wstring_view text, std::string& bytes);
bool ConvertUTF16LEToWide(std::string_view bytes, std::wstring& out);

// The ANSI code page. False for a null argument or when the converted text with its terminator needs
// more than the output holds.
bool ConvertWideCharToAnsi(const wchar_t* text, char* out, int32_t outBytes);
bool ConvertAnsiToWideChar(const char* text, wchar_t* out, int32_t outChars);

// Replaces every blank (0x20) by "_" in place; returns the text's length (0 for a null text).
size_t ReplaceSpacesWithUnderscores(wchar_t* text);

// Copies at most size - 1 characters and a terminator. False for a null argument or a zero size.
bool SafeCopyString(const char* source, char* destination, uint32_t size);
