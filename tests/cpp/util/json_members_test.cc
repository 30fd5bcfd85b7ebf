#include "util/json_members.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velkora::json {
namespace {

const std::vector<std::string> kNames = {"a", "b", "\xC3\xA9", "q\"k"};

size_t slot(std::string_view key) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == key) return i;
  }
  return kNames.size();
}

// "ok|object|a=..|b=.." of one reader, or "no".
template <class Reader>
std::string outcome(Reader reader, std::string_view text) {
  std::vector<std::optional<Value>> values(kNames.size());
  bool is_object = false;
  if (!reader(text, slot, values, &is_object)) return "no";
  std::string out = is_object ? "object" : "other";
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (values[i]) out += "|" + kNames[i] + "=" + to_string(*values[i]) + ":" + values[i]->type_name();
  }
  return out;
}

// The stored reader answers as the validating one on every text that
// parses: same members, same value kinds, and the same for the wanted
// numbers' exact forms.
TEST(StoredMembers, SameAsValidatingOnParsedTexts) {
  const char* const texts[] = {
      R"({"a":1,"b":"x","c":[1,{"a":9}]})",
      R"({"c":{"a":9},"b":null})",
      R"({"a":1,"a":2.5})",
      R"({"\u0061":true,"b\n":1,"\u00e9":-0})",
      " { \"a\" : [ 1 , \"]\" ] } \n",
      "{}",
      " { } ",
      R"({"z":["]}\"",{"a":"}"}],"a":"a\"}b","b":"x\\"})",
      R"({"z":"\\\\","a":18446744073709551615,"b":-9223372036854775808})",
      R"({"z":1e999999999999,"a":-0.0,"b":1E+2})",
      R"({"q\"k":{"n":[[],{}]},"b":"\ud83d\ude00"})",
      R"({"z":"\\","a":"caf\u00e9","z2":[true,false,null]})",
      "{\"\xC3\xA9\":\"\xE2\x98\x83\",\"b\":[{\"a\":{\"b\":[\"\\\"\"]}}]}",
  };
  for (const char* t : texts) {
    ASSERT_TRUE(parse(t).ok() || std::string_view(t).find("1e999") != std::string_view::npos) << t;
    const std::string slow = outcome(read_top_members, t);
    if (slow == "no") continue;  // the stored reader never sees such text
    EXPECT_EQ(outcome(read_top_members_stored, t), slow) << t;
  }
}

// Texts it cannot delimit, and texts that are no object, are left to the
// validating reader.
TEST(StoredMembers, DeclinesWhatItCannotDelimit) {
  for (const char* t : {"", "[1]", "\"a\"", "1", "{", R"({"a":1)", R"({"a":1,})", R"({"a":1} x)", R"({"a")",
                        R"({"a":"x)", R"({"z":tru,"a":1})", R"({"z":[1,"a":1})", R"({"a":})", R"({"a" 1})",
                        R"({"a":1 "b":2})", R"({"a":bad})", R"({"z":{"a":"\"}})"}) {
    EXPECT_EQ(outcome(read_top_members_stored, t), "no") << t;
  }
}

// Cut and flipped bytes of a valid text: the reader stays inside the text
// and either declines or reads members (the sanitizer build checks the
// bounds).
TEST(StoredMembers, DamagedBytesStayInBounds) {
  const std::string base =
      R"({"name":"user1","a":41,"tags":["x",{"b":"}\"]"}],"b":{"c":[1,2,{"d":"\\"}]},"q\"k":null})";
  std::mt19937 rng(5);
  for (int round = 0; round < 20000; ++round) {
    std::string t = base.substr(0, rng() % (base.size() + 1));
    for (int k = rng() % 4; k > 0 && !t.empty(); --k) t[rng() % t.size()] = "\"\\{}[]:,x1 "[rng() % 11];
    // Read from a buffer of exactly the text's size.
    std::unique_ptr<char[]> exact(new char[t.size()]);
    std::copy(t.begin(), t.end(), exact.get());
    std::vector<std::optional<Value>> values(kNames.size());
    bool is_object = false;
    (void)read_top_members_stored(std::string_view(exact.get(), t.size()), slot, values, &is_object);
  }
}

