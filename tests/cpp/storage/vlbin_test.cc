#include "storage/vlbin.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "storage/field_table.h"
#include "storage/unsized_frame.h"
#include "storage/vlbin_field.h"
#include "util/coding.h"
#include "util/crc32.h"

namespace velkora::storage::vlbin {
namespace {

using json::Value;

std::string unhex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int d = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<char>(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string body_of(const Value& v, FieldTable* table, bool compress = false) {
  std::string out;
  enc_value(v, table, compress, &out);
  return out;
}

// A record around an arbitrary body, with a correct checksum.
std::string record_with_body(std::string_view body) {
  std::string rec(1, '\x02');
  put_u32(&rec, crc32(body));
  rec.append(body);
  return rec;
}

FieldTable table_of(std::vector<std::string> names) {
  FieldTable t;
  for (const auto& n : names) t.intern(n);
  return t;
}

std::optional<Value> decode_body(std::string_view body, const FieldTable& table) {
  size_t pos = 0;
  return dec_value(body, &pos, table);
}

TEST(Vlbin, ByteExamples) {
  struct Case {
    const char* json;
    const char* body;
  };
  const Case cases[] = {
      {"null", "00"},
      {"false", "01"},
      {"true", "02"},
      {"0", "03 00"},
      {"1", "03 02"},
      {"-1", "03 01"},
      {"9223372036854775807", "03 FE FF FF FF FF FF FF FF FF 01"},
      {"-9223372036854775808", "03 FF FF FF FF FF FF FF FF FF 01"},
      {"9223372036854775808", "05 80 80 80 80 80 80 80 80 80 01"},
      {"1.5", "04 00 00 00 00 00 00 F8 3F"},
      {"\"hi\"", "06 02 68 69"},
      {"[]", "07 00"},
      {"{}", "08 00"},
      {"{\"a\":1}", "08 01 00 03 02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    FieldTable table;
    const Value v = Value::parse(c.json);
    const std::string body = body_of(v, &table);
    EXPECT_EQ(hex(body), c.body);
    auto back = decode_body(body, table);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->dump(), v.dump());  // dump() tells 2 from 2.0
  }
}

TEST(Vlbin, RecordOfSmallObject) {
  FieldTable table;
  const std::string rec = encode(Value::parse(R"({"a":1})"), &table, false);
  EXPECT_EQ(hex(rec), "02 56 E9 CD 8B 08 01 00 03 02");
  EXPECT_EQ(table.names, std::vector<std::string>{"a"});
  EXPECT_EQ(table.id_of("a"), 0u);
  auto doc = decode_record(rec, table);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->dump(), R"({"a":1})");
}

TEST(Vlbin, IdsFollowFirstMeetingDepthFirst) {
  FieldTable table;
  encode(Value::parse(R"({"b":{"c":1},"a":2})"), &table, false);
  EXPECT_EQ(table.names, (std::vector<std::string>{"a", "b", "c"}));
  encode(Value::parse(R"({"a":5})"), &table, false);
  EXPECT_EQ(table.names.size(), 3u);
}

TEST(Vlbin, RoundTripKeepsNumberKinds) {
  FieldTable table;
  const Value doc = Value::parse(R"({
    "int": 42, "neg": -7, "big": 18446744073709551615, "f": 2.0, "tiny": 1e-300,
    "s": "h\u00e9llo \u263a", "nested": {"arr": [1, 2.5, "x", null, true, false, [], {}]},
    "empty": ""
  })");
  const std::string rec = encode(doc, &table, false);
  auto back = decode_record(rec, table);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->dump(), doc.dump());
  EXPECT_TRUE((*back)["f"].is_number_float());
  EXPECT_TRUE((*back)["int"].is_number_unsigned());
  EXPECT_TRUE((*back)["neg"].is_number_integer());
  // A signed value that is non-negative also comes back as an integer.
  Value signed_pos = Value(int64_t{5});
  auto sp = decode_body(body_of(signed_pos, &table), table);
  ASSERT_TRUE(sp.has_value());
  EXPECT_EQ(sp->dump(), "5");
}

TEST(Vlbin, NonFiniteFloatIsStoredAsNull) {
  FieldTable table;
  Value v = Value::object();
  v["x"] = std::numeric_limits<double>::quiet_NaN();
  v["y"] = std::numeric_limits<double>::infinity();
  auto back = decode_record(encode(v, &table, false), table);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->dump(), R"({"x":null,"y":null})");
}

