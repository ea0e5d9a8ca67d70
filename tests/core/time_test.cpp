#include "core/time.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/test_support.h"

namespace velmo::time {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TimePoint at(std::chrono::year_month_day date, nanoseconds since_midnight = 0ns) {
  return TimePoint(std::chrono::sys_days(date)) + since_midnight;
}

constexpr auto kDay = std::chrono::year(2024) / 3 / 5;
const TimePoint kEarliest = TimePoint(nanoseconds(std::numeric_limits<int64_t>::min()));
const TimePoint kLatest = TimePoint(nanoseconds(std::numeric_limits<int64_t>::max()));

TEST(FormatRfc3339Test, ShowsTheFewestFractionDigitsThatAreExact) {
  struct Case {
    std::string_view name;
    TimePoint t;
    std::string_view text;
  };
  const Case cases[] = {
      {"whole second", at(kDay, 12h), "2024-03-05T12:00:00Z"},
      {"tenth", at(kDay, 12h + 100ms), "2024-03-05T12:00:00.100Z"},
      {"millisecond", at(kDay, 12h + 1ms), "2024-03-05T12:00:00.001Z"},
      {"microsecond", at(kDay, 12h + 1us), "2024-03-05T12:00:00.000001Z"},
      {"microseconds with trailing zero", at(kDay, 12h + 120us), "2024-03-05T12:00:00.000120Z"},
      {"nanosecond", at(kDay, 12h + 1ns), "2024-03-05T12:00:00.000000001Z"},
      {"all nine digits", at(kDay, 23h + 59min + 59s + 123456789ns),
       "2024-03-05T23:59:59.123456789Z"},
      {"leap day", at(std::chrono::year(2024) / 2 / 29, 1h + 2min + 3s), "2024-02-29T01:02:03Z"},
      {"epoch", TimePoint{}, "1970-01-01T00:00:00Z"},
      {"just before the epoch", TimePoint(-1ns), "1969-12-31T23:59:59.999999999Z"},
      {"a day and a half before the epoch", TimePoint(-36h - 500ms), "1969-12-30T11:59:59.500Z"},
      {"earliest instant", kEarliest, "1677-09-21T00:12:43.145224192Z"},
      {"latest instant", kLatest, "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_rfc3339(c.t), c.text);
    // Whatever is written must read back as the same instant.
    auto back = parse_rfc3339(format_rfc3339(c.t));
    ASSERT_OK(back);
    EXPECT_EQ(*back, c.t);
  }
}

TEST(FormatBackupStampTest, CutsToMilliseconds) {
  struct Case {
    std::string_view name;
    TimePoint t;
    std::string_view text;
  };
  const Case cases[] = {
      {"padded fields", at(std::chrono::year(2024) / 1 / 2, 3h + 4min + 5s + 6ms),
       "20240102-030405-006"},
      {"whole second", at(kDay, 23h + 59min + 59s), "20240305-235959-000"},
      {"cut, not rounded", at(kDay, 12h + 999999999ns), "20240305-120000-999"},
      {"microseconds dropped", at(kDay, 12h + 1500us), "20240305-120000-001"},
      {"epoch", TimePoint{}, "19700101-000000-000"},
      {"before the epoch", TimePoint(-1ns), "19691231-235959-999"},
      {"latest instant", kLatest, "22620411-234716-854"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_backup_stamp(c.t), c.text);
  }
}

TEST(ParseRfc3339Test, ReadsAnyOffsetAsTheSameInstant) {
  struct Case {
    std::string_view name;
    std::string_view text;
    TimePoint t;
  };
  const TimePoint noon = at(kDay, 12h);
  const Case cases[] = {
      {"utc", "2024-03-05T12:00:00Z", noon},
      {"lower-case separators", "2024-03-05t12:00:00z", noon},
      {"positive offset", "2024-03-05T14:30:00+02:30", noon},
      {"negative offset across midnight", "2024-03-04T23:00:00-13:00", noon},
      {"unknown local offset", "2024-03-05T12:00:00-00:00", noon},
      {"largest offset", "2024-03-06T11:59:00+23:59", noon},
      {"one fraction digit", "2024-03-05T12:00:00.1Z", noon + 100ms},
      {"fraction with offset", "2024-03-05T13:00:00.000001+01:00", noon + 1us},
      {"digits beyond nanoseconds are cut", "2024-03-05T12:00:00.1234567899999Z",
       noon + 123456789ns},
      {"leap day", "2000-02-29T00:00:00Z", at(std::chrono::year(2000) / 2 / 29)},
      {"before the epoch", "1969-12-31T23:59:59.999999999Z", TimePoint(-1ns)},
      {"leap second", "2016-12-31T23:59:60Z", at(std::chrono::year(2017) / 1 / 1)},
      {"leap second with fraction", "2016-12-31T23:59:60.5Z",
       at(std::chrono::year(2017) / 1 / 1, 500ms)},
      {"leap second in local time", "2016-12-31T18:59:60-05:00",
       at(std::chrono::year(2017) / 1 / 1)},
      {"earliest instant", "1677-09-21T00:12:43.145224192Z", kEarliest},
      {"latest instant", "2262-04-11T23:47:16.854775807Z", kLatest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(is_rfc3339(c.text));
    auto r = parse_rfc3339(c.text);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.t);
  }
}

TEST(ParseRfc3339Test, RefusesTextThatIsNotADateTime) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"date only", "2024-03-05"},
      {"no offset", "2024-03-05T12:00:00"},
      {"no seconds", "2024-03-05T12:00Z"},
      {"space separator", "2024-03-05 12:00:00Z"},
      {"one-digit month", "2024-3-05T12:00:00Z"},
      {"five-digit year", "12024-03-05T12:00:00Z"},
      {"signed year", "-2024-03-05T12:00:00Z"},
      {"month 13", "2024-13-05T12:00:00Z"},
      {"month 0", "2024-00-05T12:00:00Z"},
      {"day 0", "2024-03-00T12:00:00Z"},
      {"April 31", "2024-04-31T12:00:00Z"},
      {"February 29 of a common year", "2023-02-29T12:00:00Z"},
      {"February 29 of a century", "1900-02-29T12:00:00Z"},
      {"hour 24", "2024-03-05T24:00:00Z"},
      {"minute 60", "2024-03-05T12:60:00Z"},
      {"second 61", "2024-03-05T23:59:61Z"},
      {"leap second not at the end of a UTC day", "2016-12-31T23:59:60+01:00"},
      {"leap second mid-day", "2024-03-05T12:00:60Z"},
      {"empty fraction", "2024-03-05T12:00:00.Z"},
      {"comma fraction", "2024-03-05T12:00:00,5Z"},
      {"offset without colon", "2024-03-05T12:00:00+0200"},
      {"offset hours only", "2024-03-05T12:00:00+02"},
      {"offset hour 24", "2024-03-05T12:00:00+24:00"},
      {"offset minute 60", "2024-03-05T12:00:00+02:60"},
      {"trailing space", "2024-03-05T12:00:00Z "},
      {"trailing text", "2024-03-05T12:00:00Zx"},
      {"leading space", " 2024-03-05T12:00:00Z"},
      {"full-width digits", "２０２４-03-05T12:00:00Z"},
      {"embedded nul", std::string_view("2024-03-05T12:00:00Z\0", 21)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_rfc3339(c.text));
    auto r = parse_rfc3339(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Invalid);
  }
}

