/*
 * Formats dates and times for a locale by expanding picture strings, and hands out those pictures
 * and the day and month names themselves. Pictures maps a locale id to a row of a fixed table,
 * while names come from the host C library through HostName. GetDateFormatW and GetTimeFormatW
 * each give Expand a callback that knows their own letters. All three exported functions finish in
 * CopyOut, which holds the common rules for buffer sizes and errors.
 */
#include "platform/sysinfo/datefmt.h"

#include <langinfo.h>
#include <locale.h>

#include <cwchar>
#include <string>

#include "platform/base/textconv.h"

namespace {

struct LocalePictures {
  LCID id;
  const char* hostName;  // the host locale that holds its names
  const wchar_t* shortDate;
  const wchar_t* longDate;
  const wchar_t* time;
};

// The first row is also the fallback for unknown locales, so it has to stay first. The quotes in
// the Spanish long date keep the d of "de" from being expanded as a day.
constexpr LocalePictures kLocales[] = {
    {0x0409, "en_US.UTF-8", L"M/d/yyyy", L"dddd, MMMM d, yyyy", L"h:mm:ss tt"},
    {0x0809, "en_GB.UTF-8", L"dd/MM/yyyy", L"dd MMMM yyyy", L"HH:mm:ss"},
    {0x0407, "de_DE.UTF-8", L"dd.MM.yyyy", L"dddd, d. MMMM yyyy", L"HH:mm:ss"},
    {0x040C, "fr_FR.UTF-8", L"dd/MM/yyyy", L"dddd d MMMM yyyy", L"HH:mm:ss"},
    {0x0410, "it_IT.UTF-8", L"dd/MM/yyyy", L"dddd d MMMM yyyy", L"HH:mm:ss"},
    {0x0C0A, "es_ES.UTF-8", L"dd/MM/yyyy", L"dddd, d' de 'MMMM' de 'yyyy", L"H:mm:ss"},
};

const LocalePictures& Pictures(LCID locale) {
  const LCID language = locale == LOCALE_SYSTEM_DEFAULT || locale == LOCALE_USER_DEFAULT ? 0x0409 : locale;
  for (const LocalePictures& l : kLocales) {
    if (l.id == language) return l;
  }
  return kLocales[0];
}

std::wstring Wide(const char* utf8) {
  if (utf8 == nullptr) return {};
  // The length -1 converts the terminator too; a name that does not fit in 128 characters gives an
  // empty text.
  WCHAR buffer[128] = {};
  if (MultiByteToWideChar(CP_UTF8, 0, utf8, -1, buffer, 128) <= 0) return {};
  return buffer;
}

// A name of the host's locale data: the locale's own, else the C library's English.
std::wstring HostName(LCID locale, nl_item item) {
  // A separate locale object is used, so the process's own locale stays unchanged.
  locale_t host = newlocale(LC_TIME_MASK, Pictures(locale).hostName, static_cast<locale_t>(0));
  if (host == static_cast<locale_t>(0)) host = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  if (host == static_cast<locale_t>(0)) return {};
  // The text is copied before the locale is freed, because the returned pointer may refer to the
  // locale's data.
  std::wstring name = Wide(nl_langinfo_l(item, host));
  freelocale(host);
  return name;
}

// Sunday is 0, as in wDayOfWeek, because DAY_1 and ABDAY_1 stand for Sunday.
std::wstring DayName(LCID locale, int sundayFirst, bool abbreviated) {
  return HostName(locale, static_cast<nl_item>((abbreviated ? ABDAY_1 : DAY_1) + sundayFirst));
}

std::wstring MonthName(LCID locale, int zeroBased, bool abbreviated) {
  return HostName(locale, static_cast<nl_item>((abbreviated ? ABMON_1 : MON_1) + zeroBased));
}

// Size 0 asks for the needed length, and only then may the buffer be null. A buffer that is too
// small is left unwritten.
int CopyOut(const std::wstring& text, WCHAR* out, int chars) {
  const int needed = static_cast<int>(text.size() + 1);
  if (chars < 0 || (chars > 0 && out == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (chars == 0) return needed;
  if (chars < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::wmemcpy(out, text.c_str(), text.size() + 1);
  return needed;
}

// The width is a minimum filled with zeros: 7 with width 2 gives "07", 12 with width 1 stays "12".
std::wstring Number(int value, int width) {
  wchar_t buffer[16] = {};
  std::swprintf(buffer, 16, L"%0*d", width, value);
  return buffer;
}

// Expands a picture: runs of one letter are fields, text in single quotes ('' a quote) is kept.
template <class Field>
std::wstring Expand(const wchar_t* picture, Field field) {
  std::wstring out;
  for (const wchar_t* p = picture; *p != L'\0';) {
    if (*p == L'\'') {
      ++p;
      if (*p == L'\'') {  // '' outside quoted text is one quote
        out += L'\'';
        ++p;
        continue;
      }
      // Copies up to the closing quote; if there is none, the rest of the picture counts as text.
      while (*p != L'\0') {
        if (*p == L'\'') {
          if (p[1] != L'\'') {
            ++p;
            break;
          }
          ++p;  // '' inside quoted text is one quote
        }
        out += *p++;
      }
      continue;
    }
    // Counts equal characters, so "MMMM" is one field of length 4. The terminator differs from the
    // current character and stops the count.
    int run = 1;
    while (p[run] == *p) ++run;
    // A run the callback refuses, such as "/" or ", ", is copied as it stands.
    if (!field(*p, run, out)) out.append(p, static_cast<size_t>(run));
    p += run;
  }
  return out;
}

SYSTEMTIME TimeOrNow(const SYSTEMTIME* time) {
  if (time != nullptr) return *time;
  SYSTEMTIME now = {};
  GetLocalTime(&now);
  return now;
}

}  // namespace

extern "C" int GetLocaleInfoW(LCID locale, DWORD type, WCHAR* data, int chars) {
  // Only the low 16 bits select the item, so option flags in the high bits are ignored.
  const DWORD item = type & 0xFFFFu;
  const LocalePictures& l = Pictures(locale);
  std::wstring text;
  if (item == LOCALE_SSHORTDATE) {
    text = l.shortDate;
  } else if (item == LOCALE_SLONGDATE) {
    text = l.longDate;
  } else if (item == LOCALE_STIMEFORMAT) {
    text = l.time;
  } else if (item == LOCALE_ILANGUAGE) {
    wchar_t hex[8] = {};
    // Uses the row's id, not the caller's, so an unknown locale reports "0409".
    std::swprintf(hex, 8, L"%04x", static_cast<unsigned>(l.id));
    text = hex;
  } else if (item >= LOCALE_SDAYNAME1 && item < LOCALE_SDAYNAME1 + 7) {
    // The items start at Monday but DayName starts at Sunday: Monday is offset 0 and becomes 1,
    // Sunday is offset 6 and becomes 7 % 7 = 0.
    text = DayName(l.id, static_cast<int>(item - LOCALE_SDAYNAME1 + 1) % 7, false);
  } else if (item >= LOCALE_SABBREVDAYNAME1 && item < LOCALE_SABBREVDAYNAME1 + 7) {
    text = DayName(l.id, static_cast<int>(item - LOCALE_SABBREVDAYNAME1 + 1) % 7, true);
  } else if (item >= LOCALE_SMONTHNAME1 && item < LOCALE_SMONTHNAME1 + 12) {
    text = MonthName(l.id, static_cast<int>(item - LOCALE_SMONTHNAME1), false);
  } else if (item >= LOCALE_SABBREVMONTHNAME1 && item < LOCALE_SABBREVMONTHNAME1 + 12) {
    text = MonthName(l.id, static_cast<int>(item - LOCALE_SABBREVMONTHNAME1), true);
  } else {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  return CopyOut(text, data, chars);
}

extern "C" int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, const WCHAR* picture, WCHAR* text,
                              int chars) {
  const SYSTEMTIME t = TimeOrNow(time);
  // Keeps the name lookups below within 12 months and 7 days. The day is not checked against the
  // month, so 31 February passes.
  if (t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 || t.wDay > 31 || t.wDayOfWeek > 6) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const LocalePictures& l = Pictures(locale);
  // A picture given by the caller takes precedence over the flags.
  const wchar_t* use = picture ? picture : (flags & DATE_LONGDATE) ? l.longDate : l.shortDate;
  const std::wstring out = Expand(use, [&](wchar_t c, int run, std::wstring& o) {
    if (c == L'd') {
      // One or two letters give the number, three the short name, four or more the full name.
      o += run <= 2 ? Number(t.wDay, run) : DayName(l.id, t.wDayOfWeek, run == 3);
    } else if (c == L'M') {
      o += run <= 2 ? Number(t.wMonth, run) : MonthName(l.id, t.wMonth - 1, run == 3);
    } else if (c == L'y') {
      // For 2005, "y" gives 5, "yy" gives 05, and three or more letters give 2005.
      o += run <= 2 ? Number(t.wYear % 100, run) : Number(t.wYear, 4);
    } else if (c == L'g') {
      o += L"A.D.";
    } else {
      return false;
    }
    return true;
  });
  return CopyOut(out, text, chars);
}

extern "C" int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, const WCHAR* picture, WCHAR* text,
                              int chars) {
  (void)flags;
  const SYSTEMTIME t = TimeOrNow(time);
  if (t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const LocalePictures& l = Pictures(locale);
  const std::wstring out = Expand(picture ? picture : l.time, [&](wchar_t c, int run, std::wstring& o) {
    // Longer runs count as two letters, so "HHH" prints like "HH".
    const int width = run >= 2 ? 2 : 1;
    if (c == L'h') {
      // On the 12-hour clock 0 and 12 both show as 12, and 13 shows as 1.
      o += Number(t.wHour % 12 == 0 ? 12 : t.wHour % 12, width);
    } else if (c == L'H') {
      o += Number(t.wHour, width);
    } else if (c == L'm') {
      o += Number(t.wMinute, width);
    } else if (c == L's') {
      o += Number(t.wSecond, width);
    } else if (c == L't') {
      // Noon is already PM, midnight is AM.
      o += run >= 2 ? (t.wHour < 12 ? L"AM" : L"PM") : (t.wHour < 12 ? L"A" : L"P");
    } else {
      return false;
    }
    return true;
  });
  return CopyOut(out, text, chars);
}