// The form holds no integer beyond 64 bits: encodable() says so, wherever
// it sits, and encode() falls back to the nearest float.
TEST(Vlbin, IntegersBeyond64BitsAreNotEncodable) {
  for (const char* text : {R"({"a":18446744073709551616})", R"({"a":[1,{"b":-0}]})", "-9223372036854775809"}) {
    auto v = json::parse(text);
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(encodable(*v)) << text;
  }
  for (const char* text : {R"({"a":18446744073709551615,"b":[-9223372036854775808,1e30,-0.0]})", "null"}) {
    EXPECT_TRUE(encodable(*json::parse(text))) << text;
  }
  FieldTable table;
  auto back = decode_record(encode(*json::parse(R"({"a":[100000000000000000000000000001]})"), &table, false), table);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(json::to_string(*back), R"({"a":[1e+29]})");
}

TEST(Vlbin, CompressedStrings) {
  FieldTable table;
  const std::string long_text(500, 'z');
  const std::string short_text(63, 'z');
  // Long repetitive text goes to tag 11, short text and incompressible text
  // stay tag 6.
  std::string b = body_of(Value(long_text), &table, true);
  EXPECT_EQ(static_cast<uint8_t>(b[0]), 11);
  EXPECT_LT(b.size(), 100u);
  auto back = decode_body(b, table);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, long_text);
  EXPECT_EQ(static_cast<uint8_t>(body_of(Value(short_text), &table, true)[0]), 6);
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 80; ++i) noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 16));
  EXPECT_EQ(static_cast<uint8_t>(body_of(Value(noise), &table, true)[0]), 6);
  EXPECT_EQ(static_cast<uint8_t>(body_of(Value(long_text), &table, false)[0]), 6);
}

// A tag-11 string whose frame does not state its size, with a given
// declared text length.
std::string tag11_unsized(std::string_view text, uint64_t declared) {
  const std::string z = velkora::testing::unsized_frame(text);
  std::string b(1, '\x0B');
  put_varint(&b, declared);
  put_varint(&b, z.size());
  b.append(z);
  return b;
}

TEST(Vlbin, CompressedStringCapacity) {
  FieldTable table;
  const std::string text(1000, 'q');
  // The declared length is the output capacity: exact and larger succeed (a
  // huge one reserves nothing up front), one byte short fails.
  auto exact = decode_body(tag11_unsized(text, 1000), table);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, text);
  auto huge = decode_body(tag11_unsized(text, uint64_t{1} << 62), table);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(*huge, text);
  EXPECT_FALSE(decode_body(tag11_unsized(text, 999), table).has_value());
  // Output that is not UTF-8 fails.
  EXPECT_FALSE(decode_body(tag11_unsized(std::string(100, '\xFF'), 100), table).has_value());
}

TEST(Vlbin, MalformedValuesFail) {
  const FieldTable one = table_of({"a"});
  const char* bodies[] = {
      "",                                     // no byte
      "09", "0A", "0C", "FF",                 // unused tags
      "04 00 00 00 00 00 00 F0 7F",           // +inf
      "04 00 00 00 00 00 00 F0 FF",           // -inf
      "04 00 00 00 00 00 00 F8 7F",           // NaN
      "04 00 00 00",                          // short float
      "03 80",                                // varint ends early
      "03 FF FF FF FF FF FF FF FF FF 81",     // tenth byte continues
      "06 02 68",                             // string past the end
      "06 01 FF",                             // not UTF-8
      "06 03 ED A0 80",                       // surrogate
      "06 02 C0 80",                          // overlong
      "07 02 00",                             // missing element
      "07 01 09",                             // bad tag inside an array
      "08 01 00",                             // pair without value
      "08 01 01 00",                          // id past the table
      "08 01 80 80 80 80 10 00",              // id 2^32: low 32 bits 0... valid, see below
      "0B 05 09 00 00 00 00 00 00 00 00 00",  // compressed data is no frame
      "0B 05 20 00",                          // compressed data past the end
  };
  for (const char* h : bodies) {
    SCOPED_TRACE(h);
    const std::string body = unhex(h);
    size_t pos = 0;
    auto v = dec_value(body, &pos, one);
    if (std::string_view(h) == "08 01 80 80 80 80 10 00") {
      // Only the low 32 bits of an id count.
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->dump(), R"({"a":null})");
      continue;
    }
    EXPECT_FALSE(v.has_value());
    EXPECT_EQ(pos, 0u);
  }
  // Any object pair fails with an empty table; an empty object does not.
  EXPECT_FALSE(decode_body(unhex("08 01 00 00"), FieldTable{}).has_value());
  EXPECT_TRUE(decode_body(unhex("08 00"), FieldTable{}).has_value());
}

