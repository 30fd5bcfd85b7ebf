/*
 * Checks what CoreDB reports about its own contents: the collections in use, their members, and
 * the edge types that leave or connect them. The tests store small JSON payloads, link nodes by
 * key and read the catalog back. A node belongs to the collection named by the string in its
 * "_collection" member; collections are looked up by the seahash of their name and members are
 * listed by the seahash of their key.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/core_db.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

using Triple = std::tuple<std::string, std::string, std::string>;
using Names = std::vector<std::string>;

class CatalogTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper, so the calling test continues.
  void put(const std::string& key, const std::string& coll) {
    ASSERT_TRUE(db_.put(key, R"({"_collection":")" + coll + "\"}").ok()) << key;
  }

  CoreDB db_;
};

TEST_F(CatalogTest, Empty) {
  EXPECT_TRUE(db_.collection_names().empty());
  EXPECT_TRUE(db_.edge_schema().empty());
  EXPECT_TRUE(db_.edge_types_from_collection("users").empty());
  EXPECT_EQ(db_.collection_name(seahash("users")), nullptr);
  EXPECT_EQ(db_.collection_members(seahash("users")), nullptr);
}

TEST_F(CatalogTest, CollectionNamesAndMembers) {
  put("u1", "users");
  put("o1", "orders");
  put("u2", "users");
  put("o2", "orders");
  put("z", "Zeta");  // upper case sorts first bytewise
  ASSERT_TRUE(db_.put("loose", R"({"name":"x"})").ok());
  ASSERT_TRUE(db_.put("odd", R"({"_collection":7})").ok());
  ASSERT_TRUE(db_.put("odd2", R"({"_collection":["users"]})").ok());
  // The last three nodes add no name: one has no "_collection" member, and the other two hold a
  // number and an array there.
  EXPECT_EQ(db_.collection_names(), (Names{"Zeta", "orders", "users"}));

  const uint64_t users = seahash("users");
  ASSERT_NE(db_.collection_name(users), nullptr);
  EXPECT_EQ(*db_.collection_name(users), "users");
  ASSERT_NE(db_.collection_members(users), nullptr);
  EXPECT_EQ(*db_.collection_members(users), (std::vector<NodeId>{seahash("u1"), seahash("u2")}));

  db_.remove("z");
  EXPECT_EQ(db_.collection_names(), (Names{"orders", "users"}));
  EXPECT_EQ(db_.collection_name(seahash("Zeta")), nullptr);
  // A collection that has lost its last member keeps an empty list, though its name is gone; null
  // is for one that never had members.
  ASSERT_NE(db_.collection_members(seahash("Zeta")), nullptr);
  EXPECT_TRUE(db_.collection_members(seahash("Zeta"))->empty());
  EXPECT_EQ(db_.collection_members(seahash("never")), nullptr);
}

TEST_F(CatalogTest, EdgeTypesFromCollection) {
  put("u1", "users");
  put("u2", "users");
  put("o1", "orders");
  db_.link("u1", "u2", "likes");
  db_.link("u2", "o1", "knows");
  db_.link("u1", "u2", "knows");
  db_.link("u1", "nowhere", "Follows");  // the target need not be stored
  db_.link("o1", "u1", "owned_by");      // entering users: not counted
  db_.link("loose", "u1", "points");
  // Each type appears once, in bytewise order, although "knows" leaves both u1 and u2.
  EXPECT_EQ(db_.edge_types_from_collection("users"), (Names{"Follows", "knows", "likes"}));
  EXPECT_EQ(db_.edge_types_from_collection("orders"), Names{"owned_by"});
  // The node "loose" was never stored, and the empty name must not gather edges from such sources.
  EXPECT_TRUE(db_.edge_types_from_collection("").empty());
  EXPECT_TRUE(db_.edge_types_from_collection("nobody").empty());

  db_.unlink("u1", "nowhere", "Follows");
  EXPECT_EQ(db_.edge_types_from_collection("users"), (Names{"knows", "likes"}));
}

TEST_F(CatalogTest, EdgeSchemaSortedOnAllThree) {
  put("a1", "a");
  put("a2", "a");
  put("b1", "b");
  put("c1", "c");
  ASSERT_TRUE(db_.put("loose", "{}").ok());
  db_.link("b1", "a1", "knows");
  db_.link("a1", "a2", "likes");
  db_.link("a1", "b1", "knows");
  db_.link("a2", "b1", "knows");  // same triple again
  db_.link("a1", "b1", "knows");
  db_.link("a2", "c1", "knows");  // same from and type, "to" decides
  db_.link("a2", "a2", "follows");
  db_.link("a1", "ghost", "knows");   // target not stored
  db_.link("a1", "loose", "knows");   // target in no collection
  db_.link("loose", "a1", "knows");   // source in no collection
  const std::vector<Triple> want = {
      {"a", "follows", "a"}, {"a", "knows", "b"}, {"a", "knows", "c"},
      {"a", "likes", "a"},   {"b", "knows", "a"},
  };
  // Ten links give five triples: three lack a collection at one end, and three of the other seven
  // are the same a, knows, b.
  EXPECT_EQ(db_.edge_schema(), want);
}

}  // namespace
}  // namespace velkora::core
