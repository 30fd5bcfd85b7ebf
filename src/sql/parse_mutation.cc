// Statement dispatch and the node statements INSERT INTO, UPDATE and
// DELETE FROM with their lowering to payload text and steps.
#include <string>
#include <utility>
#include <vector>

#include "sql/grammar.h"
#include "sql/lexer.h"
#include "sql/mutation.h"
#include "sql/select_compile.h"
#include "storage/vector_store.h"

namespace velkora::sql {

namespace {

// A statement goes from SQL text to a CompiledMutation: text without parameters is first offered
// to an INSERT scanner, and what that does not take is tokenised and dispatched on its first
// keyword. Node rows parsed from tokens are lowered by compile_insert_row, which splits each one
// into a key, vectors and a JSON payload. UPDATE and DELETE share compile_where, which turns the
// target and its conditions into steps. Parsing leaves row widths unchecked; the lowering compares
// them with the column list.
constexpr std::string_view kStatementList =
    "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or ROLLBACK";
// Tested after each row is stored, so row 1000001 is parsed and then refused; exactly 1000000 rows
// pass.
constexpr size_t kMaxInsertRows = 1000000;

// Decides whether a value becomes a vector. An empty array, or one with a single non-number such
// as [1, "a"], is not a list of numbers and stays in the payload.
bool is_number_list(const json::Value& v) {
  if (!v.is_array() || v.empty()) return false;
  for (const auto& e : v) {
    if (!json::is_number(e)) return false;
  }
  return true;
}

// A string that holds the text of a JSON array or object, as that value.
std::optional<json::Value> embedded_json(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return std::nullopt;
  const size_t e = s.find_last_not_of(" \t\n\r\f\v");
  const char first = s[b];
  const char last = s[e];
  // Only brackets or braces qualify, so "42" and "true" stay strings although they are valid JSON.
  if (!((first == '[' && last == ']') || (first == '{' && last == '}'))) return std::nullopt;
  auto parsed = json::parse(std::string_view(s).substr(b, e - b + 1));
  // Text that only looks like JSON, such as "[draft]", is no error; the caller keeps the string.
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

struct ParsedInsert {
  std::string collection;
  std::vector<std::string> columns;
  std::vector<std::vector<json::Value>> rows;
};

// After INSERT: INTO collection (columns) VALUES (row), ...
SqlResult<ParsedInsert> parse_insert_node(Parser& p) {
  ParsedInsert ins;
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Into, "INTO"));
  VK_ASSIGN_OR_RETURN(ins.collection, p.expect_collection());
  VK_RETURN_IF_ERROR(p.expect_lparen());
  do {
    VK_ASSIGN_OR_RETURN(std::string col, p.expect_ident());
    ins.columns.push_back(std::move(col));
  } while (p.eat(TokKind::Comma));
  VK_RETURN_IF_ERROR(p.expect_rparen());
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Values, "VALUES"));
  do {
    VK_RETURN_IF_ERROR(p.expect_lparen());
    std::vector<json::Value> row;
    row.reserve(ins.columns.size());
    do {
      VK_ASSIGN_OR_RETURN(json::Value v, p.parse_value());
      row.push_back(std::move(v));
    } while (p.eat(TokKind::Comma));
    VK_RETURN_IF_ERROR(p.expect_rparen());
    ins.rows.push_back(std::move(row));
    if (ins.rows.size() > kMaxInsertRows) {
      return SqlError::invalid_value("INSERT has too many rows (> " + std::to_string(kMaxInsertRows) + ")");
    }
  } while (p.eat(TokKind::Comma));
  return ins;
}

// `=` between a name and its value.
SqlStatus expect_eq(Parser& p) {
  if (!p.at(TokKind::Eq)) return p.error_here("=");
  p.advance();
  return {};
}

SqlResult<CompiledMutation> parse_update(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Update, "UPDATE"));
  VK_ASSIGN_OR_RETURN(std::string collection, p.expect_collection());
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Set, "SET"));
  CompiledMutation::Update up;
  do {
    VK_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
    VK_RETURN_IF_ERROR(expect_eq(p));
    VK_ASSIGN_OR_RETURN(json::Value v, p.parse_value());
    up.assignments.emplace_back(std::move(name), std::move(v));
  } while (p.eat(TokKind::Comma));
  // Without WHERE the list stays empty, and compile_where gets the collection with no conditions.
  std::vector<CondExpr> conds;
  if (p.eat_kw(Kw::Where)) {
    VK_ASSIGN_OR_RETURN(conds, parse_conditions(p));
  }
  up.steps = compile_where(std::move(collection), std::move(conds));
  return CompiledMutation(std::move(up));
}

