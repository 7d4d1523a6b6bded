// The private-profile (INI) functions of the system.
//
// A file name without a folder lives in the Windows folder; other names are Windows paths. Files
// are read in ANSI (UTF-8 here, with or without a byte-order mark) or UTF-16LE (with its mark); a
// rewritten file keeps its encoding and a new file is ANSI. Sections and keys are compared without
// regard to case. Every call reads the file anew; a write replaces the file atomically, so a reader
// in any process sees either the old or the new file, whole.
//
// Buffer sizes are in characters (wide) or bytes (ANSI). A text that does not fit is cut and the
// result is size - 1; a double-zero list that does not fit ends with two zeros and the result is
// size - 2. The last error is ERROR_SUCCESS when a value was found, ERROR_FILE_NOT_FOUND when the
// default was used, ERROR_MORE_DATA when the buffer was too small.
#pragma once

#include "platform/wintypes.h"

extern "C" {

// The value of `keyName` in `appName` (blanks around it and one pair of enclosing quotes removed),
// or `defaultText` (null: empty; trailing blanks removed) when it is missing. A null `appName` lists
// the sections, a null `keyName` the keys of the section, as double-zero lists.
DWORD GetPrivateProfileStringW(const WCHAR* appName, const WCHAR* keyName, const WCHAR* defaultText, WCHAR* returned,
                               DWORD size, const WCHAR* fileName);
DWORD GetPrivateProfileStringA(const char* appName, const char* keyName, const char* defaultText, char* returned,
                               DWORD size, const char* fileName);

// The value as a number: leading blanks, a sign, "0x" (or "0o", "0b") for another base, then digits
// up to the first other character ("12abc" is 12, "abc" is 0). `defaultValue` when the key is
// missing or empty.
UINT GetPrivateProfileIntW(const WCHAR* appName, const WCHAR* keyName, INT defaultValue, const WCHAR* fileName);
UINT GetPrivateProfileIntA(const char* appName, const char* keyName, INT defaultValue, const char* fileName);

// The entries of a section as a double-zero list of "key=value" texts.
DWORD GetPrivateProfileSectionW(const WCHAR* appName, WCHAR* returned, DWORD size, const WCHAR* fileName);
DWORD GetPrivateProfileSectionA(const char* appName, char* returned, DWORD size, const char* fileName);

// The section names as a double-zero list.
DWORD GetPrivateProfileSectionNamesW(WCHAR* returned, DWORD size, const WCHAR* fileName);
DWORD GetPrivateProfileSectionNamesA(char* returned, DWORD size, const char* fileName);

// Sets a key, creating the file and the section when missing; a null `string` deletes the key, a
// null `keyName` the whole section. The rest of the file is kept byte for byte. Texts holding a
// line break (and keys holding '=') are refused with ERROR_INVALID_PARAMETER.
BOOL WritePrivateProfileStringW(const WCHAR* appName, const WCHAR* keyName, const WCHAR* string, const WCHAR* fileName);
BOOL WritePrivateProfileStringA(const char* appName, const char* keyName, const char* string, const char* fileName);

// Replaces the entries of a section with the texts of a double-zero list; null deletes the section.
BOOL WritePrivateProfileSectionW(const WCHAR* appName, const WCHAR* string, const WCHAR* fileName);

}  // extern "C"
