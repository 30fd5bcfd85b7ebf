// A parsed multi-source select: SELECT items FROM source, source, ...
// Each source yields rows (maps from names to JSON values); the rows of all
// sources are cross-joined, filtered by the conditions, projected through
// the RETURN items, ordered and limited.
#ifndef VELKORA_PLAN_MULTI_FROM_STMT_H_
#define VELKORA_PLAN_MULTI_FROM_STMT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "plan/graph_stmt.h"

namespace velkora::query {

class FromSource {
 public:
  // MATCH pattern: only start, start_var, hops and dest_wheres are filled.
  struct Match {
    MatchAggStmt stmt;
    bool operator==(const Match&) const = default;
  };
  // MATCH shortest(...): only the keys, the end variables, path_var and
  // matches_nothing are filled.
  struct Shortest {
    ShortestSelectStmt stmt;
    bool operator==(const Shortest&) const = default;
  };
  // A collection: each member's payload bound to `alias` (the AS name, else
  // the collection name).
  struct Table {
    std::string alias;
    uint64_t collection_id = 0;
    bool operator==(const Table&) const = default;
  };
  using Variant = std::variant<Match, Shortest, Table>;

  template <class T>
    requires internal::IsAlternative<std::remove_cvref_t<T>, Variant>::value
  FromSource(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }

  bool operator==(const FromSource&) const = default;

 private:
  Variant v_;
};

struct MultiFromStmt {
  std::vector<FromSource> sources;  // in written order, at least one
  std::vector<ReturnItem> returns;
  // WHERE conditions on the combined row, joined by AND; literal values.
  std::vector<DestWhere> conditions;
  std::optional<MatchOrder> order_by;
  std::optional<uint64_t> limit;

  bool operator==(const MultiFromStmt&) const = default;
};

}  // namespace velkora::query

#endif  // VELKORA_PLAN_MULTI_FROM_STMT_H_
