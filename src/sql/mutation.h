// The single way a data-changing, schema, transaction or setting statement
// enters the SQL front end: statement text and the caller's `$n` values to
// one CompiledMutation. A pure function; nothing is executed and no database
// is consulted.
//
// Every statement is read whole: after a complete statement only `;` may
// follow (BEGIN, COMMIT and ROLLBACK also take one word TRANSACTION or WORK);
// anything else is refused with Expected ("end of statement").
#ifndef VELKORA_SQL_MUTATION_H_
#define VELKORA_SQL_MUTATION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "plan/sql_error.h"
#include "plan/step.h"
#include "sql/cond_expr.h"
#include "sql/parser.h"
#include "sql/schema.h"
#include "util/json.h"

namespace velkora::sql {

// One edge of an edge INSERT; `meta` is a compact JSON object.
struct EdgeInsert {
  std::string from;
  std::string to;
  std::string edge_type;
  std::optional<std::string> meta;
  bool operator==(const EdgeInsert&) const = default;
};

// One edge of an edge DELETE.
struct EdgeDelete {
  std::string from;
  std::string to;
  std::string edge_type;
  bool operator==(const EdgeDelete&) const = default;
};

// One prepared INSERT row: the full key (empty when the statement has no
// `_key` column), the payload object (its text is the compact form) and the
// vector columns.
struct InsertRow {
  std::string key;
  json::Value payload;
  std::vector<std::pair<std::string, std::vector<float>>> vectors;
  bool operator==(const InsertRow&) const = default;
};

// The rows of a multi-row INSERT kept as read when each row's payload is
// plain: every value a string, number, boolean or null, a string `_key`
// column, no other column named like a system field, and no string holding
// JSON text. `values` holds the rows one after another, a value per column.
struct LiteralRows {
  std::vector<std::string> columns;
  std::vector<json::Value> values;
  size_t row_count() const { return columns.empty() ? 0 : values.size() / columns.size(); }
  bool operator==(const LiteralRows&) const = default;
};

class CompiledMutation {
 public:
  struct Insert {
    std::string collection;
    InsertRow row;
    bool operator==(const Insert&) const = default;
  };
  struct Delete {
    std::vector<query::Step> steps;
    bool operator==(const Delete&) const = default;
  };
  struct Update {
    std::vector<query::Step> steps;
    std::vector<std::pair<std::string, json::Value>> assignments;  // statement order
    bool operator==(const Update&) const = default;
  };
  struct InsertBulk {
    std::string collection;
    std::vector<InsertRow> rows;
    // Instead of `rows`: literal rows, made into payloads by the executor.
    std::optional<LiteralRows> literal;
    bool operator==(const InsertBulk&) const = default;
  };
  struct InsertEdges {
    std::vector<EdgeInsert> edges;
    bool operator==(const InsertEdges&) const = default;
  };
  struct DeleteEdges {
    std::vector<EdgeDelete> edges;
    bool operator==(const DeleteEdges&) const = default;
  };
  struct MatchInsert {
    std::vector<query::Step> steps;
    std::string target;
    std::string edge_type;
    std::optional<std::string> meta;
    bool operator==(const MatchInsert&) const = default;
  };
  struct CreateTable {
    std::string name;
    TableSchema schema;
    bool operator==(const CreateTable&) const = default;
  };
  struct CreateIndex {
    std::string collection;
    std::vector<std::string> fields;
    std::optional<std::string> name;  // not used by the executor
    IndexMethod method = IndexMethod::kBtree;
    bool operator==(const CreateIndex&) const = default;
  };
  struct DropTable {
    std::string name;
    bool if_exists = false;
    bool operator==(const DropTable&) const = default;
  };
  struct DropIndex {
    std::string collection;
    std::string field;
    IndexMethod method = IndexMethod::kBtree;
    bool if_exists = false;
    bool operator==(const DropIndex&) const = default;
  };
  struct AlterTable {
    std::string collection;
    AlterTableOp op;
    bool operator==(const AlterTable&) const = default;
  };
  struct Reindex {
    std::string collection;
    std::vector<std::string> fields;
    IndexMethod method = IndexMethod::kBtree;
    bool operator==(const Reindex&) const = default;
  };
  struct Begin {
    bool operator==(const Begin&) const = default;
  };
  struct Commit {
    bool operator==(const Commit&) const = default;
  };
  struct Rollback {
    bool operator==(const Rollback&) const = default;
  };
  struct Compact {
    bool operator==(const Compact&) const = default;
  };
  struct SetWalFormat {
    uint8_t value = 0;  // 0 json, 1 binary
    bool operator==(const SetWalFormat&) const = default;
  };
  struct SetWalMode {
    uint8_t value = 0;  // 0 physical, 1 logical
    bool operator==(const SetWalMode&) const = default;
  };
  struct SetWalSync {
    uint8_t value = 0;  // 0 full, 1 barrier, 2 os
    bool operator==(const SetWalSync&) const = default;
  };

