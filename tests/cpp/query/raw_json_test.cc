#include "query/raw_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velkora::query {
namespace {

struct SpliceCase {
  std::string text, key, value;
  std::optional<std::string> want;
};

TEST(SpliceJsonField, Cases) {
  const std::vector<SpliceCase> cases = {
      {R"({"a":1})", "b", "2", R"({"a":1,"b":2})"},
      {"{}", "b", "2", R"({"b":2})"},
      {"{ }", "b", "2", R"({ "b":2})"},
      {R"({"a": "x\"y","b":1})", "a", "5", R"({"a": 5,"b":1})"},
      {R"({"a":[1,{"x":"]"}],"b":1})", "a", "0", R"({"a":0,"b":1})"},
      {R"({"a":tru})", "a", "1", std::nullopt},
      {"[1,2]", "a", "1", std::nullopt},
      {"{\"x\":1}\n", "k", "1", "{\"x\":1,\"k\":1}\n"},
      // A nested member of the same name is never touched.
      {R"({"_id":"x","o":{"_id":"y"}})", "_id", R"("z")", R"({"_id":"z","o":{"_id":"y"}})"},
      {R"({"o":{"_id":"y"}})", "_id", R"("z")", R"({"o":{"_id":"y"},"_id":"z"})"},
      // A string value that looks like a key does not count.
      {R"({"a":"\"b\":","b":1})", "b", "2", R"({"a":"\"b\":","b":2})"},
      // The last top-level occurrence is replaced.
      {R"({"a":1,"a":2})", "a", "3", R"({"a":1,"a":3})"},
      // Keys with quotes are matched through their escaped form and cannot
      // restructure the document.
      {R"({"x":1})", "a\"b", "2", R"({"x":1,"a\"b":2})"},
      {R"({"a\"b":1})", "a\"b", "2", R"({"a\"b":2})"},
      // A name is matched decoded, however its escapes spell it.
      {R"({"\u00f1":1,"b":2})", "\xc3\xb1", "5", R"({"\u00f1":5,"b":2})"},
      {R"({"\u00F1" :1})", "\xc3\xb1", "5", R"({"\u00F1" :5})"},
      {R"({"\u005fid":"x"})", "_id", R"("z")", R"({"\u005fid":"z"})"},
      {R"({"a\u0022b":1})", "a\"b", "2", R"({"a\u0022b":2})"},
      {R"({"\u00f1x":1})", "\xc3\xb1", "5", "{\"\\u00f1x\":1,\"\xc3\xb1\":5}"},
      // A name whose escape does not decode is never matched.
      {R"({"\u00":1})", "x", "2", R"({"\u00":1,"x":2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splice_json_field(c.text, c.key, c.value), c.want) << c.text << " / " << c.key;
  }
}

// One pass over several members gives what splicing them one by one gives,
// and refuses (leaving it to the one-by-one route) only when a value does
// not delimit or the text is no object.
TEST(SpliceJsonFields, AgreesWithSplicingInOrder) {
  using Members = std::vector<std::pair<std::string_view, std::string_view>>;
  const std::vector<std::string> texts = {
      R"({"a":1,"b":"x","c":[1,{"a":2}],"d":{"b":3}})",
      R"({ "b" : "q\"a\":" , "a" : true , "c" : null })",
      R"({"a":1,"a":2,"b":3})",
      R"({"\u0061":1,"b":2})",
      R"({"c":1,"b":2,"a":3})",
      R"({"a":tru,"b":1})",
      R"({"b":1})",
      "[1,2]",
  };
  const std::vector<Members> lists = {
      {{"a", "10"}},
      {{"a", "10"}, {"b", R"("y")"}},
      {{"b", "5"}, {"a", "6"}},
      {{"a", "1"}, {"a", "2"}, {"b", "[]"}},
      {{"a", "{\"z\":1}"}, {"c", "0"}, {"b", "-1.5"}},
      {{"a", "1"}, {"zz", "2"}},
  };
  for (const std::string& text : texts) {
    for (const Members& members : lists) {
      std::optional<std::string> one_by_one = text;
      for (const auto& [key, value] : members) {
        if (one_by_one) one_by_one = splice_json_field(*one_by_one, key, value);
      }
      std::string out = "stale";
      if (splice_json_fields(text, members, &out)) EXPECT_EQ(std::optional<std::string>(out), one_by_one) << text;
    }
  }
  // Missing members are added; a value not delimited, or no object: refused.
  std::string out;
  EXPECT_TRUE(splice_json_fields(texts[0], lists[4], &out));
  EXPECT_EQ(out, R"({"a":{"z":1},"b":-1.5,"c":0,"d":{"b":3}})");
  EXPECT_TRUE(splice_json_fields(texts[3], lists[1], &out));
  EXPECT_EQ(out, R"({"\u0061":10,"b":"y"})");
  EXPECT_TRUE(splice_json_fields(texts[2], lists[3], &out));
  EXPECT_EQ(out, R"({"a":1,"a":2,"b":[]})");
  EXPECT_TRUE(splice_json_fields(texts[0], lists[5], &out));
  EXPECT_EQ(out, R"({"a":1,"b":"x","c":[1,{"a":2}],"d":{"b":3},"zz":2})");
  EXPECT_TRUE(splice_json_fields(texts[6], lists[1], &out));
  EXPECT_EQ(out, R"({"b":"y","a":10})");
  EXPECT_TRUE(splice_json_fields("{ }", lists[3], &out));
  EXPECT_EQ(out, R"({ "a":2,"b":[]})");
  EXPECT_FALSE(splice_json_fields(texts[5], lists[0], &out));
  EXPECT_FALSE(splice_json_fields(texts[7], lists[0], &out));
  EXPECT_FALSE(splice_json_fields(R"({"a":1} })", lists[0], &out));
}