TEST(Vlbin, TenByteVarint) {
  size_t pos = 0;
  // Bit 63 from the tenth byte; its other bits are ignored.
  std::string v = unhex("FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(get_uv(v, &pos), ~uint64_t{0});
  EXPECT_EQ(pos, 10u);
  v = unhex("80 80 80 80 80 80 80 80 80 7F");
  pos = 0;
  EXPECT_EQ(get_uv(v, &pos), uint64_t{1} << 63);
  v = unhex("80 80 80 80 80 80 80 80 80 81 00");
  pos = 0;
  EXPECT_FALSE(get_uv(v, &pos).has_value());
  EXPECT_EQ(pos, 0u);
}

// Counts and lengths beyond the remaining bytes fail before any room is
// reserved for them.
TEST(Vlbin, HostileCountsFailWithoutReserving) {
  const FieldTable one = table_of({"a"});
  for (const char* h : {"07 80 80 80 80 80 80 80 80 40",    // array of 2^62
                        "08 80 80 80 80 80 80 80 80 40",    // object of 2^62
                        "06 80 80 80 80 80 80 80 80 40 61",  // string of 2^62
                        "0B 05 80 80 80 80 80 80 80 80 40"}) {
    SCOPED_TRACE(h);
    const std::string body = unhex(h);
    EXPECT_FALSE(decode_body(body, one).has_value());
    size_t pos = 0;
    EXPECT_FALSE(skip_value(body, &pos));
    EXPECT_FALSE(get_field(record_with_body(unhex("08 01 00") + body), "a", one).has_value());
  }
  // An array count that exceeds the remaining bytes by one.
  EXPECT_FALSE(decode_body(unhex("07 03 00 00"), one).has_value());
}

TEST(Vlbin, DeepNestingIsRefused) {
  std::string ok, deep;
  for (int i = 0; i < kMaxDepth; ++i) ok += "\x07\x01";
  ok += '\0';
  for (int i = 0; i < 100000; ++i) deep += "\x07\x01";
  deep += '\0';
  EXPECT_TRUE(decode_body(ok, FieldTable{}).has_value());
  EXPECT_FALSE(decode_body(deep, FieldTable{}).has_value());
  size_t pos = 0;
  EXPECT_FALSE(skip_value(deep, &pos));
}

TEST(Vlbin, TrailingBytesAndPositions) {
  FieldTable table;
  std::string body = body_of(Value::parse(R"({"a":[1,"x"]})"), &table);
  const size_t len = body.size();
  body += "\x09\x09";  // garbage after the document
  size_t pos = 0;
  auto v = dec_value(body, &pos, table);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(pos, len);
  pos = 0;
  EXPECT_TRUE(skip_value(body, &pos));
  EXPECT_EQ(pos, len);
  EXPECT_TRUE(decode_record(record_with_body(body), table).has_value());
}

TEST(Vlbin, RecordChecks) {
  FieldTable table;
  const std::string rec = encode(Value::parse(R"({"a":1,"b":"two"})"), &table, false);
  EXPECT_TRUE(decode_record(rec, table).has_value());
  EXPECT_FALSE(decode_record(rec.substr(0, 4), table).has_value());
  std::string other = rec;
  other[0] = '\x01';
  EXPECT_FALSE(decode_record(other, table).has_value());
  for (size_t bit = 0; bit < rec.size() * 8; ++bit) {
    std::string flipped = rec;
    flipped[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    EXPECT_FALSE(decode_record(flipped, table).has_value()) << bit;
    EXPECT_FALSE(get_field(flipped, "a", table).has_value()) << bit;
  }
}

TEST(VlbinField, FindsTopLevelFields) {
  FieldTable table;
  const Value doc = Value::parse(R"({"a":1,"b":{"c":"deep"},"d":[1,2],"e":2.5})");
  const std::string rec = encode(doc, &table, false);
  for (const char* name : {"a", "b", "d", "e"}) {
    SCOPED_TRACE(name);
    auto v = get_field(rec, name, table);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->dump(), doc[name].dump());
  }
  EXPECT_FALSE(get_field(rec, "c", table).has_value());        // nested only
  EXPECT_FALSE(get_field(rec, "zzz", table).has_value());      // unknown name
  EXPECT_FALSE(get_field(rec, "a", FieldTable{}).has_value());  // empty table
  // A known name absent from this record.
  table.intern("f");
  EXPECT_FALSE(get_field(rec, "f", table).has_value());
  // Documents that are no objects.
  FieldTable t2 = table;
  EXPECT_FALSE(get_field(encode(Value::parse("[1]"), &t2, false), "a", t2).has_value());
  EXPECT_FALSE(get_field(encode(Value::parse("7"), &t2, false), "a", t2).has_value());
}

// get_field reads the wanted pair and skips only the ones before it; damage
// elsewhere makes a full decode fail but not the extraction.
TEST(VlbinField, DamageOutsideTheWantedPair) {
  const FieldTable t = table_of({"a", "b", "c"});
  struct Case {
    const char* body;
    bool a, c;  // whether fields a and c are found
  };
  const Case cases[] = {
      {"08 03 00 03 02 01 06 01 FF 02 03 04", true, true},                    // b not UTF-8
      {"08 03 00 03 02 01 04 00 00 00 00 00 00 F0 7F 02 03 04", true, true},  // b is inf
      {"08 03 00 03 02 07 03 04 02 03 04", true, true},                       // unknown id 7
      {"08 03 00 03 02 01 09 02 03 04", true, false},                         // bad tag in b
      {"08 03 00 03 02 01 03 02", true, false},                               // count past the pairs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string rec = record_with_body(unhex(c.body));
    EXPECT_FALSE(decode_record(rec, t).has_value());
    EXPECT_EQ(get_field(rec, "a", t).has_value(), c.a);
    if (c.a) EXPECT_EQ(get_field(rec, "a", t)->dump(), "1");
    EXPECT_EQ(get_field(rec, "c", t).has_value(), c.c);
  }
  // b itself: found when it decodes, none when its value is damaged.
  EXPECT_FALSE(get_field(record_with_body(unhex(cases[0].body)), "b", t).has_value());
  EXPECT_FALSE(get_field(record_with_body(unhex(cases[1].body)), "b", t).has_value());
  EXPECT_TRUE(get_field(record_with_body(unhex("08 02 01 06 01 78 00 09")), "b", t).has_value());
}

}  // namespace
}  // namespace velkora::storage::vlbin

