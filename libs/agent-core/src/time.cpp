/*
 * Converts between Unix seconds and civil date and time, limited to the years 0000-9999, and
 * formats and parses "YYYY-MM-DD" with or without " hh:mm:ss", RFC 3339 timestamps, and wall times
 * at the fixed ERP offset. Days are counted from 1970-01-01 through std::chrono's calendar types;
 * civil_time_at_offset turns seconds plus a UTC offset into a CivilDateTime, and unix_from_civil
 * goes back. Parsers check fields through read_digits, read_date_fields and is_valid_date, and the
 * local-time functions ask the C library for the offset in force at a given moment.
 */
#include "agent-core/time.hpp"

#include <algorithm>
#include <ctime>

namespace brenvia {
namespace {

using std::chrono::sys_days;

// Each validated or produced date has a year in this range, so it formats as exactly four digits.
constexpr std::int32_t kMinYear = 0;
constexpr std::int32_t kMaxYear = 9999;
constexpr std::int64_t kSecondsPerDay = 86400;

constexpr std::int64_t days_from_civil(const CivilDate& date) noexcept {
  const std::chrono::year_month_day ymd{std::chrono::year{date.year}, std::chrono::month{date.month},
                                        std::chrono::day{date.day}};
  // Days since 1970-01-01, negative before it: 1970-01-02 gives 1.
  return sys_days{ymd}.time_since_epoch().count();
}

CivilDate civil_from_days(std::int64_t days) noexcept {
  const std::chrono::year_month_day ymd{sys_days{std::chrono::days{days}}};
  return CivilDate{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

// The first and last day that a four-digit year can name.
constexpr std::int64_t kMinDay = days_from_civil({kMinYear, 1, 1});
constexpr std::int64_t kMaxDay = days_from_civil({kMaxYear, 12, 31});
constexpr std::int64_t kMinUnix = kMinDay * kSecondsPerDay;
// The last second of 9999-12-31; an instant outside kMinUnix..kMaxUnix falls in a year beyond the
// range.
constexpr std::int64_t kMaxUnix = kMaxDay * kSecondsPerDay + kSecondsPerDay - 1;

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  // Rounds toward negative infinity where / truncates toward zero: floor_div(-1, 86400) is 0 - 1 =
  // -1, so one second before the epoch is day -1 at second 86399.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Left-pads with zeros to at least `width` digits and never cuts: 7 at width 2 gives "07", 12345
// at width 4 gives "12345". Ten slots hold any uint32_t.
void append_padded(std::string& out, std::uint32_t value, int width) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 10);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// "YYYY-MM-DD" + separator + "hh:mm:ss".
void append_date_time(std::string& out, const CivilDateTime& time, char separator) {
  out += format_date(time.date);
  out.push_back(separator);
  append_padded(out, time.hour, 2);
  out.push_back(':');
  append_padded(out, time.minute, 2);
  out.push_back(':');
  append_padded(out, time.second, 2);
}

// Reads exactly `count` ASCII digits at `pos`.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, std::uint32_t& value) noexcept {
  // A range running past the end fails before any byte is read; on a non-digit `value` may hold a
  // partial number.
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  return true;
}

// A valid "YYYY-MM-DD" at the start of `text`, which holds at least 10 bytes.
bool read_date_fields(std::string_view text, CivilDate& out) noexcept {
  std::uint32_t year = 0;
  // The year is read unsigned and stored signed; its range, the month and the day are all left to
  // is_valid_date.
  if (!read_digits(text, 0, 4, year) || text[4] != '-' || !read_digits(text, 5, 2, out.month) || text[7] != '-' ||
      !read_digits(text, 8, 2, out.day)) {
    return false;
  }
  out.year = static_cast<std::int32_t>(year);
  return is_valid_date(out.year, out.month, out.day);
}

// "YYYY-MM-DD?hh:mm:ss" at the start of `text`, the separator at byte 10 checked by the caller.
bool read_date_time_fields(std::string_view text, CivilDateTime& out) noexcept {
  // The length test comes first, which gives read_date_fields its 10 bytes. Hour 24 and second 60
  // are refused.
  return text.size() >= 19 && read_date_fields(text, out.date) && read_digits(text, 11, 2, out.hour) &&
         text[13] == ':' && read_digits(text, 14, 2, out.minute) && text[16] == ':' &&
         read_digits(text, 17, 2, out.second) && out.hour <= 23 && out.minute <= 59 && out.second <= 59;
}

}  // namespace

std::int64_t unix_now() {
  // duration_cast truncates toward zero, which equals the floor for any time after the epoch.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point monotonic_now() { return std::chrono::steady_clock::now(); }

std::string_view time_error_text(TimeError error) noexcept {
  switch (error) {
    case TimeError::Malformed: return "not a valid time text";
    case TimeError::OutOfRange: return "time outside the years 0000-9999";
    case TimeError::NoTimeZone: return "local time zone unavailable";
  }
  return "time error";
}

// ---- Calendar ----

std::uint32_t days_in_month(std::int32_t year, std::uint32_t month) noexcept {
  if (month < 1 || month > 12) return 0;
  // February follows the leap-year rules: 29 for 2024, 28 for 1900.
  const std::chrono::year_month_day_last last{std::chrono::year{year} / std::chrono::month{month} / std::chrono::last};
  return static_cast<unsigned>(last.day());
}

bool is_valid_date(std::int32_t year, std::uint32_t month, std::uint32_t day) noexcept {
  // A month outside 1-12 fails here too, since days_in_month gives 0 and no day of at least 1
  // fits.
  return year >= kMinYear && year <= kMaxYear && day >= 1 && day <= days_in_month(year, month);
}

Result<CivilDate, TimeError> add_days(CivilDate date, std::int64_t days) {
  if (!is_valid_date(date.year, date.month, date.day)) return fail(TimeError::Malformed);
  // No step wider than the whole range can land in it, and this bound keeps the sum below from
  // overflowing.
  if (days < kMinDay - kMaxDay || days > kMaxDay - kMinDay) return fail(TimeError::OutOfRange);
  const std::int64_t target = days_from_civil(date) + days;
  if (target < kMinDay || target > kMaxDay) return fail(TimeError::OutOfRange);
  return civil_from_days(target);
}

Result<CivilDate, TimeError> add_months_clamped(CivilDate date, std::int32_t months) {
  if (!is_valid_date(date.year, date.month, date.day)) return fail(TimeError::Malformed);
  // Months counted from January of year 0: 2024-01-31 plus 1 gives index 24289, year
  // floor_div(24289, 12) = 2024, month 24289 - 24288 + 1 = 2, and the day is clamped from 31 to
  // 29. floor_div keeps negative indexes right, so 0000-01 minus one month gives year -1, refused.
  const std::int64_t index = std::int64_t{date.year} * 12 + (date.month - 1) + months;
  const std::int64_t year = floor_div(index, 12);
  if (year < kMinYear || year > kMaxYear) return fail(TimeError::OutOfRange);
  CivilDate out{static_cast<std::int32_t>(year), static_cast<std::uint32_t>(index - year * 12 + 1), date.day};
  out.day = std::min(out.day, days_in_month(out.year, out.month));
  return out;
}

Result<CivilDateTime, TimeError> civil_time_at_offset(std::int64_t unix_seconds, std::int32_t offset_seconds,
                                                       std::uint32_t nanoseconds) {
  if (nanoseconds > 999'999'999) return fail(TimeError::Malformed);
  // Bounds first, so that adding the offset cannot overflow.
  if (unix_seconds < kMinUnix - INT32_MAX || unix_seconds > kMaxUnix + INT32_MAX) return fail(TimeError::OutOfRange);
  const std::int64_t local = unix_seconds + offset_seconds;
  if (local < kMinUnix || local > kMaxUnix) return fail(TimeError::OutOfRange);
  // Unix 0 at offset 28800 gives day 0 and second 28800, that is 1970-01-01 08:00:00.
  const std::int64_t day = floor_div(local, kSecondsPerDay);
  const auto second_of_day = static_cast<std::uint32_t>(local - day * kSecondsPerDay);
  return CivilDateTime{civil_from_days(day), second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60,
                       nanoseconds};
}

// The inverse of civil_time_at_offset without its checks: fields are not validated and nanoseconds
// are ignored. 1970-01-01 08:00:00 at offset 28800 gives 0.
std::int64_t unix_from_civil(const CivilDateTime& time, std::int32_t offset_seconds) noexcept {
  return days_from_civil(time.date) * kSecondsPerDay + std::int64_t{time.hour} * 3600 + std::int64_t{time.minute} * 60 +
         time.second - offset_seconds;
}

std::string format_date(const CivilDate& date) {
  std::string out;
  out.reserve(10);
  append_padded(out, static_cast<std::uint32_t>(date.year), 4);
  out.push_back('-');
  append_padded(out, date.month, 2);
  out.push_back('-');
  append_padded(out, date.day, 2);
  return out;
}

std::string format_date_time(const CivilDateTime& time) {
  std::string out;
  out.reserve(19);
  append_date_time(out, time, ' ');
  return out;
}

Result<CivilDate, TimeError> parse_date(std::string_view text) {
  CivilDate date;
  // Exactly ten bytes, so trailing text is refused.
  if (text.size() != 10 || !read_date_fields(text, date)) return fail(TimeError::Malformed);
  return date;
}

Result<CivilDateTime, TimeError> parse_date_time(std::string_view text) {
  CivilDateTime time;
  // Only a space separates date and time here; the 'T' form is read by parse_rfc3339.
  if (text.size() != 19 || text[10] != ' ' || !read_date_time_fields(text, time)) return fail(TimeError::Malformed);
  return time;
}

// ---- RFC 3339 ----

Result<std::string, TimeError> format_rfc3339_utc(std::int64_t unix_seconds) {
  return format_rfc3339_utc(unix_seconds, 0);
}

Result<std::string, TimeError> format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  auto civil = civil_time_at_offset(unix_seconds, 0, nanoseconds);
  if (!civil) return fail(civil.error());
  std::string out;
  out.reserve(30);
  append_date_time(out, *civil, 'T');
  // A zero fraction is left out, otherwise trailing zeros are dropped: 500000000 prints as ".5". A
  // non-zero digit exists, so find_last_not_of never returns npos here.
  if (nanoseconds != 0) {
    std::string fraction;
    append_padded(fraction, nanoseconds, 9);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out.push_back('.');
    out += fraction;
  }
  out.push_back('Z');
  return out;
}

Result<std::string, TimeError> format_rfc3339_utc(std::chrono::system_clock::time_point time) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // floor keeps the fraction non-negative before the epoch: -0.25 s becomes second -1 with
  // 750000000 nanoseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return format_rfc3339_utc(seconds.count(), static_cast<std::uint32_t>((since_epoch - seconds).count()));
}