// After DELETE: FROM source [WHERE conditions].
SqlResult<CompiledMutation> parse_delete_node(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::From, "FROM"));
  VK_ASSIGN_OR_RETURN(std::optional<std::string> source, p.parse_source());
  std::vector<CondExpr> conds;
  if (p.eat_kw(Kw::Where)) {
    VK_ASSIGN_OR_RETURN(conds, parse_conditions(p));
  }
  CompiledMutation::Delete del;
  del.steps = compile_where(std::move(source), std::move(conds));
  return CompiledMutation(std::move(del));
}

// BEGIN, COMMIT and ROLLBACK take one optional word TRANSACTION or WORK.
void eat_txn_word(Parser& p) {
  // At most one word is taken. In BEGIN WORK WORK the second stays unread and expect_end refuses
  // it.
  const Tok& t = p.peek();
  if (t.is(TokKind::Ident) && (upper_equals(t.text, "TRANSACTION") || upper_equals(t.text, "WORK"))) {
    p.advance();
  }
}

SqlResult<CompiledMutation> parse_statement(Parser& p) {
  const Tok& first = p.peek();
  if (!first.is(TokKind::Kw)) return p.error_here(kStatementList);
  switch (first.kw) {
    case Kw::Insert: {
      p.advance();
      if (p.at_kw(Kw::Into)) {
        VK_ASSIGN_OR_RETURN(ParsedInsert ins, parse_insert_node(p));
        return compile_insert(std::move(ins.collection), ins.columns, std::move(ins.rows));
      }
      if (p.at(TokKind::LParen)) {
        VK_ASSIGN_OR_RETURN(std::vector<EdgeInsert> edges, parse_insert_edge(p));
        return CompiledMutation(CompiledMutation::InsertEdges{std::move(edges)});
      }
      return p.error_here("INTO or (");
    }
    case Kw::Delete: {
      p.advance();
      if (p.at_kw(Kw::From)) return parse_delete_node(p);
      if (p.at(TokKind::LParen)) {
        VK_ASSIGN_OR_RETURN(std::vector<EdgeDelete> edges, parse_delete_edge(p));
        return CompiledMutation(CompiledMutation::DeleteEdges{std::move(edges)});
      }
      return p.error_here("FROM or (");
    }
    // UPDATE and MATCH are handed over with the keyword unread: parse_update expects its own
    // keyword, so advancing here first would make it fail.
    case Kw::Update:
      return parse_update(p);
    case Kw::Match:
      return parse_match_insert(p);
    case Kw::Create:
      p.advance();
      return parse_create(p);
    case Kw::Drop:
      p.advance();
      return parse_drop(p);
    case Kw::Alter:
      p.advance();
      return parse_alter_table(p);
    case Kw::Reindex:
      p.advance();
      return parse_reindex(p);
    case Kw::Set:
      p.advance();
      return parse_set(p);
    case Kw::Begin:
      p.advance();
      eat_txn_word(p);
      return CompiledMutation(CompiledMutation::Begin{});
    case Kw::Commit:
      p.advance();
      eat_txn_word(p);
      return CompiledMutation(CompiledMutation::Commit{});
    case Kw::Rollback:
      p.advance();
      eat_txn_word(p);
      return CompiledMutation(CompiledMutation::Rollback{});
    case Kw::Compact:
      p.advance();
      return CompiledMutation(CompiledMutation::Compact{});
    default:
      return SqlError::expected(first.debug(), std::string(kStatementList));
  }
}

}  // namespace

