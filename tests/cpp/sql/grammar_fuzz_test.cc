// Random and mutated statements through the condition, score, arithmetic,
// select-item and graph-statement grammars and the query driver: no crash,
// every error renders, nesting levels are released, and what parses can be
// evaluated or written and read back, or keeps the records' invariants.

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/compare.h"
#include "query/projection.h"
#include "plan/step.h"
#include "sql/grammar.h"
#include "sql/lexer.h"
#include "sql/mutation.h"
#include "util/overloaded.h"
#include "sql/match_grammar.h"
#include "sql/query_driver.h"

namespace velkora::sql {
namespace {

using json::Value;

// Condition, score, select-item and arithmetic fragments come first, whole statements last. The
// tests tell them apart by the prefix SELECT, so a new seed that starts with it must parse alone,
// with values for $1 to $3 only, or StatementSeedsParse fails.
const char* const kSeeds[] = {
    "a = 1 AND (b > 2 OR NOT c IN (1, 'x', NULL)) OR d BETWEEN 1 AND 2",
    "COUNT(DISTINCT city) >= 3 AND SUM(price) < $1 OR YEAR(created) = 2024",
    "DATE_TRUNC('month', created) = '2024-01-01' AND data->'a'->>'b' LIKE 'x%'",
    "BM25(body, 'fast car') > 0.5 AND SEARCH('shoes') AND VECTOR_NEAR(emb, [0.1, 0.2], 10)",
    "ST_DWITHIN(loc, POINT(13.4 52.5), 10) OR ST_CONTAINS(area, POLYGON((0 0, 1 0, 1 1)))",
    "tags = ANY($2) AND tags @> ['a' 'b'] AND x IS NOT NULL AND name ILIKE $3",
    "BM25(title, 'new') * 0.5 + VECTOR_COSINE(emb, [0.1, 0.2]) - -ST_DISTANCE_KM(loc, POINT(1 2)) / 2",
    "BM25_NORM(t.body, 'x', 2) AS s, data->score->>value, (1 + x) * $1",
    "n.age + 1 * (m.x - 2) / $1",
    "CASE WHEN age >= 18 THEN 'high' WHEN a ILIKE 'b%' THEN $1 ELSE 'low' END AS c",
    "COUNT(*), count(DISTINCT tag), SUM(price) AS total, YEAR(created) AS y, NOW() AS t, UUIDV4()",
    "CONCAT(name, 'city'), REPLACE(name, 'a', 'b'), SUBSTRING(title, 2.9, 3.2), UUIDV5('ns', 'n')",
    "ST_CENTROID(geom), ST_ASGEOJSON(geom) AS g, LOWER(name), data->a AS x, order, 'q'",
    "((((a = 1)))) AND NOT NOT NOT b = 2",
    "SELECT DISTINCT a.name, COUNT(DISTINCT b.x) AS n, SUM(b.w * 2 + a.v) FROM MATCH (a:users {k: 1})"
    "-[r:follows*1..3]->(b:users {lang: 'en'})<-[:likes]-() WHERE a._key = 'u1' AND b.age >= $1 AND "
    "bm25(b.body, 'graph') > 0.5 AND ST_DWITHIN(b.loc, POINT(13.4 52.5), 10) GROUP BY a.name ORDER BY n DESC "
    "LIMIT 10",
    "SELECT t, PATH_SUM(r.w), CASE WHEN a.x >= 1 THEN 'hi' ELSE $3 END, NOW(), AGE_DAYS(a.t) FROM MATCH (u:users)"
    " WITH u.name, COUNT(*) AS n, (x + 1) * 2 / y AS z MATCH (t:tasks WHERE owner = name AND done = FALSE)"
    "-[*..2]->(c) WHERE t._key = name ORDER BY BM25(body, 'x') * 2 LIMIT 3 UNION SELECT a FROM MATCH ($3)",
    "SELECT p, a.name FROM MATCH shortest((a:users)-[p]->(b:users)) WHERE a._key = 'u1' AND ALL(n IN nodes(p) "
    "WHERE n.age >= 18) AND b._key = $3 ORDER BY b.score DESC LIMIT 1",
    "SELECT u.name, b FROM users AS u, MATCH (a)-[:follows]->(b) WHERE a._key = 'users/u1' AND b.x = 1, "
    "MATCH SHORTEST (s)-[q]->(e) WHERE s._key = 'a' AND e._key = 'b' WHERE u.age > 30 ORDER BY u.name LIMIT 5",
};

// Works on bytes, not characters or tokens, so an edit may split a token, leave a quote open or
// produce ill-formed UTF-8. Later edits act on the result of earlier ones.
std::string mutate(std::string s, std::mt19937_64& rng) {
  // The pieces favour text that opens, closes or joins grammar rules, plus the `__`, `_` and \x01
  // marks found in encoded projection strings. The run of 350 nines is beyond the range of a
  // double, so it brings infinity into number positions.
  static const std::string kPieces[] = {
      "(",     ")",     "[",     "]",      ",",      "'",      "\"",    "$1",   "$4",     "-",     "- ",
      "->",    "->>",   " AND ", " OR ",   " NOT ",  "=",      "<>",     ">=",   " IN ",   " BETWEEN ",
      " IS ",  "NULL",  " AS ",  "CASE ",  " WHEN ", " THEN ", " ELSE ", " END", "BM25(",  "COUNT(",
      "*",     "/",     "+",     "__",     "_",      "\x01",   "@>",     "ANY",  ".",      "1.5",
      "-[",    "]->",   "<-[",   "]-",     "*..",    "..",     "{",      "}",    ":",      " WITH ",
      " UNION ", " MATCH ", "shortest", "nodes(", " GROUP BY ", " ORDER BY ", " LIMIT ", "100001",
      std::string(350, '9')};
  // One to four edits: rng() % 4 gives 0 to 3.
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // The position may equal the size, so a piece can also be appended. For \"abc\" it is 0 to 3.
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        // An earlier edit may have emptied the string, and a remainder by a size of zero is
        // undefined.
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng() % 256);
        break;
      case 1:
        s.insert(at, kPieces[rng() % std::size(kPieces)]);
        break;
      case 2:
        // Removes one to eight bytes; erase stops at the end of the string if fewer remain.
        if (at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 3:
        // Repeats up to 16 bytes in place: with \"abcd\", position 1 and length 2, the result is
        // \"abcbcd\".
        if (at < s.size()) s.insert(at, s.substr(at, 1 + rng() % 16));
        break;
      default:
        // Cuts the tail off, which leaves statements that end in the middle of a rule. Position 0
        // empties the text.
        s.resize(at);
        break;
    }
  }
  return s;
}

