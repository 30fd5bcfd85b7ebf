// The direct reader of literal-only INSERT rows gives what the general
// parser gives, and leaves every other text, errors included, to it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/mutation.h"

namespace velkora::sql {
namespace {

// The general parser's reading: a parameter list keeps the direct reader out.
SqlResult<CompiledMutation> general_parse(std::string_view sql) {
  return parse_mutation_inner(sql, {json::Value("unused")});
}

TEST(InsertValuesScan, ReadsLiteralRowsLikeTheParser) {
  const char* kCases[] = {
      "INSERT INTO items (_key, title, n, score, flag) VALUES ('k1', 'a b', 5, 0.25, 0), ('k2', \"x\", -3, -0.5, 1)",
      "insert into items (_key,n) values('k1',1),('k2',2);",
      "INSERT INTO items (_key, n) VALUES ('k1', 7)",
      "INSERT INTO items (_key, a, b, c) VALUES ('k', NULL, true, FaLsE)",
      "INSERT INTO items (_key, a) VALUES ('k', '')\n  ,\t('k2', 'caf\xC3\xA9')  ; ;",
      "INSERT INTO items (_key, a) VALUES ('k', 5.), ('j', 0.000001), ('i', 12345678901234567890)",
      "INSERT INTO items (_key, doc) VALUES ('k', '{\"b\": 1, \"a\": [1, 2]}'), ('j', ' [1] ')",
      "INSERT INTO items (_key, emb) VALUES ('k', '[0.5, 1]')",
      "INSERT INTO items (title) VALUES ('no key'), ('x')",
      "INSERT INTO items (_key, a) VALUES ('k', 1), ('k', 2)",
      "INSERT INTO items (_key, a) VALUES ('k', 1, 2), ('j', 1)",
      "INSERT INTO items (_key, a) VALUES (5, 1), ('j', 1)",
  };
  for (const char* sql : kCases) {
    SCOPED_TRACE(sql);
    auto scanned = scan_insert_values(sql);
    ASSERT_TRUE(scanned.has_value());
    auto general = general_parse(sql);
    ASSERT_EQ(scanned->ok(), general.ok());
    if (general.ok()) {
      EXPECT_EQ(scanned->value(), general.value());
    } else {
      EXPECT_EQ(scanned->error().message(), general.error().message());
    }
  }
}

TEST(InsertValuesScan, LeavesOtherTextToTheParser) {
  const std::string kCases[] = {
      // values the general parser reads: parameters, functions, vectors, names
      "INSERT INTO items (_key, a) VALUES ($1, 1)",
      "INSERT INTO items (_key, t) VALUES ('k', NOW())",
      "INSERT INTO items (_key, v) VALUES ('k', [1, 2])",
      "INSERT INTO items (_key, a) VALUES ('k', other)",
      "INSERT INTO items (_key, a) VALUES ('k', NULLX)",
      // numbers it refuses or reads specially
      "INSERT INTO items (_key, a) VALUES ('k', 1e5)",
      "INSERT INTO items (_key, a) VALUES ('k', 1.2.3)",
      "INSERT INTO items (_key, a) VALUES ('k', 1..2)",
      "INSERT INTO items (_key, a) VALUES ('k', - 1)",
      "INSERT INTO items (_key, a) VALUES ('k', 1" + std::string(400, '0') + ")",
      // malformed or other statements
      "INSERT INTO items (_key, a) VALUES ('k', 'open",
      "INSERT INTO items (_key, a) VALUES ('k', '\xFF')",
      "INSERT INTO items (_key, a) VALUES ('k', 1) extra",
      "INSERT INTO items (_key, a) VALUES ('k', 1),",
      "INSERT INTO items (_key, a) VALUES ('k'; 1)",
      "INSERT INTO items (_key, a) VALUESX ('k', 1)",
      "INSERT INTO items (_key, a) VALUES\xC3\xA9 ('k', 1)",
      "INSERT INTO 'items' (_key, a) VALUES ('k', 1)",
      "INSERT INTO items (_key, 'a') VALUES ('k', 1)",
      "INSERT INTO items () VALUES ('k', 1)",
      "INSERT (a)-[:knows]->(b)",
      "UPDATE items SET a = 1 WHERE (n < 5)",
      "DELETE FROM items",
  };
  for (const std::string& sql : kCases) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(scan_insert_values(sql).has_value());
  }
}

}  // namespace
}  // namespace velkora::sql