SqlResult<InsertRow> compile_insert_row(std::string_view collection, const std::vector<std::string>& columns,
                                        std::vector<json::Value> values) {
  // Must come first: both loops index values by column position, and a short row would be read
  // past its end. Three columns with two values give CountMismatch{3, 2}.
  if (values.size() != columns.size()) {
    return SqlError(SqlError::CountMismatch{columns.size(), values.size()});
  }
  InsertRow row;
  for (size_t i = 0; i < columns.size(); ++i) {
    // The key is built before the second loop moves the values away. Collection users with _key
    // "ann" gives users/ann, 5 + 1 + 3 = 9 bytes. The first _key column decides; a null or a
    // number there is refused.
    if (columns[i] != "_key") continue;
    if (!values[i].is_string()) {
      return SqlError::invalid_value("_key must be a string, got " + json::to_string(values[i]));
    }
    row.key.reserve(collection.size() + 1 + values[i].get_ref<const std::string&>().size());
    row.key.append(collection).push_back('/');
    row.key.append(values[i].get_ref<const std::string&>());
    break;
  }
  json::Value obj = json::Value::object();
  obj["_collection"] = std::string(collection);
  // Without a _key column the row leaves here with an empty key and no _id.
  if (!row.key.empty()) obj["_id"] = row.key;
  for (size_t i = 0; i < columns.size(); ++i) {
    json::Value& v = values[i];
    // A list of numbers goes to row.vectors and not into the payload, and only such a column has
    // its name checked as a vector field. This test runs before strings are unpacked, so the
    // string "[1, 2]" ends up as a JSON array in the payload.
    if (is_number_list(v)) {
      if (!storage::check_vector_field_name(columns[i]).ok()) {
        return SqlError::invalid_value("invalid vector column name '" + columns[i] + "'");
      }
      std::vector<float> vec;
      vec.reserve(v.size());
      // Narrowing to float rounds: 16777217 is stored as 16777216.
      for (const auto& e : v) vec.push_back(static_cast<float>(json::as_f64(e)));
      row.vectors.emplace_back(columns[i], std::move(vec));
      continue;
    }
    if (v.is_string()) {
      if (auto inner = embedded_json(v.get_ref<const std::string&>())) v = std::move(*inner);
    }
    obj[columns[i]] = std::move(v);
  }
  row.payload = std::move(obj);
  return row;
}

SqlResult<CompiledMutation> compile_insert(std::string collection, const std::vector<std::string>& columns,
                                           std::vector<std::vector<json::Value>> rows) {
  // One row gives Insert, any other number InsertBulk. In both, collection is moved only after the
  // rows are compiled, since each row copies its text. The first bad row fails the whole
  // statement.
  if (rows.size() == 1) {
    VK_ASSIGN_OR_RETURN(InsertRow row, compile_insert_row(collection, columns, std::move(rows[0])));
    return CompiledMutation(CompiledMutation::Insert{std::move(collection), std::move(row)});
  }
  CompiledMutation::InsertBulk bulk;
  bulk.rows.reserve(rows.size());
  for (auto& r : rows) {
    VK_ASSIGN_OR_RETURN(InsertRow row, compile_insert_row(collection, columns, std::move(r)));
    bulk.rows.push_back(std::move(row));
  }
  bulk.collection = std::move(collection);
  return CompiledMutation(std::move(bulk));
}

SqlResult<std::vector<InsertRow>> compile_literal_rows(std::string_view collection, LiteralRows rows) {
  const size_t width = rows.columns.size();
  std::vector<InsertRow> out;
  out.reserve(rows.row_count());
  for (size_t r = 0; r < rows.row_count(); ++r) {
    // Values lie flat, row after row, so with a width of 3 row 2 takes indexes 6 to 8. They are
    // moved out of rows, which this function owns.
    std::vector<json::Value> values(std::make_move_iterator(rows.values.begin() + r * width),
                                    std::make_move_iterator(rows.values.begin() + (r + 1) * width));
    VK_ASSIGN_OR_RETURN(InsertRow row, compile_insert_row(collection, rows.columns, std::move(values)));
    out.push_back(std::move(row));
  }
  return out;
}

SqlResult<CompiledMutation> parse_mutation_inner(std::string_view sql, std::vector<json::Value> params) {
  // The scanner is tried only without parameters. When it gives nothing, the full parser starts
  // from the same text; when it gives a result, that is returned as it stands, without tokenising.
  if (params.empty()) {
    if (auto scanned = scan_insert_values(sql)) return std::move(*scanned);
  }
  VK_ASSIGN_OR_RETURN(std::vector<Tok> toks, tokenize(sql));
  Parser p(std::move(toks), std::move(params));
  VK_ASSIGN_OR_RETURN(CompiledMutation m, parse_statement(p));
  // Statement parsers stop once their own grammar is satisfied, so leftover text such as a second
  // statement is caught here.
  VK_RETURN_IF_ERROR(p.expect_end());
  return m;
}

}  // namespace velkora::sql
