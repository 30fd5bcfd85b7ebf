#include "query/member_reader.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "storage/compression.h"
#include "storage/vlbin.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

// "name=value" per member found, in name order, or "unreadable".
std::string read(PayloadMembers& m, std::string_view record) {
  if (!m.read(record)) return "unreadable";
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    if (m.get(i) != nullptr) out += m.names()[i] + "=" + json::to_string(*m.get(i)) + " ";
  }
  return out;
}

// Every text reads as the whole parse reads it: readable exactly when it
// parses, and each member the value the parsed object holds.
void expect_as_whole_parse(PayloadMembers& m, std::string_view text) {
  auto whole = json::parse(text);
  ASSERT_EQ(m.read(text), whole.ok()) << text;
  if (!whole.ok()) return;
  EXPECT_EQ(m.is_object(), whole.value().is_object()) << text;
  for (size_t i = 0; i < m.size(); ++i) {
    const json::Value& doc = whole.value();
    const bool has = doc.is_object() && doc.contains(m.names()[i]);
    ASSERT_EQ(m.get(i) != nullptr, has) << text << " " << m.names()[i];
    if (has) EXPECT_EQ(json::to_string(*m.get(i)), json::to_string(doc.at(m.names()[i]))) << text;
  }
}

TEST(PayloadMembersTest, TextRecords) {
  const std::vector<std::string> names = {"a", "b"};
  PayloadMembers m(names, nullptr);
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":"x","c":[1,{"a":9}]})", R"(a=1 b="x" )"},
      {R"({"c":{"a":9},"b":null})", "b=null "},
      {R"({"a":1,"a":2.5})", "a=2.5 "},  // a repeated key keeps its last value
      {R"({"\u0061":true,"b\n":1})", "a=true "},
      {" { \"a\" : [ 1 , 2 ] } \n", "a=[1,2] "},
      {"{}", ""},
      {"[1,2]", ""},  // no object: no members
      {R"({"a":1} x)", "unreadable"},
      {R"({"a":1,})", "unreadable"},
      {R"({"a":1)", "unreadable"},
      {R"({"a":tru})", "unreadable"},
      {"", "unreadable"},
      // Damage in a member that is not taken still makes the record
      // unreadable, as it does for the whole parse.
      {R"({"a":1,"z":tru})", "unreadable"},
      {R"({"a":1,"z":[})", "unreadable"},
      {"{\"a\":1,\"z\":\"\xff\"}", "unreadable"},
      {R"({"a":1,"z":"\q"})", "unreadable"},
      {R"({"z":1e999,"a":1})", "unreadable"},
      {R"({"z":01,"a":1})", "unreadable"},
      {"{\"z\":\"tab\there\",\"a\":1}", "unreadable"},
      {"[1,2", "unreadable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(m, c.text), c.want) << c.text;
    expect_as_whole_parse(m, c.text);
  }
  // Nesting beyond the reader's limit, in a member not taken.
  const std::string deep = R"({"a":1,"z":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(read(m, deep), "unreadable");

  // Many names go through a hash map.
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("k" + std::to_string(i));
  PayloadMembers wide(many, nullptr);
  EXPECT_EQ(read(wide, R"({"k3":3,"x":0,"k19":19})"), "k3=3 k19=19 ");
}

TEST(PayloadMembersTest, ReadsWhatTheWholeParseReads) {
  const std::vector<std::string> names = {"c", "n"};
  PayloadMembers m(names, nullptr);
  const char* const texts[] = {
      R"({"c":"x","n":1})",
      R"( { "n" : [1,{"c":2}] , "\u0063" : {"c":3} } )",
      R"({"d":{"c":1},"x":"\"c\":5"})",
      R"({"c":1,"c":2})",
      // Quotes, brackets and backslashes inside strings delimit nothing.
      R"({"z":["]}\"",{"c":"}"}],"c":"a\"}b","n":"x\\"})",
      "{\"c\" :\t\"\u00e9\\u00e9\" ,\n\"n\":-0 }",
      R"({"c":{"n":{"c":[1,{"n":2}]}},"n":[[],{}]})",
      R"([{"c":1}])",
      R"("c")",
      R"({"c":1} x)",
      R"({"c":1,"n":tru})",
      R"({"c":1,"z":[})",
      "",
  };
  for (const char* t : texts) expect_as_whole_parse(m, t);
}