namespace velkora::storage::vlbin {
namespace {

// Texts read straight into records give the bytes, and intern the names in
// the order, of parsing and encoding them; texts left to parsing are told,
// with the table as it was.
TEST(Vlbin, EncodeTextMatchesParseAndEncode) {
  const char* kRead[] = {
      R"({"b":1,"a":2})",
      R"( { "z" : [1, -2, 3.5, "x", null, true, false, [], {}], "a" : {"y": {"k": 0}, "b": "ü"} } )",
      R"({"n":9223372036854775807,"m":9223372036854775808,"u":18446744073709551615,"s":-9223372036854775808})",
      R"({"f":1e10,"g":-0.5,"h":2E-3,"i":0,"j":-1,"k":1.0,"l":5e-324})",
      R"({"nest":[{"q":1,"p":[{"r":2}]},{"p":3}],"":"empty name"})",
      R"([1,{"x":2}])",
      R"("text")",
      R"({"_collection":"items","_key":"k1","title":"title 1 lorem ipsum","n":86.0,"score":0.151920427})",
  };
  for (const char* text : kRead) {
    FieldTable parsed_table, text_table;
    parsed_table.intern("a");
    text_table.intern("a");
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.ok()) << text;
    const std::string want = encode(*parsed, &parsed_table, false, "c/k");
    const std::optional<std::string> got = encode_text(text, &text_table, "c/k");
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
    EXPECT_EQ(text_table.names, parsed_table.names) << text;
    EXPECT_EQ(record_key(*got), std::optional<std::string_view>("c/k")) << text;
  }
  const char* kLeft[] = {
      R"({"a":"with \"escape\""})",        // escapes go through the reader
      R"({"a":1,"a":2})",                   // a repeated name
      R"({"a":-0})",                        // kept as text
      R"({"a":123456789012345678901234})",  // past 64 bits
      R"({"a":1e400})",                     // out of range
      R"({"a":1e-400})",                    // below the smallest float
      R"({"a":01})", R"({"a":1,})", R"({"a":1} x)", R"({"a":"\x01"})", "{\"a\":\"\xff\"}",
      R"({"new":1,"b":tru})",               // fails after interning a name
      R"({"a":truex})", R"({"a":[nullx]})", R"({"b":{"c":1.2.3},"a":1})",  // a word or number runs on
  };
  for (const char* text : kLeft) {
    FieldTable table;
    table.intern("a");
    EXPECT_FALSE(encode_text(text, &table, "c/k").has_value()) << text;
    EXPECT_EQ(table.names, std::vector<std::string>{"a"}) << text;
    EXPECT_EQ(table.ids.size(), 1u) << text;
  }
}

}  // namespace
}  // namespace velkora::storage::vlbin

