/*
 * Checks that StoredMembers pulls a fixed list of named members out of one stored record, whether
 * it is JSON text, a vlbin binary or zstd-compressed text behind a 0x01 byte. A reader is built
 * from a database and a name list, then read() takes one record after another and value(i) answers
 * for the i-th name. Binary records depend on the database's field table, so encoder and reader
 * are given the same one.
 */
#include "query/stored_members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_db.h"
#include "storage/compression.h"
#include "storage/vlbin.h"

namespace velkora::query {
namespace {

// "name=value" per member found, in name order, or "unreadable".
std::string read(StoredMembers& m, const std::vector<std::string>& names, std::string_view record) {
  // value() is consulted only after read() has accepted the record. Callers reuse one reader for
  // many records, so a value left over from an earlier one would show up in the string.
  if (!m.read(record)) return "unreadable";
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // An absent member gives a false value(i) and is skipped, while a JSON null counts as present:
    // {"b":null} gives "b=null ".
    if (m.value(i)) out += names[i] + "=" + json::to_string(*m.value(i)) + " ";
  }
  return out;
}

TEST(StoredMembersTest, TextRecords) {
  core::CoreDB db;
  const std::vector<std::string> names = {"a", "b"};
  StoredMembers m(db, names);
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
  };
  for (const Case& c : cases) EXPECT_EQ(read(m, names, c.text), c.want) << c.text;

  // Many names go through a hash map.
  std::vector<std::string> many;
  // k1 is not in the record but is a prefix of k19, so names have to match in full.
  for (int i = 0; i < 20; ++i) many.push_back("k" + std::to_string(i));
  StoredMembers wide(db, many);
  EXPECT_EQ(read(wide, many, R"({"k3":3,"x":0,"k19":19})"), "k3=3 k19=19 ");
}

// Every member value reads exactly as the JSON reader reads the document:
// same kind of number, same text.
TEST(StoredMembersTest, ValuesAsTheReaderReadsThem) {
  core::CoreDB db;
  const char* const docs[] = {
      R"({"a":0,"b":-0,"c":7,"d":-7,"e":123456789012345678,"f":1234567890123456789012})",
      R"({"a":18446744073709551615,"b":-9223372036854775808,"c":1.0,"d":1e3,"e":-2.5E-3,"f":0.1})",
      R"({"a":"","b":"x y","c":"caf\u00e9","d":"tab\there","e":"\"q\"","f":"\u0000"})",
      "{\"a\":\"\xc3\xa9t\xc3\xa9\",\"b\":[\"\\\\\"],\"c\":{\"d\":[]},\"d\":true,\"e\":false,\"f\":null}",
  };
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
  StoredMembers m(db, names);
  for (const char* doc : docs) {
    const json::Value want = json::parse(doc).value();
    ASSERT_TRUE(m.read(doc)) << doc;
    for (size_t i = 0; i < names.size(); ++i) {
      ASSERT_TRUE(m.value(i)) << doc << " " << names[i];
      const json::Value& got = *m.value(i);
      EXPECT_EQ(got.type(), want.at(names[i]).type()) << doc << " " << names[i];
      EXPECT_EQ(json::to_string(got), json::to_string(want.at(names[i]))) << doc << " " << names[i];
    }
  }
  // Text the reader refuses is refused here too.
  for (const char* bad : {R"({"a":007})", R"({"a":"\x"})", "{\"a\":\"\xff\"}", R"({"a":1.})"}) {
    // In turn: leading zeros, an escape JSON does not have, a byte that cannot occur in UTF-8, and
    // a decimal point without a digit after it.
    EXPECT_FALSE(m.read(bad)) << bad;
  }
}

TEST(StoredMembersTest, BinaryAndCompressedRecords) {
  core::CoreDB db;
  const json::Value doc = json::Value::parse(R"({"a":1,"b":{"a":2},"c":"x"})");
  const std::string binary = storage::vlbin::encode(doc, &db.payload_store.field_table, false);
  const std::string compressed = std::string(1, '\x01') + *storage::zstd_compress(json::to_string(doc));
  const std::vector<std::string> names = {"a", "c", "zz"};
  StoredMembers m(db, names);
  EXPECT_EQ(read(m, names, binary), R"(a=1 c="x" )");
  EXPECT_EQ(read(m, names, compressed), R"(a=1 c="x" )");

  std::string damaged = binary;
  // One flipped bit keeps the length, so the refusal has to come from the content.
  damaged.back() ^= 1;
  EXPECT_EQ(read(m, names, damaged), "unreadable");
  EXPECT_EQ(read(m, names, compressed.substr(0, compressed.size() - 3)), "unreadable");

  // A field table that lists a name twice: records written with either id
  // are found.
  db.payload_store.field_table.names.push_back("a");
  // The first a keeps its index while ids now points at the new last entry, so encoding after this
  // writes the later id and binary still carries the earlier one.
  db.payload_store.field_table.ids["a"] = static_cast<uint32_t>(db.payload_store.field_table.names.size() - 1);
  const std::string later = storage::vlbin::encode(json::Value::parse(R"({"a":7})"), &db.payload_store.field_table,
                                                   false);
  StoredMembers again(db, names);
  EXPECT_EQ(read(again, names, binary), R"(a=1 c="x" )");
  EXPECT_EQ(read(again, names, later), "a=7 ");
}

}  // namespace
}  // namespace velkora::query
