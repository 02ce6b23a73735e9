/*
 * Tests the time helpers: clocks, RFC 3339 formatting and parsing limited to four-digit years, the
 * erp date-time text at a fixed UTC+8 offset, civil date arithmetic, and local time through the
 * process TZ. Results are expected-like. Moments outside years 0000..9999 give
 * TimeError::OutOfRange; text or fields that don't fit give Malformed. The round-trip test ties
 * format to parse: text formatted at offset 0 must parse back to the same seconds and nanoseconds.
 */
#include "agent-core/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace brenvia {
namespace {

constexpr std::int64_t kMaxUnix = 253402300799;    // 9999-12-31T23:59:59Z
constexpr std::int64_t kMinUnix = -62167219200;    // 0000-01-01T00:00:00Z
// At UTC+8 local midnight falls 8*3600 = 28800 seconds before UTC midnight, hence 16:00 the day
// before.
constexpr std::int64_t kNewYear2027At8 = 1798732800;  // 2026-12-31T16:00:00Z

TEST(Clocks, UnixNowFollowsTheSystemClockAndMonotonicNeverGoesBack) {
  const std::int64_t now = unix_now();
  // The lower bound only rejects a clock stuck near the epoch. The upper bound shows unix_now
  // cannot run ahead of system_now read just after it.
  EXPECT_GT(now, 1'700'000'000);
  EXPECT_LE(now, std::chrono::duration_cast<std::chrono::seconds>(system_now().time_since_epoch()).count());
  const auto a = monotonic_now();
  // The second read comes after the first, so it must not be earlier.
  EXPECT_LE(a, monotonic_now());
}

TEST(Rfc3339Format, WholeSecondsAndRangeEdges) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},           {1797227430, "2026-12-14T05:50:30Z"},
      {-1, "1969-12-31T23:59:59Z"},          {951782400, "2000-02-29T00:00:00Z"},
      {kMaxUnix, "9999-12-31T23:59:59Z"},    {kMinUnix, "0000-01-01T00:00:00Z"},
  };
  for (const auto& [unix, text] : cases) {
    auto formatted = format_rfc3339_utc(unix);
    ASSERT_TRUE(formatted) << text;
    EXPECT_EQ(*formatted, text);
  }
  // Values one second past either edge, and the int64 extremes, must fail without overflowing. The
  // _or_epoch form falls back to the epoch text.
  for (std::int64_t out_of_range : {kMaxUnix + 1, kMinUnix - 1, std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::int64_t>::min()}) {
    auto formatted = format_rfc3339_utc(out_of_range);
    ASSERT_FALSE(formatted);
    EXPECT_EQ(formatted.error(), TimeError::OutOfRange);
    EXPECT_EQ(format_rfc3339_utc_or_epoch(out_of_range), "1970-01-01T00:00:00Z");
  }
}