// A stored date far from today is still well-formed: validation accepts it, and only the
// conversion to a TimePoint refuses it instead of wrapping around.
TEST(ParseRfc3339Test, ValidatesYearsATimePointCannotHold) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  const Case cases[] = {
      {"year 0000", "0000-01-01T00:00:00Z"},
      {"year 9999", "9999-12-31T23:59:59.999999999Z"},
      {"offset past the end of year 9999", "9999-12-31T23:59:59-23:59"},
      {"nanosecond after the latest", "2262-04-11T23:47:16.854775808Z"},
      {"nanosecond before the earliest", "1677-09-21T00:12:43.145224191Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(is_rfc3339(c.text));
    auto r = parse_rfc3339(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Invalid);
  }
}

TEST(UnixTimeTest, CountsWholeUnitsAndClampsBeforeTheEpoch) {
  struct Case {
    std::string_view name;
    TimePoint t;
    uint64_t seconds;
    uint64_t nanos;
  };
  const Case cases[] = {
      {"epoch", TimePoint{}, 0, 0},
      {"fraction cut", TimePoint(1999ms), 1, 1'999'000'000},
      {"a date", at(kDay, 12h), 1'709'640'000, 1'709'640'000'000'000'000},
      {"before the epoch", TimePoint(-1ns), 0, 0},
      {"earliest instant", kEarliest, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unix_seconds(c.t), c.seconds);
    EXPECT_EQ(unix_nanos(c.t), c.nanos);
  }
}

}  // namespace
}  // namespace velmo::time
