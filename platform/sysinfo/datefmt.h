// Date and time texts of a locale: the pictures of the few locales the machine knows (English of
// the United States for any other) and month and day names from the host C library's locale
// data, in English when the host lacks that locale.
#pragma once

#include "platform/base/time.h"
#include "platform/sysinfo/names.h"
#include "platform/wintypes.h"

typedef DWORD LCID;

#define LOCALE_SSHORTDATE 0x0000001Fu
#define LOCALE_SLONGDATE 0x00000020u
#define LOCALE_STIMEFORMAT 0x00001003u
#define LOCALE_SDAYNAME1 0x0000002Au        // Monday; ...7 is Sunday
#define LOCALE_SABBREVDAYNAME1 0x00000031u  // Monday
#define LOCALE_SMONTHNAME1 0x00000038u
#define LOCALE_SABBREVMONTHNAME1 0x00000044u
#define DATE_SHORTDATE 0x00000001u
#define DATE_LONGDATE 0x00000002u

extern "C" {

// The locale's text of `type` (the pictures, the day and month names, LOCALE_ILANGUAGE). Characters
// written with the terminator (or needed, for a size of 0); 0 with ERROR_INVALID_FLAGS for another
// type, ERROR_INSUFFICIENT_BUFFER when it does not fit.
int GetLocaleInfoW(LCID locale, DWORD type, WCHAR* data, int chars);

// The date of `time` (null: now, local) by `picture` (d dd ddd dddd M MM MMM MMMM y yy yyyy, text in
// single quotes) or, when null, the locale's short or long picture (DATE_LONGDATE).
int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, const WCHAR* picture, WCHAR* text, int chars);
// The time by `picture` (h hh H HH m mm s ss t tt, quoted text) or the locale's time picture.
int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, const WCHAR* picture, WCHAR* text, int chars);

}  // extern "C"
