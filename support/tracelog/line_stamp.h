// The start of a log line, "DD-MM hh:mm:ss.mmm:TTTTTTTT ", as each thread keeps it: the date and
// time fields are worked out again only when the second or the zone (TZ) has changed since the
// thread's last line, so that a line costs one reading of the clock, not a local-time conversion.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wintypes.h"

namespace tracelog {

class LineStamp {
 public:
  // Appends the stamp of the current local time and the calling thread's id.
  void Append(std::wstring& line);

 private:
  // Works out "DD-MM hh:mm:ss." for the instant `now` (a file time) in the zone TZ names now.
  // False when the instant is outside what the calendar calls take.
  bool Refresh(const FILETIME& now, int64_t second, const char* tz);
  bool SameZone(const char* tz) const;

  bool known_ = false;
  int64_t second_ = 0;  // whole seconds of the file time the fields were worked out for
  bool tzSet_ = false;  // whether TZ was set then, and its text
  std::string tz_;
  std::wstring fields_;  // "DD-MM hh:mm:ss."
  // The thread's id as the line shows it: ":TTTTTTTT ", for the id it was made of.
  DWORD threadId_ = 0;
  std::wstring threadText_;
};

// "DD-MM hh:mm:ss." of a local time.
void AppendTimeFields(std::wstring& line, const SYSTEMTIME& time);
// ":TTTTTTTT " of a thread id.
void AppendThread(std::wstring& line, DWORD threadId);

}  // namespace tracelog
