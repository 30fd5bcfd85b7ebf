/*
 * Pins down the exact text the JSON writer produces, the kinds and values the reader gives, and
 * the message and position of each refusal listed here. Writer cases go through small helpers that
 * append to a fresh string, and reader cases call parse and look at the resulting value or error.
 * Several tests close the loop by parsing written text again, so a change to number or string
 * output can show up as a reader failure too. Where a text is refused for its syntax, depth or
 * range, validate is mostly asked as well and has to agree with parse. The tests share no state,
 * and the random ones use fixed seeds, so a failing input comes up again on the next run.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "util/json.h"

namespace velkora::json {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string f64(double d) {
  std::string out;
  write_f64(d, &out);
  return out;
}

std::string f32(float f) {
  std::string out;
  write_f32(f, &out);
  return out;
}

// The table brackets the switch to exponent form: 1e15 is still written out, 1e16 is not, and on
// the small side 1e-5 is written out while 1e-6 is not. Whole values keep ".0", which is what
// makes them read back as floats and not integers. The literal 9007199254740993.0 is 2^53 + 1,
// which no double holds, so the compiler already rounds it to the even neighbour ending in 992.
// JSON has no form for NaN or the infinities, so they become null.
TEST(JsonWriter, Float64Forms) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {
      {30.0, "30.0"},
      {12.5, "12.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5e100, "-2.5e+100"},
      {123456.789, "123456.789"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f64(c.d), c.want) << c.want;
}

// Floats need their own digit search: 0.1f widened to double would print as 0.10000000149011612.
// The exponent limits differ from the double ones too: 1e-6f is still written out where the double
// 1e-6 is not, and 1e13f already takes an exponent.
TEST(JsonWriter, Float32Forms) {
  struct Case {
    float f;
    const char* want;
  } cases[] = {
      {0.1f, "0.1"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {16777216.0f, "16777216.0"},
      {-0.5f, "-0.5"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {3.4028235e38f, "3.4028235e+38"},
      {1.1754944e-38f, "1.1754944e-38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f32(c.f), c.want) << c.want;
}

TEST(JsonWriter, IntegersAndStructure) {
  Value v = Value::object();
  // The smallest int64_t is built as -9223372036854775807 - 1 because the minus sign is not part
  // of a literal, and 9223372036854775808 alone does not fit a signed 64-bit type.
  v["b"] = Value::array({uint64_t{18446744073709551615ull}, int64_t{-9223372036854775807ll - 1}, 0, true, nullptr});
  v["a"] = Value::object({{"z", 1.0}, {"y", "s"}});
  v["c"] = Value::array();
  v["d"] = Value::object();
  // Members come out sorted by key at both levels, not in insertion order: "b" was set before "a",
  // and "z" was listed before "y".
  EXPECT_EQ(to_string(v),
            R"({"a":{"y":"s","z":1.0},"b":[18446744073709551615,-9223372036854775808,0,true,null],"c":[],"d":{}})");
}

// The control character case passes its length of 4 explicitly, since its first byte is zero and
// would end a C string at once. Bytes 0x7f and above, and the slash, are written unescaped.
TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\x1b", R"("\u001b")"},
      {"a/b", R"("a/b")"},
      {"h\xc3\xa9 \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    std::string out;
    write_string(c.in, &out);
    EXPECT_EQ(out, c.want);
    // The reader gives the text back.
    auto back = parse(out);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->get<std::string>(), c.in);
  }
}

TEST(JsonWriter, RandomFloatsReadBackBitForBit) {
  std::mt19937_64 rng(301);
  for (int i = 0; i < 200000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    // Random bit patterns spread evenly over all exponents, so few have everyday magnitudes. Each
    // fourth round, if its pattern was finite, uses a 53-bit integer scaled by 2^-60 to 2^59
    // instead. The shift by 11 leaves 53 bits, so neither the cast nor the scaling rounds.
    if (i % 4 == 0) d = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 60);
    std::string text = to_string(Value(d));
    auto back = parse(text);
    ASSERT_TRUE(back.ok()) << text;
    ASSERT_TRUE(back->is_number_float()) << text;
    // Comparing bits and not values also catches a lost sign on zero, as -0.0 == 0.0 holds.
    ASSERT_EQ(std::bit_cast<uint64_t>(back->get<double>()), std::bit_cast<uint64_t>(d)) << text;
  }
}

TEST(JsonReader, NumberKinds) {
  // ASSERT macros return void and cannot be used in a lambda that returns a value. A failed parse
  // is therefore recorded by EXPECT, and a null value is returned so that the error result is not
  // dereferenced.
  auto get = [](std::string_view text) {
    auto r = parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? *r : Value();
  };
  Value v = get("5");
  EXPECT_TRUE(v.is_number_unsigned());
  EXPECT_EQ(v.get<uint64_t>(), 5u);
  v = get("18446744073709551615");
  EXPECT_TRUE(v.is_number_unsigned());
  EXPECT_EQ(v.get<uint64_t>(), 18446744073709551615ull);
  // 2^64 is one past the largest uint64_t, so the value keeps its digits as text. The member
  // is_number() is then false, and code that must accept such integers has to ask the free
  // functions is_number, is_integer and as_f64.
  v = get("18446744073709551616");
  EXPECT_EQ(integer_text_of(v), "18446744073709551616");
  EXPECT_TRUE(is_number(v) && is_integer(v) && !v.is_number());
  EXPECT_EQ(as_f64(v), 18446744073709551616.0);
  v = get("-5");
  EXPECT_TRUE(v.is_number_integer() && !v.is_number_unsigned());
  EXPECT_EQ(v.get<int64_t>(), -5);
  v = get("-9223372036854775808");
  EXPECT_TRUE(v.is_number_integer() && !v.is_number_unsigned());
  EXPECT_EQ(v.get<int64_t>(), std::numeric_limits<int64_t>::min());
  v = get("-9223372036854775809");
  EXPECT_EQ(integer_text_of(v), "-9223372036854775809");
  // The integer kinds have no negative zero, so "-0" is kept as text to save its sign. "-0.0" is a
  // float and needs no such care.
  v = get("-0");
  EXPECT_EQ(integer_text_of(v), "-0");
  EXPECT_TRUE(std::signbit(as_f64(v)));
  EXPECT_EQ(to_string(v), "-0");
  EXPECT_EQ(to_string(get("-0.0")), "-0.0");
  v = get("5.0");
  EXPECT_TRUE(v.is_number_float());
  v = get("1E2");
  EXPECT_TRUE(v.is_number_float());
  EXPECT_EQ(v.get<double>(), 100.0);
  // Underflow is accepted and gives a zero with the sign of the text, whereas overflow such as
  // 1e400 is refused.
  v = get("1e-400");
  EXPECT_EQ(v.get<double>(), 0.0);
  v = get("-1e-400");
  EXPECT_TRUE(std::signbit(v.get<double>()));
  // Correct rounding on a halfway case and a long mantissa.
  EXPECT_EQ(get("9007199254740993").get<uint64_t>(), 9007199254740993ull);
  EXPECT_EQ(get("9007199254740993.0").get<double>(), 9007199254740992.0);
  EXPECT_EQ(get("0.1000000000000000055511151231257827021181583404541015625").get<double>(), 0.1);
  // This lies almost midway between the largest subnormal double, about 2.2250738585072009e-308,
  // and the smallest normal one, about 2.2250738585072014e-308, where rounding is easy to get
  // wrong.
  EXPECT_EQ(get("2.2250738585072011e-308").get<double>(), 2.2250738585072011e-308);
}

TEST(JsonReader, StringsAndWhitespace) {
  auto r = parse(" \t\r\n{\"k\" : [ \"\\u00e9\\ud83d\\ude00\\/\\\"\" , 1 ] }\n ");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ((*r)["k"][0].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80/\"");
  EXPECT_EQ(to_string(*r), "{\"k\":[\"\xc3\xa9\xf0\x9f\x98\x80/\\\"\",1]}");
}

struct Refusal {
  std::string text;
  const char* message;
  size_t line;
  size_t column;
};

TEST(JsonReader, RefusalsWithPositions) {
  const Refusal cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"x", "expected value", 1, 1},
      {"[1,]", "trailing comma", 1, 4},
      {"[1,\n2,\n]", "trailing comma", 3, 1},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[,1]", "expected value", 1, 2},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{\"a\":1,", "EOF while parsing a value", 1, 7},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"trUe", "expected ident", 1, 3},
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-a", "invalid number", 1, 2},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.a", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+x", "invalid number", 1, 4},
      {"1e400", "number out of range", 1, 5},
      {"[-1e400]", "number out of range", 1, 7},
      {"1" + std::string(400, '0'), "number out of range", 1, 401},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\", "EOF while parsing a string", 1, 2},
      {"\"\\u12G4\"", "invalid escape", 1, 7},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\uD800x\"", "unexpected end of hex escape", 1, 8},
      {"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"\"\xff\"", "invalid unicode code point", 1, 3},
      {"\"\xc3\"", "invalid unicode code point", 1, 3},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},
      {"\"\xc0\xaf\"", "invalid unicode code point", 1, 4},
      {"1 2", "trailing characters", 1, 3},
      {"[1]\n x", "trailing characters", 2, 2},
      {"{}}", "trailing characters", 1, 3},
      {"\xef\xbb\xbf{}", "expected value", 1, 1},
  };
  for (const Refusal& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
    // The category must be kEof exactly when the message begins with EOF, so a caller can tell
    // text that was cut short from text that is wrong without comparing messages.
    EXPECT_EQ(r.error().category == JsonError::Category::kEof,
              std::string_view(c.message).starts_with("EOF"))
        << c.text;
    EXPECT_FALSE(validate(c.text)) << c.text;
  }
}

TEST(JsonReader, ErrorText) {
  auto r = parse("[1,]");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "trailing comma at line 1 column 4");
  Error e = r.error().to_error();
  EXPECT_EQ(e.kind, ErrorKind::kInvalidData);
  EXPECT_EQ(e.message, "trailing comma at line 1 column 4");
  EXPECT_EQ(JsonError::data("missing field `x`").text(), "missing field `x`");
  // An error wrapped by io comes back from to_error with its own kind and message, while a syntax
  // error turns into kInvalidData with the position in its message.
  JsonError io = JsonError::io(Error(ErrorKind::kUnexpectedEof, "short read"));
  EXPECT_EQ(io.to_error().kind, ErrorKind::kUnexpectedEof);
  EXPECT_EQ(io.to_error().message, "short read");
}

// Wraps the number 1 in depth containers: nested(2, true) gives {"k":{"k":1}}.
std::string nested(size_t depth, bool objects) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
  s += "1";
  for (size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(JsonReader, DepthLimit) {
  for (bool objects : {false, true}) {
    EXPECT_TRUE(parse(nested(127, objects)).ok());
    EXPECT_TRUE(validate(nested(127, objects)));
    auto r = parse(nested(128, objects));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
    // The refusal falls on the opening byte of container 128. Each object level before it takes
    // the five bytes {"k": and so the column is 127 * 5 + 1 = 636; each array level takes one
    // byte, which gives 128.
    EXPECT_EQ(r.error().column, objects ? 127 * 5 + 1 : 128);
    EXPECT_FALSE(validate(nested(128, objects)));
  }
  EXPECT_TRUE(parse(nested(3, false), {.max_depth = 3}).ok());
  EXPECT_FALSE(parse(nested(4, false), {.max_depth = 3}).ok());
  // Limits beyond the cap are capped, so deep input cannot exhaust the stack.
  EXPECT_TRUE(parse(nested(256, false), {.max_depth = 1000000}).ok());
  EXPECT_FALSE(parse(nested(257, false), {.max_depth = 1000000}).ok());
  EXPECT_FALSE(validate(std::string(1000000, '['), 1000000));
}

TEST(JsonReader, DuplicateKeys) {
  // Without the option the last value wins, here even replacing a number with an object.
  auto r = parse(R"({"a":1,"b":2,"a":{"x":3}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_string(*r), R"({"a":{"x":3},"b":2})");
  r = parse(R"({"a":1,"a":2})", {.reject_duplicate_keys = true});
  ASSERT_FALSE(r.ok());
  // Column 10 is the closing quote of the second "a", so the repeat is refused before its value is
  // read.
  EXPECT_EQ(r.error().text(), "duplicate key `a` at line 1 column 10");
  // Names are compared within one object, so the same name in a parent, child or sibling object is
  // no duplicate.
  EXPECT_TRUE(parse(R"({"a":{"a":1},"b":{"a":2}})", {.reject_duplicate_keys = true}).ok());
}

TEST(JsonReader, ParseWriteRoundTrip) {
  const char* texts[] = {
      R"({"a":[1,-2,3.5,"x\ny",null,true,false,{}],"b":{"c":[]},"d":1e+300,"e":0.00001})",
      R"([18446744073709551615,-9223372036854775808,1.5e-7,1e+16,"\u0000\u001f"])",
      R"("h\u00e9")",
  };
  for (const char* t : texts) {
    auto v = parse(t);
    ASSERT_TRUE(v.ok()) << t;
    std::string once = to_string(*v);
    auto again = parse(once);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(to_string(*again), once);
  }
  EXPECT_EQ(to_string(*parse(texts[0])), texts[0]);
  EXPECT_EQ(to_string(*parse(texts[1])), texts[1]);
}

// Integers the 64-bit kinds cannot hold keep their digits through parsing
// and printing, and read as the nearest float; random ones of up to 300
// digits against strtod.
TEST(JsonReader, IntegersBeyond64BitsKeepTheirDigits) {
  std::mt19937_64 rng(51);
  for (int i = 0; i < 2000; ++i) {
    // The first digit is never 0, as the reader refuses leading zeros. Lengths run from 20 to 299
    // digits, which stays below the double limit of about 1.8e308.
    std::string digits(1, static_cast<char>('1' + rng() % 9));
    const size_t len = 20 + rng() % 280;
    while (digits.size() < len) digits.push_back(static_cast<char>('0' + rng() % 10));
    const std::string lit = (rng() % 2 ? "-" : "") + digits;
    auto v = parse("[" + lit + "]");
    ASSERT_TRUE(v.ok()) << lit;
    EXPECT_EQ(to_string(*v), "[" + lit + "]");
    EXPECT_EQ(as_f64((*v)[0]), std::strtod(lit.c_str(), nullptr)) << lit;
    EXPECT_TRUE(is_integer_text((*v)[0])) << lit;
  }
  // The edges of the 64-bit kinds, and what integer_text makes of its input.
  for (const char* in : {"0", "-1", "18446744073709551615", "-9223372036854775808"}) {
    EXPECT_TRUE(parse(in)->is_number_integer()) << in;
  }
  for (const char* in : {"-0", "18446744073709551616", "-9223372036854775809"}) {
    EXPECT_TRUE(is_integer_text(*parse(in))) << in;
  }
  // Unlike the reader, integer_text accepts leading zeros and drops them, leaving one digit for
  // zero and keeping the minus sign.
  EXPECT_EQ(to_string(integer_text("000123")), "123");
  EXPECT_EQ(to_string(integer_text("-000")), "-0");
  EXPECT_EQ(describe_unexpected(integer_text("-12345678901234567890")), "integer `-12345678901234567890`");
  // Beyond the float range, as for any number.
  const std::string huge = "1" + std::string(400, '0');
  // Keeping digits as text does not lift the range limit: 10^400 is refused because no finite
  // double is near it, while 10^300 passes.
  ASSERT_FALSE(parse(huge).ok());
  EXPECT_EQ(parse(huge).error().text(), "number out of range at line 1 column 401");
  EXPECT_FALSE(validate(huge));
  EXPECT_TRUE(validate("1" + std::string(300, '0')));
}

TEST(JsonValue, DescribeUnexpected) {
  EXPECT_EQ(describe_unexpected(Value(5)), "integer `5`");
  EXPECT_EQ(describe_unexpected(Value(-5)), "integer `-5`");
  EXPECT_EQ(describe_unexpected(Value(1.5)), "floating point `1.5`");
  EXPECT_EQ(describe_unexpected(Value(3.0)), "floating point `3.0`");
  EXPECT_EQ(describe_unexpected(Value(1e16)), "floating point `1e16`");
  EXPECT_EQ(describe_unexpected(Value("x")), "string \"x\"");
  EXPECT_EQ(describe_unexpected(Value("a\"\n\\\x01")), "string \"a\\\"\\n\\\\\\u{1}\"");
  EXPECT_EQ(describe_unexpected(Value(true)), "boolean `true`");
  EXPECT_EQ(describe_unexpected(Value(nullptr)), "null");
  EXPECT_EQ(describe_unexpected(Value::array()), "sequence");
  EXPECT_EQ(describe_unexpected(Value::object()), "map");
}

}  // namespace
}  // namespace velkora::json