// Parsed once and shared by the tests that evaluate expressions. Its fields match many names in
// the seeds and projection forms, while others, such as title, are absent, so both found and
// missing fields are read.
const Value& sample_row() {
  static const Value row = Value::parse(
      R"({"a":1,"b":"x","name":"ann","city":"Oslo","price":2.5,"tags":["a","b"],"data":{"a":{"b":"x"}},
          "geom":{"type":"Point","coordinates":[1,2]},"created":"2024-03-10T12:00:00Z","age":20})");
  return row;
}

// A hop range must be ordered and bounded whatever the text asked for, as in `*..2` or a mutated
// `*1..100001`. The destination variable must be set even for a node written without a name, such
// as `()`.
void check_hops(const std::vector<query::HopSpec>& hops) {
  for (const query::HopSpec& h : hops) {
    EXPECT_LE(h.min_hops, h.max_hops);
    EXPECT_LE(h.max_hops, query::kMaxHopDepth);
    EXPECT_FALSE(h.dest_var.empty());
  }
}

// Shared by rule 4, which calls the statement parser directly, and rule 7, which reaches it
// through the driver, so both paths are held to the same invariants.
void check_match_stmt(const query::MatchAggStmt& s) {
  EXPECT_FALSE(s.returns.empty());
  check_hops(s.hops);
  // A result is ordered by a field or by a score expression; having both set would leave two
  // competing orders.
  EXPECT_FALSE(s.order_by && s.score_order);
  // An absent GROUP BY is an empty optional, so a present list must name at least one field. The
  // same holds for the stage list below.
  if (s.group_by) EXPECT_FALSE(s.group_by->empty());
  if (s.with_stages) {
    EXPECT_FALSE(s.with_stages->empty());
    // Each stage carries its own hops, separate from those of the final statement, so they are
    // checked here as well.
    for (const query::WithStage& st : *s.with_stages) {
      EXPECT_FALSE(st.outputs.empty());
      check_hops(st.hops);
    }
  }
  // Only WITH stages refer to row columns.
  for (const query::DestWhere& w : s.dest_wheres) EXPECT_TRUE(std::holds_alternative<Value>(w.value));
}

