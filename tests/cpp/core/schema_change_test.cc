// What ALTER TABLE and DROP carry along: vectors, text indexes, search
// declarations, field B-trees and the deferred rebuilds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_db.h"
#include "text_index/gin.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

uint64_t run(CoreDB& db, std::string_view sql) {
  auto r = db.execute(sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : 0;
}

TEST(SchemaChange, RenameColumnCarriesVectorsIndexesAndSearchLists) {
  CoreDB db;
  run(db, "CREATE TABLE t (title TEXT, emb VECTOR, n INTEGER)");
  run(db, "INSERT INTO t (_key, title, emb, n) VALUES ('a', 'red lamp', [0.5, 1], 1), ('b', 'blue', [1, 0], 2)");
  run(db, "INSERT INTO o (_key, emb) VALUES ('x', [0, 1])");
  run(db, "CREATE INDEX ON t USING gin (title)");
  run(db, "CREATE INDEX ON t USING search (title, n)");
  run(db, "CREATE INDEX ON t USING btree (n)");
  EXPECT_EQ(run(db, "ALTER TABLE t RENAME COLUMN emb TO vec"), 0u);  // vectors are not payload members
  EXPECT_TRUE(db.vector_stores.at("vec")->get(seahash("t/a")).has_value());
  EXPECT_FALSE(db.vector_stores.at("emb")->get(seahash("t/a")).has_value());
  EXPECT_TRUE(db.vector_stores.at("emb")->get(seahash("o/x")).has_value());  // another table's stay

  EXPECT_EQ(run(db, "ALTER TABLE t RENAME COLUMN title TO name"), 2u);
  EXPECT_FALSE(db.gin_indexes.contains("title"));
  ASSERT_TRUE(db.gin_indexes.contains("name"));
  const sql::IndexHint& h = db.schemas.at("t").indexes;
  EXPECT_EQ(h.fulltext, std::vector<std::string>{"name"});
  EXPECT_EQ(h.search, (std::vector<std::vector<std::string>>{{"name", "n"}}));

  run(db, "ALTER TABLE t RENAME COLUMN n TO m");
  EXPECT_EQ(db.field_index(seahash("t"), "n"), nullptr);
  ASSERT_NE(db.field_index(seahash("t"), "m"), nullptr);
  EXPECT_EQ(db.field_index(seahash("t"), "m")->at(FieldKey::number(2)), std::vector<uint64_t>{seahash("t/b")});
}

TEST(SchemaChange, DropIndexRebuildsSharedIndexesFromRemainingDeclarations) {
  CoreDB db;
  run(db, "INSERT INTO a (_key, title) VALUES ('1', 'alpha')");
  run(db, "INSERT INTO b (_key, title) VALUES ('2', 'beta')");
  run(db, "CREATE INDEX ON a USING gin (title)");
  run(db, "CREATE INDEX ON b USING gin (title)");
  run(db, "CREATE INDEX ON a USING btree (title)");
  run(db, "CREATE INDEX ON a USING hash (title)");
  EXPECT_EQ(run(db, "DROP INDEX ON a USING hash (title)"), 1u);
  EXPECT_NE(db.field_index(seahash("a"), "title"), nullptr);  // the btree declaration holds it
  EXPECT_EQ(run(db, "DROP INDEX ON a USING btree (title)"), 1u);
  EXPECT_EQ(db.field_index(seahash("a"), "title"), nullptr);
  EXPECT_EQ(run(db, "DROP INDEX ON a USING gin (title)"), 1u);
  // Still declared (by b): the field's index answers LIKE in every
  // collection, so it holds every node, as a first build does.
  EXPECT_EQ(db.gin_ilike("title", "%alpha%", std::nullopt), std::vector<uint64_t>{seahash("a/1")});
  EXPECT_EQ(db.gin_ilike("title", "%beta%", std::nullopt), std::vector<uint64_t>{seahash("b/2")});
  // Declared gist last by b: LIKE goes through the GiST indexes, and no
  // GIN index is left.
  run(db, "CREATE INDEX ON b USING gist (title)");
  EXPECT_FALSE(db.gin_indexes.contains("title"));
  EXPECT_TRUE(db.gist_indexes.contains("title"));
  EXPECT_EQ(run(db, "DROP INDEX ON b USING gist (title)"), 1u);
  EXPECT_TRUE(db.gist_indexes.empty());
}

TEST(SchemaChange, DropTableInsideTransactionLeavesRebuildsDeferred) {
  CoreDB db;
  run(db, "INSERT INTO a (_key, title) VALUES ('1', 'alpha'), ('2', 'beta')");
  run(db, "INSERT INTO b (_key, title) VALUES ('3', 'alpha')");
  run(db, "CREATE INDEX ON b USING gin (title)");
  db.defer_index_builds = true;
  EXPECT_EQ(db.drop_table_raw("a"), 2u);
  EXPECT_TRUE(db.defer_index_builds);
  EXPECT_TRUE(db.deferred_gin.contains("title"));
  db.flush_deferred_indexes();
  EXPECT_FALSE(db.defer_index_builds);
  EXPECT_EQ(db.drop_table_raw("a"), 0u);
  EXPECT_EQ(db.gin_ilike("title", "%alpha%", std::nullopt), std::vector<uint64_t>{seahash("b/3")});
}

}  // namespace
}  // namespace velkora::core
