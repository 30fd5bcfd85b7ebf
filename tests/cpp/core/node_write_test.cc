#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/core_fixture.h"
#include "query/raw_json.h"
#include "query/result_set.h"
#include "storage/wal_file.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

using testing::FixedClock;
using testing::TempDir;

TEST(FieldKey, Order) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Ascending order, each key distinct from the next.
  const std::vector<FieldKey> ascending = {
      FieldKey::null(),          FieldKey::boolean(false), FieldKey::boolean(true),
      FieldKey::number(-nan),    FieldKey::number(-inf),   FieldKey::number(-1.5),
      FieldKey::number(-0.0),    FieldKey::number(0.0),    FieldKey::number(1.0),
      FieldKey::number(inf),     FieldKey::number(nan),    FieldKey::str(""),
      FieldKey::str("a"),        FieldKey::str("ab"),      FieldKey::str("b"),
      FieldKey::str("\xC3\xA9"),
  };
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1]) << i;
    EXPECT_NE(ascending[i], ascending[i + 1]) << i;
  }
}

TEST(FieldKey, FromJson) {
  auto key = [](const char* text) { return FieldKey::from_json(json::Value::parse(text)); };
  EXPECT_EQ(key("1"), key("1.0"));
  EXPECT_NE(key("0"), key("-0.0"));
  // Two integers above 2^53 that round to the same double are one key.
  EXPECT_EQ(key("9007199254740993"), key("9007199254740992"));
  EXPECT_EQ(key("-5"), FieldKey::number(-5));
  EXPECT_FALSE(key("[1]").has_value());
  EXPECT_FALSE(key("{}").has_value());
  EXPECT_EQ(key("null"), FieldKey::null());
}

class NodeWriteTest : public ::testing::Test {
 protected:
  FixedClock clock_{1700000000123};
  CoreDB db_;
};

TEST_F(NodeWriteTest, SplicesSystemFieldsInOrder) {
  ASSERT_TRUE(db_.put("users/u1", R"({"name":"Ann"})").ok());
  EXPECT_EQ(*db_.get("users/u1"),
            R"({"name":"Ann","_updated_unix":1700000000123,"_created_unix":1700000000123,)"
            R"("_id":"users/u1","_key":"u1"})");
  EXPECT_TRUE(db_.collection_names().empty());
}

TEST_F(NodeWriteTest, KeyPart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b/c", "b/c"}, {"abc", "abc"}, {"users/", ""}, {"q\"x/y\\z", "y\\z"}};
  for (const auto& [key, part] : cases) {
    ASSERT_TRUE(db_.put(key, "{}").ok()) << key;
    auto payload = db_.get_payload(seahash(key));
    ASSERT_TRUE(payload.has_value()) << key;
    EXPECT_EQ((*payload)["_key"], part) << key;
    EXPECT_EQ((*payload)["_id"], key) << key;
  }
}

TEST_F(NodeWriteTest, OwnFieldsKeptUpdatedReplaced) {
  ASSERT_TRUE(db_.put("k/1", R"({"_id":"x","_key":"y","_created_unix":5,"_updated_unix":6})").ok());
  EXPECT_EQ(*db_.get("k/1"), R"({"_id":"x","_key":"y","_created_unix":5,"_updated_unix":1700000000123})");
}

TEST_F(NodeWriteTest, NestedSystemFieldsUntouched) {
  ASSERT_TRUE(db_.put("k/1", R"({"o":{"_id":"in","_updated_unix":1}})").ok());
  auto p = *db_.get_payload(seahash("k/1"));
  EXPECT_EQ(p["o"], json::Value::parse(R"({"_id":"in","_updated_unix":1})"));
  EXPECT_EQ(p["_id"], "k/1");
}

TEST_F(NodeWriteTest, CreatedKeptAcrossPuts) {
  ASSERT_TRUE(db_.put("k/1", R"({"v":1})").ok());
  clock_.set(1700000009999);
  ASSERT_TRUE(db_.put("k/1", R"({"v":2})").ok());
  auto p = *db_.get_payload(seahash("k/1"));
  EXPECT_EQ(p["_created_unix"], 1700000000123);
  EXPECT_EQ(p["_updated_unix"], 1700000009999);

  // A stored creation time that is not an integer is replaced by now.
  for (const char* bad : {R"({"_created_unix":1.5})", R"({"_created_unix":"x"})"}) {
    ASSERT_TRUE(db_.put("k/2", bad).ok());
    ASSERT_TRUE(db_.put("k/2", "{}").ok());
    EXPECT_EQ((*db_.get_payload(seahash("k/2")))["_created_unix"], 1700000009999) << bad;
  }
}