// Runs one grammar rule over the tokens of `text`; checks the parser's
// invariants and exercises what was built.
void drive(std::string_view text, int rule, std::mt19937_64& rng) {
  // A copy without a terminating NUL, so reads past the end are caught.
  std::unique_ptr<char[]> buf(new char[text.size() + 1]);
  std::memcpy(buf.get(), text.data(), text.size());
  auto toks = tokenize(std::string_view(buf.get(), text.size()));
  // Text the lexer refuses ends here for every rule, so rule 7 hands the driver only text that
  // lexes.
  if (!toks.ok()) return;
  std::vector<Value> params = {Value(2), Value::parse(R"(["a", 1])"), Value("A%"), Value("x__y"),
                               Value::parse("[0.5, 1]")};
  // Keeps zero to five of the values, so the same `$4` is bound in some runs and out of range in
  // others.
  params.resize(rng() % (params.size() + 1));
  Parser p(std::move(toks).value(), std::move(params));
  // A successful lex ends with an Eof token, so the list is not empty and this is the index of
  // that Eof. It is taken before parsing, as the bound for the check at the end.
  const size_t last = p.tokens().size() - 1;
  // The ASSERT returns from this lambda only, so the position and depth checks at the end still
  // run after a parse error.
  auto check_error = [](const SqlError& e) { ASSERT_FALSE(e.message().empty()); };

  // Callers rely on this numbering: 0 to 3 take fragments and 4 to 7 whole statements. Rule 3 has
  // no case of its own and reaches the default, the arithmetic grammar.
  switch (rule) {
    case 0: {
      auto r = parse_conditions(p);
      if (!r.ok()) {
        check_error(r.error());
        break;
      }
      EXPECT_FALSE(r->empty());
      break;
    }
    case 1: {
      // Reads a comma-separated list as a select list would, at most 16 items. A break inside the
      // loop ends the list, not the switch.
      for (int items = 0; items < 16; ++items) {
        auto r = parse_field_or_bm25(p);
        if (!r.ok()) {
          check_error(r.error());
          break;
        }
        // Only field items carry a projection string. The parser built it, so the readers must
        // cope with whatever it encodes, including paths the row lacks.
        if (const auto* f = r->get_if<FieldOrBm25::Field>()) {
          (void)query::eval_field_expr(f->text, sample_row());
          (void)query::field_output_key(f->text);
          // The same string is also used as the column of a filter, since a condition may name an
          // encoded projection instead of a plain field.
          const query::Step cond = query::Step::WhereEq{f->text, Value(1)};
          (void)query::eval_step_on_payload(cond, sample_row());
        }
        if (!p.eat(TokKind::Comma)) break;
      }
      break;
    }
    case 2: {
      auto r = parse_score_expr(p);
      if (!r.ok()) {
        check_error(r.error());
        break;
      }
      // JSON has no form for infinity, which the long run of nines can put into an expression, and
      // trees deeper than 100 levels are left out, so only the rest is written and read back.
      if (r->is_finite() && r->json_depth() <= 100) {
        const std::string text = r->to_json();
        json::Cursor c(text);
        auto back = query::ScoreExpr::deserialize(c);
        ASSERT_TRUE(back.ok()) << text;
        // Compares the expression trees, not their texts, so a constant or operator altered on the
        // way shows up.
        EXPECT_EQ(*back, *r) << text;
      }
      break;
    }
    case 4: {
      auto r = parse_select_from_match(p);
      if (!r.ok()) {
        check_error(r.error());
        break;
      }
      check_match_stmt(*r);
      break;
    }
    case 5: {
      auto r = parse_shortest_select(p);
      if (!r.ok()) {
        check_error(r.error());
        break;
      }
      EXPECT_FALSE(r->returns.empty());
      break;
    }
    case 6: {
      auto r = parse_multi_from(p);
      if (!r.ok()) {
        check_error(r.error());
        break;
      }
      EXPECT_FALSE(r->sources.empty());
      for (const query::FromSource& src : r->sources) {
        // Only a MATCH source has hops; other sources in the FROM list are passed over.
        if (const auto* m = src.get_if<query::FromSource::Match>()) check_hops(m->stmt.hops);
      }
      break;
    }
    case 7: {
      // The driver takes the text itself; this parser only reports bounds.
      auto r = parse_match_or_agg_inner(text, p.params());
      if (!r.ok()) check_error(r.error());
      // Other kinds of result need only parse.
      if (r.ok() && r->is<MatchOrAgg::MatchAgg>()) check_match_stmt(r->get_if<MatchOrAgg::MatchAgg>()->stmt);
      break;
    }
    // Only the variable n is bound, so an expression such as `n.age + 1 * (m.x - 2) / $1` also
    // evaluates a reference to an unbound variable. The value is dropped; evaluation just has to
    // return.
    default: {
      auto r = parse_math_expr(p);
      if (!r.ok()) {
        check_error(r.error());
        break;
      }
      query::VarBindings vars;
      vars["n"] = sample_row();
      (void)r->eval(vars);
      break;
    }
  }
  // The parser may stop early and leave tokens unread, but it must not step past Eof, whether the
  // rule succeeded or failed.
  ASSERT_LE(p.pos(), last);
  // Every nesting level entered must be left again, on error paths too; `((a =` must end at depth
  // 0 just as `((a = 1))` does.
  ASSERT_EQ(p.depth(), 0u);
}

