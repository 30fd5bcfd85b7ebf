// The date library converts its seconds variable even when reading it failed
// (the result is then discarded); g++ reports that inside <chrono>, so the
// warning is off for the library headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <chrono>

#include <date/date.h>
#pragma GCC diagnostic pop

#include "scalar/date_funcs.h"

#include <cmath>
#include <istream>
#include <limits>
#include <locale>
#include <streambuf>

#include "util/clock.h"

namespace velkora::scalar {
namespace {

using std::chrono::floor;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A read-only stream buffer over text it does not own.
class ViewBuf final : public std::streambuf {
 public:
  void reset(std::string_view s) {
    char* p = const_cast<char*>(s.data());  // the get area is only read
    setg(p, p, p + s.size());
  }
  bool at_end() const { return gptr() == egptr(); }
};

// One reusable input stream per thread, so that reading a date costs no
// stream construction and no allocation. Numbers are read in the classic
// locale whatever the process locale is.
struct TextReader {
  ViewBuf buf;
  std::istream in{&buf};
  TextReader() { in.imbue(std::locale::classic()); }
};

// Reads all of `s` with the date library format `fmt`. The fields must form
// a valid date and a time of day below 24:00.
template <class Duration>
bool read_fields(std::string_view s, const char* fmt, date::fields<Duration>* fds) {
  thread_local TextReader reader;
  reader.buf.reset(s);
  reader.in.clear();
  fds->has_tod = true;
  date::from_stream(reader.in, fmt, *fds, static_cast<std::string*>(nullptr), nullptr);
  return !reader.in.fail() && reader.buf.at_end() && fds->ymd.ok() && fds->tod.in_conventional_range();
}

date::sys_seconds whole_seconds(const date::year_month_day& ymd, seconds tod) {
  return date::sys_seconds(date::sys_days(ymd)) + tod;
}

// The UTC calendar date and time of an instant.
struct Civil {
  date::year_month_day ymd;
  date::weekday wd;
  date::hh_mm_ss<seconds> tod;
};

Civil civil(const Instant& t) {
  const date::sys_days dp = floor<date::days>(t.secs);
  return Civil{date::year_month_day(dp), date::weekday(dp), date::hh_mm_ss<seconds>(t.secs - dp)};
}

std::optional<Civil> civil_of(std::string_view s) {
  const auto t = parse_rfc3339(s);
  if (!t) return std::nullopt;
  return civil(*t);
}

// `v` in decimal with at least `width` digits.
void append_padded(std::string* out, unsigned v, int width) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (; n < width; ++n) buf[n] = '0';
  while (n > 0) out->push_back(buf[--n]);
}

// Whether `s` starts with two decimal digits making at most `max`.
bool two_digits(std::string_view s, int max) {
  if (s.size() < 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  return (s[0] - '0') * 10 + (s[1] - '0') <= max;
}

bool ascii_iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + ('a' - 'A')) : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// An RFC 3339 text cut into the date and time and the offset from UTC.
struct Split {
  std::string_view body;
  minutes offset;
};

// The date library is more lenient than RFC 3339 about the offset (it takes
// +h and +hhmm) and the fraction (it takes "00."), and reads no Z: the offset
// is therefore read here and the body must not end in a point.
std::optional<Split> split_offset(std::string_view s) {
  const size_t n = s.size();
  Split r{s, minutes(0)};
  if (n > 0 && (s.back() == 'Z' || s.back() == 'z')) {
    r.body.remove_suffix(1);
  } else if (n >= 6 && (s[n - 6] == '+' || s[n - 6] == '-') && s[n - 3] == ':' && two_digits(s.substr(n - 5), 23) &&
             two_digits(s.substr(n - 2), 59)) {
    const int h = (s[n - 5] - '0') * 10 + (s[n - 4] - '0');
    const int m = (s[n - 2] - '0') * 10 + (s[n - 1] - '0');
    r.offset = minutes(s[n - 6] == '-' ? -(h * 60 + m) : h * 60 + m);
    r.body.remove_suffix(6);
  } else {
    return std::nullopt;
  }
  if (r.body.empty() || r.body.back() == '.') return std::nullopt;
  return r;
}

Instant to_instant(const date::fields<nanoseconds>& fds) {
  const nanoseconds tod = fds.tod.to_duration();
  const seconds whole = floor<seconds>(tod);
  return Instant{whole_seconds(fds.ymd, whole), static_cast<uint32_t>((tod - whole).count())};
}

// "%Y-%m-%dT%H:%M:%S" with up to nine fraction digits, read by the library.
std::optional<Instant> read_with_library(std::string_view body) {
  date::fields<nanoseconds> fds{};
  if (!read_fields(body, "%Y-%m-%dT%H:%M:%S", &fds)) return std::nullopt;
  return to_instant(fds);
}

// The common shape "YYYY-MM-DDTHH:MM:SS" with an optional point and one to
// nine fraction digits, read without a stream. It gives the library's result
// for every text it accepts and none for the rest, which the library then
// decides on.
std::optional<Instant> read_fixed_width(std::string_view b) {
  if (b.size() < 19 || b.size() == 20 || b.size() > 29) return std::nullopt;
  auto num = [b](size_t pos, size_t len, int* out) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (b[i] < '0' || b[i] > '9') return false;
      v = v * 10 + (b[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!num(0, 4, &y) || b[4] != '-' || !num(5, 2, &mo) || b[7] != '-' || !num(8, 2, &d) || b[10] != 'T' ||
      !num(11, 2, &h) || b[13] != ':' || !num(14, 2, &mi) || b[16] != ':' || !num(17, 2, &sec)) {
    return std::nullopt;
  }
  uint32_t nanos = 0;
  if (b.size() > 19) {
    int frac;
    if (b[19] != '.' || !num(20, b.size() - 20, &frac)) return std::nullopt;
    nanos = static_cast<uint32_t>(frac);
    for (size_t i = b.size() - 20; i < 9; ++i) nanos *= 10;
  }
  const date::year_month_day ymd = date::year(y) / mo / d;
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return Instant{whole_seconds(ymd, hours(h) + minutes(mi) + seconds(sec)), nanos};
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view s) {
  const auto split = split_offset(s);
  if (!split) return std::nullopt;
  auto t = read_fixed_width(split->body);
  if (!t) t = read_with_library(split->body);
  if (!t) return std::nullopt;
  t->secs -= split->offset;
  return t;
}

std::optional<Instant> parse_rfc3339_reference(std::string_view s) {
  const auto split = split_offset(s);
  if (!split) return std::nullopt;
  auto t = read_with_library(split->body);
  if (!t) return std::nullopt;
  t->secs -= split->offset;
  return t;
}

void append_rfc3339(const Instant& t, std::string* out) {
  const Civil c = civil(t);
  const int y = static_cast<int>(c.ymd.year());
  if (y < 0) out->push_back('-');
  append_padded(out, static_cast<unsigned>(y < 0 ? -y : y), 4);
  out->push_back('-');
  append_padded(out, static_cast<unsigned>(c.ymd.month()), 2);
  out->push_back('-');
  append_padded(out, static_cast<unsigned>(c.ymd.day()), 2);
  out->push_back('T');
  append_padded(out, static_cast<unsigned>(c.tod.hours().count()), 2);
  out->push_back(':');
  append_padded(out, static_cast<unsigned>(c.tod.minutes().count()), 2);
  out->push_back(':');
  append_padded(out, static_cast<unsigned>(c.tod.seconds().count()), 2);
  if (t.nanos != 0) {
    out->push_back('.');
    if (t.nanos % 1000000 == 0) {
      append_padded(out, t.nanos / 1000000, 3);
    } else if (t.nanos % 1000 == 0) {
      append_padded(out, t.nanos / 1000, 6);
    } else {
      append_padded(out, t.nanos, 9);
    }
  }
  out->append("+00:00");
}

std::string format_rfc3339(const Instant& t) {
  std::string out;
  out.reserve(36);
  append_rfc3339(t, &out);
  return out;
}

std::optional<int64_t> val_to_epoch(const json::Value& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float() || json::is_integer_text(v)) {
    const double d = json::as_f64(v);
    if (std::isnan(d)) return 0;
    if (d >= 0x1p63) return kMax;
    if (d < -0x1p63) return kMin;
    return static_cast<int64_t>(d);
  }
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  if (const auto t = datetime_text_to_epoch(s)) return t;
  date::fields<seconds> fds{};
  if (read_fields(s, "%Y-%m-%d", &fds)) {
    return whole_seconds(fds.ymd, fds.tod.to_duration()).time_since_epoch().count();
  }
  return std::nullopt;
}

std::optional<int64_t> datetime_text_to_epoch(std::string_view s) {
  if (const auto t = parse_rfc3339(s)) return t->secs.time_since_epoch().count();
  for (const char* fmt : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S"}) {
    date::fields<seconds> fds{};
    if (read_fields(s, fmt, &fds)) {
      return whole_seconds(fds.ymd, fds.tod.to_duration()).time_since_epoch().count();
    }
  }
  return std::nullopt;
}

std::string date_trunc(std::string_view unit, const Instant& t) {
  // Lower-casing could turn only KELVIN SIGN into an ASCII letter (k), and
  // no unit but week (left unchanged anyway) has one: ASCII folding suffices.
  const date::sys_days dp = floor<date::days>(t.secs);
  Instant r{t.secs, 0};
  if (ascii_iequals(unit, "year")) {
    r.secs = date::sys_days(date::year_month_day(dp).year() / 1 / 1);
  } else if (ascii_iequals(unit, "quarter")) {
    const date::year_month_day ymd(dp);
    const unsigned first = (static_cast<unsigned>(ymd.month()) - 1) / 3 * 3 + 1;
    r.secs = date::sys_days(ymd.year() / date::month(first) / 1);
  } else if (ascii_iequals(unit, "month")) {
    const date::year_month_day ymd(dp);
    r.secs = date::sys_days(ymd.year() / ymd.month() / 1);
  } else if (ascii_iequals(unit, "day")) {
    r.secs = dp;
  } else if (ascii_iequals(unit, "hour")) {
    r.secs = floor<hours>(t.secs);
  } else if (ascii_iequals(unit, "minute")) {
    r.secs = floor<minutes>(t.secs);
  } else if (!ascii_iequals(unit, "second")) {
    r = t;
  }
  return format_rfc3339(r);
}

std::optional<int> year(std::string_view s) {
  const auto c = civil_of(s);
  if (!c) return std::nullopt;
  return static_cast<int>(c->ymd.year());
}

std::optional<int> quarter(std::string_view s) {
  const auto m = month(s);
  if (!m) return std::nullopt;
  return (*m - 1) / 3 + 1;
}

std::optional<int> month(std::string_view s) {
  const auto c = civil_of(s);
  if (!c) return std::nullopt;
  return static_cast<int>(static_cast<unsigned>(c->ymd.month()));
}

std::optional<int> day(std::string_view s) {
  const auto c = civil_of(s);
  if (!c) return std::nullopt;
  return static_cast<int>(static_cast<unsigned>(c->ymd.day()));
}

std::optional<int> dow(std::string_view s) {
  const auto c = civil_of(s);
  if (!c) return std::nullopt;
  return static_cast<int>(c->wd.c_encoding());
}

std::optional<int> hour(std::string_view s) {
  const auto c = civil_of(s);
  if (!c) return std::nullopt;
  return static_cast<int>(c->tod.hours().count());
}

std::optional<int> minute(std::string_view s) {
  const auto c = civil_of(s);
  if (!c) return std::nullopt;
  return static_cast<int>(c->tod.minutes().count());
}

std::optional<int> second(std::string_view s) {
  const auto c = civil_of(s);
  if (!c) return std::nullopt;
  return static_cast<int>(c->tod.seconds().count());
}

int64_t now_unix() {
  const int64_t ms = now_ms();
  return ms < 0 ? 0 : ms / 1000;
}

Instant now_instant() {
  const std::chrono::milliseconds ms(now_ms());
  const seconds whole = floor<seconds>(ms);
  return Instant{date::sys_seconds(whole), static_cast<uint32_t>(nanoseconds(ms - whole).count())};
}

int64_t age_days(int64_t t) {
  return static_cast<int64_t>((static_cast<__int128>(now_unix()) - t) / 86400);
}

int64_t age_hours(int64_t t) {
  return static_cast<int64_t>((static_cast<__int128>(now_unix()) - t) / 3600);
}

}  // namespace velkora::scalar