TEST_F(NodeWriteTest, CollectionMembershipAndBtrees) {
  const uint64_t users = seahash("users");
  const uint64_t staff = seahash("staff");
  db_.btree_indexes[{users, "age"}];
  db_.btree_indexes[{staff, "age"}];

  ASSERT_TRUE(db_.put("p/1", R"({"_collection":"users","age":30})").ok());
  ASSERT_TRUE(db_.put("p/2", R"({"_collection":"users"})").ok());
  ASSERT_TRUE(db_.put("p/3", R"({"_collection":"users","age":[1]})").ok());
  ASSERT_TRUE(db_.put("p/4", R"({"_collection":""})").ok());
  ASSERT_TRUE(db_.put("p/5", R"({"_collection":7})").ok());

  const BTree& ut = db_.btree_indexes[{users, "age"}];
  EXPECT_EQ(ut.at(FieldKey::number(30)), std::vector<NodeId>{seahash("p/1")});
  EXPECT_EQ(ut.at(FieldKey::null()), std::vector<NodeId>{seahash("p/2")});
  EXPECT_EQ(ut.size(), 2u);  // the array value is not indexed
  EXPECT_EQ(*db_.collection_members(users),
            (std::vector<NodeId>{seahash("p/1"), seahash("p/2"), seahash("p/3")}));
  EXPECT_EQ(db_.node_data(seahash("p/4"))->collection(), "");
  EXPECT_EQ(db_.node_data(seahash("p/5"))->collection(), "");

  // Moving p/1 to staff takes it out of users (members and B-trees).
  ASSERT_TRUE(db_.put("p/1", R"({"_collection":"staff","age":30})").ok());
  EXPECT_FALSE((db_.btree_indexes[{users, "age"}].contains(FieldKey::number(30))));
  EXPECT_EQ((db_.btree_indexes[{staff, "age"}].at(FieldKey::number(30))), std::vector<NodeId>{seahash("p/1")});
  EXPECT_EQ(*db_.collection_members(users), (std::vector<NodeId>{seahash("p/2"), seahash("p/3")}));
  EXPECT_EQ(*db_.collection_members(staff), std::vector<NodeId>{seahash("p/1")});
  EXPECT_EQ(db_.collection_names(), (std::vector<std::string>{"staff", "users"}));

  // Re-putting in the same collection moves the node to the end.
  ASSERT_TRUE(db_.put("p/2", R"({"_collection":"users","age":1})").ok());
  EXPECT_EQ(*db_.collection_members(users), (std::vector<NodeId>{seahash("p/3"), seahash("p/2")}));
  EXPECT_FALSE((db_.btree_indexes[{users, "age"}].contains(FieldKey::null())));
}

struct Refusal {
  const char* text;
  const char* message;
};

// Overwrites, moves and removals in a random order, many more than the
// collection holds: the member list keeps the order of a list that drops a
// node where it was and appends it on every write.
TEST_F(NodeWriteTest, MemberOrderThroughManyOverwrites) {
  std::mt19937 rng(11);
  std::vector<NodeId> users_model;
  std::vector<NodeId> staff_model;
  for (int step = 0; step < 4000; ++step) {
    const std::string key = "p/" + std::to_string(rng() % 150);
    const NodeId id = seahash(key);
    std::erase(users_model, id);
    std::erase(staff_model, id);
    switch (rng() % 5) {
      case 0:
        db_.remove(key);
        break;
      case 1:
        ASSERT_TRUE(db_.put(key, R"({"_collection":"staff"})").ok());
        staff_model.push_back(id);
        break;
      default:
        ASSERT_TRUE(db_.put(key, R"({"_collection":"users","n":1})").ok());
        users_model.push_back(id);
    }
  }
  EXPECT_EQ(db_.collection_members(seahash("users"))->to_vector(), users_model);
  EXPECT_EQ(db_.collection_members(seahash("staff"))->to_vector(), staff_model);
  EXPECT_EQ(db_.node_count(), users_model.size() + staff_model.size());
  // Every node knows its slot, so removal never searches.
  for (const auto& [id, node] : db_.nodes) {
    EXPECT_TRUE(db_.collection_members(seahash(node.collection()))->holds_at(node.member_slot, id)) << node.slug;
  }
}

