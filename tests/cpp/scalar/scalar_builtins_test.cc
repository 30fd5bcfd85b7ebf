/*
 * Checks the scalar builtins by name and the date functions beneath them by direct call. Arguments
 * and expected results are written as JSON text, parsed, and passed through eval_builtin with an
 * empty object as its last argument. The fixture pins the clock and the random source, so ages,
 * NOW and UUIDV4 have fixed answers. The DateFuncs tests need neither and stand outside the
 * fixture.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scalar/builtins.h"
#include "scalar/date_funcs.h"
#include "scalar/text_funcs.h"
#include "scalar/uuid_funcs.h"
#include "util/clock.h"

namespace velkora::scalar {
namespace {

// 2024-06-01T12:00:00.250Z
constexpr int64_t kNowMs = 1717243200250;
// Whole seconds, the unit of the epoch arguments below: the division drops the 250 ms and leaves
// 1717243200.
constexpr int64_t kNow = kNowMs / 1000;

// Both hooks are set before each test and reset with nullptr after it, so a test may swap either
// one midway without restoring it.
class ScalarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock_for_testing([] { return kNowMs; });
    // With all bits set, the version and variant digits of a UUIDV4 are the only ones that can
    // differ from f.
    set_uuid_random_for_testing([](uint8_t out[16]) { std::memset(out, 0xFF, 16); });
  }
  void TearDown() override {
    set_clock_for_testing(nullptr);
    set_uuid_random_for_testing(nullptr);
  }

  // Calls `name` with the elements of the JSON array text `args`.
  static std::optional<json::Value> call(const std::string& name, const std::string& args) {
    const json::Value a = json::Value::parse(args);
    const std::vector<json::Value> values(a.begin(), a.end());
    // The span only views the local vector, which must live until the call returns. An empty
    // optional means the name is unknown; a known function that rejects its arguments gives a JSON
    // null instead.
    return eval_builtin(name, std::span<const json::Value>(values), json::Value::object());
  }
};

struct Case {
  std::string name;
  std::string args;      // JSON array
  std::string expected;  // JSON value; its number kind must match too
};

// Stops at the first case whose name is unknown, because a failed ASSERT returns from this helper.
// The calling test still goes on after it. Wrong values are only recorded, and the remaining cases
// run.
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    const json::Value a = json::Value::parse(c.args);
    const std::vector<json::Value> values(a.begin(), a.end());
    const auto got = eval_builtin(c.name, std::span<const json::Value>(values), json::Value::object());
    ASSERT_TRUE(got.has_value());
    const json::Value want = json::Value::parse(c.expected);
    EXPECT_EQ(*got, want) << got->dump();
    // The kind is compared apart from the value, so a floating-point 5.0 cannot pass where the
    // integer 5 is expected.
    EXPECT_EQ(got->type(), want.type()) << got->dump();
  }
}

// Lengths and positions count characters, not bytes: "héllo" is 5 long though it takes 6 bytes in
// UTF-8. SUBSTRING starts at 1, a start of 0 also reads from the first character, and a start past
// the end gives an empty string, even at the largest unsigned value. REPLACE goes left to right
// without overlap, so "aaa" with "aa" to "b" is "ba"; an empty pattern matches before each
// character and at the end. CONCAT skips arguments that are not strings, where the other functions
// here return null.
TEST_F(ScalarTest, TextFunctions) {
  check_cases({
      {"LENGTH", R"(["héllo"])", "5"},
      {"LEN", R"([""])", "0"},
      {"LENGTH", "[42]", "null"},
      {"length", "[]", "null"},
      {"TRIM", R"(["\u00a0 hi there\u3000\n"])", R"("hi there")"},
      {"LTRIM", R"(["\u2003 hi "])", R"("hi ")"},
      {"RTRIM", R"([" hi \u2003"])", R"(" hi")"},
      {"RTRIM", R"(["   "])", R"("")"},
      {"TRIM", "[null]", "null"},
      {"LOWER", R"(["ÀBÇ Ω"])", R"("àbç ω")"},
      {"UPPER", R"(["straße"])", R"("STRASSE")"},
      {"UPPER", "[[1]]", "null"},
      {"CONCAT", R"(["Ann", " ", 42])", R"("Ann ")"},
      {"CONCAT", "[]", R"("")"},
      {"CONCAT", R"([null, "x", {"a":"b"}, "y"])", R"("xy")"},
      {"REPLACE", R"(["banana", "a", "o"])", R"("bonono")"},
      {"REPLACE", R"(["aaa", "aa", "b"])", R"("ba")"},
      {"REPLACE", R"(["hé", "", "-"])", R"("-h-é-")"},
      {"REPLACE", R"(["banana", 1, "o"])", "null"},
      {"REPLACE", R"(["banana", "a"])", "null"},
      {"SUBSTRING", R"(["héllo", 2, 3])", R"("éll")"},
      {"SUBSTRING", R"(["héllo", 0, 2])", R"("hé")"},
      {"SUBSTRING", R"(["héllo", 4, 100])", R"("lo")"},
      {"SUBSTRING", R"(["héllo", 6, 1])", R"("")"},
      {"SUBSTRING", R"(["héllo", 18446744073709551615, 1])", R"("")"},
      {"SUBSTRING", R"(["héllo", 2, 0])", R"("")"},
      // Numbers that are not non-negative integers count as 1.
      {"SUBSTRING", R"(["héllo", -3, 2.5])", R"("h")"},
      {"SUBSTRING", R"(["héllo", 2.0, 2])", R"("hé")"},
      {"SUBSTRING", R"(["héllo", "2", 3])", "null"},
      {"SUBSTRING", R"(["héllo", 2])", "null"},
      {"SUBSTRING", R"([5, 1, 1])", "null"},
      {"JSON_ARRAY_LENGTH", "[[]]", "0"},
      {"JSON_ARRAY_LENGTH", R"([[1, [2, 3], {}]])", "3"},
      {"JSON_ARRAY_LENGTH", "[{}]", "null"},
      {"JSON_ARRAY_LENGTH", R"(["[1]"])", "null"},
  });
}

TEST_F(ScalarTest, NamesMatchByUnicodeUpperCase) {
  for (const char* name : {"upper", "UPPER", "Upper", "uPPeR"}) {
    EXPECT_EQ(call(name, R"(["ab"])"), json::Value("AB")) << name;
  }
  // U+0131 (dotless i) upper-cases to I.
  EXPECT_EQ(call("TR\u0131M", R"([" x "])"), json::Value("x"));
  // Near misses such as UPPE and UPPERX show that the whole name has to match, not a prefix.
  for (const char* name : {"", "UPPERX", "UPPE", "FOO", "__FUNC__", "COUNT", "JSON_ARRAY_LENGTH_TOO_LONG_NAME"}) {
    EXPECT_FALSE(call(name, R"(["x"])").has_value()) << name;
  }
}

// Fields are taken after conversion to UTC. 23:30 on March 10 at -05:00 is 04:30 on March 11,
// hence day 11 and hour 4; the last evening of 2023 at -02:00 already lies in 2024. DOW counts
// from Sunday as 0.
TEST_F(ScalarTest, CalendarFields) {
  check_cases({
      {"DAY", R"(["2024-03-10T23:30:00-05:00"])", "11"},
      {"HOUR", R"(["2024-03-10T23:30:00-05:00"])", "4"},
      {"MINUTE", R"(["2024-03-10T23:30:00-05:00"])", "30"},
      {"DOW", R"(["2024-03-10T12:00:00Z"])", "0"},
      {"DOW", R"(["2024-03-16T12:00:00z"])", "6"},
      {"YEAR", R"(["2023-12-31T23:00:00-02:00"])", "2024"},
      {"MONTH", R"(["2023-12-31T23:00:00-02:00"])", "1"},
      {"QUARTER", R"(["2023-12-31T23:00:00-02:00"])", "1"},
      {"QUARTER", R"(["2024-09-30T12:00:00+05:30"])", "3"},
      {"QUARTER", R"(["2024-10-01T00:00:00Z"])", "4"},
      {"SECOND", R"(["2024-03-10T12:00:59.999Z"])", "59"},
      {"DAY", R"(["2024-03-01T01:00:00+02:00"])", "29"},
      // Strings that do not read as RFC 3339 give 0; non-strings null.
      {"DAY", R"(["2024-03-10"])", "0"},
      {"DAY", R"(["2024-03-10T12:00:00"])", "0"},
      {"DAY", R"(["2024-03-10 12:00:00Z"])", "0"},
      {"DAY", R"(["2023-02-29T12:00:00Z"])", "0"},
      {"HOUR", R"(["2024-03-10T24:00:00Z"])", "0"},
      {"HOUR", R"(["2024-03-10T12:00:00Zjunk"])", "0"},
      {"YEAR", R"([""])", "0"},
      {"DAY", "[5]", "null"},
      {"DAY", "[]", "null"},
  });
}

// Ages drop the fraction toward zero: 129600 seconds are 1.5 days, giving 1 for the past and -1
// for the future. Texts without an offset are read as UTC, and a bare date as its midnight. For
// -1e300 the epoch is held at the lowest 64-bit value, about 106751991167300 days back; the
// clock's 19875 days come on top, so the difference itself must not be cut to 64 bits.
TEST_F(ScalarTest, AgesAgainstThePinnedClock) {
  check_cases({
      {"AGE_DAYS", "[" + std::to_string(kNow - 129600) + "]", "1"},
      {"AGE_DAYS", "[" + std::to_string(kNow + 129600) + "]", "-1"},
      {"AGE_DAYS", "[" + std::to_string(kNow - 129600) + ".9]", "1"},
      {"AGE_HOURS", R"(["2024-06-01 10:00:00"])", "2"},
      {"AGE_HOURS", R"(["2024-06-01T10:30"])", "1"},
      {"AGE_HOURS", R"(["2024-06-01T10:00:00"])", "2"},
      {"AGE_HOURS", R"(["2024-06-01T13:00:00+02:00"])", "1"},
      {"AGE_DAYS", R"(["2024-05-30"])", "2"},
      {"AGE_HOURS", R"(["yesterday"])", "null"},
      {"AGE_HOURS", R"(["2024-06-01T10:00:00.5"])", "null"},
      {"AGE_HOURS", R"(["2024-06-01 10:00"])", "null"},
      {"AGE_DAYS", "[true]", "null"},
      {"AGE_DAYS", "[]", "null"},
      // Epochs at the ends of the 64-bit range do not overflow.
      {"AGE_DAYS", "[-1e300]", "106751991187176"},
      {"AGE_DAYS", "[18446744073709551615]", "-106751991147425"},
  });
  // Before 1970 the clock counts as 0.
  set_clock_for_testing([] { return int64_t{-5000}; });
  EXPECT_EQ(now_unix(), 0);
  // From a clock of 0 this is exactly 7200 seconds, or 2 hours. Had the clock counted as -5
  // seconds, the age would be 7195 seconds and give 1.
  EXPECT_EQ(call("AGE_HOURS", "[-7200]"), json::Value(2u));
}

// Truncation works on the UTC time, so 08:09 at +02:00 falls in hour 6. An unknown unit such as
// "week" or "none" returns the instant untruncated, which the fraction cases rely on: fractions
// print with 0, 3, 6 or 9 digits, the fewest that hold the value. A bare date, which the age
// functions accept, is null here.
TEST_F(ScalarTest, NowAndDateTrunc) {
  check_cases({
      {"NOW", "[]", R"("2024-06-01T12:00:00.250+00:00")"},
      {"NOW", R"([""])", R"("2024-06-01T12:00:00.250+00:00")"},
      {"DATE_TRUNC", R"(["quarter", "2024-05-17T08:09:10.5+02:00"])", R"("2024-04-01T00:00:00+00:00")"},
      {"DATE_TRUNC", R"(["week", "2024-05-17T08:09:10.5+02:00"])", R"("2024-05-17T06:09:10.500+00:00")"},
      {"DATE_TRUNC", R"(["YEAR", "2024-05-17T08:09:10.5+02:00"])", R"("2024-01-01T00:00:00+00:00")"},
      {"DATE_TRUNC", R"(["Month", "2024-05-17T08:09:10.5+02:00"])", R"("2024-05-01T00:00:00+00:00")"},
      {"DATE_TRUNC", R"(["day", "2024-03-10T23:30:00-05:00"])", R"("2024-03-11T00:00:00+00:00")"},
      {"DATE_TRUNC", R"(["hour", "2024-05-17T08:09:10.5+02:00"])", R"("2024-05-17T06:00:00+00:00")"},
      {"DATE_TRUNC", R"(["minute", "2024-05-17T08:09:10.5+02:00"])", R"("2024-05-17T06:09:00+00:00")"},
      {"DATE_TRUNC", R"(["second", "2024-05-17T08:09:10.5+02:00"])", R"("2024-05-17T06:09:10+00:00")"},
      {"DATE_TRUNC", R"(["quarter", "2024-12-31T23:59:59Z"])", R"("2024-10-01T00:00:00+00:00")"},
      {"DATE_TRUNC", R"(["none", "2024-05-17T08:09:10.000001Z"])", R"("2024-05-17T08:09:10.000001+00:00")"},
      {"DATE_TRUNC", R"(["none", "2024-05-17T08:09:10.123456789Z"])", R"("2024-05-17T08:09:10.123456789+00:00")"},
      {"DATE_TRUNC", R"(["none", "2024-05-17T08:09:10.120Z"])", R"("2024-05-17T08:09:10.120+00:00")"},
      {"DATE_TRUNC", R"(["none", "2024-05-17T08:09:10.000Z"])", R"("2024-05-17T08:09:10+00:00")"},
      {"DATE_TRUNC", R"(["day", "2024-05-17"])", "null"},
      {"DATE_TRUNC", R"([1, "2024-05-17T08:09:10Z"])", "null"},
      {"DATE_TRUNC", R"(["day", 1715933350])", "null"},
      {"DATE_TRUNC", R"(["day"])", "null"},
  });
}

TEST_F(ScalarTest, Uuids) {
  check_cases({
      {"UUIDV4", "[]", R"("ffffffff-ffff-4fff-bfff-ffffffffffff")"},
      {"UUIDV5", R"(["6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"])",
       R"("886313e1-3b8a-5372-9b90-0c9aee199e5d")"},
      // A namespace that is not a UUID falls back to the DNS namespace.
      {"UUIDV5", R"(["not a uuid", "python.org"])", R"("886313e1-3b8a-5372-9b90-0c9aee199e5d")"},
      {"UUIDV5", R"(["", ""])", R"("4ebd0208-8328-5d69-8c44-ec50939c0967")"},
      {"UUIDV5", R"(["6BA7B811-9DAD-11D1-80B4-00C04FD430C8", "héllo"])",
       R"("102d6fae-a0b0-5a7a-b980-5e8cfb1690db")"},
      {"UUIDV5", R"(["6ba7b810-9dad-11d1-80b4-00c04fd430c8", 5])", "null"},
      {"UUIDV5", R"(["x"])", "null"},
  });
  // All-zero bytes complete the check begun with all ones: the version digit is 4 both times, and
  // the variant digit is b or 8 because only its top two bits are fixed.
  set_uuid_random_for_testing([](uint8_t out[16]) { std::memset(out, 0, 16); });
  EXPECT_EQ(uuid_v4(), "00000000-0000-4000-8000-000000000000");
  // The operating system's source gives distinct version-4 texts.
  set_uuid_random_for_testing(nullptr);
  const std::string a = uuid_v4();
  const std::string b = uuid_v4();
  EXPECT_NE(a, b);
  // Must hold before the indexing below. Positions 14 and 19 open the third and fourth groups,
  // where the version and variant digits stand.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

// Each text must come back unchanged, so the list uses only the form the printer writes: a +00:00
// offset and fractions of 0, 3 or 9 digits.
TEST(DateFuncs, Rfc3339ReadsAndPrintsEveryFourDigitYear) {
  // Far outside the range of 64-bit nanosecond time points.
  for (const char* text : {"0001-01-01T00:00:00+00:00", "9999-12-31T23:59:59.999999999+00:00",
                           "1969-12-31T23:59:59.500+00:00", "1970-01-01T00:00:00+00:00"}) {
    const auto t = parse_rfc3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(format_rfc3339(*t), text);
  }
  // The nanoseconds count forward from the whole second, also before 1970: half a second before
  // the epoch is second -1 plus 500000000.
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.5Z"),
            (Instant{date::sys_seconds(std::chrono::seconds(-1)), 500000000}));
  // An offset that moves the instant before year 0.
  const auto early = parse_rfc3339("0000-01-01T00:30:00+01:00");
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(format_rfc3339(*early), "-0001-12-31T23:30:00+00:00");
  for (const char* bad : {"", "Z", "2024-03-10", "2024-03-10T12:00:00", "2024-03-10T12:00:00+", "2024-03-10T12:00Z",
                          "2024-03-10T12:00:00 +01:00", "2024-03-10T12:00:60Z", "2024-13-01T00:00:00Z",
                          "2024-03-10T12:00:00+01", "2024-03-10T12:00:00+0100", "2024-03-10T12:00:00+24:00",
                          "2024-03-10T12:00:00+01:60", "2024-03-10T12:00:00.Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

// Compares whole optionals, so both readers must reject the same texts as well as agree on the
// instants. The list mixes valid and invalid texts without saying which is which.
TEST(DateFuncs, FastReadingAgreesWithTheLibrary) {
  for (const char* text :
       {"2024-03-10T23:30:00-05:00", "2024-05-17T08:09:10.5+02:00", "2024-05-17T08:09:10.123456789Z",
        "2024-05-17T08:09:10.000000001z", "2024-05-17T08:09:10.1234567891Z", "2024-02-29T00:00:00+23:59",
        "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-00-10T00:00:00Z", "2024-01-00T00:00:00Z",
        "2024-01-01T23:59:59-23:59", "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z", "2024-01-01t00:00:00Z",
        "2024-1-1T1:2:3Z", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999Z", "2024-01-01T00:00:00.+00:00",
        "2024-01-01T00:00:00.x1Z", "2024-01-01X00:00:00Z", "12024-01-01T00:00:00Z", "2024-01-01T00:00:0Z"}) {
    EXPECT_EQ(parse_rfc3339(text), parse_rfc3339_reference(text)) << text;
  }
}

// Numbers lose their fraction toward zero, so -1.9 gives -1, and values beyond the 64-bit range
// stop at its ends. Texts round down instead: half a second before 1970 is -1, not 0. A time
// without seconds is read only after a T, not after a space.
TEST(DateFuncs, ValToEpoch) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    json::Value v;
    std::optional<int64_t> want;
  } cases[] = {
      {json::Value(uint64_t{5}), 5},
      {json::Value(int64_t{-5}), -5},
      {json::Value(std::numeric_limits<uint64_t>::max()), kMax},
      {json::Value(1.9), 1},
      {json::Value(-1.9), -1},
      {json::Value(1e300), kMax},
      {json::Value(-1e300), kMin},
      {json::Value(std::nan("")), 0},
      {json::Value("1970-01-01T00:00:01.9Z"), 1},
      {json::Value("1969-12-31T23:59:59.5Z"), -1},
      {json::Value("2024-01-01T01:00:00+01:00"), 1704067200},
      {json::Value("2024-01-01"), 1704067200},
      {json::Value("2024-01-01T00:00"), 1704067200},
      {json::Value("2024-01-01 00:00:00"), 1704067200},
      {json::Value("2024-01-01 00:00"), std::nullopt},
      {json::Value("2024-01-01x"), std::nullopt},
      {json::Value("2024-01-01T00:00:00.0"), std::nullopt},
      {json::Value(true), std::nullopt},
      {json::Value(nullptr), std::nullopt},
      {json::Value::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(val_to_epoch(c.v), c.want) << c.v.dump();
  }
}

}  // namespace
}  // namespace velkora::scalar