// A fraction is written as nine digits with trailing zeros stripped: 250000000 becomes
// "250000000", then ".25", while 1 keeps all nine digits.
TEST(Rfc3339Format, FractionOnlyWhenNonZeroWithoutTrailingZeros) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "2026-12-14T05:50:30Z"},
      {250'000'000, "2026-12-14T05:50:30.25Z"},
      {1, "2026-12-14T05:50:30.000000001Z"},
      {999'999'999, "2026-12-14T05:50:30.999999999Z"},
      {100'000'000, "2026-12-14T05:50:30.1Z"},
  };
  for (const auto& [nanos, text] : cases) EXPECT_EQ(format_rfc3339_utc(1797227430, nanos).value(), text);
  // 1000000000 ns is a whole second, not a fraction, so it is Malformed rather than carried into
  // the seconds.
  EXPECT_EQ(format_rfc3339_utc(0, 1'000'000'000).error(), TimeError::Malformed);

  // The time_point overload splits the point into seconds and nanoseconds: 120 ms becomes
  // 120000000 ns, printed ".12".
  const auto point = std::chrono::system_clock::time_point{} + std::chrono::seconds(1797227430) +
                     std::chrono::milliseconds(120);
  EXPECT_EQ(format_rfc3339_utc(point).value(), "2026-12-14T05:50:30.12Z");
  EXPECT_EQ(format_rfc3339_utc_or_epoch(point), "2026-12-14T05:50:30.12Z");
  // Before 1970 the fraction still counts forwards from the whole second below.
  const auto before = std::chrono::system_clock::time_point{} - std::chrono::milliseconds(250);
  // -250 ms floors to second -1 plus 750000000 ns, hence ".75" on the previous second.
  EXPECT_EQ(format_rfc3339_utc(before).value(), "1969-12-31T23:59:59.75Z");
}

// Rfc3339Time holds UTC seconds, nanoseconds and the written offset in seconds, and the offset has
// already been removed from the seconds. For example, 02:20:30-03:30 is 02:20:30 plus 3h30, giving
// 05:50:30 UTC with an offset of -12600. "-00:00" parses like "Z".
TEST(Rfc3339Parse, AcceptedFormsAndTheirMoments) {
  const struct {
    const char* text;
    std::int64_t unix;
    std::uint32_t nanos;
    std::int32_t offset;
  } cases[] = {
      {"2026-12-14T05:50:30Z", 1797227430, 0, 0},
      {"2026-12-14t05:50:30z", 1797227430, 0, 0},
      {"2027-01-01T00:00:00+08:00", kNewYear2027At8, 0, 28800},
      {"2026-12-14T02:20:30-03:30", 1797227430, 0, -12600},
      {"2026-12-14T05:50:30-00:00", 1797227430, 0, 0},
      {"2024-05-01T08:30:00.250+08:00", 1714523400, 250'000'000, 28800},
      {"2026-12-14T05:50:30.5Z", 1797227430, 500'000'000, 0},
      {"2026-12-14T05:50:30.123456789123Z", 1797227430, 123'456'789, 0},  // digits past the ninth dropped
      {"1969-12-31T23:59:59.5Z", -1, 500'000'000, 0},                    // fraction dropped = rounded down
      {"2024-02-29T23:59:59+23:59", 1709251199 - 86340, 0, 86340},
      {"0000-01-01T00:00:00Z", kMinUnix, 0, 0},
      {"9999-12-31T23:59:59Z", kMaxUnix, 0, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, (Rfc3339Time{c.unix, c.nanos, c.offset})) << c.text;
    // parse_rfc3339_unix returns only the whole seconds, so the ".5" before the epoch yields -1,
    // which is the floor.
    EXPECT_EQ(parse_rfc3339_unix(c.text).value(), c.unix) << c.text;
  }
}

// Every refusal is Malformed, including out-of-range fields such as hour 24, minute 60 or a leap
// second. Lower-case 't' and 'z' are accepted above, but a blank separator, a comma fraction, a
// compact or hour-only offset, surrounding blanks and a full-width digit are not.
TEST(Rfc3339Parse, Refusals) {
  const char* cases[] = {
      "",
      "2026-12-14",
      "2026-12-14T05:50:30",          // no offset
      "2026-12-14 05:50:30Z",         // blank in place of T
      "2026-12-14T05:50Z",            // no seconds
      "2026-12-14T05:50:60Z",         // leap second
      "2026-12-14T24:00:00Z",
      "2026-12-14T05:60:00Z",
      "2023-02-29T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-12-00T00:00:00Z",
      "2026-1-14T05:50:30Z",
      "26-12-14T05:50:30Z",
      "+2026-12-14T05:50:30Z",
      "2026-12-14T05:50:30.Z",
      "2026-12-14T05:50:30,5Z",
      "2026-12-14T05:50:30+8:00",
      "2026-12-14T05:50:30+0800",
      "2026-12-14T05:50:30+08",
      "2026-12-14T05:50:30+24:00",
      "2026-12-14T05:50:30+08:60",
      "2026-12-14T05:50:30Z ",
      " 2026-12-14T05:50:30Z",
      "2026-12-14T05:50:30ZZ",
      "2026-12-14T05:50:30+08:00x",
      "2026-12-14T05:50:30UTC",
      "２026-12-14T05:50:30Z",
  };
  for (const char* text : cases) {
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), TimeError::Malformed) << text;
  }
}