// Members prepared once splice each of many texts as splicing that text
// alone does: nothing of one text stays for the next. Texts with blanks
// after colons and commas, and long strings holding quotes and escapes.
TEST(SpliceJsonFields, PreparedOnceForManyTexts) {
  using Members = std::vector<std::pair<std::string_view, std::string_view>>;
  const std::string long_text = "\"" + std::string(300, 'x') + R"(\"q\\\")" + std::string(17, 'y') + "\"";
  const std::vector<std::string> texts = {
      R"({"a": 1, "b": "x y", "c": [1, {"a": 2}]})",
      "{\"t\": " + long_text + ", \"a\": 0.125, \"b\": " + long_text + "}",
      R"({ })",
      R"({"b":1,"a":2,"a":3})",
      R"({"a":tru})",
      R"({"\u0062": "e", "z": null})",
  };
  const std::vector<Members> lists = {
      {{"a", "10"}, {"b", R"("y")"}},
      {{"b", "5"}, {"t", "[]"}, {"b", "6"}, {"new", R"("n")"}},
      {{"a\"b", "1"}, {"a", "2"}},
  };
  for (const Members& members : lists) {
    const MemberSplices prepared(members);
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::string& text : texts) {
        std::string alone = "stale";
        std::string out = "stale";
        const bool ok = splice_json_fields(text, members, &alone);
        ASSERT_EQ(prepared.apply(text, &out), ok) << text;
        if (ok) EXPECT_EQ(out, alone) << text;
      }
    }
  }
  std::string out;
  ASSERT_TRUE(MemberSplices(lists[1]).apply(texts[1], &out));
  EXPECT_EQ(out, "{\"t\": [], \"a\": 0.125, \"b\": 6,\"new\":\"n\"}");
  ASSERT_TRUE(MemberSplices(lists[2]).apply(texts[2], &out));
  EXPECT_EQ(out, R"({ "a\"b":1,"a":2})");
}

// Long lists of members (looked up by hash), present, missing, repeated and
// written with escapes, agree with splicing one by one.
TEST(SpliceJsonFields, LongListsAgreeWithSplicingInOrder) {
  std::mt19937 rng(91);
  const std::vector<std::string> names = {"a", "b", "\xc3\xb1", "a\"b", "_key", "m1", "m2", "m10"};
  auto name = [&](size_t k) { return k < names.size() ? names[k] : "n" + std::to_string(k); };
  for (int round = 0; round < 40; ++round) {
    // A text of some members (escaped at times, one given twice at times).
    std::string text = rng() % 5 == 0 ? " {  } " : "{";
    if (text == "{") {
      const size_t have = rng() % 60;
      for (size_t i = 0; i < have; ++i) {
        const std::string n = name(rng() % 80);
        std::string key;
        json::write_string(n, &key);
        if (n == "a" && rng() % 2 == 0) key = R"("\u0061")";
        if (i > 0) text += ",";
        text += key + ":" + (rng() % 3 == 0 ? R"({"a":[1,"}"]})" : std::to_string(rng() % 100));
      }
      text += "}";
    }
    std::vector<std::string> value_texts;
    const size_t count = 1 + rng() % 300;
    for (size_t i = 0; i < count; ++i) value_texts.push_back(rng() % 4 == 0 ? R"("v,}")" : std::to_string(i));
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) keys.push_back(name(rng() % 120));
    std::vector<std::pair<std::string_view, std::string_view>> members;
    for (size_t i = 0; i < count; ++i) members.emplace_back(keys[i], value_texts[i]);
    std::optional<std::string> one_by_one = text;
    for (const auto& [key, value] : members) {
      if (one_by_one) one_by_one = splice_json_field(*one_by_one, key, value);
    }
    std::string out;
    ASSERT_TRUE(splice_json_fields(text, members, &out)) << text;
    EXPECT_EQ(std::optional<std::string>(out), one_by_one) << text;
  }
}

