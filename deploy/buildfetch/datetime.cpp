/*
 * Turns a SYSTEMTIME, a broken-down tm or a 64-bit time into text through GetDateFormatW and
 * GetTimeFormatW. The 64-bit forms convert to a local tm and the tm forms to a SYSTEMTIME, so all
 * of them end in the three SYSTEMTIME formatters. Those call Load first, which reads the locale
 * and pictures from the resource module and keeps them in one static record. The folder has to be
 * set before the first formatting call; once settings are loaded, a new folder takes effect only
 * after a reset.
 */
#include "deploy/buildfetch/datetime.h"

#include <cwchar>
#include <cwctype>
#include <string>

#include "deploy/buildfetch/errorlog.h"
#include "deploy/buildfetch/helpers.h"
#include "platform/sysinfo/datefmt.h"

namespace buildfetch {
namespace {

constexpr int kPictureChars = 260;

struct LocaleSettings {
  std::wstring folder;
  bool loaded = false;
  LCID locale = 0;
  int flag = 0;
  WCHAR datePicture[kPictureChars] = {};
  WCHAR timePicture[kPictureChars] = {};
};

// Process-wide and unlocked: the first use happens before any second thread exists.
LocaleSettings& Settings() {
  static LocaleSettings settings;
  return settings;
}

// A failed load leaves loaded false, so the next formatting call tries the module again.
bool Load() {
  LocaleSettings& s = Settings();
  if (s.loaded) return true;
  const std::wstring folder = s.folder;
  // Clears what an earlier or half-finished load left behind; the folder is the one value that
  // must survive.
  s = LocaleSettings{};
  s.folder = folder;
  HMODULE module = nullptr;
  if (!InitResourceDll(folder.c_str(), &module)) return false;
  WCHAR locale[kPictureChars] = {};
  WCHAR flag[kPictureChars] = {};
  const bool read = GetStringFromTable(module, 3100, locale, kPictureChars) &&
                    GetStringFromTable(module, 3121, flag, kPictureChars) &&
                    GetStringFromTable(module, 3098, s.datePicture, kPictureChars) &&
                    GetStringFromTable(module, 3099, s.timePicture, kPictureChars);
  FreeResourceDll(module);
  // The id is decimal text: "1033" gives 1033, while text that does not start with a number gives
  // 0 and counts as a failed load.
  s.locale = read ? static_cast<LCID>(std::wcstoul(locale, nullptr, 10)) : 0;
  if (s.locale == 0) return false;
  s.flag = static_cast<int>(std::wcstol(flag, nullptr, 10));
  s.loaded = true;
  return true;
}

// Breaks the time down in the process's time zone; false when localtime_r cannot represent it.
bool LocalTm(int64_t time, std::tm* broken) {
  const std::time_t t = static_cast<std::time_t>(time);
  return localtime_r(&t, broken) != nullptr;
}

}  // namespace

void SetLocaleResourceFolder(const WCHAR* folder) {
  if (folder != nullptr) Settings().folder = folder;
}

// Drops only the mark: the old values are cleared by the next Load, and the folder stays.
void ResetLocaleSettings() { Settings().loaded = false; }

// Load is needed even when the caller brings a picture, because the locale comes from it.
bool FormatDate(const SYSTEMTIME* time, WCHAR* text, int chars, const WCHAR* picture) {
  if (time == nullptr || text == nullptr || !Load()) return false;
  const LocaleSettings& s = Settings();
  return GetDateFormatW(s.locale, 0, time, picture ? picture : s.datePicture, text, chars) > 0;
}

bool FormatTime(const SYSTEMTIME* time, WCHAR* text, int chars, const WCHAR* picture) {
  if (time == nullptr || text == nullptr || !Load()) return false;
  const LocaleSettings& s = Settings();
  return GetTimeFormatW(s.locale, 0, time, picture ? picture : s.timePicture, text, chars) > 0;
}

// A nonzero localeItem decides the picture first. Without one, flag 1 keeps the caller's or the
// module's picture, and another flag value takes the locale's long date picture even if the caller
// passed one.
bool FormatDateEx(const SYSTEMTIME* time, WCHAR* text, int chars, const WCHAR* picture, DWORD localeItem) {
  if (time == nullptr || text == nullptr || !Load()) return false;
  const LocaleSettings& s = Settings();
  WCHAR item[kPictureChars] = {};
  const WCHAR* use = picture ? picture : s.datePicture;
  if (localeItem != 0) {
    if (GetLocaleInfoW(s.locale, localeItem, item, kPictureChars) == 0) return false;
    use = item;
  } else if (s.flag != 1) {
    if (GetLocaleInfoW(s.locale, LOCALE_SLONGDATE, item, kPictureChars) == 0) return false;
    use = item;
  }
  return GetDateFormatW(s.locale, 0, time, use, text, chars) > 0;
}

bool FormatDateFromTm(const std::tm* time, WCHAR* text, int chars, const WCHAR* picture) {
  SYSTEMTIME st = {};
  return TmToSystemTime(time, &st) && FormatDate(&st, text, chars, picture);
}

bool FormatTimeFromTm(const std::tm* time, WCHAR* text, int chars, const WCHAR* picture) {
  SYSTEMTIME st = {};
  return TmToSystemTime(time, &st) && FormatTime(&st, text, chars, picture);
}

bool FormatDateExFromTm(const std::tm* time, WCHAR* text, int chars, const WCHAR* picture, DWORD localeItem) {
  SYSTEMTIME st = {};
  return TmToSystemTime(time, &st) && FormatDateEx(&st, text, chars, picture, localeItem);
}

bool FormatDateFromTime64(int64_t time, WCHAR* text, int chars, const WCHAR* picture) {
  std::tm broken = {};
  return LocalTm(time, &broken) && FormatDateFromTm(&broken, text, chars, picture);
}

bool FormatTimeFromTime64(int64_t time, WCHAR* text, int chars, const WCHAR* picture) {
  std::tm broken = {};
  return LocalTm(time, &broken) && FormatTimeFromTm(&broken, text, chars, picture);
}

bool FormatDateExFromTime64(int64_t time, WCHAR* text, int chars, const WCHAR* picture, DWORD localeItem) {
  std::tm broken = {};
  return LocalTm(time, &broken) && FormatDateExFromTm(&broken, text, chars, picture, localeItem);
}

}  // namespace buildfetch
