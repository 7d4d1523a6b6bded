/*
 * Writes the date, time and thread id that start a log line, reusing text from the previous line
 * where it still holds. Append reads the clock once and splits it into whole seconds, which decide
 * whether the kept fields serve, and milliseconds, which are written fresh. When the fields are
 * stale, Refresh rebuilds them; if it cannot, the line is built from the local clock and the kept
 * fields are dropped.
 */
#include "support/tracelog/line_stamp.h"

#include <cstdlib>
#include <cstring>

#include "platform/base/process_ids.h"
#include "platform/base/time.h"
#include "support/tracelog/log_line.h"

namespace tracelog {
namespace {

constexpr int64_t k100nsPerSecond = 10000000;
constexpr int64_t k100nsPerMillisecond = 10000;

int64_t FileTimeValue(const FILETIME& time) {
  // The high half is widened before the shift, or its bits would be lost. A value of 2^63 or more
  // comes out negative, which Append tests for.
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

}  // namespace

void AppendTimeFields(std::wstring& line, const SYSTEMTIME& time) {
  const struct {
    uint32_t value;
    wchar_t after;
  } fields[] = {
      {time.wDay, L'-'}, {time.wMonth, L' '}, {time.wHour, L':'}, {time.wMinute, L':'}, {time.wSecond, L'.'},
  };
  for (const auto& field : fields) {
    AppendDecimal(line, field.value, 2);
    line.push_back(field.after);
  }
}

void AppendThread(std::wstring& line, DWORD threadId) {
  line.push_back(L':');
  AppendHex8(line, threadId);
  line.push_back(L' ');
}

bool LineStamp::SameZone(const char* tz) const {
  // An unset TZ and an empty one are different states, though tz_ is empty for both.
  if ((tz != nullptr) != tzSet_) return false;
  return tz == nullptr || tz_ == tz;
}

bool LineStamp::Refresh(const FILETIME& now, int64_t second, const char* tz) {
  SYSTEMTIME utc;
  SYSTEMTIME local;
  if (!FileTimeToSystemTime(&now, &utc)) return false;
  // The same conversion as GetLocalTime's, of this very instant.
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return false;
  // Kept state changes only after both conversions have succeeded.
  fields_.clear();
  AppendTimeFields(fields_, local);
  second_ = second;
  tzSet_ = tz != nullptr;
  tz_.assign(tz != nullptr ? tz : "");
  known_ = true;
  return true;
}

void LineStamp::Append(std::wstring& line) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const int64_t value = FileTimeValue(now);
  const DWORD threadId = GetCurrentThreadId();
  // The empty text marks the first use, when threadId_ holds no real id yet.
  if (threadText_.empty() || threadId != threadId_) {
    threadText_.clear();
    AppendThread(threadText_, threadId);
    threadId_ = threadId;
  }
  unsigned milliseconds = 0;
  const int64_t second = value / k100nsPerSecond;
  const char* tz = value >= 0 ? std::getenv("TZ") : nullptr;
  // Refresh runs only when the kept fields do not match, and its success means fields_ is ready to
  // append.
  if (value >= 0 && ((known_ && second == second_ && SameZone(tz)) || Refresh(now, second, tz))) {
    line.append(fields_);
    // A remainder of 1234567 ticks within the second gives 123 milliseconds.
    milliseconds = static_cast<unsigned>(value % k100nsPerSecond / k100nsPerMillisecond);
  } else {
    // An instant the calendar calls refuse, or one the host cannot break down: as the local clock
    // gives it, nothing kept.
    known_ = false;
    SYSTEMTIME local;
    GetLocalTime(&local);
    AppendTimeFields(line, local);
    milliseconds = local.wMilliseconds;
  }
  AppendDecimal(line, milliseconds, 3);
  line.append(threadText_);
}

}  // namespace tracelog
