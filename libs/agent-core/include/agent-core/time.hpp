// Clocks, calendar dates, RFC 3339 texts (UTC on the wire) and ERP dates at the fixed offset UTC+8.
// Every calendar value here lies in the years 0000-9999, the range that a four-digit year text can hold;
// anything outside is TimeError::OutOfRange.
#pragma once

#include "agent-core/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace brenvia {

// Unix seconds from the system clock (wall time; may jump). For stored times and wire texts.
std::int64_t unix_now();
// The system clock with its fraction of a second, for times written with a fraction.
std::chrono::system_clock::time_point system_now();
// The monotonic clock, for every deadline, pace and time-out.
std::chrono::steady_clock::time_point monotonic_now();

enum class TimeError : std::uint8_t {
  Malformed,   // the text is not in the required form, or names no real date or time of day
  OutOfRange,  // the moment lies outside the years 0000-9999
  NoTimeZone,  // the machine's local time zone could not be determined
};
std::string_view time_error_text(TimeError error) noexcept;

struct CivilDate {
  std::int32_t year = 1970;
  std::uint32_t month = 1;  // 1-12
  std::uint32_t day = 1;    // 1-31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

struct CivilDateTime {
  CivilDate date;
  std::uint32_t hour = 0;        // 0-23
  std::uint32_t minute = 0;      // 0-59
  std::uint32_t second = 0;      // 0-59
  std::uint32_t nanosecond = 0;  // 0-999,999,999
  friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

// Gregorian calendar with its leap years; the year 0000-9999.
bool is_valid_date(std::int32_t year, std::uint32_t month, std::uint32_t day) noexcept;
std::uint32_t days_in_month(std::int32_t year, std::uint32_t month) noexcept;
// `days` days later (earlier when negative).
Result<CivilDate, TimeError> add_days(CivilDate date, std::int64_t days);
// `months` months later (earlier when negative), keeping the day of the month but at most the target month's
// last day (2024-03-31 minus one month is 2024-02-29).
Result<CivilDate, TimeError> add_months_clamped(CivilDate date, std::int32_t months);

// The calendar date and time at `offset_seconds` east of UTC of the moment `unix_seconds` (+ `nanoseconds`).
Result<CivilDateTime, TimeError> civil_time_at_offset(std::int64_t unix_seconds, std::int32_t offset_seconds,
                                                       std::uint32_t nanoseconds = 0);
// The Unix seconds of a valid calendar date and time read at `offset_seconds` east of UTC; the nanoseconds are
// dropped.
std::int64_t unix_from_civil(const CivilDateTime& time, std::int32_t offset_seconds) noexcept;

// "YYYY-MM-DD".
std::string format_date(const CivilDate& date);
// "YYYY-MM-DD HH:MM:SS" (the fraction is not written).
std::string format_date_time(const CivilDateTime& time);
// Exactly "YYYY-MM-DD" naming a real date.
Result<CivilDate, TimeError> parse_date(std::string_view text);
// Exactly "YYYY-MM-DD HH:MM:SS" (19 bytes, one blank) naming a real date, hour 00-23, minute and second 00-59.
Result<CivilDateTime, TimeError> parse_date_time(std::string_view text);

// ---- RFC 3339 -------------------------------------------------------------------------------------------

// What a UTC text is written as when the moment cannot be formatted.
inline constexpr std::string_view kRfc3339Epoch = "1970-01-01T00:00:00Z";

// "2026-12-14T05:50:30Z": whole seconds.
Result<std::string, TimeError> format_rfc3339_utc(std::int64_t unix_seconds);
// With "." and the fraction only when `nanoseconds` is not zero, trailing zeros removed ("…:30.25Z").
Result<std::string, TimeError> format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanoseconds);
// The time point with its fraction, as above.
Result<std::string, TimeError> format_rfc3339_utc(std::chrono::system_clock::time_point time);
// The same, or kRfc3339Epoch when the moment cannot be formatted.
std::string format_rfc3339_utc_or_epoch(std::int64_t unix_seconds);
std::string format_rfc3339_utc_or_epoch(std::chrono::system_clock::time_point time);

struct Rfc3339Time {
  std::int64_t unix_seconds = 0;    // the moment, the fraction dropped (rounded down)
  std::uint32_t nanoseconds = 0;    // the fraction: digits beyond the ninth are dropped
  std::int32_t offset_seconds = 0;  // the text's offset east of UTC ("Z" and "-00:00" are 0)
  friend bool operator==(const Rfc3339Time&, const Rfc3339Time&) = default;
};

// An RFC 3339 date-time: YYYY-MM-DD "T" hh:mm:ss [ "." 1*DIGIT ] ( "Z" / ("+" / "-") hh:mm ), with "t" and "z"
// also accepted in lower case as the RFC allows. Refused: a blank in place of "T", a missing offset, a leap
// second (":60"), fields of the wrong width, dates that do not exist, offset hours above 23, anything after.
Result<Rfc3339Time, TimeError> parse_rfc3339(std::string_view text);
// The moment in Unix seconds, any offset honoured, the fraction dropped.
Result<std::int64_t, TimeError> parse_rfc3339_unix(std::string_view text);

// ---- ERP dates at the fixed offset UTC+8 ----------------------------------------------------------------

inline constexpr std::int32_t kErpUtcOffsetSeconds = 8 * 3600;

// The date and time at UTC+8 of the moment: 2026-12-31T16:00:00Z gives 2027-01-01 00:00:00.
Result<CivilDateTime, TimeError> erp_local_time(std::int64_t unix_seconds);
// The same as "YYYY-MM-DD HH:MM:SS".
Result<std::string, TimeError> format_erp_date_time(std::int64_t unix_seconds);
// "YYYY-MM-DD HH:MM:SS" read at +08:00, as Unix seconds.
Result<std::int64_t, TimeError> parse_erp_date_time(std::string_view text);

// ---- The machine's local time zone (TZ / /etc/localtime) ------------------------------------------------

// The local zone's offset east of UTC in force at the moment.
Result<std::int32_t, TimeError> local_utc_offset_seconds(std::int64_t unix_seconds);
// The local date and time of the moment.
Result<CivilDateTime, TimeError> local_time(std::int64_t unix_seconds);

}  // namespace brenvia
