// The short (8.3) form of a path, where the system has one, else the long form; the routines that
// hand paths to narrow run-time functions use it so that a path fits MAX_PATH.
//
// The host keeps no short names, so every path is its own short form here: the result is the path
// itself whenever it fits the buffer.
#pragma once

#include <cstdint>

// False for a null argument, a zero size, or a path that does not fit the buffer with its terminator.
bool ShortOrLongPathW(const wchar_t* path, wchar_t* out, uint32_t outChars);
bool ShortOrLongPathA(const char* path, char* out, uint32_t outBytes);
