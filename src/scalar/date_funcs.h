// Date and time functions of the scalar SQL functions: RFC 3339 reading and
// printing, calendar fields, truncation, ages and the current time. Calendar
// fields and truncation are taken in UTC; printed times use the offset +00:00.
#ifndef VELKORA_SCALAR_DATE_FUNCS_H_
#define VELKORA_SCALAR_DATE_FUNCS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

#include "util/json.h"

namespace velkora::scalar {

// A UTC instant: whole seconds since the Unix epoch (rounded down) and the
// nanoseconds past them. Covers every year a four-digit text can name.
struct Instant {
  date::sys_seconds secs;
  uint32_t nanos = 0;  // 0 to 999,999,999

  bool operator==(const Instant&) const = default;
};

// Reads an RFC 3339 date-time with its offset ("Z", "z" or +hh:mm / -hh:mm),
// up to nanosecond precision; the whole text must be used. None otherwise.
// The common fixed-width shape is read without the date library; every
// other text is left to it.
std::optional<Instant> parse_rfc3339(std::string_view s);
// The same reading with the date library alone: the reference the fast
// reading must agree with.
std::optional<Instant> parse_rfc3339_reference(std::string_view s);

// Appends `t` as RFC 3339 text in UTC: "YYYY-MM-DDTHH:MM:SS", then a fraction
// only when it is not zero, with 3, 6 or 9 digits (as few as show it
// exactly), then "+00:00".
void append_rfc3339(const Instant& t, std::string* out);
std::string format_rfc3339(const Instant& t);

// Seconds since the epoch of a JSON value: a number as seconds (integers
// saturate to the signed 64-bit range; floats truncate toward zero, NaN is
// 0); a string as RFC 3339, else in UTC as "%Y-%m-%dT%H:%M:%S",
// "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S" or the date "%Y-%m-%d" at midnight
// (whole text, no fraction in these patterns). Fractions of a second are
// dropped (rounded down). None for anything else.
std::optional<int64_t> val_to_epoch(const json::Value& v);
// The date-time forms of val_to_epoch alone (no plain date).
std::optional<int64_t> datetime_text_to_epoch(std::string_view s);

// `t` truncated to `unit` (any letter case): year, quarter, month, day,
// hour, minute or second; any other unit (week among them) leaves it
// unchanged. Printed as by append_rfc3339.
std::string date_trunc(std::string_view unit, const Instant& t);

// Calendar fields of an RFC 3339 text, taken in UTC (a time written with an
// offset may fall on another day); none when the text does not read.
// dow counts Sunday 0 to Saturday 6; quarter is (month - 1) / 3 + 1;
// second is the whole second.
std::optional<int> year(std::string_view s);
std::optional<int> quarter(std::string_view s);
std::optional<int> month(std::string_view s);
std::optional<int> day(std::string_view s);
std::optional<int> dow(std::string_view s);
std::optional<int> hour(std::string_view s);
std::optional<int> minute(std::string_view s);
std::optional<int> second(std::string_view s);

// The current time (velkora::now_ms) as whole seconds since the epoch, 0
// when the clock is before 1970; and as an instant.
int64_t now_unix();
Instant now_instant();

// Whole days and hours from the epoch second `t` to now, truncated toward
// zero (negative for a future `t`). Exact for every 64-bit `t`.
int64_t age_days(int64_t t);
int64_t age_hours(int64_t t);

}  // namespace velkora::scalar

#endif  // VELKORA_SCALAR_DATE_FUNCS_H_
