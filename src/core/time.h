#pragma once

// Wall-clock time in UTC: RFC 3339 text and the backup folder stamp.
//
// Every function takes the time point it works on, so callers read their (injectable) clock
// once and tests pass fixed instants.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmo::time {

using Clock = std::chrono::system_clock;
// Nanoseconds since 1970-01-01 00:00 UTC in a signed 64-bit count: it spans the years 1677 to
// 2262, so every representable instant has a four-digit year.
using TimePoint = Clock::time_point;

// The system clock's current time.
TimePoint now();

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": the fraction has 0, 3, 6 or 9 digits, the
// fewest that show the value exactly.
std::string format_rfc3339(TimePoint t);

// "YYYYMMDD-HHMMSS-mmm" in UTC, the milliseconds cut (not rounded).
std::string format_backup_stamp(TimePoint t);

// Whether `text` is an RFC 3339 date-time ("T"/"Z" in either case, any offset, any number of
// fraction digits, a leap second only at the end of a UTC day). Covers the years 0000 to 9999,
// also those a TimePoint cannot hold.
bool is_rfc3339(std::string_view text);

// The instant an RFC 3339 date-time names. Fraction digits beyond nanoseconds are cut; a leap
// second (":60") reads as the first second of the next day. Text that is not RFC 3339, or an
// instant a TimePoint cannot hold, is `Invalid`.
Result<TimePoint> parse_rfc3339(std::string_view text);

// Whole seconds and nanoseconds since 1970-01-01 00:00 UTC; 0 for an earlier time.
uint64_t unix_seconds(TimePoint t);
uint64_t unix_nanos(TimePoint t);

}  // namespace velmo::time
