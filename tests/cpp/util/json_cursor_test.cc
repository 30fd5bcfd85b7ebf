/*
 * Drives the pull reader over short JSON texts and compares values, error messages and error
 * positions exactly. A caller opens a container, asks for the next element or key before each
 * value, reads or skips that value, and calls finish to refuse anything left in the text. The
 * record and variant helpers run on the same cursor, so their errors carry the same line and
 * column. Most cases build a fresh Cursor through a small lambda or function that returns either
 * the error text or a summary of what was read.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "util/json_cursor.h"

namespace velkora::json {
namespace {

// The error text of a failed result, or "ok".
template <class R>
std::string text_of(const R& r) {
  return r.ok() ? "ok" : r.error().text();
}

TEST(JsonCursor, ScalarTypeErrors) {
  using Op = std::function<std::string(Cursor&)>;
  // Each operation discards the value it reads and keeps only the outcome, so one table can cover
  // all the scalar readers. The argument of read_u32 is the phrase its errors print after
  // "expected".
  Op str = [](Cursor& c) { return text_of(c.read_string()); };
  Op boolean = [](Cursor& c) { return text_of(c.read_bool()); };
  Op i64 = [](Cursor& c) { return text_of(c.read_i64()); };
  Op u64 = [](Cursor& c) { return text_of(c.read_u64()); };
  Op u32 = [](Cursor& c) { return text_of(c.read_u32("a count")); };
  Op f64 = [](Cursor& c) { return text_of(c.read_f64()); };
  // Scalars are reported at their last byte, so " 1.5" fails at column 4, but a container is
  // reported just before its bracket, so "[1]" fails at column 0. A newline starts the count
  // again. An integer out of range is an invalid value, not an invalid type; -0 and
  // 18446744073709551616, one past the largest u64, count as floating point and so are type
  // errors.
  struct Case {
    const char* text;
    Op op;
    const char* want;
  } cases[] = {
      {"5", str, "invalid type: integer `5`, expected a string at line 1 column 1"},
      {" 1.5", str, "invalid type: floating point `1.5`, expected a string at line 1 column 4"},
      {"2e0", str, "invalid type: floating point `2.0`, expected a string at line 1 column 3"},
      {"null", str, "invalid type: null, expected a string at line 1 column 4"},
      {"[1]", str, "invalid type: sequence, expected a string at line 1 column 0"},
      {"\n {}", str, "invalid type: map, expected a string at line 2 column 1"},
      {"tru", str, "EOF while parsing a value at line 1 column 3"},
      {"", str, "EOF while parsing a value at line 1 column 0"},
      {"1", boolean, "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"\"x\\n\"", u64, "invalid type: string \"x\\n\", expected u64 at line 1 column 5"},
      {"-5", u64, "invalid value: integer `-5`, expected u64 at line 1 column 2"},
      {"-0", u64, "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected a count at line 1 column 10"},
      {"4294967295", u32, "ok"},
      {"-1", u32, "invalid value: integer `-1`, expected a count at line 1 column 2"},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775808", i64, "ok"},
      {"1.5", i64, "invalid type: floating point `1.5`, expected i64 at line 1 column 3"},
      {"18446744073709551616", u64,
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"null", f64, "invalid type: null, expected f64 at line 1 column 4"},
      {"true", f64, "invalid type: boolean `true`, expected f64 at line 1 column 4"},
      {"7", f64, "ok"},
      {"x", f64, "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    Cursor cur(c.text);
    EXPECT_EQ(c.op(cur), c.want) << c.text;
  }
}

// After a failed read the same value can be read again as another type. Here "a" is refused as u64
// and then read as a string, without a second next_element.
TEST(JsonCursor, FailedReadDoesNotConsume) {
  Cursor c(" [\"a\", 7, null, true]");
  ASSERT_TRUE(c.begin_array().ok());
  ASSERT_TRUE(*c.next_element());
  EXPECT_FALSE(c.read_u64().ok());
  EXPECT_EQ(*c.read_string(), "a");
  ASSERT_TRUE(*c.next_element());
  EXPECT_FALSE(c.read_string().ok());
  // On a value other than null, read_null succeeds with false and leaves the value in place, so
  // the 7 is still there for read_u64.
  EXPECT_FALSE(*c.read_null());
  EXPECT_EQ(*c.read_u64(), 7u);
  ASSERT_TRUE(*c.next_element());
  // Peeking consumes nothing either; the null it reports is taken by the read_null that follows.
  EXPECT_EQ(*c.peek(), Kind::kNull);
  EXPECT_TRUE(*c.read_null());
  ASSERT_TRUE(*c.next_element());
  EXPECT_TRUE(*c.read_bool());
  EXPECT_FALSE(*c.next_element());
  EXPECT_TRUE(c.finish().ok());
}

// Narrowing to float rounds and never fails here: 1e39 is above the largest float and becomes
// infinity, 1e-50 is below half the smallest subnormal and becomes 0, and 16777217 (2^24 + 1) lies
// midway between two floats and goes to the even one, 16777216.
TEST(JsonCursor, NumbersConvert) {
  Cursor c("[30, -2, 0.1, 1e39, 16777217, 1e-50]");
  ASSERT_TRUE(c.begin_array().ok());
  ASSERT_TRUE(*c.next_element());
  EXPECT_EQ(*c.read_f64(), 30.0);
  ASSERT_TRUE(*c.next_element());
  EXPECT_EQ(*c.read_f32(), -2.0f);
  ASSERT_TRUE(*c.next_element());
  EXPECT_EQ(*c.read_f32(), 0.1f);
  ASSERT_TRUE(*c.next_element());
  EXPECT_EQ(*c.read_f32(), std::numeric_limits<float>::infinity());
  ASSERT_TRUE(*c.next_element());
  EXPECT_EQ(*c.read_f32(), 16777216.0f);
  ASSERT_TRUE(*c.next_element());
  EXPECT_EQ(*c.read_f32(), 0.0f);
  // The last number has been read but no next_element has seen the bracket, so end_array itself
  // must find and take the closing one.
  EXPECT_TRUE(c.end_array().ok());
}

TEST(JsonCursor, RandomFloat32ReadBackBitForBit) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    // Random bit patterns include NaN and the infinities, which JSON numbers cannot express, so
    // they are skipped.
    if (!std::isfinite(f)) continue;
    std::string text;
    write_f32(f, &text);
    Cursor c(text);
    auto back = c.read_f32();
    ASSERT_TRUE(back.ok()) << text;
    // Comparing bits rather than values also catches a lost sign on zero, since -0.0 == 0.0 holds.
    ASSERT_EQ(std::bit_cast<uint32_t>(*back), std::bit_cast<uint32_t>(f)) << text;
  }
}

TEST(JsonCursor, ContainersAndRawValues) {
  const std::string text = "{ \"a\" : [1, {\"x\": [ ] } ] , \"b\":\"s\", \"c\" : {\"d\":1} }  ";
  Cursor c(text);
  ASSERT_TRUE(c.begin_object().ok());
  // The outer dereference unwraps the result and the inner one the optional key, which is empty
  // once the object has ended.
  EXPECT_EQ(**c.next_key(), "a");
  // The raw text keeps the spaces inside the value but not those around it, whereas to_string of a
  // parsed value, as for "c" below, writes none.
  EXPECT_EQ(*c.raw_value(), "[1, {\"x\": [ ] } ]");
  EXPECT_EQ(**c.next_key(), "b");
  ASSERT_TRUE(c.skip_value().ok());
  EXPECT_EQ(**c.next_key(), "c");
  auto v = c.read_value();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_string(*v), "{\"d\":1}");
  EXPECT_FALSE(c.next_key()->has_value());
  EXPECT_TRUE(c.finish().ok());
  // finish also passes over the trailing spaces, so the offset ends at the full length of the
  // text.
  EXPECT_EQ(c.offset(), text.size());
}

TEST(JsonCursor, ContainerRefusals) {
  auto walk = [](const char* text) {
    // Reads an array of numbers, then requires the end of the text.
    Cursor c(text);
    JStatus st = c.begin_array();
    // A false from next_element has already taken the closing bracket, so the loop leaves without
    // calling end_array and finish sees only what follows the array.
    while (st.ok()) {
      auto more = c.next_element();
      if (!more.ok()) return more.error().text();
      if (!*more) break;
      auto n = c.read_u64();
      if (!n.ok()) return n.error().text();
    }
    if (!st.ok()) return st.error().text();
    JStatus fin = c.finish();
    return fin.ok() ? std::string("ok") : fin.error().text();
  };
  EXPECT_EQ(walk("[1, 2]"), "ok");
  EXPECT_EQ(walk("[]"), "ok");
  EXPECT_EQ(walk("[1,]"), "trailing comma at line 1 column 4");
  EXPECT_EQ(walk("[1 2]"), "expected `,` or `]` at line 1 column 4");
  // After a comma a value is due, so the end of the text is reported as a missing value; without
  // the comma, as in the next case, the list itself is unfinished.
  EXPECT_EQ(walk("[1,"), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(walk("[1"), "EOF while parsing a list at line 1 column 2");
  EXPECT_EQ(walk("[,1]"), "expected value at line 1 column 2");
  EXPECT_EQ(walk("[1] 2"), "trailing characters at line 1 column 5");
  EXPECT_EQ(walk("{}"), "invalid type: map, expected a sequence at line 1 column 0");

  // Each key must be followed by consuming its value before next_key is asked again; skip_value
  // does that for any type. The lambda stops at the closing brace and does not check what comes
  // after it.
  auto keys = [](const char* text) {
    Cursor c(text);
    JStatus st = c.begin_object();
    if (!st.ok()) return st.error().text();
    for (;;) {
      auto k = c.next_key();
      if (!k.ok()) return k.error().text();
      if (!k->has_value()) return std::string("ok");
      JStatus sk = c.skip_value();
      if (!sk.ok()) return sk.error().text();
    }
  };
  EXPECT_EQ(keys("{\"a\":1,\"b\":[2]}"), "ok");
  EXPECT_EQ(keys("{\"a\":1,}"), "trailing comma at line 1 column 8");
  EXPECT_EQ(keys("{\"a\" 1}"), "expected `:` at line 1 column 6");
  EXPECT_EQ(keys("{\"a\":1 \"b\":2}"), "expected `,` or `}` at line 1 column 8");
  EXPECT_EQ(keys("{1:2}"), "key must be a string at line 1 column 2");
  EXPECT_EQ(keys("{"), "EOF while parsing an object at line 1 column 1");

  Cursor c("[1,2]");
  ASSERT_TRUE(c.begin_array().ok());
  ASSERT_TRUE(*c.next_element());
  ASSERT_TRUE(c.read_u64().ok());
  // end_array accepts only the closing bracket. In "[1,2]" it passes the comma and reports the 2
  // at column 4; when a bracket follows the comma, as below, the error is a trailing comma
  // instead.
  EXPECT_EQ(c.end_array().error().text(), "trailing characters at line 1 column 4");
  Cursor d("[1 , ]");
  ASSERT_TRUE(d.begin_array().ok());
  ASSERT_TRUE(*d.next_element());
  ASSERT_TRUE(d.read_u64().ok());
  EXPECT_EQ(d.end_array().error().text(), "trailing comma at line 1 column 6");
}

TEST(JsonCursor, DepthLimit) {
  std::string deep = std::string(127, '[') + std::string(127, ']');
  Cursor c(deep);
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(c.begin_array().ok()) << i;
  // Each false closes the innermost open array, so 127 calls unwind all the levels and leave
  // finish with nothing to refuse.
  for (int i = 0; i < 127; ++i) ASSERT_FALSE(*c.next_element());
  EXPECT_TRUE(c.finish().ok());

  std::string over = std::string(128, '[') + std::string(128, ']');
  Cursor d(over);
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(d.begin_array().ok());
  // 127 open containers are allowed and the 128th is refused, at the column of its own bracket.
  EXPECT_EQ(d.begin_array().error().text(), "recursion limit exceeded at line 1 column 128");

  // A value read inside open containers counts them.
  Cursor e(over);
  ASSERT_TRUE(e.begin_array().ok());
  ASSERT_TRUE(*e.next_element());
  // One array is already open and 127 more follow, which makes 128 and fails; the 127 levels of
  // deep, read from the top, just fit.
  EXPECT_EQ(e.read_value().error().message, "recursion limit exceeded");
  Cursor f(deep);
  ASSERT_TRUE(f.read_value().ok());
}

// A small record for the typed-record helpers.
struct Thing {
  // The initial values of count, tags and flag are what a reader leaves when a member is absent.
  // Only tags and flag may be absent; name and count are required by the field table in
  // read_thing.
  std::string name;
  uint32_t count = 0;
  std::vector<std::string> tags;
  bool flag = false;
};

// Appends to out without clearing it, and strings read before an error stay there.
JStatus read_tags(Cursor& c, std::vector<std::string>* out) {
  VK_RETURN_IF_ERROR(c.begin_array());
  for (;;) {
    VK_ASSIGN_OR_RETURN(bool more, c.next_element());
    if (!more) return {};
    VK_ASSIGN_OR_RETURN(std::string s, c.read_string());
    out->push_back(std::move(s));
  }
}

JResult<Thing> read_thing(Cursor& c, bool allow_array = true) {
  Thing t;
  // The order of this table is the order of the array form, so moving an entry changes which
  // position fills which member. The false after a reader marks a member that may be missing. The
  // readers write into t by reference, so the table must not outlive it.
  const FieldReader fields[] = {
      {"name", [&](Cursor& c) -> JStatus {
         VK_ASSIGN_OR_RETURN(t.name, c.read_string());
         return {};
       }},
      {"count", [&](Cursor& c) -> JStatus {
         VK_ASSIGN_OR_RETURN(t.count, c.read_u32());
         return {};
       }},
      {"tags", [&](Cursor& c) { return read_tags(c, &t.tags); }, false},
      {"flag", [&](Cursor& c) -> JStatus {
         VK_ASSIGN_OR_RETURN(t.flag, c.read_bool());
         return {};
       },
       false},
  };
  // On an error the half-filled t is dropped and only the error is returned. The phrase passed
  // here is what the messages print after "expected".
  VK_RETURN_IF_ERROR(read_record(c, fields, "struct Thing", allow_array));
  return t;
}

std::string thing_text(std::string_view text, bool allow_array = true) {
  Cursor c(text);
  auto t = read_thing(c, allow_array);
  if (!t.ok()) return t.error().text();
  JStatus fin = c.finish();
  if (!fin.ok()) return fin.error().text();
  // Tags are each followed by a comma and the flag brings its own slash, so a record without tags
  // reads "a/2//F" and one with two reads "a/2/p,q,/T".
  std::string out = t->name + "/" + std::to_string(t->count) + "/";
  for (const std::string& s : t->tags) out += s + ",";
  return out + (t->flag ? "/T" : "/F");
}

TEST(JsonRecord, ObjectAndArrayForms) {
  // Unknown keys such as "junk" are skipped with their whole value. A duplicate is reported at the
  // end of the repeated key, column 18, and a missing field at the closing brace. In the array
  // form the length reported is the index of the first required member not reached, while "4
  // elements" counts optional members too.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"name":"a","count":2})", "a/2//F"},
      {R"({"count":2,"junk":{"x":[1,{"y":null}]},"flag":true,"name":"a","tags":["p","q"]})", "a/2/p,q,/T"},
      {R"({"name":"a","name":"b","count":2})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":5,"count":2})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","count":2,})", "trailing comma at line 1 column 23"},
      {R"(["a",2])", "a/2//F"},
      {R"(["a",2,["t"],true])", "a/2/t,/T"},
      {R"(["a"])", "invalid length 1, expected struct Thing with 4 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Thing with 4 elements at line 1 column 2"},
      {R"(["a",2,[],false,5])", "trailing characters at line 1 column 17"},
      {R"(["a",2,[],false,])", "trailing comma at line 1 column 17"},
      {R"("a")", "invalid type: string \"a\", expected struct Thing at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Thing at line 1 column 4"},
      {R"({"name":"a","count":2} x)", "trailing characters at line 1 column 24"},
      {R"({"name":"a","count":2)", "EOF while parsing an object at line 1 column 21"},
  };
  for (const Case& c : cases) EXPECT_EQ(thing_text(c.text), c.want) << c.text;
  EXPECT_EQ(thing_text(R"(["a",2])", false), "invalid type: sequence, expected struct Thing at line 1 column 0");
}

TEST(JsonRecord, PositionalDefaultsBeforeRequired) {
  // A defaulted member before a required one: the array must reach the
  // required one; the error names its index.
  uint64_t a = 9, b = 0;
  // A first false lets a member be missing. The true after it, on "c", takes that back for the
  // array form only: "[1,2]" fails at index 2, yet the object {"b":3} passes without "c".
  const FieldReader fields[] = {
      {"a", [&](Cursor& c) -> JStatus {
         VK_ASSIGN_OR_RETURN(a, c.read_u64());
         return {};
       }, false},
      {"b", [&](Cursor& c) -> JStatus {
         VK_ASSIGN_OR_RETURN(b, c.read_u64());
         return {};
       }},
      {"c", [&](Cursor& c) { return c.skip_value(); }, false, true},
  };
  auto run = [&](const char* text) {
    Cursor c(text);
    JStatus st = read_record(c, fields, "struct Pair");
    return st.ok() ? std::string("ok") : st.error().text();
  };
  // Member "a" may be missing, so even an empty array is reported with length 1, the index of "b".
  EXPECT_EQ(run("[]"), "invalid length 1, expected struct Pair with 3 elements at line 1 column 2");
  EXPECT_EQ(run("[1]"), "invalid length 1, expected struct Pair with 3 elements at line 1 column 3");
  EXPECT_EQ(run("[1,2]"), "invalid length 2, expected struct Pair with 3 elements at line 1 column 5");
  EXPECT_EQ(run("[1,2,null]"), "ok");
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(run("{\"b\":3}"), "ok");
}

TEST(JsonRecord, Variants) {
  const std::string_view names[] = {"Alpha", "Beta", "Gamma"};
  // A bare string names a variant without content; an object with one key has content, which must
  // be read between begin_variant and end_variant. end_variant is called for both forms, and
  // finish then refuses leftovers.
  auto run = [&](const char* text) {
    Cursor c(text);
    auto head = begin_variant(c, names);
    if (!head.ok()) return head.error().text();
    std::string out = std::to_string(head->index);
    if (head->has_content) {
      auto n = c.read_u64();
      if (!n.ok()) return n.error().text();
      out += ":" + std::to_string(*n);
    }
    JStatus st = end_variant(c, *head);
    if (!st.ok()) return st.error().text();
    st = c.finish();
    return st.ok() ? out : st.error().text();
  };
  EXPECT_EQ(run("\"Beta\""), "1");
  EXPECT_EQ(run(" { \"Gamma\" : 5 } "), "2:5");
  EXPECT_EQ(run("\"Delta\""), "unknown variant `Delta`, expected one of `Alpha`, `Beta`, `Gamma` at line 1 column 7");
  EXPECT_EQ(run("{\"delta\":1}"), "unknown variant `delta`, expected one of `Alpha`, `Beta`, `Gamma` at line 1 column 8");
  // A variant object holds exactly one key, so end_variant refuses the comma; the column is that
  // of the 5 before it.
  EXPECT_EQ(run("{\"Gamma\":5,\"Beta\":1}"), "expected value at line 1 column 10");
  EXPECT_EQ(run("{\"Gamma\":5"), "EOF while parsing an object at line 1 column 10");
  EXPECT_EQ(run("{\"Gamma\" 5}"), "expected `:` at line 1 column 10");
  EXPECT_EQ(run("{1:5}"), "invalid type: integer `1`, expected variant identifier at line 1 column 2");
  EXPECT_EQ(run("{}"), "expected value at line 1 column 2");
  EXPECT_EQ(run("5"), "expected value at line 1 column 1");
  EXPECT_EQ(run(""), "EOF while parsing a value at line 1 column 0");

  const std::string_view one[] = {"Only"};
  const std::string_view two[] = {"A", "B"};
  // The wording depends on how many names there are: one stands alone, two are joined by "or", and
  // three or more are listed after "one of", as in the Delta case above.
  EXPECT_EQ(unknown_variant_message("x", one), "unknown variant `x`, expected `Only`");
  EXPECT_EQ(unknown_variant_message("x", two), "unknown variant `x`, expected `A` or `B`");
  EXPECT_EQ(unknown_variant_message("x", {}), "unknown variant `x`, there are no variants");
}

// read_thing takes exactly one value from a cursor that already stands inside an open array, so
// object and array forms can be mixed in one list.
TEST(JsonRecord, NestedRecordsInList) {
  Cursor c(R"([{"name":"a","count":1},["b",2,["x"]]])");
  std::vector<Thing> things;
  ASSERT_TRUE(c.begin_array().ok());
  for (;;) {
    auto more = c.next_element();
    ASSERT_TRUE(more.ok()) << more.error().text();
    if (!*more) break;
    auto t = read_thing(c);
    ASSERT_TRUE(t.ok()) << t.error().text();
    things.push_back(*t);
  }
  ASSERT_TRUE(c.finish().ok());
  ASSERT_EQ(things.size(), 2u);
  EXPECT_EQ(things[1].name, "b");
  EXPECT_EQ(things[1].tags, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace velkora::json
