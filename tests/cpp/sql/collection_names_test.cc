// A collection name is one name in every statement: every keyword of the
// lexer, bare (in either letter case) and quoted, names in each statement
// kind the collection INSERT INTO names with it.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/str_replace.h"
#include "plan/step.h"
#include "sql/mutation.h"
#include "sql/query_driver.h"
#include "sql/show.h"
#include "sql/token.h"
#include "util/overloaded.h"
#include "util/seahash.h"

namespace velkora::sql {
namespace {

// The collection id a step list starts from; "All" for every node.
std::string seed_of(const std::vector<query::Step>& steps) {
  // The first step decides: a Collection step gives its id, another kind its own name. The empty
  // list is answered first, because front needs an element.
  if (steps.empty()) return "no steps";
  if (const auto* c = steps.front().get_if<query::Step::Collection>()) return std::to_string(c->id);
  return std::string(steps.front().name());
}

// What a statement names as its collection, as the id text (seahash) or
// the kind of source it has instead; "error: ..." when refused.
std::string named_by_mutation(const std::string& sql) {
  auto m = parse_mutation_inner(sql, {});
  // An error text can never equal a decimal id, so a refused statement fails the comparison and
  // shows its reason.
  if (!m.ok()) return "error: " + m.error().message();
  using CM = CompiledMutation;
  // Delete, Update and MatchInsert carry steps that hold only the id, so statements that carry the
  // name as text are hashed into the same form.
  auto id = [](const std::string& name) { return std::to_string(seahash(name)); };
  return std::visit(Overloaded{
                        [&](const CM::Insert& i) { return id(i.collection); },
                        [&](const CM::InsertBulk& b) { return id(b.collection); },
                        [](const CM::Delete& d) { return seed_of(d.steps); },
                        [](const CM::Update& u) { return seed_of(u.steps); },
                        [](const CM::MatchInsert& mi) { return seed_of(mi.steps); },
                        [&](const CM::CreateTable& c) { return id(c.name); },
                        [&](const CM::CreateIndex& c) { return id(c.collection); },
                        [&](const CM::DropTable& d) { return id(d.name); },
                        [&](const CM::DropIndex& d) { return id(d.collection); },
                        [&](const CM::AlterTable& a) {
                          // In the RENAME form the name under test is the new one, not the table
                          // being altered; get_if gives null for the other operations, which fall
                          // back to the altered table.
                          const auto* r = std::get_if<AlterTableOp::RenameTable>(&a.op.op);
                          return id(r != nullptr ? r->new_name : a.collection);
                        },
                        [&](const CM::Reindex& r) { return id(r.collection); },
                        [](const auto&) { return std::string("other statement"); },
                    },
                    m->variant());
}

// The ids are taken from the parsed result as they stand, with no hashing here. source picks an
// entry of a comma-separated FROM list and has no effect on the other shapes.
std::string named_by_query(const std::string& sql, size_t source) {
  auto q = parse_match_or_agg_inner(sql, {});
  if (!q.ok()) return "error: " + q.error().message();
  if (const auto* p = q->get_if<MatchOrAgg::Pipeline>()) return seed_of(p->steps);
  if (const auto* m = q->get_if<MatchOrAgg::MatchAgg>()) {
    // The id is read only when the match starts from a collection; another start shows as text
    // that matches no id.
    return m->stmt.start.kind == query::MatchStart::Kind::kCollection ? std::to_string(m->stmt.start.id)
                                                                       : "other start";
  }
  if (const auto* mf = q->get_if<MatchOrAgg::MultiFrom>()) {
    const auto* t = mf->stmt.sources.at(source).get_if<query::FromSource::Table>();
    return t != nullptr ? std::to_string(t->collection_id) : "other source";
  }
  return "other shape";
}

// The prefixes keep SHOW c and SHOW TABLE c apart, which would otherwise both give just the id.
std::string named_by_show(const std::string& sql) {
  auto s = parse_show(sql);
  if (!s.ok()) return "error: " + s.error().message();
  auto id = [](const std::string& name) { return std::to_string(seahash(name)); };
  return std::visit(Overloaded{
                        [](const ShowStmt::Tables&) { return std::string("Tables"); },
                        [&](const ShowEdgesStmt& e) {
                          // The form writes the same name at both ends, so both must be present
                          // and equal before one id can stand for them.
                          return e.from && e.to && *e.from == *e.to ? id(*e.from) : std::string("other edges");
                        },
                        [&](const ShowStmt::Table& t) { return "fields of " + id(t.name); },
                        [&](const ShowStmt::Ddl& d) { return "ddl of " + id(d.name); },
                    },
                    s->v);
}

// INSERT INTO sets the expected id for one spelling of a keyword, and each form is then parsed
// with that spelling and compared. Mismatches are recorded with EXPECT, so one run lists all that
// differ.
TEST(CollectionNames, EveryKeywordNamesOneCollectionInEveryStatement) {
  // {c} is the name as written; the forms whose bare keyword means
  // something else there say what.
  struct Form {
    const char* sql;
    char kind;  // m: mutation, q: query (source 0), r: query (source 1), s: SHOW
    std::string prefix;
  };
  const Form forms[] = {
      {"SELECT * FROM {c}", 'q', ""},
      {"SELECT n FROM {c} WHERE n = 1 ORDER BY n LIMIT 1", 'q', ""},
      {"SELECT COUNT(*) FROM {c} GROUP BY n", 'q', ""},
      {"SELECT a.n FROM MATCH (a:{c})-[:f]->(b)", 'q', ""},
      {"SELECT x.n, y.n FROM {c} AS x, u AS y", 'q', ""},
      {"SELECT x.n, y.n FROM u AS x, {c} AS y WHERE y.n = 1", 'r', ""},
      {"DELETE FROM {c} WHERE n = 1", 'm', ""},
      {"UPDATE {c} SET n = 1 WHERE n = 2", 'm', ""},
      {"MATCH (a:{c}) WHERE a.n = 1 INSERT (a)-[:f]->(u/x)", 'm', ""},
      {"CREATE TABLE {c} (n INTEGER)", 'm', ""},
      {"CREATE INDEX ON {c} USING btree (n)", 'm', ""},
      {"CREATE INDEX i ON {c} USING gin (n)", 'm', ""},
      {"REINDEX ON {c} USING hash (n)", 'm', ""},
      {"DROP INDEX IF EXISTS ON {c} USING btree (n)", 'm', ""},
      {"DROP TABLE IF EXISTS {c}", 'm', ""},
      {"ALTER TABLE {c} ADD COLUMN m JSON", 'm', ""},
      {"ALTER TABLE u RENAME TO {c}", 'm', ""},
      {"SHOW {c}", 's', "fields of "},
      {"SHOW TABLE {c}", 's', "ddl of "},
      {"SHOW CREATE TABLE {c}", 's', "ddl of "},
      {"SHOW EDGES FROM {c} TO {c}", 's', ""},
  };
  int checked = 0;
  for (size_t k = 0; k < kKeywordCount; ++k) {
    const Kw kw = static_cast<Kw>(k);
    const std::string lower(kw_to_str(kw));
    std::string upper = lower;
    for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    for (const std::string& written : {upper, lower, "'" + lower + "'", "\"" + lower + "\""}) {
      const bool bare = written[0] != '\'' && written[0] != '"';
      const std::string insert = "INSERT INTO " + written + " (_key, n) VALUES ('a', 1)";
      const std::string want = named_by_mutation(insert);
      // Pins the reference itself: both letter cases and both quote styles must hash the
      // lower-case keyword, for instance SELECT, select, 'select' and "select". Without this, all
      // forms could agree on one wrong id.
      ASSERT_EQ(want, std::to_string(seahash(lower))) << insert;
      for (const Form& f : forms) {
        // StrReplaceAll fills both places of SHOW EDGES FROM {c} TO {c}.
        const std::string sql = absl::StrReplaceAll(f.sql, {{"{c}", written}});
        std::string got;
        switch (f.kind) {
          case 'm': got = named_by_mutation(sql); break;
          case 'q': got = named_by_query(sql, 0); break;
          case 'r': got = named_by_query(sql, 1); break;
          default: got = named_by_show(sql); break;
        }
        // Bare, ALL after FROM is every collection and TABLE after SHOW
        // the list of tables: those names are written quoted there.
        std::string expected = f.prefix + want;
        // The conditions look at the form's template, not the filled-in text. The exception covers
        // four forms; an aliased FROM list, UPDATE and the others still read a bare ALL as the
        // collection all.
        if (bare && kw == Kw::All && (std::string_view(f.sql).starts_with("SELECT * FROM {c}") ||
                                      std::string_view(f.sql).starts_with("SELECT n FROM {c}") ||
                                      std::string_view(f.sql).starts_with("SELECT COUNT") ||
                                      std::string_view(f.sql).starts_with("DELETE"))) {
          expected = "All";
        }
        // An exact comparison, so SHOW TABLE {c} is not exempt: SHOW TABLE TABLE gives the ddl of
        // the collection table.
        if (bare && kw == Kw::Table && std::string_view(f.sql) == "SHOW {c}") expected = "Tables";
        EXPECT_EQ(got, expected) << sql;
        ++checked;
      }
    }
  }
  // 73 keywords, 4 spellings and 21 forms make 6,132 checks. The count guards against a loop that
  // silently covers less, and has to change with a new keyword or form.
  EXPECT_EQ(checked, 73 * 4 * 21);
}

}  // namespace
}  // namespace velkora::sql
