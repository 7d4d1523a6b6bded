// Date and time texts in the language of the agent's resource module: the locale id and the
// pictures come from strings 3100, 3121, 3098 and 3099 of agentres.dll in the folder set first.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/base/time.h"
#include "platform/wintypes.h"

namespace buildfetch {

void SetLocaleResourceFolder(const WCHAR* folder);
// Forgets the loaded settings (a test that changes the module).
void ResetLocaleSettings();

bool FormatDate(const SYSTEMTIME* time, WCHAR* text, int chars, const WCHAR* picture);
bool FormatTime(const SYSTEMTIME* time, WCHAR* text, int chars, const WCHAR* picture);
bool FormatDateEx(const SYSTEMTIME* time, WCHAR* text, int chars, const WCHAR* picture, DWORD localeItem);
bool FormatDateFromTm(const std::tm* time, WCHAR* text, int chars, const WCHAR* picture);
bool FormatTimeFromTm(const std::tm* time, WCHAR* text, int chars, const WCHAR* picture);
bool FormatDateExFromTm(const std::tm* time, WCHAR* text, int chars, const WCHAR* picture, DWORD localeItem);
bool FormatDateFromTime64(int64_t time, WCHAR* text, int chars, const WCHAR* picture);
bool FormatTimeFromTime64(int64_t time, WCHAR* text, int chars, const WCHAR* picture);
bool FormatDateExFromTime64(int64_t time, WCHAR* text, int chars, const WCHAR* picture, DWORD localeItem);

}  // namespace buildfetch
