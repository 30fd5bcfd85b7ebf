// The single way a read query enters the SQL front end: statement text and
// the caller's `$n` values to a parsed query. A pure function; nothing is
// executed and no database is consulted.
//
// The statement's shape is decided from its tokens before any parsing:
//   - SELECT ... FROM a, b ...            a multi-source select
//   - SELECT ... FROM MATCH shortest(...) a shortest-path select
//   - SELECT ... FROM MATCH ...           a graph select (and UNIONs of them)
//   - anything else                       a plain SELECT
// A plain SELECT is parsed in full and compiled to its step list; the graph,
// shortest-path and multi-source shapes are refused with InvalidValue until
// this build carries their parsers.
//
// The whole text is read: after a complete plain SELECT only `;` may follow,
// anything else is refused with Expected ("end of statement"), except UNION,
// which gets its own Expected text pointing at the graph-select UNION.
#ifndef VELKORA_SQL_QUERY_DRIVER_H_
#define VELKORA_SQL_QUERY_DRIVER_H_

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "plan/graph_stmt.h"
#include "plan/multi_from_stmt.h"
#include "plan/sql_error.h"
#include "plan/step.h"
#include "util/json.h"

namespace velkora::sql {

// A parsed query in one of five shapes.
class MatchOrAgg {
 public:
  // A plain SELECT, compiled.
  struct Pipeline {
    std::vector<query::Step> steps;
    bool operator==(const Pipeline&) const = default;
  };
  // SELECT ... FROM MATCH.
  struct MatchAgg {
    query::MatchAggStmt stmt;
    bool operator==(const MatchAgg&) const = default;
  };
  // Two or more SELECT ... FROM MATCH joined by UNION, in written order.
  struct MatchUnion {
    std::vector<query::MatchAggStmt> stmts;
    bool operator==(const MatchUnion&) const = default;
  };
  // SELECT ... FROM MATCH shortest(...).
  struct Shortest {
    query::ShortestSelectStmt stmt;
    bool operator==(const Shortest&) const = default;
  };
  // SELECT ... FROM source, source, ...
  struct MultiFrom {
    query::MultiFromStmt stmt;
    bool operator==(const MultiFrom&) const = default;
  };
  using Variant = std::variant<Pipeline, MatchAgg, MatchUnion, Shortest, MultiFrom>;

  template <class T>
    requires query::internal::IsAlternative<std::remove_cvref_t<T>, Variant>::value
  MatchOrAgg(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

 private:
  Variant v_;
};

// Tokenizes, refuses nesting deeper than 256 parentheses and brackets
// (InvalidValue "query nesting too deep (...)"), selects the shape and parses
// it. A statement starting with MATCH is refused with Expected, pointing at
// SELECT ... FROM MATCH. The first error of any stage is returned unchanged.
SqlResult<MatchOrAgg> parse_match_or_agg_inner(std::string_view sql, std::vector<json::Value> params);

}  // namespace velkora::sql

#endif  // VELKORA_SQL_QUERY_DRIVER_H_