namespace velkora::storage::vlbin {
namespace {

// Records appended one after another over one table, as a compaction makes
// them: each equals parsing and encoding its text over a table that saw the
// same texts, whatever ids the records before gave out or took back, and a
// text left to parsing leaves the bytes before it as they were.
TEST(Vlbin, EncodeTextIntoFollowsTheTableAcrossRecords) {
  const char* kTexts[] = {
      R"({"_key":"k1","title":"title 1 lorem ipsum","n":86,"score":0.15,"flag":0})",
      R"({"_key":"k2","title":"title 2 lorem ipsum","n":3,"score":0.5,"flag":0})",
      R"({"flag":1,"n":4,"_key":"k3"})",
      R"({"new":1,"b":tru})",  // interns "new", then fails: "new" is given back
      R"({"other":2,"_key":"k4"})",  // takes the id "new" had
      R"({"new":{"in":"a string long enough to leave the inline buffer","deep":{"x":[1,{"y":"z"}]}},"after":"s"})",
      R"({"_key":"k5","title":"title 5 lorem ipsum","n":1,"score":1.5,"flag":0})",
      R"([{"a":1,"b":"x"},{"b":"y","a":2}])",
  };
  FieldTable parsed_table, text_table;
  std::string out = "prefix";
  for (const char* text : kTexts) {
    const std::string before = out;
    const bool read = encode_text_into(text, &text_table, "c/k", &out);
    auto parsed = json::parse(text);
    if (!parsed.ok()) {
      EXPECT_FALSE(read) << text;
      EXPECT_EQ(out, before) << text;
      EXPECT_EQ(text_table.names, parsed_table.names) << text;
      continue;
    }
    ASSERT_TRUE(read) << text;
    const std::string want = encode(*parsed, &parsed_table, false, "c/k");
    EXPECT_EQ(out.substr(0, before.size()), before) << text;
    EXPECT_EQ(out.substr(before.size()), want) << text;
    EXPECT_EQ(text_table.names, parsed_table.names) << text;
    EXPECT_EQ(text_table.ids.size(), text_table.names.size()) << text;
  }
}

}  // namespace
}  // namespace velkora::storage::vlbin

namespace velkora::storage::vlbin {
namespace {

// Over a table it only reads, a text gives the record encode_text_into
// gives once its names are known; a text naming a field the table lacks
// (at any depth, in any place of the sorted order) or left to parsing
// gives none, with `out` and the table as they were.
TEST(Vlbin, EncodeTextKnownReadsTheTableOnly) {
  FieldTable table;
  for (const char* name : {"_key", "flag", "n", "score", "title", "in", "x"}) table.intern(name);
  const std::vector<std::string> names = table.names;
  struct Case {
    const char* text;
    bool known;
  };
  const Case kCases[] = {
      {R"({"_key":"k1","title":"title 1 lorem ipsum","n":86,"score":0.15,"flag":0})", true},
      {R"({"n":[{"x":1},{"in":{"x":"y"}}],"flag":true})", true},
      {R"("just text")", true},
      {R"({"_key":"k1","zz":1})", false},  // last in sorted order
      {R"({"a":1,"n":2})", false},         // first in sorted order
      {R"({"n":{"in":{"deep":1}}})", false},
      {R"({"n":"with \"escape\""})", false},
      {R"({"n":1,"n":2})", false},
  };
  for (const Case& c : kCases) {
    std::string out = "prefix";
    const bool made = encode_text_known(c.text, table, "c/k", &out);
    EXPECT_EQ(made, c.known) << c.text;
    EXPECT_EQ(table.names, names) << c.text;
    EXPECT_EQ(table.ids.size(), names.size()) << c.text;
    if (!made) {
      EXPECT_EQ(out, "prefix") << c.text;
      continue;
    }
    FieldTable grown = table;
    std::string want = "prefix";
    ASSERT_TRUE(encode_text_into(c.text, &grown, "c/k", &want)) << c.text;
    EXPECT_EQ(out, want) << c.text;
    EXPECT_EQ(grown.names, names) << c.text;
  }
}

}  // namespace
}  // namespace velkora::storage::vlbin