std::string format_rfc3339_utc_or_epoch(std::int64_t unix_seconds) {
  auto text = format_rfc3339_utc(unix_seconds);
  // The only failure possible here is a time outside the years 0000-9999, which yields
  // kRfc3339Epoch.
  return text ? std::move(*text) : std::string(kRfc3339Epoch);
}

std::string format_rfc3339_utc_or_epoch(std::chrono::system_clock::time_point time) {
  auto text = format_rfc3339_utc(time);
  return text ? std::move(*text) : std::string(kRfc3339Epoch);
}

Result<Rfc3339Time, TimeError> parse_rfc3339(std::string_view text) {
  CivilDateTime civil;
  // At least 20 bytes, 19 for date and time and one more for a fraction or zone, so text[19] below
  // is in bounds. The separator may be 'T' or 't'.
  if (text.size() < 20 || (text[10] != 'T' && text[10] != 't') || !read_date_time_fields(text, civil)) {
    return fail(TimeError::Malformed);
  }
  std::size_t pos = 19;
  std::uint32_t nanoseconds = 0;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t first_digit = pos;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      // Any number of fraction digits is accepted, but only the first nine count; the rest are
      // truncated, not rounded.
      if (pos - first_digit < 9) nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[pos] - '0');
    }
    const std::size_t digits = pos - first_digit;
    if (digits == 0) return fail(TimeError::Malformed);
    // Fewer than nine digits are scaled up: ".5" gives 5, then 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanoseconds *= 10;
  }
  std::int32_t offset = 0;
  // After a fraction running to the end, pos equals the size and the empty zone is refused below.
  const std::string_view zone = text.substr(std::min(pos, text.size()));
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    std::uint32_t hours = 0;
    std::uint32_t minutes = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !read_digits(zone, 1, 2, hours) || zone[3] != ':' ||
        !read_digits(zone, 4, 2, minutes) || hours > 23 || minutes > 59) {
      return fail(TimeError::Malformed);
    }
    // West of UTC is negative: "-05:30" gives -19800.
    offset = static_cast<std::int32_t>(hours * 3600 + minutes * 60) * (zone[0] == '-' ? -1 : 1);
  }
  return Rfc3339Time{unix_from_civil(civil, offset), nanoseconds, offset};
}

