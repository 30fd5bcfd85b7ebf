/*
 * Tests what removing a node takes with it, and how vectors are stored, refused and logged. A
 * removal has to reach the edges in both directions, the collection's member list and name, the
 * B-trees, the vectors and the text indexes, while leaving other nodes' entries as they were. The
 * logging tests read the write-ahead log back and compare its entries in order, since replay
 * applies them. Text indexes are changed in place for a few removals, but a long replay marks them
 * as deferred, and flush_deferred_indexes() must then run to bring them up to date.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bm25/index.h"
#include "core/core_db.h"
#include "core/core_fixture.h"
#include "core/wal_capture.h"
#include "search/search_index.h"
#include "text_index/gin.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

using storage::wal::WalEntry;
using testing::LoggedDb;
using testing::TempDir;

// Every (from, to, type) edge naming `id` in either direction, counted over
// both adjacency maps.
size_t entries_naming(const CoreDB& db, NodeId id) {
  // An edge between two stored lists shows up once in the forward map and once in the reverse one,
  // so a->b adds 2 for either end. Checking both owner and neighbour also catches an edge left
  // behind in the list of the other node.
  size_t n = 0;
  for (const auto* map : {&db.edge_store.fwd(), &db.edge_store.rev()}) {
    for (const auto& [owner, list] : *map) {
      for (const auto& e : list) n += (owner == id || e.neighbour == id);
    }
  }
  return n;
}

// ASSERT_TRUE returns only from this helper. A failed put marks the test as failed, but the
// calling test still runs on.
void put_ok(CoreDB& db, std::string_view key, std::string_view text) {
  ASSERT_TRUE(db.put(key, text).ok()) << key;
}

TEST(Remove, UnknownKeyIsLoggedAndChangesNothing) {
  LoggedDb l;
  put_ok(l.db, "a", "{}");
  l.db.link("a", "ghost", "t");
  l.db.link("ghost", "a", "t");
  l.db.remove("ghost");
  EXPECT_EQ(l.db.node_count(), 1u);
  EXPECT_EQ(l.db.edge_count(), 2u);  // edges naming an unstored key stay
  auto log = l.logged();
  // One put, two links and the remove. The removal is logged even though no node "ghost" was
  // stored.
  ASSERT_EQ(log.size(), 4u);
  ASSERT_TRUE(log[3].is<WalEntry::Remove>());
  EXPECT_EQ(log[3].get_if<WalEntry::Remove>()->slug, "ghost");
}

TEST(Remove, DropsEveryEdgeOfTheNode) {
  CoreDB db;
  for (const char* k : {"a", "b", "c"}) put_ok(db, k, "{}");
  db.link("a", "b", "t");
  db.link("a", "b", "t");  // parallel
  db.link("c", "a", "u");
  db.link("a", "a", "self");
  db.link("b", "c", "t");
  db.link("c", "b", "u");
  db.remove("a");
  EXPECT_EQ(entries_naming(db, seahash("a")), 0u);
  // Six edges were linked. Both parallel a->b edges, c->a and the self edge go, which leaves b->c
  // and c->b.
  EXPECT_EQ(db.edge_count(), 2u);
  EXPECT_EQ(db.fwd_edges(seahash("b")).size(), 1u);
  EXPECT_EQ(db.rev_edges(seahash("b")).size(), 1u);
  EXPECT_FALSE(db.contains("a"));

  // Stored again, the node starts without edges.
  put_ok(db, "a", "{}");
  EXPECT_TRUE(db.fwd_edges(seahash("a")).empty());
  EXPECT_TRUE(db.rev_edges(seahash("a")).empty());
}

TEST(Remove, CollectionMembershipAndName) {
  CoreDB db;
  put_ok(db, "u1", R"({"_collection":"users"})");
  put_ok(db, "u2", R"({"_collection":"users"})");
  put_ok(db, "u3", R"({"_collection":"users"})");
  put_ok(db, "o1", R"({"_collection":"orders"})");
  const uint64_t users = seahash("users"), orders = seahash("orders");

  // Taking out the middle member must keep the order of the others.
  db.remove("u2");
  ASSERT_NE(db.collection_members(users), nullptr);
  EXPECT_EQ(*db.collection_members(users), (std::vector<NodeId>{seahash("u1"), seahash("u3")}));
  ASSERT_NE(db.collection_name(users), nullptr);

  // "o1" was the only member of orders, so the collection's name goes with it. Code that looks up
  // members must therefore accept an empty list without a name.
  db.remove("o1");
  EXPECT_EQ(db.collection_names(), std::vector<std::string>{"users"});
  EXPECT_EQ(db.collection_name(orders), nullptr);
  ASSERT_NE(db.collection_members(orders), nullptr);  // the entry stays, empty
  EXPECT_TRUE(db.collection_members(orders)->empty());

  // A new member brings the name back and reuses the emptied list.
  put_ok(db, "o2", R"({"_collection":"orders"})");
  ASSERT_NE(db.collection_name(orders), nullptr);
  EXPECT_EQ(*db.collection_name(orders), "orders");
  EXPECT_EQ(*db.collection_members(orders), std::vector<NodeId>{seahash("o2")});
}

TEST(Remove, BTreeEntries) {
  CoreDB db;
  const uint64_t people = seahash("people");
  // Indexing with [] creates empty trees, and it has to happen before the puts so that the puts
  // fill them.
  db.btree_indexes[{people, "age"}];
  db.btree_indexes[{people, "tags"}];
  db.btree_indexes[{seahash("other"), "age"}];
  put_ok(db, "p1", R"({"_collection":"people","age":30,"tags":"x"})");
  put_ok(db, "p2", R"({"_collection":"people","age":30,"tags":["x"]})");
  put_ok(db, "p3", R"({"_collection":"people"})");
  put_ok(db, "p4", R"({"_collection":"people","age":{"y":1},"tags":null})");
  put_ok(db, "q1", R"({"_collection":"other","age":30})");
  // After the puts, age holds 30 -> p1, p2 and null -> p3, while tags holds "x" -> p1 and null ->
  // p3, p4. The array in p2 and the object in p4 are not indexed. The references stay in use
  // across the removals, so a tree that runs empty must stay in the map.
  const BTree& age = db.btree_indexes.at({people, "age"});
  const BTree& tags = db.btree_indexes.at({people, "tags"});
  const BTree& other = db.btree_indexes.at({seahash("other"), "age"});
  ASSERT_EQ(age.at(FieldKey::number(30)).size(), 2u);

  db.remove("p1");
  EXPECT_EQ(age.at(FieldKey::number(30)), std::vector<NodeId>{seahash("p2")});
  // p1 was the only node under "x", so the key itself goes and no empty list is left behind.
  EXPECT_FALSE(tags.contains(FieldKey::str("x")));

  // An object value was never indexed; removal leaves that index alone.
  db.remove("p4");
  EXPECT_EQ(age.at(FieldKey::null()), std::vector<NodeId>{seahash("p3")});
  EXPECT_EQ(tags.at(FieldKey::null()), std::vector<NodeId>{seahash("p3")});

  db.remove("p3");  // absent fields were listed under Null
  EXPECT_FALSE(age.contains(FieldKey::null()));
  EXPECT_FALSE(tags.contains(FieldKey::null()));

  db.remove("p2");
  EXPECT_TRUE(age.empty());
  EXPECT_TRUE(tags.empty());
  // Same field and same value, but another collection: its tree must not be touched by removals
  // from people.
  EXPECT_EQ(other.at(FieldKey::number(30)), std::vector<NodeId>{seahash("q1")});
}

// Two keys with one hash cannot both be stored; a remove of the other key
// must leave the stored node alone. The collision is made by filing the
// node "x" under the id of "y".
TEST(Remove, KeyWithSameHashRemovesNothing) {
  CoreDB db;
  put_ok(db, "x", R"({"_collection":"c"})");
  db.link("y", "z", "t");
  // extract() takes the node out of the map, so it is stored only once afterwards, under the id of
  // "y" and still with slug "x". The edge linked above also hangs on the id of "y", which lets the
  // test see whether the refused removal touched edges.
  NodeData moved = std::move(db.nodes.extract(db.nodes.find(seahash("x"))).mapped());
  db.nodes.insert_or_assign(seahash("y"), std::move(moved));

  db.remove("y");
  ASSERT_NE(db.node_data(seahash("y")), nullptr);
  EXPECT_EQ(db.node_data(seahash("y"))->slug, "x");
  EXPECT_EQ(db.edge_count(), 1u);
  EXPECT_EQ(db.collection_names(), std::vector<std::string>{"c"});
}

TEST(Remove, NodeWithoutCollection) {
  CoreDB db;
  // A "_collection" that is not a string puts the node in no collection, so the removal has no
  // member list to update.
  put_ok(db, "n", R"({"_collection":5})");
  ASSERT_TRUE(db.put_vector("n", "emb", {1, 2}).ok());
  ASSERT_TRUE(db.put_vector("n", "other", {3}).ok());
  // "m" has a vector but no node; removing "n" must leave that vector in the shared "emb" store.
  ASSERT_TRUE(db.put_vector("m", "emb", {4, 5}).ok());
  db.link("n", "m", "t");
  db.remove("n");
  EXPECT_EQ(db.node_count(), 0u);
  EXPECT_EQ(db.edge_count(), 0u);
  EXPECT_FALSE(db.vector_stores.at("emb")->get(seahash("n")).has_value());
  EXPECT_FALSE(db.vector_stores.at("other")->get(seahash("n")).has_value());
  EXPECT_TRUE(db.vector_stores.at("emb")->get(seahash("m")).has_value());
  EXPECT_TRUE(db.coll_members.empty());
}

// Search-index and GIN upkeep is deferred while deferral is on, and skipped
// during replay. The GIN entry holds no index: with deferral on, removal
// only records its name.
TEST(Remove, LeavesTheTextIndexesAtOnceWithoutARebuild) {
  // Also inside a statement that defers rebuilds, and while replaying: the
  // removed document goes out of each index, nothing waits for a rebuild.
  for (const bool replaying : {false, true}) {
    CoreDB db;
    // The schema is set before the puts so that they maintain the title indexes. BM25 gets an
    // explicit build further down, once the documents are there.
    sql::TableSchema schema;
    schema.collection = "docs";
    schema.indexes.search = {{"title"}};
    schema.indexes.fulltext = {"title"};
    schema.indexes.bm25 = {"title"};
    db.schemas["docs"] = schema;
    put_ok(db, "docs/1", R"({"_collection":"docs","title":"pizza oven"})");
    put_ok(db, "docs/2", R"({"_collection":"docs","title":"pizza"})");
    // A replay writing a tenth of the nodes would leave the indexes to a
    // build at its end: one write among these is less.
    for (int i = 0; i < 20; ++i) put_ok(db, "misc/" + std::to_string(i), R"({"_collection":"misc"})");
    db.build_bm25_index("title");
    // Raw pointers kept to compare later: a rebuild that swapped in a new index object would show
    // up as a different address.
    const auto* gin = db.gin_indexes.at("title").get();
    const auto* search = db.search_indexes.at("docs").get();
    db.defer_index_builds = true;
    db.replaying = replaying;
    db.remove_raw("docs/1");
    // 2 docs and 20 misc nodes, less the one removed.
    EXPECT_EQ(db.node_count(), 21u);
    EXPECT_TRUE(db.deferred_search.empty());
    EXPECT_TRUE(db.deferred_gin.empty());
    EXPECT_TRUE(db.deferred_bm25.empty());
    // The same objects, changed in place.
    EXPECT_EQ(db.gin_indexes.at("title").get(), gin);
    EXPECT_EQ(db.search_indexes.at("docs").get(), search);
    EXPECT_EQ(gin->doc_count(), 1u);
    // Only docs/1 held "oven", so no match may remain, while "pizza" must still find docs/2.
    EXPECT_TRUE(gin->ilike("%oven%", std::nullopt).empty());
    EXPECT_EQ(gin->ilike("%pizza%", std::nullopt), std::vector<uint64_t>{seahash("docs/2")});
    EXPECT_EQ(search->doc_count(), 1u);
    EXPECT_FALSE(search->doc_index().contains(seahash("docs/1")));
    EXPECT_EQ(search->search("oven").cardinality(), 0u);
    EXPECT_EQ(search->search("pizza").cardinality(), 1u);
    EXPECT_FALSE(db.bm25_indexes.at("title")->contains(seahash("docs/1")));
  }
}

TEST(Remove, ALongReplayLeavesTheTextIndexesToOneBuildAtItsEnd) {
  CoreDB db;
  sql::TableSchema schema;
  schema.collection = "docs";
  schema.indexes.search = {{"title"}};
  schema.indexes.fulltext = {"title"};
  db.schemas["docs"] = schema;
  for (int i = 0; i < 30; ++i) {
    put_ok(db, "docs/" + std::to_string(i), R"({"_collection":"docs","title":"pizza )" + std::to_string(i) + "\"}");
  }
  // Switched on only after the 30 puts, so these do not count towards the replay's writes.
  db.replaying = true;
  for (int i = 0; i < 2; ++i) db.remove_raw("docs/" + std::to_string(i));
  // The limit is a tenth of the nodes: 2 * 10 is below 28, but with the third removal 3 * 10
  // passes 27, and both indexes are marked for a build.
  EXPECT_TRUE(db.deferred_gin.empty());  // 2 writes, 28 nodes left
  db.remove_raw("docs/2");               // 3 writes, 27 left
  EXPECT_EQ(db.deferred_gin, std::set<std::string>{"title"});
  EXPECT_EQ(db.deferred_search, std::set<std::string>{"docs"});
  db.replaying = false;
  // Needed after the replay: the deferred indexes are built here from the 27 documents left, with
  // no changes pending on top.
  db.flush_deferred_indexes();
  EXPECT_EQ(db.gin_indexes.at("title")->doc_count(), 27u);
  EXPECT_EQ(db.search_indexes.at("docs")->doc_count(), 27u);
  EXPECT_EQ(db.search_indexes.at("docs")->pending_changes(), 0u);
}

TEST(PutVector, StoresAndLogs) {
  LoggedDb l;
  // A vector may be stored before its node exists. The later put of "{}" keeps it and logs no
  // removal, so the log holds two vector entries and one put.
  ASSERT_TRUE(l.db.put_vector("later", "emb", {1.0f, -2.5f}).ok());
  ASSERT_TRUE(l.db.put_vector("later", "emb", {3.0f, 4.0f}).ok());  // replaces
  put_ok(l.db, "later", "{}");
  auto v = l.db.vector_stores.at("emb")->get(seahash("later"));
  ASSERT_TRUE(v.has_value());
  // Copied into a std::vector because the store's result is compared element by element.
  EXPECT_EQ(std::vector<float>(v->begin(), v->end()), (std::vector<float>{3.0f, 4.0f}));
  EXPECT_TRUE(l.db.hnsw_indexes.empty());  // no schema declares the field

  auto log = l.logged();
  ASSERT_EQ(log.size(), 3u);
  // The log keeps the first vector too, although the second has replaced it in the store.
  const auto* pv = log[0].get_if<WalEntry::PutVector>();
  ASSERT_NE(pv, nullptr);
  EXPECT_EQ(pv->slug, "later");
  EXPECT_EQ(pv->field, "emb");
  EXPECT_EQ(pv->data, (std::vector<float>{1.0f, -2.5f}));
}

TEST(PutVector, RefusedBeforeLogging) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string field;
    std::vector<float> vec;
  };
  // Seven bad field names, then five bad vectors: empty, 65536 long, of the wrong length, and with
  // a NaN or an infinity. The name with a NUL is given its length of 3, as a plain literal would
  // end at the NUL.
  const std::vector<Case> cases = {
      {"", {1, 2, 3}},
      {".", {1, 2, 3}},
      {"..", {1, 2, 3}},
      {"a/b", {1, 2, 3}},
      {"a\\b", {1, 2, 3}},
      {std::string("a\0b", 3), {1, 2, 3}},
      {std::string(201, 'f'), {1, 2, 3}},
      {"emb", {}},
      {"emb", std::vector<float>(65536, 1.0f)},
      {"emb", {1, 2}},  // the field holds vectors of 3
      {"emb", {1, nan, 3}},
      {"emb", {1, 2, -inf}},
  };
  LoggedDb l;
  // This first vector fixes the length of "emb" at 3, which is what makes the two-element case
  // fail.
  ASSERT_TRUE(l.db.put_vector("k", "emb", {1, 2, 3}).ok());
  for (const auto& c : cases) {
    Status st = l.db.put_vector("k", c.field, c.vec);
    EXPECT_FALSE(st.ok()) << c.field << " " << c.vec.size();
  }
  // No refused name may leave a store behind, the stored vector keeps its values, and the log
  // holds only the first put.
  EXPECT_EQ(l.db.vector_stores.size(), 1u);
  auto v = l.db.vector_stores.at("emb")->get(seahash("k"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(std::vector<float>(v->begin(), v->end()), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(l.logged().size(), 1u);
}

TEST(PutVector, DirectoryStoreReadsBack) {
  // Declared before the database, so it is destroyed after it.
  TempDir dir;
  CoreDB db;
  // Set before the first put_vector, which creates the field's store; that store is then on disk,
  // in a file named after the field.
  db.data_dir = dir.path();
  ASSERT_TRUE(db.put_vector("k", "emb", {0.5f, 1.5f}).ok());
  ASSERT_TRUE(db.vector_stores.at("emb")->is_disk());
  auto v = db.vector_stores.at("emb")->get(seahash("k"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(std::vector<float>(v->begin(), v->end()), (std::vector<float>{0.5f, 1.5f}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "vectors_emb.bin"));

  put_ok(db, "k", "{}");
  db.remove("k");
  EXPECT_FALSE(db.vector_stores.at("emb")->get(seahash("k")).has_value());
}

TEST(ValueAsF32Vec, Cases) {
  struct Case {
    const char* json;
    std::optional<std::vector<float>> want;
  };
  // One element that is not a number refuses the whole array, and so does an empty array. Numbers
  // are rounded to the nearest float: 18446744073709551615 becomes 2^64, about 1.8446744e19.
  const std::vector<Case> cases = {
      {"[1, 2.5, -3]", std::vector<float>{1.0f, 2.5f, -3.0f}},
      {"[18446744073709551615]", std::vector<float>{1.8446744e19f}},
      {"[0.1]", std::vector<float>{0.1f}},
      {"[]", std::nullopt},
      {"[1, \"x\"]", std::nullopt},
      {"[1, null]", std::nullopt},
      {"[[1]]", std::nullopt},
      {"5", std::nullopt},
      {"null", std::nullopt},
      {"{\"a\":1}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    EXPECT_EQ(CoreDB::value_as_f32_vec(*v), c.want) << c.json;
  }
}

// What each write that takes a vector logs after the row's own entry: one
// removal per member it takes, which replay applies.
TEST(VectorRemoval, LoggedAfterTheWriteThatTakesIt) {
  // Each case starts from a row t/a that has a vector in "emb". A write that leaves the member
  // out, or sets it to something other than a vector, logs a removal; one that gives a new vector
  // logs put_vector instead. With several rows only t/a gets a removal, as t/b never had a vector.
  // In logical mode an update entry stands in for the row's put.
  struct Case {
    const char* name;
    std::vector<const char*> sql;  // a put when it starts with '{'
    std::vector<std::string> logged;  // kind and key (and field) per entry
  } cases[] = {
      {"put of the node", {R"({"_collection":"t","n":1})"}, {"put t/a", "remove_vector t/a emb"}},
      {"UPDATE to NULL", {"UPDATE t SET emb = NULL WHERE _key = 'a'"}, {"put t/a", "remove_vector t/a emb"}},
      {"UPDATE to text, logical",
       {"SET WAL_MODE = logical", "UPDATE t SET emb = 'x' WHERE _key = 'a'"},
       {"update", "remove_vector t/a emb"}},
      {"UPDATE of another member", {"UPDATE t SET n = 2 WHERE _key = 'a'"}, {"put t/a"}},
      {"INSERT without it", {"INSERT INTO t (_key, n) VALUES ('a', 3)"}, {"put t/a", "remove_vector t/a emb"}},
      {"INSERT with it", {"INSERT INTO t (_key, emb) VALUES ('a', [0, 1])"}, {"put t/a", "put_vector t/a emb"}},
      {"INSERT of rows", {"INSERT INTO t (_key, n) VALUES ('a', 3), ('b', 4)"},
       {"put t/a", "remove_vector t/a emb", "put t/b"}},
  };
  // Turns an entry into the short text used in the table. An entry of another kind becomes
  // "other", which no case expects, so a stray entry fails the comparison.
  auto text = [](const WalEntry& e) -> std::string {
    if (const auto* p = e.get_if<WalEntry::Put>()) return "put " + p->slug;
    if (const auto* v = e.get_if<WalEntry::PutVector>()) return "put_vector " + v->slug + " " + v->field;
    if (const auto* r = e.get_if<WalEntry::RemoveVector>()) return "remove_vector " + r->slug + " " + r->field;
    if (e.is<WalEntry::Update>()) return "update";
    return "other";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, so neither its log nor a changed WAL_MODE carries over.
    LoggedDb l;
    // The row with _key 'a' in collection t is stored as "t/a", the key the put case writes to
    // directly.
    ASSERT_TRUE(l.db.execute("INSERT INTO t (_key, emb) VALUES ('a', [1, 0])").ok());
    const size_t before = 2;  // the row and its vector
    for (const char* sql : c.sql) {
      if (sql[0] == '{') {
        ASSERT_TRUE(l.db.put("t/a", sql).ok());
      } else {
        ASSERT_TRUE(l.db.execute(sql).ok()) << sql;
      }
    }
    const std::vector<WalEntry> logged = l.logged();
    // Guards the loop below, which skips the setup's two entries and compares only what the case's
    // own writes logged.
    ASSERT_GE(logged.size(), before);
    std::vector<std::string> got;
    for (size_t i = before; i < logged.size(); ++i) got.push_back(text(logged[i]));
    EXPECT_EQ(got, c.logged);
  }
}

}  // namespace
}  // namespace velkora::core