namespace velkora::storage::vlbin {
namespace {

// Decimal fractions of every length around the point where the short way
// (the digits as one integer, divided by a power of ten) stops being exact:
// the records equal parsing and encoding the same texts.
TEST(Vlbin, EncodeTextNumbersMatchTheReader) {
  std::mt19937_64 rng(11);
  std::vector<std::string> numbers = {"0.0", "-0.0", "1.0", "0.1", "0.3", "-2.5", "9007199254740991.0",
                                      "9007199254740993.0", "0.9007199254740993", "1.0000000000000000000000001",
                                      "123456789.123456789", "0.0000000000000000000001", "1e5", "-1.5E-7"};
  for (int i = 0; i < 4000; ++i) {
    // Up to 18 digits before the point, 1 to 24 behind it.
    std::string n = rng() % 2 ? "-" : "";
    uint64_t limit = 1;
    for (int d = static_cast<int>(rng() % 19); d > 0; --d) limit *= 10;
    n += std::to_string(rng() % limit);
    const int frac = 1 + static_cast<int>(rng() % 24);
    n += ".";
    for (int d = 0; d < frac; ++d) n += static_cast<char>('0' + rng() % 10);
    numbers.push_back(std::move(n));
  }
  for (const std::string& n : numbers) {
    const std::string text = R"({"a":)" + n + "}";
    FieldTable parsed_table, text_table;
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.ok()) << text;
    const std::optional<std::string> got = encode_text(text, &text_table, "c/k");
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, encode(*parsed, &parsed_table, false, "c/k")) << text;
  }
}

}  // namespace
}  // namespace velkora::storage::vlbin

namespace velkora::storage::vlbin {
namespace {

// A random JSON text: members in any order, strings of every length around
// the points where their LEB128 length and the scan's eight-byte steps
// change, non-ASCII text, numbers at the edges of 64 bits and of the short
// decimal way, long arrays, nesting.
class TextMaker {
 public:
  explicit TextMaker(uint64_t seed) : rng_(seed) {}

  std::string value(int depth) {
    const uint64_t pick = rng_() % (depth >= 4 ? 6 : 9);
    if (pick < 2) return string();
    if (pick < 4) return number();
    if (pick == 4) return word();
    if (pick == 5) return depth >= 4 ? number() : string();
    if (pick == 6 || pick == 7) return object(depth);
    return array(depth);
  }

 private:
  std::string string() {
    static const size_t kLens[] = {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 127, 128, 129, 300, 16383, 16384};
    const size_t len = rng_() % 3 == 0 ? kLens[rng_() % std::size(kLens)] : rng_() % 24;
    static const char* kPieces[] = {"a", "Z", " ", "~", "é", "ü", "€", "日本", "\xf0\x9f\x98\x80", "/", "'"};
    std::string s = "\"";
    for (size_t body = 0; body < len;) {
      const std::string_view piece = rng_() % 4 ? "x" : kPieces[rng_() % std::size(kPieces)];
      s += piece;
      body += piece.size();
    }
    return s + "\"";
  }

  std::string number() {
    static const char* kEdges[] = {"0", "-1", "9999999999999999999", "10000000000000000000", "18446744073709551615",
                                   "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                                   "1234567890123456789.5", "12345678901234567890.25", "9007199254740992.5",
                                   "0.0", "-0.0", "1.7976931348623157e308", "4.9e-324", "2.2250738585072014E-308",
                                   "0.1", "1e22", "-1.5e-7", "123.456e2"};
    switch (rng_() % 4) {
      case 0:
        return kEdges[rng_() % std::size(kEdges)];
      case 1:
        return std::to_string(static_cast<int64_t>(rng_()) >> (rng_() % 64));
      case 2: {
        std::string n = (rng_() % 2 ? "-" : "") + std::to_string(rng_() % 1000000000000ULL) + ".";
        for (int d = 1 + static_cast<int>(rng_() % 20); d > 0; --d) n += static_cast<char>('0' + rng_() % 10);
        return n;
      }
      default: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.*g", 1 + static_cast<int>(rng_() % 17),
                      std::ldexp(static_cast<double>(rng_() % 1000000), static_cast<int>(rng_() % 200) - 100));
        return buf;
      }
    }
  }

