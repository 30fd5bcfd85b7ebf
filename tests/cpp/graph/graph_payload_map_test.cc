// Payload maps: whole payloads or the needed members, read from the records'
// last bytes only when those settle every member.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_db.h"
#include "graph/graph_payload_map.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

using json::Value;

TEST(GraphPayloadMap, WholeAndFieldReads) {
  core::CoreDB db;
  const std::string filler(6000, 'z');
  // "y" only near the start of a long record; "x" a long string whose end
  // looks like a member "y" to a search of the last bytes.
  const std::string trap = R"({"_collection":"t","y":2,"x":")" + filler + R"(,\"y\":1,\"w\":3"})";
  const std::pair<const char*, std::string> docs[] = {
      {"t/short", R"({"_collection":"t","y":5,"w":1})"},
      {"t/head", R"({"_collection":"t","y":7,"pad":")" + filler + R"(","w":4})"},
      {"t/trap", trap},
      {"t/none", R"({"_collection":"t"})"}};
  for (const auto& [key, text] : docs) ASSERT_TRUE(db.put(key, text).ok()) << key;
  const std::vector<uint64_t> ids = {seahash("t/trap"), seahash("t/head"), seahash("t/short"), seahash("t/none"),
                                     seahash("t/gone")};
  const std::vector<std::string> fields = {"y", "w"};

  PayloadMap map;
  batch_load_payloads(db, ids, &map, fields, true);
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map[seahash("t/short")].dump(), R"({"w":1,"y":5})");
  EXPECT_EQ(map[seahash("t/head")].dump(), R"({"w":4,"y":7})");
  EXPECT_EQ(map[seahash("t/trap")].dump(), R"({"y":2})");
  EXPECT_EQ(map[seahash("t/none")].dump(), "{}");

  PayloadMap whole;
  batch_load_payloads(db, ids, &whole, fields, false);
  EXPECT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[seahash("t/trap")]["x"].get<std::string>().size(), filler.size() + 12);
  EXPECT_EQ(whole[seahash("t/short")]["_key"], Value("short"));

  PayloadMap none;
  EXPECT_FALSE(try_resolve_from_btree_index(db, seahash("t"), ids, fields, &none));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace velkora::query