// The statement seeds parse as they stand, so mutations start from valid text.
TEST(GrammarFuzzTest, StatementSeedsParse) {
  for (const char* seed : kSeeds) {
    if (!std::string_view(seed).starts_with("SELECT")) continue;
    // Three values are enough, as $3 is the highest index in the statement seeds.
    auto r = parse_match_or_agg_inner(seed, {Value(2), Value::parse(R"(["a", 1])"), Value("A%")});
    EXPECT_TRUE(r.ok()) << seed << ": " << (r.ok() ? "" : r.error().message());
  }
}

TEST(GrammarFuzzTest, MutatedStatements) {
  // A fixed seed, and remainders in place of library distributions, whose results vary between
  // implementations, make a failing iteration repeatable. Adding a seed text or a piece changes
  // the whole sequence.
  std::mt19937_64 rng(0xC0DE);
  for (int iter = 0; iter < 30000; ++iter) {
    std::string text = kSeeds[rng() % std::size(kSeeds)];
    // Whole statements go to the statement rules, fragments to the others.
    const int rule = static_cast<int>(rng() % 4) + (text.starts_with("SELECT") ? 4 : 0);
    // One text in eight stays unmutated, so valid input keeps reaching the evaluation and
    // round-trip checks. The rule was chosen before this, so damage to the SELECT prefix does not
    // change it.
    if (iter % 8 != 0) text = mutate(std::move(text), rng);
    // An ASSERT inside drive returns from drive alone; this wrapper stops the loop and prints the
    // rule and text needed to repeat the failure.
    ASSERT_NO_FATAL_FAILURE(drive(text, rule, rng)) << rule << ": " << text;
  }
}

