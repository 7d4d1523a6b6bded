// registry.dll: the maker's registry helper. It reads one value of a key given as a path whose key
// names are separated by "|" (a "\" is taken as well), as zero-terminated text.
//
// This stand-in reads the registry store of the system root; tests configure it by writing the
// registry there. String values (REG_SZ, REG_EXPAND_SZ, as stored, not expanded) are read; a null
// or empty value name reads the key's default value.
#pragma once

#include "platform/registry/registry.h"
#include "platform/wintypes.h"

#define REGHELPER_API extern "C" __attribute__((visibility("default")))

// Narrow form: the text in UTF-8 (the ANSI code page here), `bytes` the buffer's size in bytes.
// Non-zero on success. On failure the last error tells why: the registry's error for a missing key
// or value, ERROR_UNSUPPORTED_TYPE for a value that is not text, ERROR_MORE_DATA when the text and
// its terminator do not fit, ERROR_INVALID_PARAMETER for a null path or buffer or a size of 0.
REGHELPER_API BOOL GetRegValue(HKEY root, const char* keyPath, const char* valueName, char* buffer, WORD bytes);

// Wide form: `chars` the buffer's size in characters.
REGHELPER_API BOOL GetRegValueW(HKEY root, const WCHAR* keyPath, const WCHAR* valueName, WCHAR* buffer, WORD chars);
