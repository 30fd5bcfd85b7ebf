// CoreDB::query and query_params: a lazy set for a plain SELECT, refusals
// before anything runs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_db.h"
#include "query/result_set.h"

namespace velkora::core {
namespace {

using json::Value;

// Runs SELECTs against a default-constructed CoreDB and checks when rows are read and how
// parameters are bound. put_user stores a payload whose _collection field names users, and
// slugs_of lists the collected slugs in result order. Each test writes rows first, then collects
// the set by moving it out of the result.
void put_user(CoreDB& db, const std::string& key, int age) {
  ASSERT_TRUE(db.put("users/" + key, R"({"_collection":"users","age":)" + std::to_string(age) + "}").ok());
}

std::vector<std::string> slugs_of(std::vector<Hit> rows) {
  std::vector<std::string> out;
  for (const Hit& h : rows) out.push_back(h.slug);
  return out;
}

TEST(SqlEntry, PlanRunsWhenCollected) {
  CoreDB db;
  put_user(db, "a", 10);
  auto set = db.query("SELECT * FROM users WHERE age > 5");
  ASSERT_TRUE(set.ok()) << set.error().message();
  // No rows are held yet, so the row b stored next still shows up in collect().
  EXPECT_FALSE(set.value().has_rows());
  put_user(db, "b", 20);  // written after the call, before collecting
  EXPECT_EQ(slugs_of(std::move(set).value().collect()), (std::vector<std::string>{"users/a", "users/b"}));
}

TEST(SqlEntry, ParametersAreBound) {
  CoreDB db;
  put_user(db, "a", 10);
  put_user(db, "b", 20);
  auto set = db.query_params("SELECT * FROM users WHERE age > $1", {Value(15)});
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(slugs_of(std::move(set).value().collect()), std::vector<std::string>{"users/b"});
  auto empty = db.query_params("SELECT * FROM users", {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(std::move(empty).value().collect().size(), 2u);
  // The refusal comes from the call itself, so no set is returned to collect.
  auto missing = db.query("SELECT * FROM users WHERE age > $1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "parameter $1 out of range (only 0 parameter(s) provided)");
}

}  // namespace
}  // namespace velkora::core