  std::string word() {
    static const char* kWords[] = {"null", "true", "false"};
    return kWords[rng_() % 3];
  }

  std::string space() { return rng_() % 8 == 0 ? " \n\t" : ""; }

  std::string object(int depth) {
    static const char* kNames[] = {"a", "b", "_key", "title", "n", "score", "ü", "", "zz", "a\xc3\xa9", "k0", "k1",
                                   "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"};
    // Distinct names, shuffled or ascending.
    std::vector<std::string> names(std::begin(kNames), std::end(kNames));
    std::shuffle(names.begin(), names.end(), rng_);
    names.resize(rng_() % 12);
    if (rng_() % 2) std::sort(names.begin(), names.end());
    std::string s = "{" + space();
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) s += "," + space();
      s += "\"" + names[i] + "\"" + space() + ":" + space() + value(depth + 1);
    }
    return s + space() + "}";
  }

  std::string array(int depth) {
    static const size_t kCounts[] = {0, 1, 127, 128, 129, 300};
    const size_t count = rng_() % 3 == 0 ? kCounts[rng_() % std::size(kCounts)] : rng_() % 6;
    std::string s = "[";
    for (size_t i = 0; i < count; ++i) {
      if (i) s += ",";
      // Long arrays hold scalars, to keep texts small.
      s += value(count > 8 ? 4 : depth + 1);
    }
    return s + "]";
  }

  std::mt19937_64 rng_;
};

// Random texts read straight into records, over a growing table and over a
// table only read, give the bytes and the names of parsing and encoding
// them, record after record into one buffer.
TEST(Vlbin, EncodeTextMatchesParseAndEncodeOnRandomTexts) {
  TextMaker maker(69);
  FieldTable parsed_table, text_table;
  std::string into = "prefix", known = "prefix";
  size_t taken = 0;
  for (int i = 0; i < 1500; ++i) {
    const std::string text = maker.value(0);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.ok()) << text;
    const size_t before = into.size();
    if (!encode_text_into(text, &text_table, "c/k", &into)) {
      EXPECT_EQ(into.size(), before);
      continue;
    }
    ++taken;
    const std::string want = encode(*parsed, &parsed_table, false, "c/k");
    ASSERT_EQ(std::string_view(into).substr(before), want) << text;
    ASSERT_EQ(text_table.names, parsed_table.names) << text;
    ASSERT_TRUE(encode_text_known(text, text_table, "c/k", &known)) << text;
    ASSERT_EQ(std::string_view(known).substr(before), want) << text;
    ASSERT_EQ(known.size(), into.size());
  }
  // Only texts with a number kept as text or past range are left.
  EXPECT_GT(taken, 1000u);
}

}  // namespace
}  // namespace velkora::storage::vlbin

namespace velkora::storage::vlbin {
namespace {

// The look at a record's last bytes agrees with reading its key: lengths
// of one and more LEB128 bytes, a key that ends with the one asked for, a
// record without key and one of another kind.
TEST(Vlbin, EndsWithKeyAgreesWithTheRecordsKey) {
  FieldTable table;
  auto doc = json::parse(R"({"a":"docs/k1","b":[1,2]})");
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> keys = {"", "k", "docs/k1", "xdocs/k1", std::string(127, 'a'), std::string(128, 'a'),
                                   std::string(300, 'b'), std::string(20000, 'c')};
  std::vector<std::string> records;
  for (const std::string& k : keys) records.push_back(encode(*doc, &table, false, k));
  records.push_back(encode(*doc, &table, false));
  records.push_back(R"({"_key":"k1"})");
  for (const std::string& rec : records) {
    const std::optional<std::string_view> stored = record_key(rec);
    for (const std::string& k : keys) EXPECT_EQ(ends_with_key(rec, k), stored == k) << k.size() << " " << rec.size();
  }
}

}  // namespace
}  // namespace velkora::storage::vlbin
