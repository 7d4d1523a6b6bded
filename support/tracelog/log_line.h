// The pieces of one log line, built as wide text and written as UTF-16LE:
//   prefix  "%02d-%02d %02d:%02d:%02d.%03d:%08X %12s %7s "  (day, month, local time, thread id,
//           module right-aligned in 12 UTF-16 units or whole when longer, level tag)
//   message the caller's text, unchanged
//   tail    " [%s %s:%u]\r\n"  (source file name, function, line)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace tracelog {

// "[DEBUG]" for bit 8, else "[INFO] " for bit 2, else "[ERROR]" for bit 1, else "[WARN] ".
const wchar_t* LevelTag(uint32_t level);

// The part of a source-file argument after its last backslash (the whole text when it has none;
// a forward slash is not a separator here).
const char* SourceFileName(const char* sourceFile);

// Appends text of the ANSI code page (UTF-8 here); bytes that do not decode become U+FFFD, as the
// system's conversion without its strict flag gives them.
void AppendAnsi(std::wstring& out, std::string_view text);

// The prefix after its time stamp and thread id (see line_stamp.h): the module and the level tag.
void AppendModuleAndLevel(std::wstring& line, std::wstring_view module, uint32_t level);
void AppendTail(std::wstring& line, std::string_view sourceFileName, std::string_view function, DWORD sourceLine);

// Replaces `bytes` with the UTF-16LE form of `text`. A unit the wide text holds as it is (even an
// unpaired surrogate, as the system would write it); a value past U+10FFFF becomes U+FFFD.
// `value` in decimal with at least `minDigits` digits; in eight upper-case hexadecimal digits.
void AppendDecimal(std::wstring& out, uint32_t value, size_t minDigits);
void AppendHex8(std::wstring& out, uint32_t value);

void EncodeUtf16le(std::wstring_view text, std::string& bytes);

}  // namespace tracelog