// Every member value reads exactly as the JSON reader reads the document:
// same kind of number, same text.
TEST(PayloadMembersTest, ValuesAsTheReaderReadsThem) {
  const char* const docs[] = {
      R"({"a":0,"b":-0,"c":7,"d":-7,"e":123456789012345678,"f":1234567890123456789012})",
      R"({"a":18446744073709551615,"b":-9223372036854775808,"c":1.0,"d":1e3,"e":-2.5E-3,"f":0.1})",
      R"({"a":"","b":"x y","c":"caf\u00e9","d":"tab\there","e":"\"q\"","f":"\u0000"})",
      "{\"a\":\"\xc3\xa9t\xc3\xa9\",\"b\":[\"\\\\\"],\"c\":{\"d\":[]},\"d\":true,\"e\":false,\"f\":null}",
  };
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
  PayloadMembers m(names, nullptr);
  for (const char* doc : docs) {
    const json::Value want = json::parse(doc).value();
    ASSERT_TRUE(m.read(doc)) << doc;
    for (size_t i = 0; i < names.size(); ++i) {
      ASSERT_TRUE(m.get(i)) << doc << " " << names[i];
      const json::Value& got = *m.get(i);
      EXPECT_EQ(got.type(), want.at(names[i]).type()) << doc << " " << names[i];
      EXPECT_EQ(json::to_string(got), json::to_string(want.at(names[i]))) << doc << " " << names[i];
    }
  }
  // Text the reader refuses is refused here too.
  for (const char* bad : {R"({"a":007})", R"({"a":"\x"})", "{\"a\":\"\xff\"}", R"({"a":1.})"}) {
    EXPECT_FALSE(m.read(bad)) << bad;
  }
}

TEST(PayloadMembersTest, BinaryAndCompressedRecords) {
  core::CoreDB db;
  storage::FieldTable& table = db.payload_store.field_table;
  const json::Value doc = json::Value::parse(R"({"a":1,"b":{"a":2},"c":"x"})");
  const std::string binary = storage::vlbin::encode(doc, &table, false);
  const std::string compressed = std::string(1, '\x01') + *storage::zstd_compress(json::to_string(doc));
  const std::vector<std::string> names = {"a", "c", "zz"};
  PayloadMembers m(names, &table);
  EXPECT_EQ(read(m, binary), R"(a=1 c="x" )");
  EXPECT_EQ(read(m, compressed), R"(a=1 c="x" )");
  EXPECT_TRUE(m.is_object());
  const std::string array = storage::vlbin::encode(json::Value::parse("[1,2]"), &table, false);
  EXPECT_EQ(read(m, array), "");
  EXPECT_FALSE(m.is_object());

  std::string damaged = binary;
  damaged.back() ^= 1;
  EXPECT_EQ(read(m, damaged), "unreadable");
  EXPECT_EQ(read(m, compressed.substr(0, compressed.size() - 3)), "unreadable");
  // Without a field table a binary record does not read.
  PayloadMembers no_table(names, nullptr);
  EXPECT_EQ(read(no_table, binary), "unreadable");

  // A field table that lists a name twice: records written with either id
  // are found.
  table.names.push_back("a");
  table.ids["a"] = static_cast<uint32_t>(table.names.size() - 1);
  const std::string later = storage::vlbin::encode(json::Value::parse(R"({"a":7})"), &table, false);
  PayloadMembers again(names, &table);
  EXPECT_EQ(read(again, binary), R"(a=1 c="x" )");
  EXPECT_EQ(read(again, later), "a=7 ");
}

TEST(PayloadMembersTest, ParsedPayloads) {
  const std::vector<std::string> names = {"a", "b"};
  PayloadMembers m(names, nullptr);
  m.read_value(json::Value::parse(R"({"a":{"b":1},"c":2})"));
  ASSERT_NE(m.get(0), nullptr);
  EXPECT_EQ(json::to_string(*m.get(0)), R"({"b":1})");
  EXPECT_EQ(m.get(1), nullptr);
  m.read_value(json::Value::parse("[1]"));
  EXPECT_FALSE(m.is_object());
  EXPECT_EQ(m.get(0), nullptr);
}

// ---- Rows of the step executor ------------------------------------------------