TEST(GrammarFuzzTest, RandomTokenSoup) {
  static const char* const kWords[] = {
      "(", ")", "[", "]", ",", "-", "->", "->>", "'s'", "'a__b'", "\"t\"", "$1", "$2", "$5", "1", "-2.5", "0",
      "*", "/", "+", "=", "<>", "<=", ">", "@>", ".", "AND", "OR", "NOT", "IN", "IS", "NULL", "BETWEEN",
      "LIKE",
      "ILIKE", "ANY", "AS", "CASE", "WHEN", "THEN", "ELSE", "END", "DISTINCT", "COUNT", "SUM", "YEAR",
      "DATE_TRUNC", "BM25", "BM25_NORM", "SEARCH", "SEARCH_SCORE", "VECTOR_NEAR", "VECTOR_COSINE",
      "ST_DISTANCE_KM", "ST_CONTAINS", "ST_DWITHIN", "POINT", "POLYGON", "CONCAT", "REPLACE", "SUBSTRING",
      "UUIDV5", "NOW", "x", "n", "name", "SELECT", "FROM", "MATCH", "WITH", "UNION", "WHERE", "GROUP",
      "BY", "ORDER", "LIMIT", "shortest", "nodes", "ALL", "NONE", "SINGLE", "{", "}", ":", "..", "<-", "a._key",
      "PATH_SUM", "users"};
  std::mt19937_64 rng(4242);
  for (int iter = 0; iter < 30000; ++iter) {
    std::string text;
    // Zero to 27 words; zero gives empty text, which lexes to Eof alone.
    const size_t n = rng() % 28;
    for (size_t i = 0; i < n; ++i) {
      text += kWords[rng() % std::size(kWords)];
      // The space keeps neighbours from joining: `-` followed by `1` stays a dash and a number
      // instead of becoming -1.
      text.push_back(' ');
    }
    // The words belong to no rule in particular, so all eight are tried.
    const int rule = static_cast<int>(rng() % 8);
    ASSERT_NO_FATAL_FAILURE(drive(text, rule, rng)) << rule << ": " << text;
  }
}

// Data-changing, edge, schema and setting statements, mutated: no crash,
// every error renders, and what parses stores and reads back unchanged (the
// step lists, schemas and alterations that reach the log).
const char* const kMutationSeeds[] = {
    "INSERT INTO items (_key, title, emb, o) VALUES ('i1', 'lamp', [0.5, 1], '{\"a\": [1]}'), ('i2', $1, $2, NULL)",
    "UPDATE t SET a = 'x', b = $1, v = [1, 2] WHERE k = 5 AND (n > 2 OR m IN (1, 2)) AND x IS NOT NULL",
    "DELETE FROM ALL WHERE name ILIKE 'a%' AND tags @> ['a'] OR NOT age BETWEEN 1 AND 3",
    "INSERT ('a/1')-[:knows {since: 2020 w: $1}]->('a/2'), ($3)-[:k]->('b')",
    "DELETE ('a/1')-[:knows]->('a/2'), ('a/2')-[:knows]->('a/3')",
    "MATCH (p:people {active: true}) WHERE p.age > 30 AND p.n <> $1 INSERT (p)-[:m {w: 1}]->(g:groups {_key: 'g1'})",
    "CREATE TABLE t (_key TEXT PRIMARY KEY, seen_at INTEGER, u TEXT DEFAULT UUIDV5('ns', $3), g GEO)",
    "CREATE INDEX i ON t USING search (a, b)",
    "DROP INDEX IF EXISTS ON t USING GIN (a)",
    "ALTER TABLE t ADD COLUMN c_time REAL PRIMARY KEY NOT NULL DEFAULT UUIDV4()",
    "ALTER TABLE t RENAME COLUMN a TO b",
    "ALTER TABLE t ALTER COLUMN a TYPE JSON",
    "REINDEX ON t USING bm25 (body)",
    "SET WAL_SYNC = 'barrier'",
    "BEGIN TRANSACTION",
};

