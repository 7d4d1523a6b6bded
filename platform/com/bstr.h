// Strings with their length in front (BSTR): the pointer names the first character, the length
// is kept just before it, and a terminator follows the last character. Characters are wchar_t
// (UTF-32 here); a BSTR may hold embedded zeros, so its length, not the terminator, says where it
// ends. A null BSTR stands for an empty text wherever one is read.
#pragma once

#include "platform/com/guid.h"

typedef OLECHAR* BSTR;

extern "C" {

// A copy of a terminated text; null for a null text or when memory runs out.
BSTR SysAllocString(const OLECHAR* text);
// `length` characters of `text` (zeros included), or that many zeros when `text` is null.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// Replaces *bstr with a copy of `text` (which may lie inside *bstr); a null text gives an empty
// string. FALSE, with *bstr untouched, when memory runs out or `bstr` is null.
INT SysReAllocString(BSTR* bstr, const OLECHAR* text);
// Does nothing for null.
void SysFreeString(BSTR text);
// Characters, not counting the terminator; 0 for null.
UINT SysStringLen(BSTR text);

}  // extern "C"
