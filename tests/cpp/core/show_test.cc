/*
 * Runs SHOW statements against a CoreDB and compares the computed rows, in order, with expected
 * JSON text. Tests fill the database through put and link, or write directly into its schemas,
 * nodes and member lists to reach states that puts alone do not give. show_rows then turns each
 * hit into one compact JSON string. The field profile tests store one set of payloads as text,
 * compressed, binary and directory-backed records and expect the same kProfile each time, so the
 * answer must not depend on the record form. The schema tests check that declared fields replace
 * inferred ones and that the DDL text follows the schema.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/core_fixture.h"
#include "sql/show.h"
#include "storage/vlbin.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

using Rows = std::vector<std::string>;
using sql::FieldType;

// The rows' payloads as compact JSON; every row must be a computed one.
Rows show_rows(const CoreDB& db, std::string_view sql) {
  auto r = db.show(sql);
  // EXPECT does not stop the function, so a failed SHOW is reported here and the check below
  // returns before value() is read.
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message());
  Rows out;
  if (!r.ok()) return out;
  for (const Hit& h : r.value()) {
    // Computed rows stand for no stored node, hence the empty slug and the id 0.
    EXPECT_EQ(h.slug, "") << sql;
    EXPECT_EQ(h.id, 0u) << sql;
    EXPECT_TRUE(h.payload && h.payload->is_object()) << sql;
    // A hit without a payload still adds an entry, so the row count and the positions of later
    // rows stay right in the failure output.
    out.push_back(h.payload ? json::to_string(*h.payload) : "none");
  }
  return out;
}

// ASSERT needs a void function and leaves only this helper when it fails; the calling test goes on
// with the node missing.
void show_put_ok(CoreDB& db, const std::string& key, const std::string& text) {
  ASSERT_TRUE(db.put(key, text).ok()) << key << " " << text;
}

// Points the node's location at a new record holding `bytes` as stored.
void replace_record(CoreDB& db, const std::string& key, std::string_view bytes) {
  // The key must already have a node. Only its location changes: the collection member lists keep
  // the node, so SHOW still visits it even when the new bytes name no collection or cannot be
  // parsed.
  auto it = db.nodes.find(seahash(key));
  ASSERT_NE(it, db.nodes.end()) << key;
  const storage::PayloadLoc loc = db.payload_store.append(bytes);
  // Offset and length have to move together, or a read would take the new record's start with the
  // old record's length.
  it->second.payload_offset = loc.offset;
  it->second.payload_len = loc.length;
}

// Length of the record as stored, which is what size_bytes adds up. Reading it from the node keeps
// the expected sizes independent of how put writes the text. A missing key gives 0.
uint32_t payload_len(const CoreDB& db, const std::string& key) {
  const NodeData* d = db.node_data(seahash(key));
  return d == nullptr ? 0 : d->payload_len;
}

// Keys are written in alphabetical order because the serialized payload has them so, and the
// comparison is on text. The name is not escaped, so it must hold no quotes or backslashes.
std::string table_row(const std::string& name, uint64_t count, uint64_t size) {
  return R"({"count":)" + std::to_string(count) + R"(,"name":")" + name + R"(","size_bytes":)" +
         std::to_string(size) + "}";
}

// The order of the fields matters: SHOW and the DDL list them as given here. The collection set
// here may differ from the key the schema is filed under in db.schemas.
sql::TableSchema schema(const std::string& coll, std::vector<sql::FieldDef> fields) {
  sql::TableSchema s;
  s.collection = coll;
  s.fields = std::move(fields);
  return s;
}

sql::FieldDef field(const std::string& name, FieldType ty, bool pk = false) {
  sql::FieldDef f;
  f.name = name;
  f.ty = ty;
  f.is_primary_key = pk;
  return f;
}

// Statements that list something give no rows on an empty database, while asking for a table's DDL
// still gives one row, holding an SQL comment that repeats the name in its original case.
TEST(ShowTest, EmptyDatabase) {
  CoreDB db;
  for (const char* sql : {"SHOW TABLES", "SHOW TABLE", "SHOW EDGES", "SHOW EDGES TO x", "SHOW EDGES FROM x",
                          "SHOW EDGES FROM x TO y", "SHOW users"}) {
    EXPECT_EQ(show_rows(db, sql), Rows{}) << sql;
  }
  EXPECT_EQ(show_rows(db, "SHOW CREATE TABLE Users"),
            Rows{R"({"ddl":"-- no CREATE TABLE declared for 'Users'"})"});
  // A quoted name after SHOW TABLE names a collection, as everywhere.
  EXPECT_EQ(show_rows(db, "SHOW TABLE 'x y'"), Rows{R"({"ddl":"-- no CREATE TABLE declared for 'x y'"})"});
  // The direct call reports a missing schema as nullopt; the comment text appears only in the SHOW
  // answer.
  EXPECT_EQ(db.schema_ddl("users"), std::nullopt);
}

// The expected message comes from parse_show on the same text, so rewording a parser error does
// not break this test, but wrapping or replacing it in show would.
TEST(ShowTest, ParseErrorsAreReturnedUnchanged) {
  CoreDB db;
  for (const char* sql : {"", "SELECT 1", "SHOW", "SHOW 5", "SHOW CREATE INDEX", "SHOW EDGES FROM",
                          "SHOW TABLES $0"}) {
    auto got = db.show(sql);
    auto want = sql::parse_show(sql);
    ASSERT_FALSE(got.ok()) << sql;
    ASSERT_FALSE(want.ok()) << sql;
    EXPECT_EQ(got.error().message(), want.error().message()) << sql;
  }
}

// Only a text _collection makes a node count: "loose" has none and "odd" has the number 7, so
// neither appears. Names sort bytewise, which puts "B" before "orders".
TEST(ShowTest, Tables) {
  CoreDB db;
  show_put_ok(db, "u1", R"({"_collection":"users","name":"a"})");
  show_put_ok(db, "u2", R"({"_collection":"users","name":"bb","n":1})");
  show_put_ok(db, "o1", R"({"_collection":"orders"})");
  show_put_ok(db, "B1", R"({"_collection":"B"})");
  show_put_ok(db, "loose", R"({"x":1})");
  show_put_ok(db, "odd", R"({"_collection":7})");

  const uint64_t users_size = payload_len(db, "u1") + payload_len(db, "u2");
  const Rows want = {table_row("B", 1, payload_len(db, "B1")), table_row("orders", 1, payload_len(db, "o1")),
                     table_row("users", 2, users_size)};
  // All five mean the plain listing: keywords ignore case, extra words after TABLES are skipped,
  // and SHOW TABLE followed by a number names no collection.
  for (const char* sql : {"SHOW TABLES", "show Tables", "SHOW TABLE", "SHOW TABLES users", "SHOW TABLE 5"}) {
    EXPECT_EQ(show_rows(db, sql), want) << sql;
  }
  // A quoted name or a keyword after SHOW TABLE names a collection.
  EXPECT_EQ(show_rows(db, "SHOW TABLE 'u'"), Rows{R"({"ddl":"-- no CREATE TABLE declared for 'u'"})"});
  EXPECT_EQ(show_rows(db, "SHOW TABLE select"), Rows{R"({"ddl":"-- no CREATE TABLE declared for 'select'"})"});
  // The row text looks the same for signed and unsigned numbers, so their type is checked on the
  // payload itself.
  auto hits = db.show("SHOW TABLES");
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits.value()[0].payload->at("count").is_number_unsigned());
  EXPECT_TRUE(hits.value()[0].payload->at("size_bytes").is_number_unsigned());

  // A schema lists its collection even without nodes; a removed collection
  // is listed only while it has a schema.
  db.schemas["aaa"] = schema("aaa", {});
  db.schemas["users"] = schema("users", {});
  db.schemas["orders"] = schema("orders", {});
  // With their only nodes gone, orders stays at 0 thanks to its schema, while B has no schema and
  // drops out.
  db.remove("o1");
  db.remove("B1");
  EXPECT_EQ(show_rows(db, "SHOW TABLES"),
            (Rows{table_row("aaa", 0, 0), table_row("orders", 0, 0), table_row("users", 2, users_size)}));

  // A listed member that is no node counts, but adds no size.
  db.coll_members[seahash("users")].push_back(12345);
  // Row 2 is users, after aaa and orders. Its count goes from 2 to 3 and its size stays the sum of
  // u1 and u2.
  EXPECT_EQ(show_rows(db, "SHOW TABLES")[2], table_row("users", 3, users_size));
}

// A small graph with parallel edges and with ends that have no collection, which the FROM form and
// the full listing count differently.
class ShowEdgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    show_put_ok(db_, "u1", R"({"_collection":"users"})");
    show_put_ok(db_, "u2", R"({"_collection":"users"})");
    show_put_ok(db_, "o1", R"({"_collection":"orders"})");
    show_put_ok(db_, "loose", R"({"x":1})");
    db_.link("u1", "u2", "knows");
    db_.link("u1", "u2", "knows");  // parallel edges count twice
    db_.link("u1", "o1", "likes");
    db_.link("u2", "o1", "likes");
    db_.link("u1", "nowhere", "knows");  // target never stored
    db_.link("u1", "loose", "knows");    // target without a collection
    db_.link("o1", "u1", "owned_by");
    db_.link("loose", "u1", "points");  // source without a collection
  }

  CoreDB db_;
};

TEST_F(ShowEdgesTest, Answers) {
  // Rows sort by source, then type, ahead of target: for users, "knows" to users comes before
  // "likes" to orders. Edges to "nowhere" and "loose" and the edge from "loose" are left out,
  // since one end has no collection; so "knows" counts 2 here.
  const Rows triples = {
      R"({"count":1,"from":"orders","to":"users","type":"owned_by"})",
      R"({"count":2,"from":"users","to":"users","type":"knows"})",
      R"({"count":2,"from":"users","to":"orders","type":"likes"})",
  };
  struct Case {
    const char* sql;
    Rows want;
  };
  // With FROM alone the target does not matter, so users has 4 "knows" edges: two to u2, one to
  // "nowhere" and one to "loose". Adding TO needs a target in that collection, which brings it
  // back to 2. A word before FROM makes the whole filter ignored, trailing words are skipped, and
  // collection names are case-sensitive.
  const Case cases[] = {
      {"SHOW EDGES", triples},
      {"SHOW EDGES TO orders", triples},  // TO without FROM narrows nothing
      {"SHOW EDGES x FROM users", triples},
      {"SHOW EDGES FROM users",
       {R"({"count":4,"from":"users","type":"knows"})", R"({"count":2,"from":"users","type":"likes"})"}},
      {"SHOW EDGES FROM orders", {R"({"count":1,"from":"orders","type":"owned_by"})"}},
      {"SHOW EDGES FROM users TO orders", {R"({"count":2,"from":"users","to":"orders","type":"likes"})"}},
      {"SHOW EDGES FROM 'users' TO 'orders' junk",
       {R"({"count":2,"from":"users","to":"orders","type":"likes"})"}},
      {"SHOW EDGES FROM users TO users", {R"({"count":2,"from":"users","to":"users","type":"knows"})"}},
      {"SHOW EDGES FROM users TO nowhere", {}},
      {"SHOW EDGES FROM Users", {}},
      {"SHOW EDGES FROM nobody TO users", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(show_rows(db_, c.sql), c.want) << c.sql;

  // One unlink takes both parallel edges, so "knows" falls from 4 to 2, not to 3. The rows must
  // follow edge removals.
  db_.unlink("u1", "u2", "knows");
  EXPECT_EQ(show_rows(db_, "SHOW EDGES FROM users"),
            (Rows{R"({"count":2,"from":"users","type":"knows"})",
                  R"({"count":2,"from":"users","type":"likes"})"}));
}

// Upper case sorts before lower case, in sources and in types alike. The links are added in
// another order, "y" before "Y", so link order cannot produce the expected rows by chance.
TEST(ShowTest, EdgeRowsSortBytewise) {
  CoreDB db;
  show_put_ok(db, "a1", R"({"_collection":"a"})");
  show_put_ok(db, "ab1", R"({"_collection":"ab"})");
  show_put_ok(db, "B1", R"({"_collection":"B"})");
  db.link("ab1", "a1", "x");
  db.link("a1", "ab1", "y");
  db.link("a1", "a1", "Y");
  db.link("B1", "a1", "z");

  Rows froms;
  auto hits = db.show("SHOW EDGES");
  ASSERT_TRUE(hits.ok());
  for (const Hit& h : hits.value()) froms.push_back(h.payload->at("from").get<std::string>());
  EXPECT_EQ(froms, (Rows{"B", "a", "a", "ab"}));  // a prefix sorts first
  EXPECT_EQ(show_rows(db, "SHOW EDGES FROM a"),
            (Rows{R"({"count":1,"from":"a","type":"Y"})", R"({"count":1,"from":"a","type":"y"})"}));
}

// ---- Field profiles ----------------------------------------------------------

// Payloads of `users` whose profile is kProfile, however they are stored.
const char* const kPayloads[] = {
    R"({"_collection":"users","s":"x","i":2,"neg":-5,"big":18446744073709551615,
        "min":-9223372036854775808,"r":2.0,"e":1e2,"t":true,"f":false,
        "v0":[],"v":[1,2.5,-3],"mixed":[1,"a"],"nested":[[1]],"o":{"deep":1},"n":null,
        "d":1,"d":null,"dd":null,"dd":"x","later":null,
        "pad":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
    R"({"_collection":"users","later":null,"n":null})",
    R"({"_collection":"users","later":[1.5],"n":null})",
    // Beyond 64 bits: an integer all the same, kept as text by compaction.
    R"({"_collection":"users","huge":18446744073709551616,"n":null})",
};

// What the four payloads add up to. A null gives no type: "n" is null throughout and has no row,
// while "later" gets its type from the third payload. Of repeated keys the last value counts, so
// "d" ends as null and is absent, and "dd" ends as text. An empty or all-number array is a VECTOR;
// mixed or nested arrays are JSON. 2.0 and 1e2 are REAL despite their whole values. _collection is
// not listed, and _key is, though no payload holds it; it sorts first because '_' precedes the
// lower-case letters.
const Rows kProfile = {
    R"({"field":"_key","source":"inferred","type":"TEXT"})",
    R"({"field":"big","source":"inferred","type":"INTEGER"})",
    R"({"field":"dd","source":"inferred","type":"TEXT"})",
    R"({"field":"e","source":"inferred","type":"REAL"})",
    R"({"field":"f","source":"inferred","type":"BOOLEAN"})",
    R"({"field":"huge","source":"inferred","type":"INTEGER"})",
    R"({"field":"i","source":"inferred","type":"INTEGER"})",
    R"({"field":"later","source":"inferred","type":"VECTOR"})",
    R"({"field":"min","source":"inferred","type":"INTEGER"})",
    R"({"field":"mixed","source":"inferred","type":"JSON"})",
    R"({"field":"neg","source":"inferred","type":"INTEGER"})",
    R"({"field":"nested","source":"inferred","type":"JSON"})",
    R"({"field":"o","source":"inferred","type":"JSON"})",
    R"({"field":"pad","source":"inferred","type":"TEXT"})",
    R"({"field":"r","source":"inferred","type":"REAL"})",
    R"({"field":"s","source":"inferred","type":"TEXT"})",
    R"({"field":"t","source":"inferred","type":"BOOLEAN"})",
    R"({"field":"v","source":"inferred","type":"VECTOR"})",
    R"({"field":"v0","source":"inferred","type":"VECTOR"})",
};

// Stores the payloads as users/p0 to users/p3. The two extra nodes carry fields of their own,
// which would show up in the users profile if nodes outside the collection were read.
void put_profile_nodes(CoreDB& db) {
  for (size_t i = 0; i < std::size(kPayloads); ++i) show_put_ok(db, "users/p" + std::to_string(i), kPayloads[i]);
  show_put_ok(db, "o1", R"({"_collection":"orders","only_orders":1})");
  show_put_ok(db, "loose", R"({"only_loose":1})");
}

// The first stored byte tells the record's form: '{' for JSON text, 1 for compressed, 2 for
// binary. Tests use it to prove that they really exercise the form they are about. The key must
// have a node; a failed or empty read gives '\0'.
char first_byte(const CoreDB& db, const std::string& key) {
  const NodeData* d = db.node_data(seahash(key));
  auto b = db.payload_store.get_raw_at(d->payload_offset, 1);
  return b && !b->empty() ? (*b)[0] : '\0';
}

TEST(ShowProfileTest, TextRecords) {
  CoreDB db;
  put_profile_nodes(db);
  EXPECT_EQ(first_byte(db, "users/p0"), '{');
  EXPECT_EQ(show_rows(db, "SHOW users"), kProfile);
  EXPECT_EQ(show_rows(db, "SHOW users trailing words"), kProfile);
  EXPECT_EQ(show_rows(db, "SHOW orders"),
            (Rows{R"({"field":"_key","source":"inferred","type":"TEXT"})",
                  R"({"field":"only_orders","source":"inferred","type":"INTEGER"})"}));
  EXPECT_EQ(show_rows(db, "SHOW Users"), Rows{});
  EXPECT_EQ(show_rows(db, "SHOW nobody"), Rows{});
}

TEST(ShowProfileTest, CompressedRecords) {
  CoreDB db;
  // Has to be set before the puts, as it governs how their records are written.
  db.payload_store.compress_records = true;
  put_profile_nodes(db);
  ASSERT_EQ(first_byte(db, "users/p0"), '\x01');
  EXPECT_EQ(show_rows(db, "SHOW users"), kProfile);
}

// Rewrites the records one by one, so the profile may have to combine binary records with ones
// left as text in the same collection.
TEST(ShowProfileTest, BinaryRecords) {
  CoreDB db;
  put_profile_nodes(db);
  for (size_t i = 0; i < std::size(kPayloads); ++i) {
    const std::string key = "users/p" + std::to_string(i);
    // The document is read back from its text record before the node is pointed at the binary one.
    auto doc = db.get_payload(seahash(key));
    ASSERT_TRUE(doc);
    if (!storage::vlbin::encodable(*doc)) continue;  // stays text, as compaction leaves it
    replace_record(db, key, storage::vlbin::encode(*doc, &db.payload_store.field_table, false));
    ASSERT_EQ(first_byte(db, key), '\x02');
  }
  EXPECT_EQ(show_rows(db, "SHOW users"), kProfile);
}

// Profiles the same directory twice: by the database that wrote the records, then by one opened
// afresh. The inner scope ends the first one's life before the second opens the path.
TEST(ShowProfileTest, DirectoryDatabase) {
  testing::TempDir tmp;
  {
    auto db = CoreDB::open(tmp.path());
    ASSERT_TRUE(db.ok()) << db.error().message;
    put_profile_nodes(*db.value());
    // Written after opening: read from the file, not the map.
    ASSERT_FALSE(db.value()->payload_tail_slice(seahash("users/p0"), SIZE_MAX));
    EXPECT_EQ(show_rows(*db.value(), "SHOW users"), kProfile);
  }
  auto db = CoreDB::open(tmp.path());
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_EQ(show_rows(*db.value(), "SHOW users"), kProfile);
}

// A record that cannot be read in full must add no field at all and must not make SHOW fail for
// the rest of the collection.
TEST(ShowProfileTest, UnreadablePayloadsAddNothing) {
  CoreDB db;
  show_put_ok(db, "good", R"({"_collection":"users","ok":1})");
  // Counting the object around it, this array reaches 128 levels and must be refused, while the
  // one below reaches 127 and must still be read. The pair pins the depth limit from both sides.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string deep_ok = std::string(126, '[') + std::string(126, ']');
  struct Case {
    const char* key;
    std::string record;
  };
  const Case cases[] = {
      {"bad_value", R"({"_collection":"users","a1":1,"a2":})"},  // fields before the fault must not count
      {"trailing", R"({"_collection":"users","a3":1} x)"},
      {"unclosed", R"({"_collection":"users","a4":1)"},
      {"too_deep", R"({"_collection":"users","a5":1,"a6":)" + deep + "}"},
      {"bad_utf8", "{\"_collection\":\"users\",\"a7\":1,\"a8\":\"\xff\"}"},
      {"not_object", R"(["_collection","users"])"},
      {"empty", ""},
      {"bad_binary", "\x02garbage"},
      {"bad_zstd", "\x01garbage"},
      {"deep_ok", R"({"_collection":"users","deepest":)" + deep_ok + "}"},
  };
  for (const Case& c : cases) {
    // The valid payload comes first so that the node joins users; the record is then swapped under
    // it. Putting the broken text directly would not test the profile's own reading.
    show_put_ok(db, c.key, R"({"_collection":"users"})");
    replace_record(db, c.key, c.record);
  }
  // None of a1 to a8 may appear. Besides _key, only the "good" node and the record at the allowed
  // depth contribute.
  EXPECT_EQ(show_rows(db, "SHOW users"),
            (Rows{R"({"field":"_key","source":"inferred","type":"TEXT"})",
                  R"({"field":"deepest","source":"inferred","type":"JSON"})",
                  R"({"field":"ok","source":"inferred","type":"INTEGER"})"}));
}

// Enough nodes and distinct fields that the profile cannot come from one small read, with names
// that recur far apart: node 1 and node 1301 both hold "f1".
TEST(ShowProfileTest, ManyNodesAcrossReadChunks) {
  testing::TempDir tmp;
  auto db = CoreDB::open(tmp.path());
  ASSERT_TRUE(db.ok()) << db.error().message;
  db.value()->batch_mode = true;
  for (int i = 0; i < 2500; ++i) {
    const std::string f = "f" + std::to_string(i % 1300);
    const std::string n = std::to_string(i);
    show_put_ok(*db.value(), "k" + n, R"({"_collection":"c",")" + f + R"(":)" + n + "}");
  }
  auto rows = show_rows(*db.value(), "SHOW c");
  // 2500 nodes share 1300 field names, as i % 1300 repeats from node 1300 on, so duplicates must
  // merge into 1300 rows plus _key.
  EXPECT_EQ(rows.size(), 1301u);  // f0..f1299 and _key
  EXPECT_EQ(rows.front(), R"({"field":"_key","source":"inferred","type":"TEXT"})");
}

// ---- Declared schemas ----------------------------------------------------------

TEST(ShowSchemaTest, DeclaredFieldsAndDdl) {
  CoreDB db;
  show_put_ok(db, "users/u1", R"({"_collection":"users","name":"a","extra":true})");
  db.schemas["users"] = schema("users", {field("_key", FieldType::kText, true),
                                         field("name", FieldType::kText), field("age", FieldType::kInteger)});
  // One field of each declared type used in the DDL, with the primary key last to show that its
  // mark follows the field and not the position.
  db.schemas["all"] = schema("all", {field("a", FieldType::kText), field("b", FieldType::kInteger),
                                     field("c", FieldType::kReal), field("d", FieldType::kTimestamptz),
                                     field("e", FieldType::kGeo), field("f", FieldType::kVector),
                                     field("g", FieldType::kJson, true)});
  // A schema without fields still counts as declared: its DDL has empty parentheses, and SHOW
  // gives no rows, not even _key.
  db.schemas["bare"] = schema("bare", {});

  struct Case {
    const char* sql;
    Rows want;
  };
  // The j delimiter is needed because the DDL ends in a parenthesis followed by a quote, which
  // would close a plain raw string early.
  const std::string users_ddl =
      R"j({"ddl":"CREATE TABLE users (_key TEXT PRIMARY KEY, name TEXT, age INTEGER)"})j";
  const Case cases[] = {
      {"SHOW users",
       {R"({"field":"_key","primary_key":true,"source":"declared","type":"TEXT"})",
        R"({"field":"name","primary_key":false,"source":"declared","type":"TEXT"})",
        R"({"field":"age","primary_key":false,"source":"declared","type":"INTEGER"})"}},
      {"SHOW TABLE users", {users_ddl}},
      {"SHOW CREATE TABLE users", {users_ddl}},
      {"SHOW CREATE TABLE 'users' x", {users_ddl}},
      {"SHOW CREATE TABLE all",
       {R"j({"ddl":"CREATE TABLE all (a TEXT, b INTEGER, c REAL, d TIMESTAMPTZ, e GEO, f VECTOR, )j"
        R"j(g JSON PRIMARY KEY)"})j"}},
      {"SHOW CREATE TABLE bare", {R"j({"ddl":"CREATE TABLE bare ()"})j"}},
      {"SHOW bare", {}},
      {"SHOW CREATE TABLE Users", {R"({"ddl":"-- no CREATE TABLE declared for 'Users'"})"}},
  };
  for (const Case& c : cases) EXPECT_EQ(show_rows(db, c.sql), c.want) << c.sql;

  // Same text as in the SHOW row, without the JSON around it. The lookup is case-sensitive here
  // too.
  EXPECT_EQ(db.schema_ddl("users"), "CREATE TABLE users (_key TEXT PRIMARY KEY, name TEXT, age INTEGER)");
  EXPECT_EQ(db.schema_ddl("Users"), std::nullopt);
  // The text names the schema's own collection.
  db.schemas["alias"] = schema("target", {field("x", FieldType::kReal)});
  EXPECT_EQ(db.schema_ddl("alias"), "CREATE TABLE target (x REAL)");
}

}  // namespace
}  // namespace velkora::core
