// The direct reader of literal-only INSERT rows gives what the general
// parser gives, and leaves every other text, errors included, to it.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sql/mutation.h"

namespace velkora::sql {
namespace {

// The general parser's reading: a parameter list keeps the direct reader out.
SqlResult<CompiledMutation> general_parse(std::string_view sql) {
  // None of the compared texts uses a parameter, so the extra value cannot change the result.
  return parse_mutation_inner(sql, {json::Value("unused")});
}

// Literal rows in the row form the general parser gives.
CompiledMutation rows_form(CompiledMutation m) {
  // Only a bulk insert that still holds literal rows is converted; a single-row insert or an
  // already expanded one passes through as it is.
  if (auto* bulk = m.get_if<CompiledMutation::InsertBulk>(); bulk && bulk->literal) {
    auto rows = compile_literal_rows(bulk->collection, std::move(*bulk->literal));
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) bulk->rows = std::move(rows).value();
    // Moving from the value leaves the optional engaged, so without the reset this side would
    // still count as literal and differ from the general parser's result.
    bulk->literal.reset();
  }
  return m;
}

TEST(InsertValuesScan, ReadsLiteralRowsLikeTheParser) {
  // Covers keyword case, either quote, trailing semicolons, JSON inside strings, repeated keys and
  // rows of the wrong length. The table does not say which of them are errors; it only requires
  // both readers to agree.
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
      "INSERT INTO \"my items\" (_key, 'a b') VALUES ('k', 1), ('j', 2)",
      "INSERT INTO items (_key, a) VALUES ('k', 1, 2), ('j', 1)",
      "INSERT INTO items (_key, a) VALUES (5, 1), ('j', 1)",
  };
  for (const char* sql : kCases) {
    SCOPED_TRACE(sql);
    auto scanned = scan_insert_values(sql);
    // An empty optional means the direct reader declined the text. Here it must take each one,
    // even where what it returns is an error.
    ASSERT_TRUE(scanned.has_value());
    auto general = general_parse(sql);
    // Must stop the test on a mismatch, because the branches below read value() or error() from
    // both results.
    ASSERT_EQ(scanned->ok(), general.ok());
    if (general.ok()) {
      EXPECT_EQ(rows_form(std::move(*scanned).value()), general.value());
    } else {
      // Once the direct reader claims a text the general parser is not consulted, so its message
      // must be the same one.
      EXPECT_EQ(scanned->error().message(), general.error().message());
    }
  }
}

// Rows are kept literal only where each payload is the plain values.
TEST(InsertValuesScan, KeepsOnlyPlainRowsLiteral) {
  // Text that begins with a brace or bracket, even after a blank, rules out the literal form,
  // while 'x [' does not, because its bracket comes later. The key column may stand anywhere, but
  // every key must be a string, and a repeated column or one named _id or _created_unix also rules
  // it out.
  const std::pair<const char*, bool> kCases[] = {
      {"INSERT INTO t (_key, a) VALUES ('k', 1), ('j', NULL)", true},
      {"INSERT INTO t (a, _key) VALUES ('x [', 'k'), (' ', 'j');", true},
      {"INSERT INTO 't' (\"\xC3\xA9\", _key) VALUES (1, 'k'), (2, 'j')", true},
      {"INSERT INTO t (_key, a) VALUES ('k', 1)", false},                 // one row
      {"INSERT INTO t (a, b) VALUES (1, 2), (3, 4)", false},              // no key column
      {"INSERT INTO t (_key, a) VALUES (1, 1), ('j', 2)", false},         // key not a string
      {"INSERT INTO t (_key, a) VALUES ('k', 1), ('j')", false},          // short row
      {"INSERT INTO t (_key, a, a) VALUES ('k', 1, 2), ('j', 1, 2)", false},
      {"INSERT INTO t (_key, _id) VALUES ('k', 'x'), ('j', 'y')", false},
      {"INSERT INTO t (_key, _created_unix) VALUES ('k', 1), ('j', 2)", false},
      {"INSERT INTO t (_key, a) VALUES ('k', ' {\"a\": 1}'), ('j', 2)", false},
      {"INSERT INTO t (_key, a) VALUES ('[k]', 1), ('j', 2)", false},
  };
  for (const auto& [sql, literal] : kCases) {
    SCOPED_TRACE(sql);
    auto scanned = scan_insert_values(sql);
    ASSERT_TRUE(scanned.has_value());
    // An error or another kind of mutation gives a null pointer, which counts as not literal in
    // the check below, as does a bulk insert with expanded rows.
    const CompiledMutation::InsertBulk* bulk =
        scanned->ok() ? scanned->value().get_if<CompiledMutation::InsertBulk>() : nullptr;
    EXPECT_EQ(bulk != nullptr && bulk->literal.has_value(), literal);
  }
}

TEST(InsertValuesScan, LeavesOtherTextToTheParser) {
  // Several cases differ from accepted text by one detail: NULLX merely starts with NULL, `- 1`
  // has a space after the sign, and 1 followed by 400 zeros is too large for a double.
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
      "INSERT INTO select (_key, a) VALUES ('k', 1)",
      "INSERT INTO items (_key, limit) VALUES ('k', 1)",
      "INSERT INTO items () VALUES ('k', 1)",
      "INSERT (a)-[:knows]->(b)",
      "UPDATE items SET a = 1 WHERE (n < 5)",
      "DELETE FROM items",
  };
  for (const std::string& sql : kCases) {
    SCOPED_TRACE(sql);
    // The result must be empty rather than hold an error, so that the general parser decides the
    // outcome and words the message.
    EXPECT_FALSE(scan_insert_values(sql).has_value());
  }
}

}  // namespace
}  // namespace velkora::sql
