// Parsing data-changing, edge, schema, transaction and setting statements
// into CompiledMutation, with the dialect's refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plan/step.h"
#include "sql/mutation.h"
#include "util/overloaded.h"
#include "util/seahash.h"

namespace velkora::sql {
namespace {

using json::Value;

// Renders the vector columns of one row as text that can follow the payload. Each column adds "
// name=" and its components, every one followed by a comma, so {0.5, 1} under emb gives "
// emb=0.50,1.00,". A row without vectors adds nothing, which is why most expected rows end at the
// closing brace of the payload.
std::string vectors_text(const InsertRow& r) {
  std::string out;
  for (const auto& [name, v] : r.vectors) {
    out += " " + name + "=";
    // std::to_string prints six decimals, and the cut keeps the first four characters without
    // rounding: 0.5 becomes "0.500000" and then "0.50". Sign and integer digits count too, so -0.5
    // shows as "-0.5". Test vectors should differ within those four characters or a mismatch goes
    // unnoticed.
    for (float f : v) out += std::to_string(f).substr(0, 4) + ",";
  }
  return out;
}

// Joins with commas and no spaces. The separator depends on whether the output is still empty, not
// on the position, so a leading empty string would leave no trace: {"", "a"} gives "a".
std::string str_list(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// A short text of what `sql` parses to, or "error: " and the message.
std::string parsed(std::string_view sql, std::vector<Value> params = {}) {
  // The parameters are handed over by move. Cases without placeholders rely on the empty default.
  auto m = parse_mutation_inner(sql, std::move(params));
  if (!m.ok()) return "error: " + m.error().message();
  using CM = CompiledMutation;
  // Each alternative has its own lambda and there is no generic fallback, so a new kind of
  // mutation without a lambda here stops the build. std::visit also needs one common return type,
  // which is why the fixed words for Begin, Commit, Rollback and Compact are wrapped in
  // std::string.
  return std::visit(
      Overloaded{
          [](const CM::Insert& i) { return "Insert " + i.collection + " " + i.row.key + " " + json::to_string(i.row.payload) + vectors_text(i.row); },
          [](const CM::InsertBulk& b) {
            std::string out = "Bulk " + b.collection;
            // The flag is printed only when set. No expected text in these tests contains
            // "(literal)", so every bulk case also checks that the flag is off.
            if (b.literal) out += " (literal)";
            // The space after the key is written even when the key is empty, so a row without _key
            // starts with "[ {".
            for (const auto& r : b.rows) out += " [" + r.key + " " + json::to_string(r.payload) + vectors_text(r) + "]";
            return out;
          },
          [](const CM::Delete& d) { return "Delete " + query::serialize_steps(d.steps); },
          [](const CM::Update& u) {
            std::string out = "Update " + query::serialize_steps(u.steps);
            // Assignments print in the order the container yields them, with values as JSON: a
            // string keeps its quotes and NULL shows as null.
            for (const auto& [k, v] : u.assignments) out += " " + k + "=" + json::to_string(v);
            return out;
          },
          [](const CM::InsertEdges& e) {
            std::string out = "Edges";
            // The space before the properties belongs to the optional part, so an edge without
            // them ends right after its target and absent metadata can be told from present
            // metadata.
            for (const auto& x : e.edges) out += " " + x.from + "-" + x.edge_type + "->" + x.to + (x.meta ? " " + *x.meta : "");
            return out;
          },
          [](const CM::DeleteEdges& e) {
            std::string out = "Unlink";
            for (const auto& x : e.edges) out += " " + x.from + "-" + x.edge_type + "->" + x.to;
            return out;
          },
          [](const CM::MatchInsert& m) {
            // The source is a list of query steps, since it may select many nodes, while the
            // target is a single key printed after the arrow.
            return "MatchInsert " + query::serialize_steps(m.steps) + " " + m.edge_type + "->" + m.target +
                   (m.meta ? " " + *m.meta : "");
          },
          [](const CM::CreateTable& c) { return "CreateTable " + c.name + " " + table_schema_to_json(c.schema); },
          [](const CM::CreateIndex& c) {
            // The name is printed only if the statement gave one, so an unnamed index ends with
            // its field list.
            return "CreateIndex " + c.collection + " " + std::string(spec_to_string(c.method)) + " " +
                   str_list(c.fields) + (c.name ? " name=" + *c.name : "");
          },
          [](const CM::DropTable& d) { return "DropTable " + d.name + (d.if_exists ? " if_exists" : ""); },
          [](const CM::DropIndex& d) {
            // Dropping carries a single field, unlike creating and reindexing, which print a list.
            return "DropIndex " + d.collection + " " + std::string(spec_to_string(d.method)) + " " + d.field +
                   (d.if_exists ? " if_exists" : "");
          },
          [](const CM::AlterTable& a) { return "Alter " + a.collection + " " + alter_op_to_json(a.op); },
          [](const CM::Reindex& r) {
            return "Reindex " + r.collection + " " + std::string(spec_to_string(r.method)) + " " + str_list(r.fields);
          },
          [](const CM::Begin&) { return std::string("Begin"); },
          [](const CM::Commit&) { return std::string("Commit"); },
          [](const CM::Rollback&) { return std::string("Rollback"); },
          [](const CM::Compact&) { return std::string("Compact"); },
          [](const CM::SetWalFormat& s) { return "WalFormat " + std::to_string(s.value); },
          [](const CM::SetWalMode& s) { return "WalMode " + std::to_string(s.value); },
          [](const CM::SetWalSync& s) { return "WalSync " + std::to_string(s.value); },
      },
      m.value().variant());
}

// Builds the JSON of the step that selects a collection. The step holds the seahash of the name
// rather than the name itself, so the expected texts compute the number here instead of spelling
// it out.
std::string coll(std::string_view name) { return R"({"Collection":)" + std::to_string(seahash(name)) + "}"; }

// Shared ending of the two refusals for a statement with no usable first word: one for input that
// ends too early, one for a wrong token. It must match the parser's wording exactly, including the
// order of the keywords.
const std::string kStatements =
    "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or ROLLBACK";

// One statement and the exact text expected from parsed(). There is no room for parameters, so
// cases with $1 and the like call parsed() directly.
struct MutationCase {
  std::string sql;
  std::string want;
};

// EXPECT_EQ lets the remaining cases run after a mismatch, and the streamed SQL tells which entry
// of the table failed.
void run(const std::vector<MutationCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(parsed(c.sql), c.want) << c.sql;
}

// Bare semicolons count as no statement, so " ; ;" gives the same refusal as empty input. After
// INSERT or DELETE the next token picks the form: INTO or FROM for rows, an opening parenthesis
// for edges. One WORK or TRANSACTION is absorbed after BEGIN, COMMIT or ROLLBACK; a second one is
// a leftover.
TEST(MutationParse, DispatchAndWholeStatement) {
  run({
      {"", "error: unexpected end of input, expected " + kStatements},
      {" ; ;", "error: unexpected end of input, expected " + kStatements},
      {"SELECT * FROM t", "error: expected " + kStatements + ", got `Kw(Select)`"},
      {"users", "error: expected " + kStatements + ", got `Ident(\"users\")`"},
      {"INSERT t", "error: expected INTO or (, got `Ident(\"t\")`"},
      {"INSERT", "error: unexpected end of input, expected INTO or ("},
      {"DELETE t", "error: expected FROM or (, got `Ident(\"t\")`"},
      // The statement is read whole: leftovers are refused, never ignored.
      {"DELETE FROM users u WHERE u.id = 1", "error: expected end of statement, got `Ident(\"u\")`"},
      {"UPDATE t SET a = 1 b = 2 WHERE k = 5", "error: expected end of statement, got `Ident(\"b\")`"},
      {"INSERT INTO t (_key) VALUES ('a') x y", "error: expected end of statement, got `Ident(\"x\")`"},
      {"COMPACT now", "error: expected end of statement, got `Ident(\"now\")`"},
      {"INSERT INTO t (_key) VALUES ('a');", "Insert t t/a {\"_collection\":\"t\",\"_id\":\"t/a\",\"_key\":\"a\"}"},
      {"BEGIN TRANSACTION", "Begin"},
      {"begin;", "Begin"},
      {"COMMIT WORK", "Commit"},
      {"ROLLBACK transaction ;", "Rollback"},
      {"BEGIN WORK WORK", "error: expected end of statement, got `Ident(\"WORK\")`"},
      {"COMPACT", "Compact"},
  });
}

// One row gives Insert and two give InsertBulk, and the field count is checked for every row. The
// key joins collection and _key, as in "items/i1". Array literals leave the payload and become
// vectors. Payload keys print sorted, whatever the column order. SQL numbers are stored as
// floating point, so 1 prints as 1.0, while numbers inside an embedded JSON text keep their
// integer form, as in [1,2].
TEST(MutationParse, InsertRows) {
  run({
      {"INSERT INTO items (_key, title, emb) VALUES ('i1', 'lamp', [0.5, 1])",
       R"(Insert items items/i1 {"_collection":"items","_id":"items/i1","_key":"i1","title":"lamp"} emb=0.50,1.00,)"},
      // No _key column: empty key, no _id.
      {"INSERT INTO t (a) VALUES (1)", R"(Insert t  {"_collection":"t","a":1.0})"},
      {"INSERT INTO t (a) VALUES (1), (2)", R"(Bulk t [ {"_collection":"t","a":1.0}] [ {"_collection":"t","a":2.0}])"},
      {"INSERT INTO t (a) VALUES (1, 2)", "error: field count (1) does not match value count (2)"},
      {"INSERT INTO t (a) VALUES (1), (1, 2)", "error: field count (1) does not match value count (2)"},
      {"INSERT INTO t (_key) VALUES (5)", "error: invalid value: _key must be a string, got 5.0"},
      // Embedded JSON texts; other strings stay strings, untrimmed.
      {R"(INSERT INTO t (o, a, b, c) VALUES ('{"x": 1}', ' [1, 2] ', '[1, 2', '[abc]'))",
       R"(Insert t  {"_collection":"t","a":[1,2],"b":"[1, 2","c":"[abc]","o":{"x":1}})"},
      // A later duplicate wins; _collection in the payload only.
      {"INSERT INTO t (a, a, _collection) VALUES (1, 2, 'z')", R"(Insert t  {"_collection":"z","a":2.0})"},
      // Vector column names must be valid vector field names.
      {"INSERT INTO t (_key, \"../x\") VALUES ('a', [1, 2])",
       "error: invalid value: invalid vector column name '../x'"},
      {"INSERT INTO t (a VALUES (1)", "error: expected ), got `Kw(Values)`"},
      {"INSERT INTO t (a) (1)", "error: expected VALUES, got `LParen`"},
  });
  // Parameters: a number list is a vector, other lists stay in the payload.
  EXPECT_EQ(parsed("INSERT INTO t (v, w, e) VALUES ($1, $2, $3)",
                   {Value::parse("[1, 2.5]"), Value::parse(R"(["a", 1])"), Value::array()}),
            R"(Insert t  {"_collection":"t","e":[],"w":["a",1]} v=1.00,2.50,)");
}

// Pins the row limit from both sides: exactly 1,000,000 rows parse, and one more is refused.
TEST(MutationParse, RowLimit) {
  std::string sql = "INSERT INTO t (a) VALUES (1)";
  // Each further row is the four characters ",(1)". The room covers the 999,999 rows of the loop
  // and the extra one added later, so the large string need not be reallocated.
  sql.reserve(sql.size() + 4 * 1000000);
  // Counting starts at 1 because the statement already holds its first row.
  for (int i = 1; i < 1000000; ++i) sql += ",(1)";
  auto ok = parse_mutation_inner(sql, {});
  // Must be a fatal check, since the next line reads the value, which exists only on success.
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().get_if<CompiledMutation::InsertBulk>()->rows.size(), 1000000u);
  // Row 1,000,001, the first count above the limit.
  sql += ",(1)";
  EXPECT_EQ(parsed(sql), "error: invalid value: INSERT has too many rows (> 1000000)");
}

// WHERE conditions become steps after the collection step, in written order: k = 5 AND n > 2 gives
// WhereEq and then WhereGt. Without WHERE only the collection step remains, so the mutation covers
// the whole collection. FROM ALL replaces the hashed collection with the step "All" and still
// accepts conditions.
TEST(MutationParse, UpdateAndDelete) {
  run({
      {"UPDATE t SET a = 1", "Update [" + coll("t") + "] a=1.0"},
      {"UPDATE t SET a = 'x', b = NULL WHERE k = 5 AND n > 2",
       "Update [" + coll("t") + R"(,{"WhereEq":["k",5.0]},{"WhereGt":["n",2.0]}] a="x" b=null)"},
      {"UPDATE t SET a 1", "error: expected =, got `Num(1.0)`"},
      {"UPDATE t SET a", "error: unexpected end of input, expected ="},
      {"UPDATE t a = 1", "error: expected SET, got `Ident(\"a\")`"},
      {"DELETE FROM ALL", R"(Delete ["All"])"},
      {"DELETE FROM ALL WHERE x = 1", R"(Delete ["All",{"WhereEq":["x",1.0]}])"},
      {"DELETE FROM users WHERE age < 3", "Delete [" + coll("users") + R"(,{"WhereLt":["age",3.0]}])"},
  });
}

// Endpoints must be string literals or parameters; a bare name is refused. Between properties the
// comma is optional, a repeated name keeps its last value, and an empty {} leaves the metadata
// absent rather than storing an empty object. Deleting takes no properties, so the brace after the
// type is refused there.
TEST(MutationParse, EdgeStatements) {
  run({
      {"INSERT ('a/1')-[:knows]->('a/2')", "Edges a/1-knows->a/2"},
      {"INSERT ('a/1')-[:knows {since: 2020, w: 0.5}]->('a/2'), ('a/2')-[:knows]->('a/3')",
       R"(Edges a/1-knows->a/2 {"since":2020.0,"w":0.5} a/2-knows->a/3)"},
      {"INSERT ('a')-[:k {b: 1 a: 2}]->('b')", R"(Edges a-k->b {"a":2.0,"b":1.0})"},
      {"INSERT ('a')-[:k {a: 1, a: 2}]->('b')", R"(Edges a-k->b {"a":2.0})"},
      {"INSERT ('a')-[:k {}]->('b')", "Edges a-k->b"},
      {"INSERT ('a/1')-[knows]->('a/2')", "error: expected :, got `Ident(\"knows\")`"},
      {"INSERT ('a/1')-[:knows]-('a/2')", "error: expected ->, got `Dash`"},
      {"INSERT (a)-[:knows]->('b')", "error: expected string literal, got `Ident(\"a\")`"},
      {"INSERT ('a')-[:k {x: 1", "error: unexpected end of input, expected }"},
      {"INSERT ('a')-[:k {x 1}]->('b')", "error: expected :, got `Num(1.0)`"},
      {"DELETE ('a/1')-[:knows]->('a/2')", "Unlink a/1-knows->a/2"},
      {"DELETE ('a/1')-[:knows {x: 1}]->('a/2')", "error: expected ], got `LBrace`"},
  });
  // A parameter can stand where the quoted endpoint would, and its string is used as the node key
  // unchanged.
  EXPECT_EQ(parsed("INSERT ($1)-[:k]->('b')", {Value("x/1")}), "Edges x/1-k->b");
}

// The label of the source becomes the collection step; without a label the step list starts empty.
// Source properties come before the WHERE conditions. The target must resolve to one key, either
// written out as g/1 or built from label and _key, so (g:groups {_key: 'g1'}) becomes groups/g1. A
// variable or label alone is refused, because it names no single node.
TEST(MutationParse, MatchInsert) {
  const std::string people = coll("people");
  run({
      {"MATCH (p:people) WHERE p.age > 30 INSERT (p)-[:member_of]->(g:groups {_key: 'g1'})",
       "MatchInsert [" + people + R"(,{"WhereGt":["age",30.0]}] member_of->groups/g1)"},
      {"MATCH (p:people) INSERT (p)-[:t {w: 1}]->(classroom/C)",
       "MatchInsert [" + people + R"(] t->classroom/C {"w":1.0})"},
      // Colon and arrow are optional here.
      {"MATCH (p:people) INSERT (p)-[t](g/1)", "MatchInsert [" + people + "] t->g/1"},
      {"MATCH (p) INSERT (p)-[:t]->(g/1)", "MatchInsert [] t->g/1"},
      // Source properties select like conditions.
      {"MATCH (p:people {active: true}) WHERE p.n <> 2 INSERT (p)-[:t]->(g/1)",
       "MatchInsert [" + people + R"(,{"WhereEq":["active",true]},{"WhereNeq":["n",2.0]}] t->g/1)"},
      // No written condition is dropped.
      {"MATCH (p:people) WHERE p.name > 'x' INSERT (p)-[:t]->(g/1)",
       "error: invalid value: range comparison (<, >, <=, >=, BETWEEN) requires a number, got \"x\""},
      {"MATCH (p:people) INSERT (p)-[:t]->(g:groups)",
       "error: expected named target like (classroom/C) or (:label {_key: val}), got `label 'groups' without _key`"},
      {"MATCH (p) INSERT (p)-[:t]->(x)",
       "error: expected named target like (classroom/C) or (:label {_key: val}), got `variable 'x' without label or "
       "slug`"},
      {"MATCH (p) INSERT (p)-[:t]->()", "error: expected named target like (classroom/C), got `unnamed node`"},
      {"MATCH (:people) INSERT (p)-[:t]->(g/1)",
       "error: expected named node like (p:people) in MATCH source, got `Some(\"people\")`"},
      {"MATCH () INSERT (p)-[:t]->(g/1)", "error: expected named node like (p:people) in MATCH source, got `None`"},
      {"MATCH (p) WHERE p.a ILIKE 'x' INSERT (p)-[:t]->(g/1)", "error: expected comparison operator, got `Kw(ILike)`"},
      {"MATCH (p) INSERT (p)[:t]->(g/1)", "error: expected -, got `LBracket`"},
      {"MATCH (p) INSERT (p)-[:t]-(g/1)", "error: expected (, got `Dash`"},
  });
  EXPECT_EQ(parsed("MATCH (p) INSERT (p)-[:t]->($1)", {Value("g/1")}), "MatchInsert [] t->g/1");
  // The refusal names the placeholder, not the value, when a target parameter is not a string.
  EXPECT_EQ(parsed("MATCH (p) INSERT (p)-[:t]->($1)", {Value(5)}), "error: parameter $1: expected string");
}

TEST(MutationParse, CreateTable) {
  // Expected end of the schema JSON: the two system columns, both defaulting to now, then the
  // index lists with a hash index on _key. It opens with the first system column and closes the
  // whole object, so it must directly follow the comma after the last declared column.
  const std::string tail =
      R"({"name":"_created_unix","ty":"Integer","is_primary_key":false,"is_timestamptz":false,"default_now":true,)"
      R"("default_uuid4":false,"default_uuid5":null},{"name":"_updated_unix","ty":"Integer","is_primary_key":false,)"
      R"("is_timestamptz":false,"default_now":true,"default_uuid4":false,"default_uuid5":null}],)"
      R"("indexes":{"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]}})";
  // With no _key declared, one is put first as a primary key with a generated UUID default.
  EXPECT_EQ(parsed("CREATE TABLE t (name TEXT)"),
            R"(CreateTable t {"collection":"t","fields":[{"name":"_key","ty":"Text","is_primary_key":true,)"
            R"("is_timestamptz":false,"default_now":false,"default_uuid4":true,"default_uuid5":null},)"
            R"({"name":"name","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,)"
            R"("default_uuid4":false,"default_uuid5":null},)" +
                tail);

  // Returns the parsed columns for checks on single flags. It uses EXPECT_TRUE because the fatal
  // ASSERT macros work only in functions returning void; after a failed parse it returns an empty
  // list instead. The dereference assumes that the SQL is a CREATE TABLE statement.
  auto fields = [](std::string_view sql) {
    auto m = parse_mutation_inner(sql, {});
    EXPECT_TRUE(m.ok()) << sql;
    return m.ok() ? m.value().get_if<CompiledMutation::CreateTable>()->schema.fields : std::vector<FieldDef>{};
  };
  auto f = fields("CREATE TABLE t (_key TEXT PRIMARY KEY, n integer)");
  // Two declared columns plus the two system columns: a declared _key replaces the generated one.
  // The check is fatal because the lines below index into the list.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_TRUE(f[0].is_primary_key);
  // A _key that is written out gets only what was declared, so the UUID default of the generated
  // column is not added.
  EXPECT_FALSE(f[0].default_uuid4);
  EXPECT_EQ(f[1].ty, FieldType::kInteger);
  // Nor does the name _key alone make a column the primary key.
  EXPECT_FALSE(fields("CREATE TABLE t (_key TEXT)")[0].is_primary_key);

  // No _key is declared, so f[0] is the generated one and the declared columns start at f[1]:
  // seen_at is f[1] and d is f[6].
  f = fields("CREATE TABLE t (seen_at INTEGER, start_time TEXT, at TEXT, id TEXT DEFAULT uuidv4(), "
             "u TEXT DEFAULT UUIDV5('ns', 'n'), d TEXT DEFAULT)");
  // One generated _key, six declared columns and two system columns.
  ASSERT_EQ(f.size(), 9u);
  // The column name decides here, not the type: seen_at is INTEGER and start_time is TEXT, yet
  // both are marked as timestamps that default to now. The plain name "at" does not qualify.
  EXPECT_TRUE(f[1].is_timestamptz && f[1].default_now);
  EXPECT_TRUE(f[2].is_timestamptz && f[2].default_now);
  EXPECT_FALSE(f[3].is_timestamptz || f[3].default_now);
  EXPECT_TRUE(f[4].default_uuid4);
  EXPECT_EQ(f[5].default_uuid5, (std::pair<std::string, std::string>{"ns", "n"}));
  // DEFAULT with nothing after it is accepted and sets neither UUID default.
  EXPECT_FALSE(f[6].default_uuid4 || f[6].default_uuid5);
  // Declared system columns are kept, and the two are appended all the same.
  EXPECT_EQ(fields("CREATE TABLE t (_created_unix INTEGER)").size(), 4u);

  // In CREATE TABLE, PRIMARY KEY on a column such as id is refused, although _key takes it. NOW is
  // not a known default, so it is left unread and the parser asks for the closing parenthesis
  // instead.
  run({
      {"CREATE TABLE t (id TEXT PRIMARY KEY)", "error: expected ), got `Kw(Primary)`"},
      {"CREATE TABLE t (c TIMESTAMPTZ DEFAULT NOW)", "error: expected ), got `Ident(\"NOW\")`"},
      {"CREATE TABLE t (c BLOB)", "error: expected TEXT, INTEGER, REAL, TIMESTAMPTZ, GEO, VECTOR, or JSON, got `BLOB`"},
      {"CREATE t (c TEXT)", "error: expected TABLE, got `Ident(\"t\")`"},
  });
}

