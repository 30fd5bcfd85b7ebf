// Parsed graph statements: what the SQL front end hands to the graph
// executors for SELECT ... FROM MATCH (and its UNION branches, WITH stages
// and multi-source MATCH sources) and for shortest-path selects.
//
// Plain owned data: a statement owns its lists, texts, JSON values and
// expression trees; copying copies deeply. Nothing here is stored on disk.
// A row of the executors binds names (pattern variables, edge variables,
// WITH output columns) to JSON values; the fields below say which names.
#ifndef VELKORA_PLAN_GRAPH_STMT_H_
#define VELKORA_PLAN_GRAPH_STMT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "plan/box.h"
#include "plan/expr.h"
#include "util/json.h"

namespace velkora::query {

// Most edges one hop of a pattern may span.
inline constexpr uint32_t kMaxHopDepth = 100000;

// Where a pattern starts.
struct MatchStart {
  enum class Kind : uint8_t {
    kNode,        // the one node whose id is `id`, if it exists
    kCollection,  // the members of the collection whose id is `id`
    kAll,         // every node
    kNothing,     // no node: the statement's _key conditions contradict
    kKeyed,       // the members of collection `id` whose "_key" member is `key`
  };
  Kind kind = Kind::kAll;
  uint64_t id = 0;
  // kKeyed: the "_key" member; kNode made by a `_key` pin: the pinned text.
  std::string key;

  static MatchStart node(uint64_t id) { return {Kind::kNode, id, {}}; }
  static MatchStart collection(uint64_t id) { return {Kind::kCollection, id, {}}; }
  static MatchStart all() { return {Kind::kAll, 0, {}}; }
  static MatchStart nothing() { return {Kind::kNothing, 0, {}}; }
  static MatchStart keyed(uint64_t collection_id, std::string key) {
    return {Kind::kKeyed, collection_id, std::move(key)};
  }

  bool operator==(const MatchStart&) const = default;
};

// One hop: -[edge_var:type *min..max]->(dest) or <-[...]-(dest).
struct HopSpec {
  // The destination's variable; "__anon_hop<i>" (i the hop's index in its
  // chain) when the pattern names none. Rows bind the destination under it.
  std::string dest_var;
  std::optional<std::string> edge_var;
  std::optional<std::string> dest_label;  // as written; not used to filter
  uint64_t edge_type = 0;                 // SeaHash of the type name; 0: any type
  uint32_t min_hops = 1;                  // min_hops <= max_hops <= kMaxHopDepth
  uint32_t max_hops = 1;
  bool reverse = false;  // follows incoming edges

  bool operator==(const HopSpec&) const = default;
};

// A bare name as the value of a WITH stage condition: the column of that
// name in the incoming row.
struct RowRef {
  std::string name;
  bool operator==(const RowRef&) const = default;
};

// A literal (bound parameters included) or a row reference.
using WhereValue = std::variant<json::Value, RowRef>;

// `var.field op value` on a node bound by the pattern.
struct DestWhere {
  std::string var;
  std::string field;
  WhereValue value;
  CmpOp op = CmpOp::Eq;

  bool operator==(const DestWhere&) const = default;
};

// A filter function of a MATCH WHERE clause, tested on the node bound to
// `var()` (the variable of its first argument; empty when the argument names
// no variable: then the last hop's destination, or the start node when
// there are no hops).
class MatchFuncFilter {
 public:
  // Haversine distance from the node's centroid to (lat, lon) at most
  // radius_km.
  struct StDWithin {
    double lat;
    double lon;
    double radius_km;
    bool operator==(const StDWithin&) const = default;
  };
  // The node's BM25 score for (field, query), 0 without one, `op` threshold.
  struct Bm25 {
    std::string field;
    std::string query;
    double threshold = 0.0;
    CmpOp op = CmpOp::Gt;
    bool operator==(const Bm25&) const = default;
  };
  using Variant = std::variant<StDWithin, Bm25>;

  template <class T>
    requires internal::IsAlternative<std::remove_cvref_t<T>, Variant>::value
  MatchFuncFilter(T&& v, std::string var = {})  // NOLINT: implicit by design
      : v_(std::forward<T>(v)), var_(std::move(var)) {}

  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }
  const std::string& var() const { return var_; }

  bool operator==(const MatchFuncFilter&) const = default;

 private:
  Variant v_;
  std::string var_;
};