TEST(MemberReaderTest, RowsOfStoredRecords) {
  core::CoreDB db;
  const std::vector<std::string> texts = {R"({"a":1,"b":2})", "[1,2]", R"({"a":1,"b":tru})", R"({"b":3})"};
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(db.put("k" + std::to_string(i), R"({"x":0})").ok());
    ids.push_back(seahash("k" + std::to_string(i)));
    // The record as stored, whatever it holds.
    const storage::PayloadLoc loc = db.payload_store.append(texts[i]);
    db.nodes.at(ids.back()).payload_offset = loc.offset;
    db.nodes.at(ids.back()).payload_len = loc.length;
  }
  ids.push_back(12345);  // no such node
  MemberNeeds needs;
  needs.add_member("a");
  MemberReader rows(db, ids, needs);
  // "-" for no row.
  auto show = [&rows](size_t i) {
    const json::Value* row = rows.row(i);
    return row != nullptr ? json::to_string(*row) : "-";
  };
  EXPECT_EQ(show(0), R"({"a":1})");
  EXPECT_EQ(show(1), "[1,2]");  // no object: the whole payload
  EXPECT_EQ(show(2), "-");      // damaged
  EXPECT_EQ(show(3), "{}");     // a member found before is not kept
  EXPECT_EQ(show(4), "-");
}

// ---- Tails of large text records -------------------------------------------------

// "name=value" per found member (compact JSON), in name order, and whether
// the tail settled every name.
struct Outcome {
  std::vector<std::string> found;
  bool settled;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << (o.settled ? "settled" : "open") << " {";
  for (const std::string& f : o.found) os << f << " ";
  return os << "}";
}

Outcome read_tail(std::string_view tail, const std::vector<std::string>& names) {
  PayloadMembers m(names, nullptr);
  Outcome o;
  o.settled = m.read_tail(tail);
  for (size_t i = 0; i < names.size(); ++i) {
    if (m.get(i) != nullptr) o.found.push_back(names[i] + "=" + json::to_string(*m.get(i)));
  }
  return o;
}

TEST(PayloadMembersTailTest, WholeObjects) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    Outcome want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":"x"})", {"a", "b"}, {{"a=1", R"(b="x")"}, true}},
      // The whole object seen: a missing name is settled as absent.
      {R"({"a":1})", {"a", "z"}, {{"a=1"}, true}},
      {R"({})", {"a"}, {{}, true}},
      {" { \"a\" : [1, {\"b\":2}] ,\"c\":null }\n", {"a", "c"}, {{"a=[1,{\"b\":2}]", "c=null"}, true}},
      // Only top-level members: a nested key of the same name is skipped.
      {R"({"a":1,"o":{"a":2}})", {"a"}, {{"a=1"}, true}},
      {R"({"o":{"a":2}})", {"a"}, {{}, true}},
      // A repeated key: its last occurrence.
      {R"({"a":1,"a":2})", {"a"}, {{"a=2"}, true}},
      // Keys and colons inside strings are content.
      {R"({"s":"\"a\":9,","a":3})", {"a", "s"}, {{"a=3", R"(s="\"a\":9,")"}, true}},
      {R"({"s":"x\\","a":4})", {"a"}, {{"a=4"}, true}},
      // An escaped key is decoded.
      {R"({"\u0061":5})", {"a"}, {{"a=5"}, true}},
      {R"({"a\"b":6})", {"a\"b"}, {{"a\"b=6"}, true}},
      // Not an object, or broken: nothing is settled.
      {R"([1,2])", {"a"}, {{}, false}},
      {R"({"a":tru})", {"a"}, {{}, false}},
      {"", {"a"}, {{}, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_tail(c.text, c.names), c.want) << c.text;
}

TEST(PayloadMembersTailTest, PartialTails) {
  struct Case {
    std::string tail;
    std::vector<std::string> names;
    Outcome want;
  };
  const Case cases[] = {
      // Found before the walk reaches the cut: settled.
      {R"(xx","a":1,"b":2})", {"a", "b"}, {{"a=1", "b=2"}, true}},
      // A name the tail does not hold is left open.
      {R"(xx","b":2})", {"a", "b"}, {{"b=2"}, false}},
      // The cut falls inside a key or a value: nothing from there on.
      {R"(a":1,"b":2})", {"a", "b"}, {{"b=2"}, false}},
      {R"(1,2,3],"b":2})", {"a", "b"}, {{"b=2"}, false}},
      // The cut falls inside a string holding what looks like a member.
      {R"(,"a":7}","b":2})", {"a", "b"}, {{"b=2"}, false}},
      {R"(a\":7,","b":2})", {"a", "b"}, {{"b=2"}, false}},
      // Within a nested object cut by the tail: its keys are not top-level.
      {R"("a":1},"b":2})", {"a", "b"}, {{"b=2"}, false}},
      // A backslash run reaching the cut could be escaped or not.
      {R"(\"a\":5,"b":2})", {"a"}, {{}, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_tail(c.tail, c.names), c.want) << c.tail;
}

}  // namespace
}  // namespace velkora::query