// Overwritten and removed records of an in-memory database are reclaimed:
// the payload bytes stay near the live ones, every node reads back the text
// it was last given, and scans see the same rows.
TEST_F(NodeWriteTest, DeadPayloadBytesAreReclaimed) {
  const std::string filler(100, 'x');
  for (int i = 0; i < 100000; ++i) {
    ASSERT_TRUE(db_.put("one", R"({"_collection":"c","v":)" + std::to_string(i) + R"(,"f":")" + filler + "\"}").ok());
  }
  EXPECT_LT(db_.payload_store.memory_bytes()->size(), size_t{3} << 20);
  EXPECT_NE(db_.get("one")->find(R"("v":99999,)"), std::string::npos);

  std::mt19937 rng(9);
  std::map<std::string, std::string> model;  // key -> text read right after its put
  for (int step = 0; step < 60000; ++step) {
    const std::string key = "k/" + std::to_string(rng() % 3000);
    if (rng() % 4 == 0) {
      db_.remove(key);
      model.erase(key);
      continue;
    }
    const std::string text = R"({"_collection":"c","n":)" + std::to_string(step) + R"(,"f":")" +
                             filler.substr(0, rng() % 100) + "\"}";
    ASSERT_TRUE(db_.put(key, text).ok());
    model[key] = *db_.get(key);
  }
  for (const auto& [key, text] : model) ASSERT_EQ(db_.get(key), text) << key;
  size_t live = db_.get("one")->size();
  for (const auto& [key, text] : model) live += text.size();
  EXPECT_LE(db_.payload_store.memory_bytes()->size(), 2 * live + (size_t{1} << 20));

  auto rows = db_.query("SELECT * FROM c");
  ASSERT_TRUE(rows.ok());
  std::vector<core::Hit> hits = std::move(rows).value().collect();
  ASSERT_EQ(hits.size(), model.size() + 1);
  for (const core::Hit& h : hits) {
    ASSERT_TRUE(h.payload.has_value());
    EXPECT_EQ(*h.payload, json::parse(*db_.get(h.slug)).value()) << h.slug;
  }
}

TEST(NodeWriteLogged, RefusedPutsAreNotLogged) {
  TempDir dir;
  const auto wal_path = dir.path() / "wal.log";
  CoreDB db;
  db.wal = std::move(storage::wal::WalWriter::open_with_format(wal_path, true)).value();
  // Plant a node under the id of "a/1" with another key: a hash collision.
  NodeData other;
  other.slug = "zz/other";
  db.nodes.insert_or_assign(seahash("a/1"), std::move(other));

  const std::vector<std::pair<std::string, Refusal>> cases = {
      {"b/1", {"[1,2]", "payload must be a JSON object"}},
      {"b/2", {"{", "EOF while parsing an object at line 1 column 1"}},
  };
  for (const auto& [key, r] : cases) {
    auto st = db.put(key, r.text);
    ASSERT_FALSE(st.ok()) << key;
    EXPECT_EQ(st.error().text(), r.message) << key;
  }
  EXPECT_EQ(db.put("a/1", "{}").error().text(),
            "hash collision: 'a/1' and existing 'zz/other' both hash to " + std::to_string(seahash("a/1")) +
                "; refusing to overwrite (rename one key)");
  // A colliding key reads as absent.
  EXPECT_FALSE(db.contains("a/1"));
  EXPECT_FALSE(db.get("a/1").has_value());

  ASSERT_TRUE(db.put("c/1", R"({"x":1})").ok());
  db.wal.reset();

  std::vector<storage::wal::WalEntry> logged;
  storage::wal::ReplayContext ctx;
  ctx.apply = [&](storage::wal::WalEntry&& e) { logged.push_back(std::move(e)); };
  auto reader = std::move(storage::wal::WalReader::open(wal_path)).value();
  auto res = std::move(reader).replay_all(ctx);
  EXPECT_FALSE(res.corrupted);
  ASSERT_EQ(logged.size(), 1u);
  // The stamped text is what the log holds.
  const auto& put = *logged[0].get_if<storage::wal::WalEntry::Put>();
  EXPECT_EQ(put.slug, "c/1");
  EXPECT_EQ(put.payload, *db.get("c/1"));
}

