// Debug output. The system hands OutputDebugString's text to a debugger, which shows each call as a
// line; here each call becomes a line of the file "debugout.log" in the system root (UTF-8, created
// owner-only, as the text may carry anything), written in one append so that the lines of several
// processes never mix. Without a system root, or when the file cannot be written, the text is lost,
// as it is on the system when no debugger listens. The last error is left as it was.
#pragma once

#include "platform/wintypes.h"

inline constexpr const char* kDebugOutputFile = "debugout.log";

extern "C" {
void OutputDebugStringW(LPCWSTR text);
void OutputDebugStringA(LPCSTR text);
}
