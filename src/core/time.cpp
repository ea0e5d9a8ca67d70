/*
 * Converts between TimePoint values and UTC date-time text. Formatting splits a TimePoint into a
 * civil date plus hour, minute, second and nanoseconds using floor division, then prints
 * fixed-width fields. Parsing walks the text once with Reader, range-checks each field and reduces
 * the result to seconds since 1970 plus a fraction. parse_rfc3339 then checks that the nanosecond
 * count fits a TimePoint, while is_rfc3339 stops before that check.
 */
#include "core/time.h"

#include <cstdio>
#include <optional>
#include <type_traits>

namespace velmo::time {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

static_assert(std::is_same_v<TimePoint::duration, nanoseconds>,
              "the text forms show nanoseconds; the system clock must count them");

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

struct Civil {
  std::chrono::year_month_day date;
  int64_t hour, minute, second, nanos;
};

// Splits with floor division, so instants before 1970 land on the right day and second. The
// arithmetic stays on whole seconds: the day that holds the earliest TimePoint starts before
// the earliest TimePoint, so a round trip through nanoseconds would overflow.
Civil to_civil(TimePoint t) {
  const int64_t count = t.time_since_epoch().count();
  // For -1 ns, truncating division gives secs 0 and nanos -1. The fix-up makes them -1 s and
  // 999999999 ns, and the day split below then yields 1969-12-31 23:59:59.999999999.
  int64_t secs = count / kNanosPerSecond;
  int64_t nanos = count % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    secs -= 1;
  }
  int64_t day = secs / kSecondsPerDay;
  int64_t sod = secs % kSecondsPerDay;
  if (sod < 0) {
    sod += kSecondsPerDay;
    day -= 1;
  }
  return {std::chrono::year_month_day(std::chrono::sys_days(days(day))), sod / 3600, sod / 60 % 60,
          sod % 60, nanos};
}

// An RFC 3339 date-time reduced to UTC: seconds since 1970 (any year 0000 to 9999 fits) and
// the fraction in nanoseconds.
struct Instant {
  int64_t seconds;
  int64_t nanos;
};

class Reader {
 public:
  // Fields are read left to right from a position that only moves forward, and the text must
  // outlive the reader.
  explicit Reader(std::string_view text) : m_text(text) {}

  // Exactly `count` decimal digits.
  std::optional<int64_t> digits(size_t count) {
    // On short input or a non-digit the position is left unchanged; it moves only after all count
    // digits have been read.
    if (m_pos + count > m_text.size()) return std::nullopt;
    int64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = m_text[m_pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    m_pos += count;
    return value;
  }

  std::optional<int64_t> digits_in(size_t count, int64_t lo, int64_t hi) {
    auto v = digits(count);
    // An out-of-range value has already consumed its digits. Every caller here gives up on
    // nullopt, so the stale position is never used.
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
  }

  bool skip(char c) { return skip_any(c, c); }
  bool skip_any(char a, char b) {
    if (m_pos < m_text.size() && (m_text[m_pos] == a || m_text[m_pos] == b)) {
      ++m_pos;
      return true;
    }
    return false;
  }
  bool at_digit() const {
    return m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9';
  }
  bool at_end() const { return m_pos == m_text.size(); }
  char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }

 private:
  std::string_view m_text;
  size_t m_pos = 0;
};