void check_mutation(std::string_view text) {
  // A number, an array and a string shaped like a node id, so `$3` fits the endpoint position in
  // the edge seed, while mutations move each value into places where it does not fit.
  std::vector<Value> params = {Value(1.5), Value::parse("[1, 2]"), Value("x/1")};
  auto m = parse_mutation_inner(text, std::move(params));
  if (!m.ok()) {
    EXPECT_FALSE(m.error().message().empty());
    return;
  }
  // Compares written forms: the steps are written, read back and written again, and both texts
  // must match.
  auto steps_round = [](const std::vector<query::Step>& steps) {
    auto back = query::deserialize_steps(query::serialize_steps(steps));
    ASSERT_TRUE(back.ok()) << query::serialize_steps(steps);
    EXPECT_EQ(query::serialize_steps(back.value()), query::serialize_steps(steps));
  };
  using CM = CompiledMutation;
  // The typed lambdas win over the generic one at the end, which accepts the remaining kinds
  // unchecked. A new kind that is stored needs its own lambda here, or its round trip goes
  // untested.
  std::visit(Overloaded{
                 [&](const CM::Delete& d) { steps_round(d.steps); },
                 [&](const CM::Update& u) { steps_round(u.steps); },
                 [&](const CM::MatchInsert& mi) { steps_round(mi.steps); },
                 [](const CM::CreateTable& c) {
                   auto back = table_schema_from_json(table_schema_to_json(c.schema));
                   ASSERT_TRUE(back.ok());
                   EXPECT_EQ(back.value(), c.schema);
                 },
                 [](const CM::AlterTable& a) {
                   auto back = alter_op_from_json(alter_op_to_json(a.op));
                   ASSERT_TRUE(back.ok());
                   EXPECT_EQ(back.value(), a.op);
                 },
                 [](const CM::Insert& i) { EXPECT_TRUE(json::parse(json::to_string(i.row.payload)).ok()); },
                 [](const auto&) {},
             },
             m.value().variant());
}

TEST(GrammarFuzzTest, MutatedMutationStatements) {
  std::mt19937_64 rng(0x5EED);
  for (int iter = 0; iter < 30000; ++iter) {
    std::string text = kMutationSeeds[rng() % std::size(kMutationSeeds)];
    if (iter % 8 != 0) text = mutate(std::move(text), rng);
    // Prints the mutated statement and stops at the first fatal failure, including one raised
    // inside the visited lambdas.
    ASSERT_NO_FATAL_FAILURE(check_mutation(text)) << text;
  }
}

// Mutated projection strings through every reader.
TEST(GrammarFuzzTest, MutatedProjectionStrings) {
  static const char* const kForms[] = {
      "price", "__AS__t\x01__AGG__SUM__price", "__FUNC__CONCAT__name__city", "__FUNC__REPLACE__name__a__b",
      "__FUNC__SUBSTRING__name__1_2", "__FUNC__NOW__", "__JP_TEXT__data__a__b", "__JP_OBJ__data__a",
      "__ST_AsGeoJSON__geom", "__ST_Centroid__geom",
      R"(__CASE__{"branches":[[{"var":"","field":"a","op":"Gte","val":1.0},"hi"]],"else_val":null})"};
  std::mt19937_64 rng(99);
  // Every string is mutated here, none kept whole. The results are discarded, since the readers
  // only have to return for any bytes, such as a cut `__CASE__` body or a `__FUNC__` with missing
  // arguments.
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string text = mutate(kForms[rng() % std::size(kForms)], rng);
    (void)query::eval_field_expr(text, sample_row());
    (void)query::json_path_get(text, sample_row());
    (void)query::field_output_key(text);
    (void)query::is_simple_field(text);
    (void)query::agg_inner(text);
  }
}

}  // namespace
}  // namespace velkora::sql
