// Calendar records, text shifting and the html addresses of agentreply.
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "agent/core/shortpath.h"
#include "agent/reply/replyhelpers.h"

namespace agentreply {
namespace {

// Divisible by 4 but not by 100, unless also by 400: 2024 and 2000 are leap years, 1900 is not.
bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Counts days from 0, as tm_yday does; month0 must be 0 to 11 because it indexes the table. 1
// March 2024 gives 59 + 1 - 1 + 1 = 60, where the last 1 is the leap day, added from March on.
int DayOfYear(int year, int month0, int day) {
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return kBefore[month0] + day - 1 + (month0 > 1 && LeapYear(year) ? 1 : 0);
}

template <class Char>
void Shift(Char* text, size_t length, int by) {
  if (text == nullptr) return;
  // Unsigned arithmetic, so that the values at either end wrap instead of overflowing.
  using Unsigned = std::make_unsigned_t<Char>;
  for (size_t i = 0; i < length; ++i) {
    // For char, 0xFF shifted by 2 becomes 0x01, and -2 turns into 254, so 0x01 + 254 gives 0xFF
    // back. Only the length ends the loop: a zero inside it is shifted too.
    text[i] = static_cast<Char>(static_cast<Unsigned>(static_cast<Unsigned>(text[i]) + static_cast<Unsigned>(by)));
  }
}

// The program's folder with its trailing backslash.
bool ProgramFolder(std::wstring& folder) {
  std::wstring path(4 * MAX_PATH, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // A result as long as the buffer means the path was cut short, so it fails just like 0.
  if (n == 0 || n >= path.size()) return false;
  path.resize(n);
  const size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos) return false;
  folder = path.substr(0, slash + 1);
  return true;
}

}  // namespace

bool SystemTimeToTm(const SYSTEMTIME* time, std::tm* calendar) {
  // The month is checked because DayOfYear uses it as a table index; the other fields are copied
  // as they come.
  if (time == nullptr || calendar == nullptr || time->wMonth < 1 || time->wMonth > 12) return false;
  *calendar = std::tm{};
  calendar->tm_year = time->wYear - 1900;
  calendar->tm_mon = time->wMonth - 1;
  calendar->tm_mday = time->wDay;
  calendar->tm_wday = time->wDayOfWeek;
  calendar->tm_yday = DayOfYear(time->wYear, calendar->tm_mon, time->wDay);
  calendar->tm_hour = time->wHour;
  calendar->tm_min = time->wMinute;
  calendar->tm_sec = time->wSecond;
  // A negative value means unknown, which leaves the daylight saving decision to mktime.
  calendar->tm_isdst = -1;
  return true;
}

bool TmToSystemTime(const std::tm* calendar, SYSTEMTIME* time) {
  if (calendar == nullptr || time == nullptr || calendar->tm_mon < 0 || calendar->tm_mon > 11) return false;
  time->wYear = static_cast<WORD>(calendar->tm_year + 1900);
  time->wMonth = static_cast<WORD>(calendar->tm_mon + 1);
  // The weekday is copied, not worked out from the date, so the caller must have filled it in.
  time->wDayOfWeek = static_cast<WORD>(calendar->tm_wday);
  time->wDay = static_cast<WORD>(calendar->tm_mday);
  time->wHour = static_cast<WORD>(calendar->tm_hour);
  time->wMinute = static_cast<WORD>(calendar->tm_min);
  time->wSecond = static_cast<WORD>(calendar->tm_sec);
  time->wMilliseconds = 0;
  return true;
}

void ShiftTextUpA(char* text, size_t length) { Shift(text, length, 2); }
void ShiftTextDownA(char* text, size_t length) { Shift(text, length, -2); }
void ShiftTextUpW(wchar_t* text, size_t length) { Shift(text, length, 2); }
void ShiftTextDownW(wchar_t* text, size_t length) { Shift(text, length, -2); }

bool WebHtmlAddress(std::string& address) {
  const char* server = std::getenv("SERVER_NAME");
  const char* port = std::getenv("SERVER_PORT");
  const char* script = std::getenv("SCRIPT_NAME");
  if (server == nullptr || port == nullptr || script == nullptr) return false;
  const std::string_view path(script);
  // The part before the first "/cgi/" is kept: a script of "/app/cgi/run.exe" leads to the path
  // "/app/html/".
  const size_t cgi = path.find("/cgi/");
  if (cgi == std::string_view::npos) return false;
  address = std::string("http://") + server + ":" + port;
  address.append(path.substr(0, cgi));
  address += "/html/";
  return true;
}

bool ProgramHtmlFolder(std::wstring& folder) {
  if (!ProgramFolder(folder)) return false;
  folder += L"..\\html\\";
  return true;
}

bool ShortProgramFolder(std::wstring& folder) {
  std::wstring longForm;
  if (!ProgramFolder(longForm)) return false;
  std::wstring shortForm(longForm.size() + 1, L'\0');
  if (!ShortOrLongPathW(longForm.c_str(), shortForm.data(), static_cast<uint32_t>(shortForm.size()))) return false;
  // Assigning from the C string drops the unused zeros at the end of the buffer.
  folder.assign(shortForm.c_str());
  return true;
}

}  // namespace agentreply