// Method names match in any case and print in lower case. The refusals differ by statement: CREATE
// and REINDEX list the methods in lower case, while DROP lists them in upper case and also raises
// the rejected word, so trigram comes back as TRIGRAM. DROP reports the end of input as a token,
// `Eof`, where other statements say "unexpected end of input".
TEST(MutationParse, IndexStatements) {
  run({
      {"CREATE INDEX ON t USING BTREE (a, b)", "CreateIndex t btree a,b"},
      {"CREATE INDEX i1 ON t USING hnsw (emb)", "CreateIndex t hnsw emb name=i1"},
      {"CREATE INDEX ON t USING fulltext (a)",
       "error: expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, got `fulltext`"},
      {"CREATE INDEX ON t (a)", "error: expected USING, got `LParen`"},
      {"REINDEX ON t USING Search (a, b)", "Reindex t search a,b"},
      {"REINDEX ON t USING x (a)", "error: expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, got `x`"},
      {"DROP INDEX ON t USING Gin (a)", "DropIndex t gin a"},
      {"DROP INDEX IF EXISTS ON t USING hash (a)", "DropIndex t hash a if_exists"},
      {"DROP INDEX ON t USING gin (a, b)", "error: expected ), got `Comma`"},
      {"DROP INDEX ON t USING trigram (a)",
       "error: expected BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH, got `TRIGRAM`"},
      {"DROP TABLE IF EXISTS t", "DropTable t if_exists"},
      {"DROP TABLE t", "DropTable t"},
      {"DROP TABLE IF t", "error: expected EXISTS, got `Ident(\"t\")`"},
      {"DROP TABLE IF", "error: expected EXISTS, got `Eof`"},
      {"DROP VIEW v", "error: expected TABLE or INDEX, got `Ident(\"VIEW\")`"},
      {"DROP", "error: expected TABLE or INDEX, got `Eof`"},
  });
}