TEST(Rfc3339, FormatThenParseRoundTrips) {
  // Each edge and fraction goes out and back; -86401 crosses a day boundary below the epoch.
  for (std::int64_t unix : {kMinUnix, std::int64_t{-86401}, std::int64_t{0}, std::int64_t{1797227430}, kMaxUnix}) {
    for (std::uint32_t nanos : {0u, 1u, 500'000'000u, 999'999'999u}) {
      const std::string text = format_rfc3339_utc(unix, nanos).value();
      EXPECT_EQ(parse_rfc3339(text).value(), (Rfc3339Time{unix, nanos, 0})) << text;
    }
  }
}

// The erp text is "YYYY-MM-DD HH:MM:SS" read at a fixed +8 with no suffix, so unix 0 shows as
// 08:00 and -28800 as local midnight. Each case must also parse back to its unix value.
TEST(ErpTime, DatesAtUtcPlus8AroundTheYearBoundary) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {kNewYear2027At8, "2027-01-01 00:00:00"},
      {kNewYear2027At8 - 1, "2026-12-31 23:59:59"},
      {0, "1970-01-01 08:00:00"},
      {-28800, "1970-01-01 00:00:00"},
      {951753600, "2000-02-29 00:00:00"},
  };
  for (const auto& [unix, text] : cases) {
    EXPECT_EQ(format_erp_date_time(unix).value(), text);
    EXPECT_EQ(parse_erp_date_time(text).value(), unix) << text;
  }
  const CivilDateTime civil = erp_local_time(kNewYear2027At8).value();
  EXPECT_EQ(civil, (CivilDateTime{{2027, 1, 1}, 0, 0, 0, 0}));
  // The last moment whose +8 date has a four-digit year.
  EXPECT_EQ(format_erp_date_time(kMaxUnix - 28800).value(), "9999-12-31 23:59:59");
  EXPECT_EQ(format_erp_date_time(kMaxUnix - 28799).error(), TimeError::OutOfRange);
}

// Only the exact form is accepted. A T separator, a missing seconds field, trailing text, an
// impossible day, hour 24 and single-digit fields are all refused.
TEST(ErpTime, ParseRefusesAnyOtherForm) {
  const char* cases[] = {"2027-01-01T00:00:00", "2027-01-01 00:00",     "2027-01-01 00:00:00 ", "2027-02-30 00:00:00",
                         "2027-01-01 24:00:00", "2027-01-01 00:00:00Z", "2027-1-01 00:00:00",   "2027-01-01  0:00:00"};
  for (const char* text : cases) EXPECT_FALSE(parse_erp_date_time(text)) << text;
}