TEST(NodeWriteReplay, KeepsLoggedStamps) {
  FixedClock clock(2000);
  CoreDB db;
  const std::string logged = R"({"x":1,"_updated_unix":1000,"_created_unix":900,"_id":"k/1","_key":"1"})";
  ASSERT_TRUE(db.put_raw_inner("k/1", logged, json::Value::parse(logged), StampMode::kKeepStamped).ok());
  EXPECT_EQ(*db.get("k/1"), logged);
  // Unstamped texts get stamps as before.
  ASSERT_TRUE(db.put_raw_inner("k/2", R"({"x":1})", json::Value::parse(R"({"x":1})"), StampMode::kKeepStamped).ok());
  EXPECT_EQ((*db.get_payload(seahash("k/2")))["_updated_unix"], 2000);
}

// Replayed texts that do not read as an object are skipped, as they always
// were; readable ones are stored byte for byte with their collection.
TEST(NodeWriteReplay, UnreadableLoggedTextsAreSkipped) {
  FixedClock clock(2000);
  CoreDB db;
  db.replaying = true;
  const std::string good = R"({"_collection":"c","a":"x\"}","_updated_unix":1,"_created_unix":1,"_id":"k/ok","_key":"ok"})";
  const char* const bad[] = {R"({"_collection":"c","a":tru})", R"({"_collection":"c")", R"([1])", R"({"a":1}x)",
                             R"({"_collection":"c","a":[})", ""};
  int i = 0;
  for (const char* text : bad) {
    db.replay(storage::wal::WalEntry::Put{"k/" + std::to_string(i++), text});
  }
  db.replay(storage::wal::WalEntry::Put{"k/ok", good});
  db.replaying = false;
  EXPECT_EQ(db.node_count(), 1u);
  EXPECT_EQ(db.get("k/ok"), good);
  EXPECT_EQ(db.collection_members(seahash("c"))->to_vector(), std::vector<NodeId>{seahash("k/ok")});
}

// A logged put replayed from its view in place must leave what the full
// route leaves (parse the whole text, stamp what is missing unless the row was
// rewritten in place, store): the same payloads, collections and member order,
// on random texts that take either route (stamped or not, geometry, escapes,
// non-objects, moves, collisions).
TEST(NodeWriteLogged, ReplayedPutsMatchTheFullRoute) {
  FixedClock clock{1700000000123};
  const std::vector<std::string> colls = {R"("c1")", R"("c2")", R"("")", "5", "null"};
  const std::vector<std::string> extras = {
      "", R"(,"geo":{"type":"Point","coordinates":[1.5,2.5]})", R"(,"s":"caf\u00e9")",
      R"(,"s":"coordinates")", R"(,"nested":{"_id":"inner"})"};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    CoreDB fast;
    CoreDB full;
    fast.replaying = full.replaying = true;
    // A stored node under the id of "c0/k1" with another key: a collision.
    for (CoreDB* db : {&fast, &full}) {
      NodeData other;
      other.slug = "zz/other";
      db->nodes.insert_or_assign(seahash("c0/k1"), std::move(other));
    }
    std::vector<std::string> keys;
    for (int step = 0; step < 300; ++step) {
      const std::string key = "c" + std::to_string(rng() % 2) + "/k" + std::to_string(rng() % 40);
      std::string text = "{";
      std::vector<std::string> members;
      if (rng() % 6 != 0) members.push_back(R"("_collection":)" + colls[rng() % colls.size()]);
      members.push_back(R"("n":)" + std::to_string(step));
      if (rng() % 8 != 0) members.push_back(R"("_updated_unix":)" + std::to_string(1000 + step));
      if (rng() % 8 != 0) members.push_back(R"("_created_unix":900)");
      if (rng() % 8 != 0) members.push_back(R"("_id":")" + key + "\"");
      if (rng() % 8 != 0) members.push_back(R"("_key":")" + key.substr(3) + "\"");
      std::shuffle(members.begin(), members.end(), rng);
      for (size_t i = 0; i < members.size(); ++i) text += (i ? "," : "") + members[i];
      text += extras[rng() % extras.size()] + "}";
      if (rng() % 30 == 0) text = "[1,2]";
      const bool keep_place = rng() % 10 == 0;
      fast.replay_put(storage::wal::PutView{key, text, keep_place});
      auto parsed = json::parse(text);
      if (parsed.ok()) {
        // A row rewritten in place is stored as logged.
        const StampMode mode = keep_place ? StampMode::kAsLogged : StampMode::kKeepStamped;
        (void)full.put_raw_inner(key, text, std::move(parsed).value(), mode, keep_place);
      }
      keys.push_back(key);
    }
    ASSERT_EQ(fast.node_count(), full.node_count());
    for (const std::string& key : keys) ASSERT_EQ(fast.get(key), full.get(key)) << seed << " " << key;
    for (const char* coll : {"c1", "c2", "5"}) {
      const auto* a = fast.collection_members(seahash(coll));
      const auto* b = full.collection_members(seahash(coll));
      ASSERT_EQ(a == nullptr, b == nullptr) << coll;
      if (a != nullptr) EXPECT_EQ(a->to_vector(), b->to_vector()) << seed << " " << coll;
    }
    for (const std::string& key : keys) {
      auto a = fast.nodes.find(seahash(key));
      auto b = full.nodes.find(seahash(key));
      if (a == fast.nodes.end()) continue;
      EXPECT_EQ(a->second.collection(), b->second.collection()) << key;
      EXPECT_EQ(a->second.spatial_meta != nullptr, b->second.spatial_meta != nullptr) << key;
    }
  }
}