std::optional<Instant> read_rfc3339(std::string_view text) {
  Reader r(text);
  const auto year = r.digits_in(4, 0, 9999);
  if (!year || !r.skip('-')) return std::nullopt;
  const auto month = r.digits_in(2, 1, 12);
  if (!month || !r.skip('-')) return std::nullopt;
  // The day is read without a range and checked together with year and month below, so 2023-02-29
  // fails and 2024-02-29 passes.
  const auto mday = r.digits(2);
  if (!mday) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*mday))};
  if (!date.ok()) return std::nullopt;
  if (!r.skip_any('T', 't')) return std::nullopt;
  const auto hour = r.digits_in(2, 0, 23);
  if (!hour || !r.skip(':')) return std::nullopt;
  const auto minute = r.digits_in(2, 0, 59);
  if (!minute || !r.skip(':')) return std::nullopt;
  // 60 admits a leap second. Whether it falls at the end of a UTC day is checked once the offset
  // is known.
  const auto second = r.digits_in(2, 0, 60);
  if (!second) return std::nullopt;

  int64_t nanos = 0;
  if (r.skip('.')) {
    if (!r.at_digit()) return std::nullopt;
    int64_t scale = kNanosPerSecond;
    while (r.at_digit()) {
      const int64_t d = *r.digits(1);
      // Only nine digits count. For ".1234567891", nanos ends at 123456789 and the tenth digit is
      // consumed but ignored.
      if (scale > 1) {
        scale /= 10;
        nanos += d * scale;
      }
    }
  }

  int64_t offset = 0;
  if (!r.skip_any('Z', 'z')) {
    // The sign is read before skip_any moves past it.
    const char sign = r.peek();
    if (!r.skip_any('+', '-')) return std::nullopt;
    const auto off_hour = r.digits_in(2, 0, 23);
    if (!off_hour || !r.skip(':')) return std::nullopt;
    const auto off_minute = r.digits_in(2, 0, 59);
    if (!off_minute) return std::nullopt;
    // For "+05:30" the offset is 19800 seconds, which is subtracted below to reach UTC.
    offset = (*off_hour * 3600 + *off_minute * 60) * (sign == '-' ? -1 : 1);
  }
  if (!r.at_end()) return std::nullopt;

  const int64_t day_number = std::chrono::sys_days(date).time_since_epoch().count();
  // A leap second is counted as :59, so the end-of-day check below sees 86399. It is then added
  // back, landing on the next day's first second.
  const int64_t leap = *second == 60 ? 1 : 0;
  const int64_t utc =
      day_number * kSecondsPerDay + *hour * 3600 + *minute * 60 + (*second - leap) - offset;
  // A leap second is inserted after 23:59:59 UTC, whatever the local offset.
  if (leap != 0 &&
      ((utc % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay != kSecondsPerDay - 1) {
    return std::nullopt;
  }
  return Instant{utc + leap, nanos};
}

}  // namespace

TimePoint now() {
  return Clock::now();
}

std::string format_rfc3339(TimePoint t) {
  const Civil c = to_civil(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<int>(c.date.year()), static_cast<unsigned>(c.date.month()),
                        static_cast<unsigned>(c.date.day()), static_cast<long long>(c.hour),
                        static_cast<long long>(c.minute), static_cast<long long>(c.second));
  std::string out(buf, static_cast<size_t>(n));
  if (c.nanos != 0) {
    char frac[16];
    // This picks the fewest exact digits: 500000000 ns prints ".500", 1000 ns ".000001", and 1500
    // ns ".000001500".
    if (c.nanos % 1'000'000 == 0) {
      n = std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(c.nanos / 1'000'000));
    } else if (c.nanos % 1'000 == 0) {
      n = std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(c.nanos / 1'000));
    } else {
      n = std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(c.nanos));
    }
    out.append(frac, static_cast<size_t>(n));
  }
  out += 'Z';
  return out;
}

std::string format_backup_stamp(TimePoint t) {
  const Civil c = to_civil(t);
  char buf[64];
  const int n = std::snprintf(
      buf, sizeof buf, "%04d%02u%02u-%02lld%02lld%02lld-%03lld", static_cast<int>(c.date.year()),
      static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()),
      static_cast<long long>(c.hour), static_cast<long long>(c.minute),
      static_cast<long long>(c.second), static_cast<long long>(c.nanos / 1'000'000));
  return std::string(buf, static_cast<size_t>(n));
}

bool is_rfc3339(std::string_view text) {
  return read_rfc3339(text).has_value();
}

Result<TimePoint> parse_rfc3339(std::string_view text) {
  const auto instant = read_rfc3339(text);
  if (!instant) return AppError::invalid("not an RFC 3339 date-time");
  // Before 1970 the fraction is taken from the next whole second, so that the earliest
  // instant a TimePoint holds does not overflow on the way.
  int64_t seconds = instant->seconds;
  int64_t nanos = instant->nanos;
  // For example, seconds -1 and nanos 500000000 become 0 and -500000000. That is the same instant,
  // -0.5 s, without first forming -1000000000 ns.
  if (seconds < 0 && nanos > 0) {
    seconds += 1;
    nanos -= kNanosPerSecond;
  }
  int64_t count = 0;
  // The checked builtins make years beyond the 64-bit nanosecond span, such as 9999, fail here
  // instead of wrapping.
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &count) ||
      __builtin_add_overflow(count, nanos, &count)) {
    return AppError::invalid("date-time out of range");
  }
  return TimePoint(nanoseconds(count));
}

uint64_t unix_seconds(TimePoint t) {
  // duration_cast truncates toward zero, and any negative count maps to 0.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

uint64_t unix_nanos(TimePoint t) {
  const auto ns = t.time_since_epoch().count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace velmo::time