// Texts that hold the names in the order they are set (as a text written
// by the same SET list does), with names skipped, repeated, swapped,
// escaped and foreign among them, agree with splicing one by one.
TEST(SpliceJsonFields, TextsInTheNamesOrderAgreeWithSplicingInOrder) {
  std::mt19937 rng(17);
  for (int round = 0; round < 60; ++round) {
    const size_t count = 1 + rng() % 40;
    std::vector<std::string> keys;
    std::vector<std::string> value_texts;
    for (size_t i = 0; i < count; ++i) {
      // Now and then a name given twice in the list.
      keys.push_back(i > 0 && rng() % 8 == 0 ? keys[rng() % i] : "m" + std::to_string(i));
      value_texts.push_back(std::to_string(1000 + i));
    }
    std::vector<std::pair<std::string_view, std::string_view>> members;
    for (size_t i = 0; i < count; ++i) members.emplace_back(keys[i], value_texts[i]);
    std::vector<std::string> order(keys.begin(), keys.end());
    for (size_t i = 0; i + 1 < order.size(); ++i) {
      if (rng() % 10 == 0) std::swap(order[i], order[i + 1]);
    }
    std::string text = "{";
    for (size_t i = 0; i < order.size(); ++i) {
      const uint32_t form = rng() % 12;
      if (form == 0) continue;
      std::string key;
      json::write_string(order[i], &key);
      if (form == 1) key = "\"\\u006d" + order[i].substr(1) + "\"";
      if (form == 2) text += "\"other\":[1],";
      text += key + ":" + std::to_string(i) + ",";
      if (form == 3) text += key + ":\"again\",";
    }
    if (text.back() == ',') text.pop_back();
    text += "}";
    std::optional<std::string> one_by_one = text;
    for (const auto& [key, value] : members) {
      if (one_by_one) one_by_one = splice_json_field(*one_by_one, key, value);
    }
    std::string out;
    ASSERT_TRUE(MemberSplices(members).apply(text, &out)) << text;
    EXPECT_EQ(std::optional<std::string>(out), one_by_one) << text;
  }
}

TEST(ExtractFieldsBySearch, Cases) {
  std::vector<std::string> ab = {"a", "b"};
  json::Value got = extract_fields_by_search(R"({"a":-1.5e3,"b":"t\"x"})", ab);
  EXPECT_EQ(got["a"].get<double>(), -1500.0);
  EXPECT_EQ(got["b"].get<std::string>(), "t\"x");

  std::vector<std::string> a = {"a"};
  EXPECT_TRUE(extract_fields_by_search(R"({"a":-})", a).empty());
  std::vector<std::string> z = {"z"};
  EXPECT_TRUE(extract_fields_by_search(R"({"a":1})", z).empty());

  // Only top-level members are read.
  std::vector<std::string> c = {"_created_unix"};
  EXPECT_TRUE(extract_fields_by_search(R"({"o":{"_created_unix":5}})", c).empty());
  auto top = extract_fields_by_search(R"({"_created_unix":7,"o":{"_created_unix":5}})", c);
  EXPECT_EQ(top["_created_unix"].get<int64_t>(), 7);

  std::vector<std::string> n = {"\xc3\xb1"};
  EXPECT_EQ(extract_fields_by_search(R"({"\u00f1":3})", n)["\xc3\xb1"].get<int>(), 3);

  std::vector<std::string> lits = {"t", "f", "n", "bad"};
  auto l = extract_fields_by_search(R"({"t":true,"f":false,"n":null,"bad":nul})", lits);
  EXPECT_EQ(l, json::Value::parse(R"({"t":true,"f":false,"n":null})"));
}

}  // namespace
}  // namespace velkora::query