Result<std::int64_t, TimeError> parse_rfc3339_unix(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return fail(parsed.error());
  // The fraction and offset are dropped.
  return parsed->unix_seconds;
}

// ---- ERP dates at UTC+8 ----

Result<CivilDateTime, TimeError> erp_local_time(std::int64_t unix_seconds) {
  return civil_time_at_offset(unix_seconds, kErpUtcOffsetSeconds);
}

Result<std::string, TimeError> format_erp_date_time(std::int64_t unix_seconds) {
  auto civil = erp_local_time(unix_seconds);
  if (!civil) return fail(civil.error());
  return format_date_time(*civil);
}

Result<std::int64_t, TimeError> parse_erp_date_time(std::string_view text) {
  auto civil = parse_date_time(text);
  if (!civil) return fail(civil.error());
  // The text carries no zone; it is read as wall time at the fixed ERP offset.
  return unix_from_civil(*civil, kErpUtcOffsetSeconds);
}

// ---- Local time zone ----

Result<std::int32_t, TimeError> local_utc_offset_seconds(std::int64_t unix_seconds) {
  // Checked first so that localtime_r is only asked about moments with four-digit years.
  if (unix_seconds < kMinUnix || unix_seconds > kMaxUnix) return fail(TimeError::OutOfRange);
  const auto moment = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  // localtime_r reads TZ only once per process unless told again.
  tzset();
  if (localtime_r(&moment, &parts) == nullptr) return fail(TimeError::NoTimeZone);
  // tm_gmtoff is seconds east of UTC at that very moment, so daylight saving then in force is
  // included.
  return static_cast<std::int32_t>(parts.tm_gmtoff);
}

Result<CivilDateTime, TimeError> local_time(std::int64_t unix_seconds) {
  auto offset = local_utc_offset_seconds(unix_seconds);
  if (!offset) return fail(offset.error());
  // The offset in force at this instant, applied like any fixed offset.
  return civil_time_at_offset(unix_seconds, *offset);
}

}  // namespace brenvia
