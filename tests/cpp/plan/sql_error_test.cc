/*
 * Checks what callers of the SQL error type can observe: the message built from an alternative's
 * fields, the kind tag, and access to the held alternative. One table pairs errors with exact
 * messages, so a changed word or space fails here. The other tests cover field texts that could
 * upset a formatter and the path of an error through SqlResult.
 */
#include "plan/sql_error.h"

#include <string>

#include <gtest/gtest.h>

namespace velkora::sql {
namespace {

TEST(SqlErrorTest, MessageTemplates) {
  // A row gives the error, the kind it must report and its whole message; the row's position in
  // the table also counts as expected data.
  struct Case {
    SqlError error;
    SqlError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {SqlError::Expected{"Kw(From)", "identifier"}, SqlError::Kind::Expected,
       "expected identifier, got `Kw(From)`"},
      {SqlError::UnexpectedEof{")"}, SqlError::Kind::UnexpectedEof, "unexpected end of input, expected )"},
      {SqlError::InvalidNumber{"1.2.3"}, SqlError::Kind::InvalidNumber, "invalid number: `1.2.3`"},
      {SqlError::MissingField{"_key"}, SqlError::Kind::MissingField, "INSERT requires a `_key` field"},
      {SqlError::CountMismatch{3, 2}, SqlError::Kind::CountMismatch,
       "field count (3) does not match value count (2)"},
      {SqlError::InvalidValue{"parameter index starts at $1, not $0"}, SqlError::Kind::InvalidValue,
       "invalid value: parameter index starts at $1, not $0"},
      {SqlError::IndexNotBuilt{"docs", "hnsw", "emb"}, SqlError::Kind::IndexNotBuilt,
       "hnsw index on docs.emb is declared but not built.\n  Hint: REINDEX ON docs USING hnsw (emb)"},
      {SqlError::IndexBuildFailed{"docs", "hnsw", "emb", "no vectors found"}, SqlError::Kind::IndexBuildFailed,
       "cannot build hnsw index on docs.emb: no vectors found.\n"
       "  Hint: once data is ready, run: REINDEX ON docs USING hnsw (emb)"},
      {SqlError::NotGrouped{"name"}, SqlError::Kind::NotGrouped,
       "column \"name\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {SqlError::ParamOutOfRange{3, 1}, SqlError::Kind::ParamOutOfRange,
       "parameter $3 out of range (only 1 parameter(s) provided)"},
      {SqlError::ParamType{"number", 2}, SqlError::Kind::ParamType, "parameter $2: expected number"},
      {SqlError::Transaction{"no transaction in progress"}, SqlError::Kind::Transaction,
       "transaction error: no transaction in progress"},
  };
  // CountMismatch is the fifth row, so i is 4 there and Kind::CountMismatch must convert to 4. A
  // kind inserted in the middle of the enum therefore needs its row at the same position, or the
  // rows after it fail.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    // The table lists the variants in declaration order.
    EXPECT_EQ(static_cast<size_t>(c.kind), i);
  }
}

TEST(SqlErrorTest, FieldsAreFilledVerbatim) {
  // Placeholders take the plain text: nothing escaped, braces and newlines kept.
  EXPECT_EQ(SqlError::expected("Str(\"a{}b\")", "value").message(), "expected value, got `Str(\"a{}b\")`");
  EXPECT_EQ(SqlError(SqlError::NotGrouped{"a\"b"}).message(),
            "column \"a\"b\" must appear in the GROUP BY clause or be used in an aggregate function");
  // 18446744073709551615 is the largest 64-bit unsigned value; a signed conversion on the way to
  // the text would print -1.
  EXPECT_EQ(SqlError(SqlError::CountMismatch{0, 18446744073709551615ull}).message(),
            "field count (0) does not match value count (18446744073709551615)");
  EXPECT_EQ(SqlError(SqlError::ParamOutOfRange{18446744073709551615ull, 0}).message(),
            "parameter $18446744073709551615 out of range (only 0 parameter(s) provided)");
  EXPECT_EQ(SqlError::unexpected_eof("value").message(), "unexpected end of input, expected value");
  EXPECT_EQ(SqlError::invalid_number("inf").message(), "invalid number: `inf`");
  EXPECT_EQ(SqlError::invalid_value("").message(), "invalid value: ");
}

TEST(SqlErrorTest, VariantAccess) {
  SqlError e = SqlError::ParamType{"string", 4};
  // as returns a pointer to the held alternative and null for another one. ASSERT_NE stops the
  // test before the next two lines dereference it.
  ASSERT_NE(e.as<SqlError::ParamType>(), nullptr);
  EXPECT_EQ(e.as<SqlError::ParamType>()->index, 4u);
  EXPECT_EQ(e.as<SqlError::ParamType>()->expected, "string");
  EXPECT_EQ(e.as<SqlError::Expected>(), nullptr);
  // An SqlError converts straight to a failed SqlResult, which keeps its kind.
  SqlResult<int> r = SqlError::expected("Eof", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SqlError::Kind::Expected);
}

}  // namespace
}  // namespace velkora::sql