  // The twenty kinds, in this order.
  using Variant = std::variant<Insert, Delete, Update, InsertBulk, InsertEdges, DeleteEdges, MatchInsert,
                               CreateTable, CreateIndex, DropTable, DropIndex, AlterTable, Reindex, Begin,
                               Commit, Rollback, Compact, SetWalFormat, SetWalMode, SetWalSync>;

  static constexpr size_t kFirstControl = 13;  // Begin

  template <class T>
    requires query::internal::IsAlternative<std::remove_cvref_t<T>, Variant>::value
  CompiledMutation(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  // Begin to SetWalSync: run at once, also inside a transaction.
  bool is_control() const { return v_.index() >= kFirstControl; }

  bool operator==(const CompiledMutation&) const = default;

 private:
  Variant v_;
};

// Tokenizes and parses one statement. The first error is returned unchanged.
SqlResult<CompiledMutation> parse_mutation_inner(std::string_view sql, std::vector<json::Value> params);

// An INSERT whose values are all plain literals (strings, finite numbers
// without exponent, NULL, TRUE, FALSE), read without a token list. The same
// statement as parse_mutation_inner, where rows that fit LiteralRows are kept
// in that form; nullopt for any other text, errors included, which the
// general parser then reads and reports.
std::optional<SqlResult<CompiledMutation>> scan_insert_values(std::string_view sql);

// ---- Pieces of the statement grammars ------------------------------------------

// INSERT rows to one Insert (one row) or InsertBulk (any other count).
SqlResult<CompiledMutation> compile_insert(std::string collection, const std::vector<std::string>& columns,
                                           std::vector<std::vector<json::Value>> rows);
// One row: CountMismatch on a length other than the column count,
// InvalidValue for a non-string `_key` or a vector column whose name is no
// valid vector field name.
SqlResult<InsertRow> compile_insert_row(std::string_view collection, const std::vector<std::string>& columns,
                                        std::vector<json::Value> values);

// The InsertRow form of literal rows: the rows compile_insert gives.
SqlResult<std::vector<InsertRow>> compile_literal_rows(std::string_view collection, LiteralRows rows);

// After INSERT, with the cursor on `(`.
SqlResult<std::vector<EdgeInsert>> parse_insert_edge(Parser& p);
// After DELETE, with the cursor on `(`.
SqlResult<std::vector<EdgeDelete>> parse_delete_edge(Parser& p);
// With the cursor on MATCH.
SqlResult<CompiledMutation> parse_match_insert(Parser& p);

// After CREATE (the cursor on TABLE or INDEX), DROP, ALTER, REINDEX, SET.
SqlResult<CompiledMutation> parse_create(Parser& p);
SqlResult<CompiledMutation> parse_drop(Parser& p);
SqlResult<CompiledMutation> parse_alter_table(Parser& p);
SqlResult<CompiledMutation> parse_reindex(Parser& p);
SqlResult<CompiledMutation> parse_set(Parser& p);

}  // namespace velkora::sql

#endif  // VELKORA_SQL_MUTATION_H_