// An overwrite keeps the creation time its replaced record holds as the
// whole record reads: the last top-level member of that name, an integer,
// else the time of the overwrite. Records as text (name near the end or
// far from it), compressed and binary; the name also spelled inside
// strings, nested values and with an escape.
TEST(NodeWriteCreated, KeptAsTheWholeRecordReadsIt) {
  FixedClock clock{1700000000000};
  std::mt19937 rng(4242);
  const std::vector<std::string> values = {"17",  "-5",   "9223372036854775807", "18446744073709551615",
                                           "1.5", "\"x\"", "null",                "1e3",
                                           "-0"};
  auto doc = [&] {
    std::vector<std::string> members = {R"("_collection":"c")"};
    const int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      switch (rng() % 7) {
        case 0:
        case 1: members.push_back(R"("_created_unix":)" + values[rng() % values.size()]); break;
        case 2: members.push_back(R"("o":{"_created_unix":99})"); break;
        case 3: members.push_back(R"("a":[{"_created_unix":98},"\"_created_unix\":97"])"); break;
        case 4: members.push_back(R"("_created\u005funix":96)"); break;
        case 5: members.push_back(R"("s":"x\",\"_created_unix\":95")"); break;
        default: members.push_back(R"("p":")" + std::string(rng() % 700, 'p') + "\""); break;
      }
    }
    std::shuffle(members.begin() + 1, members.end(), rng);
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    return out + "}";
  };
  TempDir dir;
  auto opened = CoreDB::open(dir.path());
  ASSERT_TRUE(opened.ok());
  CoreDB& binary = *opened.value();
  CoreDB text;
  CoreDB packed;
  packed.payload_store.compress_records = true;
  std::vector<std::string> docs;
  for (int i = 0; i < 600; ++i) docs.push_back(doc());
  for (CoreDB* db : {&binary, &text, &packed}) {
    for (size_t i = 0; i < docs.size(); ++i) ASSERT_TRUE(db->put("c/k" + std::to_string(i), docs[i]).ok()) << docs[i];
  }
  ASSERT_TRUE(binary.compact().ok());
  clock.set(1700000005555);
  int kept = 0;
  for (CoreDB* db : {&binary, &text, &packed}) {
    for (size_t i = 0; i < docs.size(); ++i) {
      const std::string key = "c/k" + std::to_string(i);
      // The whole record, read as text.
      const std::optional<std::string> old = db->get(key);
      ASSERT_TRUE(old.has_value());
      json::Value want(int64_t{1700000005555});
      if (auto v = query::extract_field_by_search(*old, "_created_unix")) {
        if (v->is_number_integer() && (!v->is_number_unsigned() || v->get<uint64_t>() <= INT64_MAX)) {
          want = json::Value(v->get<int64_t>());
          ++kept;
        }
      }
      ASSERT_TRUE(db->put(key, R"({"v":1})").ok());
      EXPECT_EQ((*db->get_payload(seahash(key)))["_created_unix"], want) << *old;
    }
  }
  EXPECT_GT(kept, 600);
}

TEST(CoreDBFailure, RefusesCallsAfterFatalFailure) {
  CoreDB db;
  EXPECT_TRUE(db.check_usable().ok());
  db.mark_failed("velkora: WAL fsync failed — disk error: boom");
  auto st = db.check_usable();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("must be reopened"), std::string::npos);
  EXPECT_NE(st.error().message.find("boom"), std::string::npos);
}

}  // namespace
}  // namespace velkora::core