TEST(CivilDates, ParseAndValidity) {
  // Leap days follow the full Gregorian rule: 2000, divisible by 400, is a leap year, while 1900,
  // divisible by 100 only, is not.
  EXPECT_EQ(parse_date("2024-02-29").value(), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(parse_date("2000-02-29").value(), (CivilDate{2000, 2, 29}));
  for (const char* text : {"2023-02-29", "1900-02-29", "2024/02/29", "2024-2-29", "2024-02-29 ", "2024-04-31", ""}) {
    EXPECT_FALSE(parse_date(text)) << text;
  }
  EXPECT_EQ(format_date({2024, 3, 5}), "2024-03-05");
  // The year is zero-padded to four digits, so 7 becomes "0007".
  EXPECT_EQ(format_date_time({{7, 3, 5}, 9, 7, 0, 0}), "0007-03-05 09:07:00");
  EXPECT_EQ(parse_date_time("2024-03-05 09:07:00").value(), (CivilDateTime{{2024, 3, 5}, 9, 7, 0, 0}));
}

// The month is shifted first and the day then limited to that month's length. For example, 31
// March minus one month lands in February and becomes 29 in 2024, a leap year.
TEST(CivilDates, AddMonthsKeepsTheDayButAtMostTheMonthsLast) {
  const struct {
    CivilDate from;
    std::int32_t months;
    CivilDate to;
  } cases[] = {
      {{2024, 3, 31}, -1, {2024, 2, 29}}, {{2023, 3, 31}, -1, {2023, 2, 28}}, {{2024, 1, 15}, -3, {2023, 10, 15}},
      {{2024, 5, 31}, -24, {2022, 5, 31}}, {{2024, 12, 31}, 2, {2025, 2, 28}}, {{2024, 7, 31}, -3, {2024, 4, 30}},
      {{2024, 1, 31}, 0, {2024, 1, 31}},
  };
  for (const auto& c : cases) EXPECT_EQ(add_months_clamped(c.from, c.months).value(), c.to) << format_date(c.from);
  // Going below year 0 is OutOfRange, while an impossible input date is Malformed before any
  // arithmetic.
  EXPECT_EQ(add_months_clamped({0, 1, 1}, -1).error(), TimeError::OutOfRange);
  EXPECT_EQ(add_months_clamped({2023, 2, 29}, 1).error(), TimeError::Malformed);
}

TEST(CivilDates, AddDaysAcrossMonthAndYear) {
  EXPECT_EQ(add_days({2024, 3, 1}, -1).value(), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(add_days({2027, 1, 10}, -30).value(), (CivilDate{2026, 12, 11}));
  EXPECT_EQ(add_days({2026, 12, 31}, 1).value(), (CivilDate{2027, 1, 1}));
  EXPECT_EQ(add_days({9999, 12, 31}, 1).error(), TimeError::OutOfRange);
  // A count of int64 min must be reported as OutOfRange rather than overflowing.
  EXPECT_EQ(add_days({2024, 1, 1}, std::numeric_limits<std::int64_t>::min()).error(), TimeError::OutOfRange);
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  // Any existing TZ is saved before it is overwritten. An absent TZ is remembered as an empty
  // optional and unset again afterwards, which is not the same as an empty value.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  // This is a copy, because the string getenv returned may be overwritten by the setenv that
  // follows.
  std::optional<std::string> old_;
};

// Each block sets one zone and restores the old one on exit. The test expects
// local_utc_offset_seconds and local_time to see each TZ change without anything else being
// called.
TEST(LocalTime, FollowsTheProcessTimeZoneIncludingDaylightSaving) {
  {
    ScopedTimeZone zone("CST-8");  // POSIX form of UTC+8
    EXPECT_EQ(local_utc_offset_seconds(1714523400).value(), 28800);
    EXPECT_EQ(local_time(1714523400).value(), (CivilDateTime{{2024, 5, 1}, 8, 30, 0, 0}));
  }
  {
    // POSIX rule: five hours behind UTC, with daylight saving from the second Sunday of March to
    // the first Sunday of November.
    ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(local_utc_offset_seconds(1714523400).value(), -4 * 3600);  // May: daylight saving
    EXPECT_EQ(local_utc_offset_seconds(1797227430).value(), -5 * 3600);  // December
  }
  {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(local_utc_offset_seconds(0).value(), 0);
  }
  // This runs with the original TZ restored; a moment past the four-digit range fails whatever the
  // zone.
  EXPECT_EQ(local_utc_offset_seconds(kMaxUnix + 1).error(), TimeError::OutOfRange);
}

}  // namespace
}  // namespace brenvia