// One RETURN item of a graph statement. The group is the set of rows that
// give one output row; single-value items read the group's first row.
class MatchAggReturn {
 public:
  // var.field; a bare `var` has field "*" (over WITH rows: the column var).
  struct Field {
    std::string var;
    std::string field;
    // A missing member leaves the column out of the row instead of giving
    // null: the hidden key a row is ordered by tells missing from null.
    bool omit_missing = false;
    bool operator==(const Field&) const = default;
  };
  // var.*: the whole bound value.
  struct AllFields {
    std::string var;
    bool operator==(const AllFields&) const = default;
  };
  // COUNT(DISTINCT var.field): distinct JSON texts; field "*" for a bare var.
  struct CountDistinct {
    std::string var;
    std::string field;
    bool operator==(const CountDistinct&) const = default;
  };
  // COUNT(*), COUNT(v), COUNT(v.f): the number of rows.
  struct Count {
    bool operator==(const Count&) const = default;
  };
  enum class Agg : uint8_t { kSum, kAvg, kMin, kMax };
  // SUM, AVG, MIN or MAX of an arithmetic expression over the rows.
  template <Agg A>
  struct MathAgg {
    static constexpr Agg kAgg = A;
    MathExpr expr;
    bool operator==(const MathAgg&) const = default;
  };
  using Sum = MathAgg<Agg::kSum>;
  using Avg = MathAgg<Agg::kAvg>;
  using Min = MathAgg<Agg::kMin>;
  using Max = MathAgg<Agg::kMax>;
  // Functions of one member of the first row: the PATH_* aggregates over the
  // numbers of an array, the age of a time, the length of an array.
  enum class Fn : uint8_t {
    kPathAvg, kPathSum, kPathMin, kPathMax, kPathProduct, kPathFirst, kPathLast,
    kAgeDays, kAgeHours, kJsonArrayLength,
  };
  template <Fn F>
  struct MemberFn {
    static constexpr Fn kFn = F;
    std::string var;
    std::string field;
    bool operator==(const MemberFn&) const = default;
  };
  using PathAvg = MemberFn<Fn::kPathAvg>;
  using PathSum = MemberFn<Fn::kPathSum>;
  using PathMin = MemberFn<Fn::kPathMin>;
  using PathMax = MemberFn<Fn::kPathMax>;
  using PathProduct = MemberFn<Fn::kPathProduct>;
  using PathFirst = MemberFn<Fn::kPathFirst>;
  using PathLast = MemberFn<Fn::kPathLast>;
  using AgeDays = MemberFn<Fn::kAgeDays>;
  using AgeHours = MemberFn<Fn::kAgeHours>;
  using JsonArrayLength = MemberFn<Fn::kJsonArrayLength>;
  // CASE WHEN v.f op value THEN value ... [ELSE value] END.
  struct Case {
    PlainCase expr;
    bool operator==(const Case&) const = default;
  };
  // NOW(): the current time in whole seconds.
  struct Now {
    bool operator==(const Now&) const = default;
  };

  // In declaration order; the index is the variant's number.
  using Variant = std::variant<Field, AllFields, CountDistinct, Sum, Count, Avg, Min, Max, PathAvg, PathSum,
                               PathMin, PathMax, PathProduct, PathFirst, PathLast, Case, AgeDays, AgeHours, Now,
                               JsonArrayLength>;
  static constexpr std::array<std::string_view, 20> kNames = {
      "Field",   "AllFields", "CountDistinct", "Sum",      "Count",       "Avg",       "Min",
      "Max",     "PathAvg",   "PathSum",       "PathMin",  "PathMax",     "PathProduct", "PathFirst",
      "PathLast", "Case",     "AgeDays",       "AgeHours", "Now",         "JsonArrayLength"};

  MatchAggReturn() : v_(Count{}) {}
  template <class T>
    requires internal::IsAlternative<std::remove_cvref_t<T>, Variant>::value
  MatchAggReturn(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  size_t index() const { return v_.index(); }
  std::string_view name() const { return kNames[v_.index()]; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }

  bool operator==(const MatchAggReturn&) const = default;

 private:
  Variant v_;
};

// Whether `item` reads the variable `var`: the variable of a field, whole
// variable, COUNT(DISTINCT), path or time item, a field of a SUM/AVG/MIN/MAX
// expression, or a CASE condition. COUNT and NOW() read none.
bool references_var(const MatchAggReturn& item, std::string_view var);

// A RETURN item with its output column name.
struct ReturnItem {
  MatchAggReturn item;
  std::string alias;
  bool operator==(const ReturnItem&) const = default;
};

// ORDER BY key: "var.field" or a bare name (an alias or a variable).
struct MatchOrder {
  std::string key;
  bool ascending = true;
  bool operator==(const MatchOrder&) const = default;
};

// ORDER BY a score expression (BM25, vector scores, distance, ...), scored
// on the node bound to `var`: the variable of the first function's first
// argument; empty when it names none (then the last hop's destination, or
// the start node when there are no hops).
struct ScoreOrder {
  ScoreExpr expr;
  bool ascending = true;
  std::string var;
  bool operator==(const ScoreOrder&) const = default;
};

// Arithmetic of a WITH stage over one row, evaluated as a 64-bit float.
class WithExpr {
 public:
  // var.field of the row; 0 when missing or not a number.
  struct Field {
    std::string var;
    std::string field;
    bool operator==(const Field&) const = default;
  };
  // The row's column of that name; 0 when missing or not a number.
  struct Column {
    std::string name;
    bool operator==(const Column&) const = default;
  };
  struct Num {
    double value;
    bool operator==(const Num&) const = default;
  };
  enum class Op : uint8_t { kMul, kAdd, kSub, kDiv };
  // Div gives 0 when the right operand is exactly 0.
  template <Op O>
  struct Binary {
    static constexpr Op kOp = O;
    Box<WithExpr> left;
    Box<WithExpr> right;
    bool operator==(const Binary&) const = default;
  };
  using Mul = Binary<Op::kMul>;
  using Add = Binary<Op::kAdd>;
  using Sub = Binary<Op::kSub>;
  using Div = Binary<Op::kDiv>;