// The plain forms read without building a value give what the reader gives
// (kind, number, string); every other value text is declined, and left to
// read_scalar_stored.
TEST(StoredMembers, PlainScalarsReadAsTheReader) {
  using Kind = PlainScalar::Kind;
  const char* const plain[] = {"0", "7", "1234567890123456789", "0.5", "-2.25", "81.5", "-0.0",
                               "123456789.123456789", "null", "true", "false", R"("")", R"("new")",
                               R"("a b ~")", "3 ", "\"x\"\t"};
  for (const char* t : plain) {
    const PlainScalar got = read_plain_scalar(t);
    ASSERT_NE(got.kind, Kind::kNone) << t;
    const Value want = parse(t).value();
    switch (got.kind) {
      case Kind::kUnsigned: EXPECT_EQ(Value(got.u), want) << t; EXPECT_TRUE(want.is_number_unsigned()) << t; break;
      case Kind::kFloat:
        EXPECT_TRUE(want.is_number_float()) << t;
        EXPECT_EQ(to_string(Value(got.d)), to_string(want)) << t;
        EXPECT_EQ(std::signbit(got.d), std::signbit(want.get<double>())) << t;
        break;
      case Kind::kString: EXPECT_EQ(Value(std::string(got.str)), want) << t; break;
      case Kind::kNull: EXPECT_TRUE(want.is_null()) << t; break;
      case Kind::kTrue: EXPECT_EQ(want, Value(true)) << t; break;
      case Kind::kFalse: EXPECT_EQ(want, Value(false)) << t; break;
      case Kind::kNone: break;
    }
  }
  // Other forms, and texts that are no single value.
  const char* const other[] = {"-1", "12345678901234567890", "1e3", "1.5e2", "01", "1.", ".5", "-",
                               R"("a\"b")", R"("\u00e9")", "\"caf\xC3\xA9\"", "[1]", "{}", "nul",
                               "truex", "1 2", R"("open)", "", "0x1"};
  for (const char* t : other) EXPECT_EQ(read_plain_scalar(t).kind, Kind::kNone) << t;
}

}  // namespace
}  // namespace velkora::json

namespace velkora::json {
namespace {

// The members listed in the checking pass are those the stored reader
// lists from the same text: names decoded (escaped ones too), value texts
// as written, repeats kept in order; a text that does not check lists
// nothing usable and reads as failed.
TEST(StoredMembers, ListedInTheCheckingPass) {
  const char* const texts[] = {
      R"({"a":1,"b":"x"})",
      R"( { "q\"k" : [1, {"a": 2}] , "a" : -0.5 ,"a":2.5e3 } )",
      R"({"\u00e9":"caf\u00e9","n":null,"t":true,"f":false,"o":{}})",
      R"({})",
      R"({"a":18446744073709551616,"b":-0.0})",
  };
  for (const char* t : texts) {
    StoredMembers listed, stored;
    std::vector<std::optional<Value>> values(kNames.size());
    bool is_object = false;
    ASSERT_TRUE(read_top_members_listed(t, slot, values, &is_object, &listed)) << t;
    ASSERT_TRUE(is_object);
    ASSERT_TRUE(stored.read(t)) << t;
    ASSERT_EQ(listed.list().size(), stored.list().size()) << t;
    for (size_t i = 0; i < listed.list().size(); ++i) {
      EXPECT_EQ(listed.list()[i], stored.list()[i]) << t;
    }
    EXPECT_EQ(outcome(read_top_members, t), outcome([&](std::string_view text, auto s, auto& v, bool* o) {
      StoredMembers m;
      return read_top_members_listed(text, s, v, o, &m);
    }, t)) << t;
  }
  for (const char* bad : {R"({"a":1,})", R"({"a":01})", R"([1,2])"}) {
    StoredMembers listed;
    std::vector<std::optional<Value>> values(kNames.size());
    bool is_object = false;
    EXPECT_FALSE(read_top_members_listed(bad, slot, values, &is_object, &listed) && is_object) << bad;
  }
}

// Plain fractions read from a stored text (the fast form) give the values
// and kinds the reader gives.
TEST(StoredMembers, FractionsReadAsTheReader) {
  for (const char* t : {"0.5", "-0.0", "0.0", "1.50", "-2.25", "81.5", "123456789.123456789",
                        "0.30000000000000004", "1.0", "-0.000001"}) {
    std::optional<Value> got;
    ASSERT_TRUE(read_scalar_stored(t, [&](Value&& v) { got = std::move(v); }, [](std::string_view) {})) << t;
    const Value want = parse(t).value();
    ASSERT_TRUE(got.has_value()) << t;
    EXPECT_EQ(got->type_name(), want.type_name()) << t;
    EXPECT_EQ(to_string(*got), to_string(want)) << t;
    EXPECT_EQ(std::signbit(got->get<double>()), std::signbit(want.get<double>())) << t;
  }
}

}  // namespace
}  // namespace velkora::json