// ADD accepts PRIMARY KEY on any column name, unlike CREATE TABLE, and applies the same timestamp
// rule to names such as seen_at. COLUMN may be left out after ADD, DROP and ALTER, but RENAME
// needs it, because there the next word separates renaming a column from renaming the table.
TEST(MutationParse, AlterTable) {
  run({
      {"ALTER TABLE t ADD COLUMN id TEXT PRIMARY KEY NOT NULL",
       R"(Alter t {"op":"add_column","def":{"name":"id","ty":"Text","is_primary_key":true,"is_timestamptz":false,)"
       R"("default_now":false,"default_uuid4":false,"default_uuid5":null}})"},
      {"ALTER TABLE t ADD seen_at INTEGER NOT DEFAULT UUIDV4()",
       R"(Alter t {"op":"add_column","def":{"name":"seen_at","ty":"Integer","is_primary_key":false,)"
       R"("is_timestamptz":true,"default_now":true,"default_uuid4":true,"default_uuid5":null}})"},
      {"ALTER TABLE t DROP COLUMN IF EXISTS a", R"(Alter t {"op":"drop_column","name":"a","if_exists":true})"},
      {"ALTER TABLE t DROP a", R"(Alter t {"op":"drop_column","name":"a","if_exists":false})"},
      {"ALTER TABLE t DROP IF a", "error: expected EXISTS, got `Ident(\"a\")`"},
      {"ALTER TABLE t RENAME COLUMN a TO b", R"(Alter t {"op":"rename_column","old_name":"a","new_name":"b"})"},
      {"ALTER TABLE t RENAME TO u", R"(Alter t {"op":"rename_table","new_name":"u"})"},
      {"ALTER TABLE t RENAME a TO b", "error: expected COLUMN or TO, got `Ident(\"a\")`"},
      {"ALTER TABLE t ALTER COLUMN a type REAL", R"(Alter t {"op":"alter_column_type","name":"a","ty":"Real"})"},
      {"ALTER TABLE t ALTER COLUMN a RETYPE TEXT", "error: expected TYPE, got `RETYPE`"},
      {"ALTER TABLE t ALTER a Select TEXT", "error: expected TYPE, got `select`"},
      {"ALTER TABLE t MODIFY a", "error: expected ADD, DROP, RENAME, or ALTER, got `Ident(\"MODIFY\")`"},
  });
}

// Each setting is stored as a number, for example barrier as 1 and os as 2. Names and values match
// in any case, and a value may be bare or quoted. Every setting has its own list of values: full
// is offered for WAL_SYNC but refused for WAL_MODE. Refusals show the value in lower case, so
// 'Never' is reported as never.
TEST(MutationParse, Settings) {
  run({
      {"SET wal_mode = Logical", "WalMode 1"},
      {"SET WAL_SYNC = 'barrier'", "WalSync 1"},
      {"SET wal_sync = os", "WalSync 2"},
      {"SET WAL_FORMAT = binary", "WalFormat 1"},
      {"SET WAL_FORMAT json", "error: expected =, got `Ident(\"json\")`"},
      {"SET WAL_FORMAT", "error: expected =, got `Eof`"},
      {"SET WAL_LEVEL = x", "error: expected WAL_FORMAT, WAL_MODE, or WAL_SYNC, got `WAL_LEVEL`"},
      {"SET WAL_MODE = FULL", "error: expected physical or logical, got `full`"},
      {"SET WAL_SYNC = 'Never'", "error: expected full, barrier, or os, got `never`"},
  });
}

}  // namespace
}  // namespace velkora::sql