  using Variant = std::variant<Field, Column, Num, Mul, Add, Sub, Div>;

  WithExpr() : v_(Num{0.0}) {}
  template <class T>
    requires internal::IsAlternative<std::remove_cvref_t<T>, Variant>::value
  WithExpr(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  size_t index() const { return v_.index(); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }

  bool operator==(const WithExpr&) const = default;

 private:
  Variant v_;
};

// One output of a WITH stage, evaluated over a group of incoming rows; the
// Expr outputs are the grouping columns.
class WithOutExpr {
 public:
  // The expression over the group's first row (null for no rows).
  struct Expr {
    WithExpr expr;
    bool operator==(const Expr&) const = default;
  };
  enum class Agg : uint8_t { kSum, kAvg, kMin, kMax };
  template <Agg A>
  struct Aggregate {
    static constexpr Agg kAgg = A;
    WithExpr expr;
    bool operator==(const Aggregate&) const = default;
  };
  using Sum = Aggregate<Agg::kSum>;
  using Avg = Aggregate<Agg::kAvg>;
  using Min = Aggregate<Agg::kMin>;
  using Max = Aggregate<Agg::kMax>;
  struct Count {
    bool operator==(const Count&) const = default;
  };

  using Variant = std::variant<Expr, Sum, Avg, Min, Max, Count>;

  WithOutExpr() : v_(Count{}) {}
  template <class T>
    requires internal::IsAlternative<std::remove_cvref_t<T>, Variant>::value
  WithOutExpr(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  size_t index() const { return v_.index(); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  const Variant& variant() const { return v_; }

  bool operator==(const WithOutExpr&) const = default;

 private:
  Variant v_;
};

struct WithOutput {
  WithOutExpr expr;
  std::string alias;
  bool operator==(const WithOutput&) const = default;
};

// One WITH ... MATCH ... stage.
struct WithStage {
  // Evaluated over the previous stage's rows; their aliases are this
  // stage's columns.
  std::vector<WithOutput> outputs;
  std::optional<std::string> start_var;
  std::vector<HopSpec> hops;
  // The stage WHERE, then the start node's inline conditions, then the
  // destination property maps; values may be RowRef.
  std::vector<DestWhere> dest_wheres;
  MatchStart start;
  // Whether `start` comes from `_key` pins of the start variable: a carried
  // start then keeps only the rows whose node it names.
  bool start_pinned = false;

  bool operator==(const WithStage&) const = default;
};

// One SELECT ... FROM MATCH statement.
struct MatchAggStmt {
  std::optional<std::string> start_var;
  std::vector<HopSpec> hops;
  std::vector<ReturnItem> returns;
  // GROUP BY var.field pairs; present only when written, then not empty.
  std::optional<std::vector<std::pair<std::string, std::string>>> group_by;
  // At most one of order_by and score_order.
  std::optional<MatchOrder> order_by;
  std::optional<ScoreOrder> score_order;
  // Property maps of the pattern's nodes in pattern order, then the WHERE
  // comparisons in written order; every value is a literal.
  std::vector<DestWhere> dest_wheres;
  std::vector<MatchFuncFilter> func_filters;
  std::optional<std::vector<WithStage>> with_stages;
  std::optional<uint64_t> limit;
  MatchStart start;
  bool distinct = false;

  bool operator==(const MatchAggStmt&) const = default;
};

// ANY|ALL|NONE|SINGLE(n IN nodes(path_var) WHERE n.field op value): a test
// over the nodes whose keys the path row lists under "_path_keys".
struct PathPredicate {
  enum class Quantifier : uint8_t {
    kAny,     // some node satisfies it
    kAll,     // the path has nodes and every one does
    kNone,    // no node does
    kSingle,  // exactly one does
  };
  Quantifier quantifier = Quantifier::kAny;
  std::string path_var;
  std::string field;
  json::Value value;
  CmpOp op = CmpOp::Eq;

  bool operator==(const PathPredicate&) const = default;
};

// SELECT ... FROM MATCH shortest((a)-[p]->(b)) WHERE a._key = .. AND b._key = ..
// One shortest directed path over edges of any type.
struct ShortestSelectStmt {
  std::string start_key;  // full node keys: label "/" value, or the value
  std::string end_key;
  std::string start_var;
  std::string end_var;
  std::optional<std::string> path_var;  // binds the path object in the row
  std::vector<ReturnItem> returns;
  std::vector<PathPredicate> predicates;
  std::optional<MatchOrder> order_by;
  std::optional<uint64_t> limit;
  // A _key condition no node satisfies (a key that is not a string, or two
  // different keys for one end): the statement gives no rows.
  bool matches_nothing = false;

  bool operator==(const ShortestSelectStmt&) const = default;
};

}  // namespace velkora::query

#endif  // VELKORA_PLAN_GRAPH_STMT_H_
