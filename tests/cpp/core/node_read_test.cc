/*
 * Tests how a CoreDB reads stored records back: whole payloads, head and tail slices, batches of
 * ids and chosen fields. The database tests place exact bytes in the payload store and point a
 * node at them, so text, zstd-compressed and binary records can be read without a normal write in
 * between. Binary records are encoded against the field table of the same database that reads
 * them. The last test uses no database and collects the strings of JSON values by path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/core_fixture.h"
#include "core/stored_fields.h"
#include "storage/compression.h"
#include "storage/vlbin.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

// Plants a node whose record is `record`, appended as is to the memory store.
NodeId plant(CoreDB& db, const std::string& key, std::string_view record) {
  // Goes round put(), so no system fields are spliced in. The record is appended first because the
  // node needs the offset and length that append returns. Planting a key again points its node at
  // the newer record.
  const NodeId id = seahash(key);
  const storage::PayloadLoc loc = db.payload_store.append(record);
  NodeData d;
  d.slug = key;
  d.payload_offset = loc.offset;
  d.payload_len = loc.length;
  db.nodes.insert_or_assign(id, std::move(d));
  return id;
}

TEST(NodeRead, GetContainsAndLocations) {
  CoreDB db;
  EXPECT_FALSE(db.get("a/1").has_value());
  EXPECT_FALSE(db.contains("a/1"));
  EXPECT_TRUE(db.all_hashes().empty());
  const NodeId id = plant(db, "a/1", R"({"x":1})");
  EXPECT_TRUE(db.contains("a/1"));
  EXPECT_EQ(*db.get("a/1"), R"({"x":1})");
  // The first record of an empty store starts at offset 0, and {"x":1} is 7 bytes long.
  EXPECT_EQ(db.payload_loc(id), (storage::PayloadLoc{0, 7}));
  EXPECT_EQ(db.all_hashes(), std::vector<NodeId>{id});
  EXPECT_FALSE(db.payload_loc(id + 1).has_value());

  // Invalid UTF-8 comes back with replacement characters.
  plant(db, "a/2", "{\"s\":\"\xFF\"}");
  EXPECT_EQ(*db.get("a/2"), "{\"s\":\"\xEF\xBF\xBD\"}");

  // A binary record reads back as compact JSON with sorted keys.
  std::string rec = storage::vlbin::encode(json::Value::parse(R"({"b":1,"a":[true,null]})"),
                                           &db.payload_store.field_table, false);
  plant(db, "a/3", rec);
  EXPECT_EQ(*db.get("a/3"), R"({"a":[true,null],"b":1})");
}

TEST(NodeRead, TailSliceAndHeadTail) {
  CoreDB db;
  // The record is 13 bytes: a tail of 4 is "345}", and a tail of 100 is cut to the whole record.
  const NodeId id = plant(db, "k/1", R"({"abc":12345})");
  EXPECT_EQ(*db.payload_tail_slice(id, 0), "");
  EXPECT_EQ(*db.payload_tail_slice(id, 4), "345}");
  EXPECT_EQ(*db.payload_tail_slice(id, 100), R"({"abc":12345})");
  EXPECT_FALSE(db.payload_tail_slice(id + 1, 4).has_value());

  auto whole = db.get_payload_head_tail(id, 512, 16384);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->first, R"({"abc":12345})");
  EXPECT_EQ(whole->second, R"({"abc":12345})");

  // 6 + 100000 + 2 = 100008 bytes, more than head and tail together, so the tail starts at offset
  // 83624.
  std::string big = "{\"s\":\"" + std::string(100000, 'x') + "\"}";
  const NodeId bid = plant(db, "k/2", big);
  auto ht = db.get_payload_head_tail(bid, 512, 16384);
  ASSERT_TRUE(ht.has_value());
  EXPECT_EQ(ht->first, big.substr(0, 512));
  EXPECT_EQ(ht->second, big.substr(big.size() - 16384));
}

TEST(NodeRead, BatchedReadsGroupAndCutRecords) {
  CoreDB db;
  std::vector<NodeId> ids;
  std::vector<std::string> recs;
  // Records separated by gaps around the 16 KiB merge limit.
  for (size_t gap : {0u, 16384u, 16385u, 3u}) {
    // The filler belongs to no node; it only pushes the next record further from the one before.
    db.payload_store.append(std::string(gap, ' '));
    recs.push_back("{\"n\":" + std::to_string(recs.size()) + "}");
    ids.push_back(plant(db, "r/" + std::to_string(recs.size()), recs.back()));
  }
  // Out of order, with one id twice and one unknown. The result is keyed by id, so the repeat
  // collapses and the unknown id is left out: 4 entries.
  std::vector<NodeId> asked = {ids[3], ids[1], 12345, ids[0], ids[2], ids[1]};
  auto got = db.read_raw_payloads_batched(asked);
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(got.at(ids[i]), recs[i]);
  EXPECT_TRUE(db.read_raw_payloads_batched(std::vector<NodeId>{}).empty());
}

TEST(StoredFields, AllRecordForms) {
  CoreDB db;
  const auto doc = json::Value::parse(R"({"a":1,"b":"x","o":{"a":2}})");
  const std::string text = doc.dump();
  const std::string compressed = "\x01" + *storage::zstd_compress(text);
  const std::string binary = storage::vlbin::encode(doc, &db.payload_store.field_table, false);
  const std::vector<std::string> names = {"a", "zz", "b"};
  for (const std::string& rec : {text, compressed, binary}) {
    // The nested "o" also holds an "a", with value 2; only the top-level 1 may be returned.
    EXPECT_EQ(db.extract_stored_field(rec, "a"), json::Value(1)) << rec;
    EXPECT_FALSE(db.extract_stored_field(rec, "zz").has_value());
    EXPECT_EQ(db.extract_stored_fields(rec, names), json::Value::parse(R"({"a":1,"b":"x"})"));
  }
  // A field the table never saw: none.
  EXPECT_FALSE(db.extract_stored_field(binary, "never").has_value());
  // Too large after decompression: none / empty.
  const std::string huge = "{\"s\":\"" + std::string(300000, 'y') + "\"}";
  const std::string zhuge = "\x01" + *storage::zstd_compress(huge);
  EXPECT_FALSE(db.extract_stored_field(zhuge, "s").has_value());
  EXPECT_TRUE(db.extract_stored_fields(zhuge, names).empty());

  const NodeId tid = plant(db, "t/1", text);
  const NodeId bid = plant(db, "t/2", binary);
  // No value means the record is not binary, while a binary record without the asked names gives
  // an empty object.
  EXPECT_FALSE(db.try_vlbin_node_fields(tid, names).has_value());
  EXPECT_EQ(*db.try_vlbin_node_fields(bid, names), json::Value::parse(R"({"a":1,"b":"x"})"));
  const std::vector<std::string> none = {"q"};
  EXPECT_EQ(*db.try_vlbin_node_fields(bid, none), json::Value::object());
}

TEST(StoredFields, StringsByPath) {
  // One map gathers all four calls; the last argument is the id paired with each string.
  StringFields out;
  extract_string_fields(json::Value::parse(R"({"title":"A","tags":["x","y"],"meta":{"lang":"en"},"n":3})"), "",
                        out, 5);
  extract_string_fields(json::Value("hello"), "", out, 6);
  extract_string_fields(json::Value::parse(R"(["a",["b"]])"), "", out, 7);
  extract_string_fields(json::Value::parse(R"({"title":"B"})"), "", out, 8);
  using Pairs = std::vector<std::pair<uint64_t, std::string>>;
  EXPECT_EQ(out.at("meta.lang"), (Pairs{{5, "en"}}));
  EXPECT_EQ(out.at("tags[0]"), (Pairs{{5, "x"}}));
  EXPECT_EQ(out.at("tags[1]"), (Pairs{{5, "y"}}));
  EXPECT_EQ(out.at("title"), (Pairs{{5, "A"}, {8, "B"}}));
  EXPECT_EQ(out.at("<root>"), (Pairs{{6, "hello"}}));
  EXPECT_EQ(out.at("[0]"), (Pairs{{7, "a"}}));
  EXPECT_EQ(out.at("[1][0]"), (Pairs{{7, "b"}}));
  // title, two tags, meta.lang, <root>, [0] and [1][0]; the number "n" adds no path.
  EXPECT_EQ(out.size(), 7u);
}

}  // namespace
}  // namespace velkora::core
