#include "graph/match_aggregate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "core/core_db.h"
#include "graph/graph_path_rows.h"
#include "graph/match_return.h"
#include "query/compare.h"
#include "query/member_reader.h"
#include "storage/edge_column.h"
#include "util/interrupt.h"
#include "util/release_later.h"

namespace velkora::query {
namespace {

const MathExpr* agg_expr(const MatchAggReturn& item) {
  if (const auto* a = item.get_if<MatchAggReturn::Sum>()) return &a->expr;
  if (const auto* a = item.get_if<MatchAggReturn::Avg>()) return &a->expr;
  if (const auto* a = item.get_if<MatchAggReturn::Min>()) return &a->expr;
  if (const auto* a = item.get_if<MatchAggReturn::Max>()) return &a->expr;
  return nullptr;
}

json::Value finite_or_null(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(nullptr); }

// ---- Path aggregation ------------------------------------------------------

// What COUNT(DISTINCT v.f) met: member texts; COUNT(DISTINCT v): bound
// nodes, an unreadable one counting as one null binding.
struct DistinctSeen {
  absl::flat_hash_set<std::string> texts;
  absl::flat_hash_set<uint64_t> nodes;
  bool null_binding = false;
};

// One accumulator of one item in one group: small, as groups may be
// millions; what COUNT(DISTINCT) met lies beside it, made when first met.
struct Acc {
  enum class Kind : uint8_t { kCount, kSum, kAvg, kMin, kMax, kCountDistinct, kGroupValue, kDeferred };
  Kind kind = Kind::kDeferred;
  uint32_t group_index = 0;  // among the grouping pairs: few
  uint64_t count = 0;
  double value = 0.0;
  std::unique_ptr<DistinctSeen> distinct;

  Acc() = default;
  Acc(const Acc& o)
      : kind(o.kind),
        group_index(o.group_index),
        count(o.count),
        value(o.value),
        distinct(o.distinct ? std::make_unique<DistinctSeen>(*o.distinct) : nullptr) {}
  Acc& operator=(const Acc& o) {
    if (this != &o) *this = Acc(o);
    return *this;
  }
  Acc(Acc&&) noexcept = default;
  Acc& operator=(Acc&&) noexcept = default;

  DistinctSeen& seen() {
    if (!distinct) distinct = std::make_unique<DistinctSeen>();
    return *distinct;
  }
};

Acc initial_acc(const MatchAggReturn& item, const MatchAggStmt& stmt) {
  Acc acc;
  if (item.is<MatchAggReturn::Count>()) {
    acc.kind = Acc::Kind::kCount;
  } else if (item.is<MatchAggReturn::Sum>()) {
    acc.kind = Acc::Kind::kSum;
  } else if (item.is<MatchAggReturn::Avg>()) {
    acc.kind = Acc::Kind::kAvg;
  } else if (item.is<MatchAggReturn::Min>()) {
    acc.kind = Acc::Kind::kMin;
    acc.value = std::numeric_limits<double>::infinity();
  } else if (item.is<MatchAggReturn::Max>()) {
    acc.kind = Acc::Kind::kMax;
    acc.value = -std::numeric_limits<double>::infinity();
  } else if (item.is<MatchAggReturn::CountDistinct>()) {
    acc.kind = Acc::Kind::kCountDistinct;
  } else if (const auto* f = item.get_if<MatchAggReturn::Field>(); f != nullptr && stmt.group_by) {
    const auto& pairs = *stmt.group_by;
    const auto it = std::find(pairs.begin(), pairs.end(), std::make_pair(f->var, f->field));
    if (it != pairs.end()) {
      acc.kind = Acc::Kind::kGroupValue;
      acc.group_index = static_cast<uint32_t>(it - pairs.begin());
    }
  }
  return acc;
}

json::Value final_value(const Acc& acc, const MatchAggReturn& item,
                        std::span<const json::Value* const> group_values) {
  switch (acc.kind) {
    case Acc::Kind::kCount:
      return acc.count;
    case Acc::Kind::kSum:
      return finite_or_null(acc.value);
    case Acc::Kind::kAvg:
      return acc.count == 0 ? json::Value(nullptr) : finite_or_null(acc.value / static_cast<double>(acc.count));
    case Acc::Kind::kMin:
    case Acc::Kind::kMax:
      // -0.0 and 0.0 compare equal: the bound shows 0.0 whichever came first.
      return finite_or_null(acc.value + 0.0);
    case Acc::Kind::kCountDistinct:
      if (!acc.distinct) return uint64_t{0};
      return static_cast<uint64_t>(acc.distinct->texts.size() + acc.distinct->nodes.size() +
                                   (acc.distinct->null_binding ? 1 : 0));
    case Acc::Kind::kGroupValue:
      if (acc.group_index < group_values.size() && group_values[acc.group_index] != nullptr) {
        return *group_values[acc.group_index];
      }
      return json::Value(nullptr);
    case Acc::Kind::kDeferred:
      break;
  }
  return eval_group(item, {});
}

// The members that path aggregation reads of the nodes bound to its
// variables, loaded once per node, and their lookup per path.
class PathReader {
 public:
  static constexpr uint32_t kNoRecord = NodeMembers::kNone;

  // One needed variable bound in the current path.
  struct Binding {
    std::string var;
    size_t position = 0;
    bool bound = false;
    uint64_t node = 0;
    // A node's record, kNoRecord without a readable payload; an edge's
    // attribute record, kNoRecord without attributes.
    uint32_t record = kNoRecord;
    // A node variable's: the members read of it, the places of the nodes
    // it binds until they are read, and what was read of them.
    std::vector<std::string> fields;
    std::vector<uint32_t> places;
    std::optional<NodeMembers> members;
    // An edge variable's attributes when its typed columns hold them all
    // (record kTypedAttrs), per edge field.
    std::vector<std::optional<json::Value>> attrs;
  };
  // The record of an edge whose attributes are in Binding::attrs.
  static constexpr uint32_t kTypedAttrs = kNoRecord - 1;

  PathReader(const core::CoreDB& db, const MatchAggStmt& stmt, const VarPositions& positions) : db_(db) {
    collect_needs(stmt, positions);
  }
  // A reader of nothing yet: `need` says what.
  explicit PathReader(const core::CoreDB& db) : db_(db) {}
  PathReader(const PathReader&) = delete;
  PathReader& operator=(const PathReader&) = delete;

  // Notes the places of the nodes the needed variables bind in one path.
  // A node that the same variable bound in the path before is left out.
  // The edges of a sole edge variable are noted too (note_edge).
  void add_places(const PathView& p) {
    if (gather_ == Gather::kUnknown) {
      const auto edges = std::count_if(bindings_.begin(), bindings_.end(),
                                       [](const Binding& b) { return is_edge_position(b.position); });
      gather_ = edges == 1 && !edge_fields_.empty() ? Gather::kOn : Gather::kOff;
    }
    for (Binding& b : bindings_) {
      if (is_edge_position(b.position)) {
        note_edge(p, b.position & ~kEdgePosition);
        continue;
      }
      uint64_t id = 0;
      if (b.position == kStartPosition) {
        id = p.start;
      } else if (b.position < p.nodes.size()) {
        id = p.nodes[b.position];
      } else {
        continue;
      }
      if (b.bound && b.node == id) continue;
      b.bound = true;
      b.node = id;
      b.places.push_back(place_of(p, b.position, id));
    }
  }
  // What was read of the nodes bound to `var`; null before load, or for
  // an edge variable. The index of `field` among their members in `f`.
  const NodeMembers* members_of(std::string_view var, std::string_view field, size_t* f) const {
    for (const Binding& b : bindings_) {
      if (b.var != var) continue;
      if (!b.members) return nullptr;
      const auto it = std::find(b.fields.begin(), b.fields.end(), field);
      if (it == b.fields.end()) return nullptr;
      *f = static_cast<size_t>(it - b.fields.begin());
      return &*b.members;
    }
    return nullptr;
  }
  bool reads_nodes() const {
    return std::any_of(bindings_.begin(), bindings_.end(),
                       [](const Binding& b) { return !is_edge_position(b.position); });
  }

  // Binds the needed variables to the path's nodes and edges.
  void set_path(const PathView& p) {
    for (Binding& b : bindings_) {
      if (is_edge_position(b.position)) {
        const size_t hop = b.position & ~kEdgePosition;
        b.bound = hop < p.edges.size();
        if (!gathered_.empty()) {
          // The paths come again in the order add_places saw them.
          const size_t k = replayed_++;
          if (b.bound && gathered_attrs(k, p.edges[hop], &b.attrs)) {
            b.record = kTypedAttrs;
            continue;
          }
        } else if (hop < p.edges_ahead.size()) {
          // An edge's typed values lie in columns by meta index, in no
          // order the walk follows: those of a later path are fetched ahead.
          prefetch_typed(p.edges_ahead[hop]);
        }
        if (b.bound) b.record = typed_attrs(p.edges[hop], &b.attrs) ? kTypedAttrs : edge_attrs(p.edges[hop]);
        continue;
      }
      b.bound = b.position == kStartPosition || b.position < p.nodes.size();
      if (!b.bound) continue;
      b.node = b.position == kStartPosition ? p.start : p.nodes[b.position];
      b.record = b.members ? b.members->record_at(place_of(p, b.position, b.node)) : kNoRecord;
    }
  }

  // The binding of `var` in the current path; none when unbound.
  const Binding* binding(std::string_view var) const {
    // Few variables: a scan beats hashing the name per lookup.
    for (const Binding& b : bindings_) {
      if (b.var == var) return b.bound ? &b : nullptr;
    }
    return nullptr;
  }

  // Member `field` of the payload bound to `var`; none when anything is
  // missing.
  const json::Value* member(std::string_view var, std::string_view field) const {
    const Ref ref = resolve(var, field);
    if (ref.binding == kNoRef) return nullptr;
    const Binding& b = bindings_[ref.binding];
    if (!b.bound || b.record == kNoRecord || ref.field == kNoRef) return nullptr;
    if (is_edge_position(b.position)) {
      const std::optional<json::Value>& v =
          b.record == kTypedAttrs ? b.attrs[ref.field] : edge_members_[b.record * edge_fields_.size() + ref.field];
      return v ? &*v : nullptr;
    }
    return b.members->member(b.record, ref.field);
  }

  // Reads the needed members of the nodes noted by add_places, once each
  // per variable, and whether their `_key`s are distinct (for grouping).
  // With `keys_later`, a `_key` that is its node key's part is made a
  // value only when member() asks for it (NodeMembers::AtPlaces).
  void load(bool keys_later = false) {
    for (Binding& b : bindings_) {
      if (is_edge_position(b.position)) continue;
      b.members.emplace(db_, NodeMembers::AtPlaces{std::exchange(b.places, {}), true, keys_later}, b.fields, false);
    }
    if (gather_ == Gather::kOn) gather_values();
  }

  // Reads `var`, bound by `positions`, and its member `field` when given.
  void need(const std::string& var, const std::string* field, const VarPositions& positions) {
    resolved_count_ = 0;
    const auto pos = positions.find(var);
    if (pos == positions.end()) return;
    auto b = std::find_if(bindings_.begin(), bindings_.end(), [&](const Binding& x) { return x.var == var; });
    if (b == bindings_.end()) {
      b = bindings_.emplace(bindings_.end());
      b->var = var;
      b->position = pos->second;
    }
    // Edges are read for the members of all edge variables.
    std::vector<std::string>& fields = is_edge_position(pos->second) ? edge_fields_ : b->fields;
    if (field != nullptr && std::find(fields.begin(), fields.end(), *field) == fields.end()) {
      fields.push_back(*field);
    }
  }

 private:
  // Where member() finds `var.field`: the binding's index and the field's
  // index among its binding's (kNoRef: none).
  static constexpr uint32_t kNoRef = UINT32_MAX;
  struct Ref {
    uint32_t binding = kNoRef;
    uint32_t field = kNoRef;
  };
  // Callers ask for the same few names of the statement at every path:
  // they are found by the names' addresses once found by their texts.
  struct Resolved {
    const char* var;
    size_t var_size;
    const char* field;
    size_t field_size;
    Ref ref;
  };
  static constexpr size_t kResolvedKept = 8;

  Ref resolve(std::string_view var, std::string_view field) const {
    for (size_t i = 0; i < resolved_count_; ++i) {
      const Resolved& r = resolved_[i];
      if (r.var == var.data() && r.field == field.data() && r.var_size == var.size() &&
          r.field_size == field.size()) {
        return r.ref;
      }
    }
    Ref ref;
    for (size_t i = 0; i < bindings_.size(); ++i) {
      if (bindings_[i].var != var) continue;
      ref.binding = static_cast<uint32_t>(i);
      const std::vector<std::string>& fields =
          is_edge_position(bindings_[i].position) ? edge_fields_ : bindings_[i].fields;
      for (size_t f = 0; f < fields.size() && ref.field == kNoRef; ++f) {
        if (fields[f] == field) ref.field = static_cast<uint32_t>(f);
      }
      break;
    }
    if (resolved_count_ < kResolvedKept) resolved_[resolved_count_++] = {var.data(), var.size(), field.data(), field.size(), ref};
    return ref;
  }

  // The place of `id`, the node of the path at `position`: the walk's, or
  // looked up for a path that carries none.
  uint32_t place_of(const PathView& p, size_t position, uint64_t id) const {
    if (position == kStartPosition) {
      if (p.start_place != kNoPlace) return p.start_place;
    } else if (position < p.places.size()) {
      return p.places[position];
    }
    return db_.nodes.position(id);
  }

  // The grouping pairs, COUNT(DISTINCT) items and aggregate expressions.
  void collect_needs(const MatchAggStmt& stmt, const VarPositions& positions) {
    if (stmt.group_by) {
      for (const auto& [var, field] : *stmt.group_by) need(var, &field, positions);
    }
    std::vector<std::pair<std::string, std::string>> fields;
    for (const ReturnItem& r : stmt.returns) {
      if (const auto* cd = r.item.get_if<MatchAggReturn::CountDistinct>()) {
        need(cd->var, cd->field == "*" ? nullptr : &cd->field, positions);
      }
      if (const MathExpr* e = agg_expr(r.item)) e->collect_fields(&fields);
    }
    for (const auto& [var, field] : fields) need(var, &field, positions);
  }

  // The needed attributes of an edge into `out` when its type's columns
  // hold every one of them (as edge_attrs would read them: a typed column
  // before the metadata); false otherwise.
  bool typed_attrs(const storage::AdjEntry& e, std::vector<std::optional<json::Value>>* out) {
    if (e.meta_idx == storage::kNoMeta || edge_fields_.empty()) return false;
    const std::vector<const storage::EdgeColumn*>& cols = columns_of(e.type_id);
    out->resize(edge_fields_.size());
    for (size_t f = 0; f < cols.size(); ++f) {
      if (cols[f] == nullptr) return false;
      (*out)[f] = cols[f]->at(e.meta_idx);
      if (!(*out)[f]) return false;
    }
    return true;
  }

  // The edges of the sole edge variable, one per path in the order
  // add_places sees them, while they all have one type and meta indexes.
  void note_edge(const PathView& p, size_t hop) {
    if (gather_ != Gather::kOn) return;
    const bool fits = hop < p.edges.size() && p.edges[hop].meta_idx != storage::kNoMeta &&
                      (gathered_meta_.empty() || p.edges[hop].type_id == gather_type_) &&
                      gathered_meta_.size() < kMaxGathered;
    if (!fits) {
      gather_ = Gather::kOff;
      gathered_meta_ = {};
      return;
    }
    gather_type_ = p.edges[hop].type_id;
    gathered_meta_.push_back(p.edges[hop].meta_idx);
  }

  // Reads the typed values of the edges note_edge noted, in one pass per
  // column: the loads do not wait on each other as the paths' would.
  void gather_values() {
    if (gathered_meta_.empty()) return;
    gather_cols_ = columns_of(gather_type_);
    if (std::find(gather_cols_.begin(), gather_cols_.end(), nullptr) != gather_cols_.end()) return;
    const size_t n = gathered_meta_.size();
    const size_t width = gather_cols_.size();
    std::vector<double> values(n * width);
    constexpr size_t kBlock = 1024;
    for (size_t f = 0; f < width; ++f) {
      const std::vector<double>& col = gather_cols_[f]->values;
      for (size_t lo = 0; lo < n; lo += kBlock) {
        if (interrupt::poll(16)) return;
        for (size_t k = lo; k < std::min(n, lo + kBlock); ++k) {
          const uint32_t m = gathered_meta_[k];
          values[k * width + f] = m < col.size() ? col[m] : std::numeric_limits<double>::quiet_NaN();
        }
      }
    }
    gathered_ = std::move(values);
  }

  // The gathered attributes of path k's edge `e` into `out`, as
  // typed_attrs reads them; false when it holds no typed value of each or
  // the paths came in another order.
  bool gathered_attrs(size_t k, const storage::AdjEntry& e, std::vector<std::optional<json::Value>>* out) const {
    if (k >= gathered_meta_.size() || gathered_meta_[k] != e.meta_idx || e.type_id != gather_type_) return false;
    const size_t width = gather_cols_.size();
    out->resize(width);
    for (size_t f = 0; f < width; ++f) {
      (*out)[f] = gather_cols_[f]->as_json(gathered_[k * width + f], e.meta_idx);
      if (!(*out)[f]) return false;
    }
    return true;
  }

  // Fetches the typed values of `e` that typed_attrs reads, once its type's
  // columns were looked up.
  void prefetch_typed(const storage::AdjEntry& e) const {
    if (e.meta_idx == storage::kNoMeta || last_type_cols_ == nullptr || e.type_id != last_type_) return;
    for (const storage::EdgeColumn* col : *last_type_cols_) {
      if (col != nullptr && e.meta_idx < col->values.size()) __builtin_prefetch(&col->values[e.meta_idx]);
    }
  }

  // Per edge field, the column of `type_id` of that name (null: none).
  const std::vector<const storage::EdgeColumn*>& columns_of(uint64_t type_id) {
    if (last_type_cols_ != nullptr && last_type_ == type_id) return *last_type_cols_;
    auto [cols, new_type] = type_columns_.try_emplace(type_id);
    if (new_type) {
      cols->second.assign(edge_fields_.size(), nullptr);
      for (const auto& [name, col] : db_.edge_store.columns_for_type(type_id)) {
        for (size_t f = 0; f < edge_fields_.size(); ++f) {
          if (edge_fields_[f] == name) cols->second[f] = col;
        }
      }
    }
    last_type_ = type_id;
    last_type_cols_ = &cols->second;
    return cols->second;
  }

  // The needed attributes of an edge, read once per stored attribute
  // record as CoreDB::edge_all_attrs gives them (a typed column before a
  // member of the metadata object); kNoRecord for an edge without any.
  uint32_t edge_attrs(const storage::AdjEntry& e) {
    if (e.meta_idx == storage::kNoMeta || edge_fields_.empty()) return kNoRecord;
    const auto size = static_cast<uint32_t>(edge_members_.size() / edge_fields_.size());
    auto [it, fresh] = edge_slots_.try_emplace(std::make_pair(e.type_id, e.meta_idx), size);
    if (!fresh) return it->second;
    const std::vector<const storage::EdgeColumn*>& cols = columns_of(e.type_id);
    std::optional<json::Value> meta;
    bool meta_read = false;
    for (size_t f = 0; f < edge_fields_.size(); ++f) {
      const storage::EdgeColumn* col = cols[f];
      std::optional<json::Value> v = col != nullptr ? col->at(e.meta_idx) : std::nullopt;
      if (!v) {
        if (!meta_read) meta = db_.edge_meta(e);
        meta_read = true;
        if (meta && meta->is_object()) {
          const auto m = meta->find(edge_fields_[f]);
          if (m != meta->end()) v = *m;
        }
      }
      edge_members_.push_back(std::move(v));
    }
    return it->second;
  }

  const core::CoreDB& db_;
  std::vector<Binding> bindings_;
  std::vector<std::string> edge_fields_;  // of edges
  mutable std::array<Resolved, kResolvedKept> resolved_;
  mutable size_t resolved_count_ = 0;
  absl::flat_hash_map<std::pair<uint64_t, uint32_t>, uint32_t> edge_slots_;  // (type, meta index) to its record
  absl::flat_hash_map<uint64_t, std::vector<const storage::EdgeColumn*>> type_columns_;  // per field
  // The typed values of the sole edge variable's edges, gathered per path
  // (note_edge, gather_values): their type, its columns, and per path the
  // edge's meta index and values (per field). None past kMaxGathered paths.
  static constexpr size_t kMaxGathered = size_t{1} << 22;
  enum class Gather : uint8_t { kUnknown, kOn, kOff };
  Gather gather_ = Gather::kUnknown;
  uint64_t gather_type_ = 0;
  std::vector<const storage::EdgeColumn*> gather_cols_;
  std::vector<uint32_t> gathered_meta_;
  std::vector<double> gathered_;
  size_t replayed_ = 0;
  uint64_t last_type_ = 0;
  const std::vector<const storage::EdgeColumn*>* last_type_cols_ = nullptr;
  std::vector<std::optional<json::Value>> edge_members_;  // per edge record, per field
};

// eval_math over the current path; a lone field is read straight.
double path_value(const MathExpr& expr, const PathReader& reader) {
  if (const auto* f = expr.get_if<MathExpr::VarField>()) {
    const json::Value* v = reader.member(f->var, f->field);
    return v != nullptr && json::is_number(*v) ? as_f64(*v) : 0.0;
  }
  return eval_math(expr, [&](std::string_view var, std::string_view field) { return reader.member(var, field); });
}

void accumulate(Acc* acc, const MatchAggReturn& item, const PathReader& reader, std::string* scratch) {
  switch (acc->kind) {
    case Acc::Kind::kCount:
      ++acc->count;
      break;
    case Acc::Kind::kSum:
      acc->value += path_value(*agg_expr(item), reader);
      break;
    case Acc::Kind::kAvg:
      acc->value += path_value(*agg_expr(item), reader);
      ++acc->count;
      break;
    case Acc::Kind::kMin: {
      const double v = path_value(*agg_expr(item), reader);
      if (v < acc->value) acc->value = v;
      break;
    }
    case Acc::Kind::kMax: {
      const double v = path_value(*agg_expr(item), reader);
      if (v > acc->value) acc->value = v;
      break;
    }
    case Acc::Kind::kCountDistinct: {
      const auto& cd = *item.get_if<MatchAggReturn::CountDistinct>();
      if (cd.field == "*") {
        // Distinct bindings: a node's payload carries its own key, so
        // distinct nodes are distinct values.
        const PathReader::Binding* b = reader.binding(cd.var);
        if (b == nullptr) break;
        if (b->record != PathReader::kNoRecord) {
          acc->seen().nodes.insert(b->node);
        } else {
          acc->seen().null_binding = true;
        }
        break;
      }
      const json::Value* v = reader.member(cd.var, cd.field);
      if (v == nullptr) break;
      scratch->clear();
      json::write(*v, scratch);
      if (!acc->seen().texts.contains(*scratch)) acc->seen().texts.insert(*scratch);
      break;
    }
    case Acc::Kind::kGroupValue:
    case Acc::Kind::kDeferred:
      break;
  }
}

// The groups of path aggregation side by side: per group, its grouping
// values (those of its first path; null where one is missing) and one
// accumulator per RETURN item.
class AccGroups {
 public:
  AccGroups(std::vector<Acc> initial, size_t values) : initial_(std::move(initial)), per_group_values_(values) {}

  size_t size() const { return groups_; }
  bool empty() const { return groups_ == 0; }
  // Room for `groups` groups in all.
  void reserve(size_t groups) {
    accs_.reserve(groups * initial_.size());
    values_.reserve(groups * per_group_values_);
  }
  // Adds a group of grouping values `values` (null where one is missing or
  // not given). They are copied, or with `borrowed` pointed to: the caller
  // keeps them for the groups' lifetime.
  void add(std::span<const json::Value* const> values, bool borrowed = false) {
    accs_.insert(accs_.end(), initial_.begin(), initial_.end());
    for (size_t i = 0; i < per_group_values_; ++i) {
      const json::Value* v = i < values.size() ? values[i] : nullptr;
      if (v != nullptr && !borrowed) v = &owned_.emplace_back(*v);
      values_.push_back(v);
    }
    ++groups_;
  }
  std::span<Acc> accs(size_t g) { return std::span<Acc>(accs_).subspan(g * initial_.size(), initial_.size()); }
  std::span<const Acc> accs(size_t g) const {
    return std::span<const Acc>(accs_).subspan(g * initial_.size(), initial_.size());
  }
  // Null stands for a missing value.
  std::span<const json::Value* const> values(size_t g) const {
    return std::span<const json::Value* const>(values_).subspan(g * per_group_values_, per_group_values_);
  }

 private:
  std::vector<Acc> initial_;
  size_t per_group_values_;
  std::vector<Acc> accs_;
  std::vector<const json::Value*> values_;
  std::deque<json::Value> owned_;  // the copied values: they do not move
  size_t groups_ = 0;
};

// Calls its argument on each path; `again` says that another pass over the
// same paths follows.
using PathVisitor = absl::FunctionRef<void(const PathView&)>;
using PathSource = absl::FunctionRef<void(PathVisitor, bool again)>;

// The paths of one walk of one-edge hops kept in flat arrays, so that a
// second pass reads them back instead of walking again. A walk of more
// paths than kMaxBytes hold is not kept.
class PathTape {
 public:
  static constexpr size_t kMaxBytes = size_t{64} << 20;
  // How many paths ahead a replay shows the edges of (PathView::edges_ahead).
  static constexpr size_t kEdgesAhead = 8;

  // For a walk of about `expected` paths: none kept when they are too many.
  PathTape(size_t hops, uint64_t expected)
      : hops_(hops), max_paths_(kMaxBytes / (sizeof(uint64_t) + sizeof(uint32_t) +
                                             hops * (sizeof(uint64_t) + sizeof(uint32_t) + sizeof(storage::AdjEntry)))) {
    if (expected > max_paths_) {
      kept_ = false;
      return;
    }
    const auto n = static_cast<size_t>(expected);
    starts_.reserve(n);
    start_places_.reserve(n);
    nodes_.reserve(n * hops);
    edges_.reserve(n * hops);
    places_.reserve(n * hops);
  }

  void add(const PathView& p) {
    if (!kept_) return;
    if (starts_.size() == max_paths_ || p.nodes.size() != hops_ || p.edges.size() != hops_ || p.places.size() != hops_) {
      drop();
      return;
    }
    starts_.push_back(p.start);
    start_places_.push_back(p.start_place);
    // A few elements per path: copied one by one, not by a call to memcpy.
    for (size_t h = 0; h < hops_; ++h) {
      nodes_.push_back(p.nodes[h]);
      edges_.push_back(p.edges[h]);
      places_.push_back(p.places[h]);
    }
  }
  bool kept() const { return kept_; }
  void drop() {
    kept_ = false;
    starts_ = {};
    start_places_ = {};
    nodes_ = {};
    edges_ = {};
    places_ = {};
  }

  // Visits the kept paths in the order they were walked.
  void replay(PathVisitor visit) const {
    PathView view;
    for (size_t i = 0; i < starts_.size(); ++i) {
      if (interrupt::poll()) return;
      view.start = starts_[i];
      view.start_place = start_places_[i];
      view.nodes = std::span<const uint64_t>(nodes_).subspan(i * hops_, hops_);
      view.edges = std::span<const storage::AdjEntry>(edges_).subspan(i * hops_, hops_);
      view.places = std::span<const uint32_t>(places_).subspan(i * hops_, hops_);
      view.edges_ahead = i + kEdgesAhead < starts_.size()
                             ? std::span<const storage::AdjEntry>(edges_).subspan((i + kEdgesAhead) * hops_, hops_)
                             : std::span<const storage::AdjEntry>();
      visit(view);
    }
  }

 private:
  size_t hops_;
  size_t max_paths_;
  bool kept_ = true;
  std::vector<uint64_t> starts_;
  std::vector<uint32_t> start_places_;
  std::vector<uint64_t> nodes_;  // hops_ per path, as the other per-hop arrays
  std::vector<storage::AdjEntry> edges_;
  std::vector<uint32_t> places_;
};

// The key of a group of path aggregation: a single text value is its
// bytes behind U+0001 (which begins no JSON text), not written as JSON;
// other values as match_group_key writes them.
void path_group_key(std::span<const json::Value* const> values, std::string* key) {
  if (values.size() == 1 && values[0] != nullptr && values[0]->is_string()) {
    const std::string& text = values[0]->get_ref<const std::string&>();
    key->assign(1, '\x01');
    key->append(text);
    return;
  }
  match_group_key(values, key);
}

// How many groups ahead of the row being written its values are fetched.
constexpr size_t kValuesAhead = 8;

core::HitTexts aggregate_paths(const core::CoreDB& db, const MatchAggStmt& stmt, PathSource paths,
                               const MatchAggFacts& facts) {
  PathReader reader(db, stmt, facts.agg_positions);
  if (reader.reads_nodes()) {
    paths([&](const PathView& p) { reader.add_places(p); }, true);
    // Groups by distinct `_key`s write them from the node keys.
    reader.load(stmt.group_by && stmt.group_by->size() == 1 && stmt.group_by->front().second == "_key");
  }
  std::vector<Acc> initial;
  initial.reserve(stmt.returns.size());
  for (const ReturnItem& r : stmt.returns) initial.push_back(initial_acc(r.item, stmt));

  absl::flat_hash_map<std::string, size_t> index;
  AccGroups groups(std::move(initial), stmt.group_by ? stmt.group_by->size() : 0);
  std::vector<const json::Value*> values;
  std::string key;
  std::string scratch;
  // Consecutive paths mostly share their group: when the grouping
  // variables bind the same nodes as in the last path, so is the group.
  bool nodes_decide = true;
  if (stmt.group_by) {
    for (const auto& [var, field] : *stmt.group_by) {
      const auto pos = facts.agg_positions.find(var);
      nodes_decide = nodes_decide && (pos == facts.agg_positions.end() || !is_edge_position(pos->second));
    }
  }
  std::vector<uint64_t> group_nodes;
  std::vector<uint64_t> last_nodes;
  absl::flat_hash_map<uint64_t, size_t> node_groups;  // node to its group's index + 1
  std::vector<size_t> record_groups;  // the same by the node's record, when it has one
  // One grouping pair on a node variable: the records' keys are classed
  // in one pass over the records, in their order, not as paths meet them;
  // a class has its group (+ 1) once a path met it.
  std::vector<uint32_t> record_class;
  std::vector<size_t> class_groups;
  absl::flat_hash_map<std::string, uint32_t> classes;
  bool by_class = false;
  // Records that are each their own class leave record_class empty. Their
  // groups hold no value: the rows show member class_field of the record
  // in group_records (kNoRecord for a group of nodes without one).
  bool records_are_classes = false;
  size_t class_records = 0;
  const NodeMembers* class_members = nullptr;
  size_t class_field = 0;
  std::vector<uint32_t> group_records;
  if (nodes_decide && stmt.group_by && stmt.group_by->size() == 1) {
    size_t f = 0;
    const auto& [var, field] = stmt.group_by->front();
    if (const NodeMembers* members = reader.members_of(var, field, &f)) {
      by_class = true;
      class_records = members->records();
      if (members->distinct_keys(f)) {
        // Keys that differ per record are not hashed: each is its own class.
        records_are_classes = true;
        class_members = members;
        class_field = f;
        class_groups.assign(class_records, 0);
      } else {
        record_class.resize(class_records);
        classes.reserve(record_class.size());
        for (size_t r = 0; r < record_class.size(); ++r) {
          if (interrupt::poll(16)) {
            by_class = false;
            break;
          }
          const json::Value* v = members->member(static_cast<uint32_t>(r), f);
          path_group_key(std::span<const json::Value* const>(&v, 1), &key);
          record_class[r] = classes.try_emplace(key, static_cast<uint32_t>(classes.size())).first->second;
        }
        class_groups.assign(classes.size(), 0);
      }
      // Each class is met by some path: it makes a group.
      if (by_class) groups.reserve(class_groups.size());
    }
  }
  size_t last = SIZE_MAX;
  paths([&](const PathView& p) {
    reader.set_path(p);
    uint32_t group_record = PathReader::kNoRecord;
    if (nodes_decide && stmt.group_by) {
      group_nodes.clear();
      for (const auto& [var, field] : *stmt.group_by) {
        const PathReader::Binding* b = reader.binding(var);
        // Ids are hashes: 0 stands for an unbound variable.
        group_nodes.push_back(b != nullptr ? b->node : 0);
        if (b != nullptr) group_record = b->record;
      }
    }
    if (last == SIZE_MAX || !nodes_decide || group_nodes != last_nodes) {
      if (by_class) {
        const auto& [var, field] = stmt.group_by->front();
        uint32_t c = 0;
        if (group_record < class_records) {
          c = records_are_classes ? group_record : record_class[group_record];
        } else {
          // A node without a record groups as a missing value does.
          const json::Value* v = reader.member(var, field);
          path_group_key(std::span<const json::Value* const>(&v, 1), &key);
          auto [it, added] = classes.try_emplace(key, static_cast<uint32_t>(class_groups.size()));
          if (added) class_groups.push_back(0);
          c = it->second;
        }
        if (class_groups[c] == 0) {
          if (records_are_classes && c < class_records) {
            groups.add({}, true);
            group_records.push_back(c);
          } else {
            const json::Value* v = reader.member(var, field);
            // A member of the nodes read: it lives as long as the reader.
            groups.add(std::span<const json::Value* const>(&v, 1), true);
            if (records_are_classes) group_records.push_back(PathReader::kNoRecord);
          }
          class_groups[c] = groups.size();
        }
        last = class_groups[c] - 1;
      } else {
        // One grouping node: its group is remembered, not looked up again;
        // by its record (one per node read) without hashing.
        size_t* remembered = nullptr;
        if (group_nodes.size() == 1 && group_record != PathReader::kNoRecord) {
          if (group_record >= record_groups.size()) record_groups.resize(group_record + 1, 0);
          remembered = &record_groups[group_record];
        } else if (group_nodes.size() == 1) {
          remembered = &node_groups[group_nodes[0]];
        }
        if (remembered != nullptr && *remembered != 0) {
          last = *remembered - 1;
        } else {
          values.clear();
          if (stmt.group_by) {
            for (const auto& [var, field] : *stmt.group_by) values.push_back(reader.member(var, field));
          }
          path_group_key(values, &key);
          auto [it, added] = index.try_emplace(key, groups.size());
          if (added) groups.add(values);
          last = it->second;
          if (remembered != nullptr) *remembered = last + 1;
        }
      }
      last_nodes.swap(group_nodes);
    }
    const std::span<Acc> accs = groups.accs(last);
    for (size_t i = 0; i < stmt.returns.size() && i < accs.size(); ++i) {
      accumulate(&accs[i], stmt.returns[i].item, reader, &scratch);
    }
  }, false);
  if (groups.empty() && facts.aggregate_only) groups.add({});

  core::HitTexts rows;
  rows.ends.reserve(groups.size());
  const RowText text(stmt.returns);
  std::vector<json::Value> finals(stmt.returns.size());
  std::vector<json::Value> texts(stmt.returns.size());
  std::vector<const json::Value*> shown(stmt.returns.size());
  const json::Value null_value(nullptr);
  for (size_t g = 0; g < groups.size(); ++g) {
    // The grouping values lie with the members of the nodes read, in no
    // order the groups follow: each value, then a text's string, is fetched
    // ahead of its row.
    if (g + 2 * kValuesAhead < groups.size()) {
      for (const json::Value* v : groups.values(g + 2 * kValuesAhead)) {
        if (v != nullptr) __builtin_prefetch(v);
      }
      if (g + 2 * kValuesAhead < group_records.size()) {
        class_members->fetch_key_ahead(group_records[g + 2 * kValuesAhead], true);
      }
    }
    if (g + kValuesAhead < groups.size()) {
      for (const json::Value* v : groups.values(g + kValuesAhead)) {
        if (v != nullptr && v->is_string()) __builtin_prefetch(&v->get_ref<const std::string&>());
      }
      if (g + kValuesAhead < group_records.size()) class_members->fetch_key_ahead(group_records[g + kValuesAhead], false);
    }
    const std::span<const Acc> accs = groups.accs(g);
    const std::span<const json::Value* const> group_values = groups.values(g);
    for (size_t i = 0; i < stmt.returns.size() && i < accs.size(); ++i) {
      // A grouping value is shown where the group holds it, not copied.
      if (accs[i].kind == Acc::Kind::kGroupValue) {
        const size_t at = accs[i].group_index;
        const json::Value* v = at < group_values.size() ? group_values[at] : nullptr;
        if (at == 0 && g < group_records.size() && group_records[g] != PathReader::kNoRecord) {
          v = class_members->member_or_text(group_records[g], class_field, &texts[i]);
        }
        shown[i] = v != nullptr ? v : &null_value;
        continue;
      }
      finals[i] = final_value(accs[i], stmt.returns[i].item, group_values);
      shown[i] = &finals[i];
    }
    text.add([&](size_t i) { return shown[i]; }, &rows);
  }
  return rows;
}

// ---- Field rows ---------------------------------------------------------------

bool is_row_ref(const DestWhere& c) { return std::holds_alternative<RowRef>(c.value); }

// Whether the statement's rows, one per path, are plain members of the
// nodes and edges path aggregation reads: every item a `v.f` (a member, not
// an edge's "_depth" or "_path_keys") on a variable it reads and no other
// binding of the row shadows, and every condition a literal one.
bool field_rows_apply(const MatchAggStmt& stmt, const MatchAggFacts& facts) {
  if (stmt.group_by || facts.aggregate_only || stmt.returns.empty()) return false;
  // Row bindings: the start variable, then per hop its edge and destination
  // variables, a later one replacing an earlier one of the same name.
  std::vector<const std::string*> names;
  if (stmt.start_var) names.push_back(&*stmt.start_var);
  for (const HopSpec& hop : stmt.hops) {
    if (hop.edge_var) names.push_back(&*hop.edge_var);
    names.push_back(&hop.dest_var);
  }
  auto single = [&](const std::string& var) {
    return std::count_if(names.begin(), names.end(), [&](const std::string* n) { return *n == var; }) <= 1;
  };
  for (const ReturnItem& r : stmt.returns) {
    const auto* f = r.item.get_if<MatchAggReturn::Field>();
    if (f == nullptr || f->field == "*" || !single(f->var)) return false;
    const auto pos = facts.agg_positions.find(f->var);
    if (pos == facts.agg_positions.end()) return false;
    if (is_edge_position(pos->second) && (f->field == "_depth" || f->field == "_path_keys")) return false;
  }
  for (const DestWhere& c : stmt.dest_wheres) {
    if (is_row_ref(c) || !single(c.var)) return false;
    // Those the path filter leaves are read as items are: not the trail of
    // an edge variable, which only rows carry.
    if (facts.conditions_applied || facts.positions.contains(c.var)) continue;
    const auto pos = facts.agg_positions.find(c.var);
    if (pos != facts.agg_positions.end() && is_edge_position(pos->second) &&
        (c.field == "_depth" || c.field == "_path_keys")) {
      return false;
    }
    if (pos == facts.agg_positions.end() && std::any_of(stmt.hops.begin(), stmt.hops.end(), [&](const HopSpec& h) {
          return h.edge_var == c.var;
        })) {
      return false;
    }
  }
  return true;
}

// One row per path, its items and conditions read from the members the
// reader loaded; at most `limit` rows.
core::HitTexts field_rows(const core::CoreDB& db, const MatchAggStmt& stmt, PathSource paths,
                                    const MatchAggFacts& facts, std::optional<size_t> limit) {
  PathReader reader(db);
  for (const ReturnItem& r : stmt.returns) {
    const auto& f = *r.item.get_if<MatchAggReturn::Field>();
    reader.need(f.var, &f.field, facts.agg_positions);
  }
  // Conditions the path filter left over read the start variable.
  std::vector<const DestWhere*> conds;
  if (!facts.conditions_applied) {
    for (const DestWhere& c : stmt.dest_wheres) {
      if (facts.positions.contains(c.var)) continue;
      conds.push_back(&c);
      reader.need(c.var, &c.field, facts.agg_positions);
    }
  }
  if (reader.reads_nodes()) {
    paths([&](const PathView& p) { reader.add_places(p); }, true);
    reader.load();
  }
  core::HitTexts out;
  const size_t n = limit.value_or(SIZE_MAX);
  const RowText text(stmt.returns);
  paths([&](const PathView& p) {
    if (out.size() >= n) return;
    reader.set_path(p);
    for (const DestWhere* c : conds) {
      const json::Value* member = reader.member(c->var, c->field);
      if (member == nullptr || !apply(c->op, *member, std::get<json::Value>(c->value))) return;
    }
    text.add(
        [&](size_t i) {
          const auto& f = *stmt.returns[i].item.get_if<MatchAggReturn::Field>();
          return reader.member(f.var, f.field);
        },
        &out);
  }, false);
  return out;
}

// ---- Row mode ----------------------------------------------------------------

// Whether the row satisfies the conditions the path filter left over.
bool row_passes(const VarBindings& row, const MatchAggStmt& stmt, const VarPositions& positions) {
  for (const DestWhere& c : stmt.dest_wheres) {
    // Refused before any path is built.
    if (is_row_ref(c)) return false;
    if (positions.contains(c.var)) continue;
    const json::Value* member = binding_member(row, c.var, c.field);
    if (member == nullptr || !apply(c.op, *member, std::get<json::Value>(c.value))) return false;
  }
  return true;
}

// The payload members that the rows' node variables `vars` are read for:
// fields of plain items, COUNT(DISTINCT) and aggregate expressions, of
// conditions and grouping pairs. None when some item reads a whole
// binding or reads it otherwise.
std::optional<std::vector<std::string>> row_member_needs(const MatchAggStmt& stmt,
                                                         std::span<const std::string* const> vars) {
  std::vector<std::string> members;
  auto add = [&](const std::string& field) {
    if (std::find(members.begin(), members.end(), field) == members.end()) members.push_back(field);
  };
  auto is_var = [&](const std::string& var) {
    return std::any_of(vars.begin(), vars.end(), [&](const std::string* v) { return *v == var; });
  };
  for (const ReturnItem& r : stmt.returns) {
    const MatchAggReturn& item = r.item;
    if (item.is<MatchAggReturn::Count>() || item.is<MatchAggReturn::Now>()) continue;
    const std::string* var = nullptr;
    const std::string* field = nullptr;
    if (const auto* f = item.get_if<MatchAggReturn::Field>()) {
      var = &f->var;
      field = &f->field;
    } else if (const auto* cd = item.get_if<MatchAggReturn::CountDistinct>()) {
      var = &cd->var;
      field = &cd->field;
    }
    if (var != nullptr) {
      if (!is_var(*var)) continue;
      if (*field == "*") return std::nullopt;
      add(*field);
      continue;
    }
    if (const MathExpr* e = agg_expr(item)) {
      std::vector<std::pair<std::string, std::string>> fields;
      e->collect_fields(&fields);
      for (const auto& [v, f] : fields) add(f);
      continue;
    }
    for (const std::string* v : vars) {
      if (references_var(item, *v)) return std::nullopt;
    }
  }
  for (const DestWhere& c : stmt.dest_wheres) add(c.field);
  if (stmt.group_by) {
    for (const auto& [var, field] : *stmt.group_by) add(field);
  }
  return members;
}

json::Value group_row(const MatchAggStmt& stmt, BindingGroup group) {
  json::Value out = json::Value::object();
  for (const ReturnItem& r : stmt.returns) spread_or_insert(&out, r.item, r.alias, group);
  return out;
}

// What the binding rows of a statement bind: the hop destinations it reads
// (all of them without a restriction), the start variable, and the payload
// members read of them (whole payloads without a list).
struct RowBinding {
  absl::flat_hash_set<std::string> restriction;
  bool restrict = false;
  std::optional<std::string> start_var;
  std::optional<std::vector<std::string>> members;

  const absl::flat_hash_set<std::string>* restriction_or_null() const { return restrict ? &restriction : nullptr; }
  const std::vector<std::string>* members_or_null() const { return members ? &*members : nullptr; }
};

RowBinding row_binding(const MatchAggStmt& stmt, const MatchAggFacts& facts) {
  RowBinding b;
  const bool any_row_ref = std::any_of(stmt.dest_wheres.begin(), stmt.dest_wheres.end(), is_row_ref);
  b.restrict = !any_row_ref && stmt.func_filters.empty();
  if (b.restrict) {
    for (const HopSpec& hop : stmt.hops) {
      const std::string& var = hop.dest_var;
      const bool used =
          std::any_of(stmt.returns.begin(), stmt.returns.end(),
                      [&](const ReturnItem& r) { return references_var(r.item, var); }) ||
          (stmt.group_by && std::any_of(stmt.group_by->begin(), stmt.group_by->end(),
                                        [&](const auto& pair) { return pair.first == var; })) ||
          std::any_of(stmt.dest_wheres.begin(), stmt.dest_wheres.end(),
                      [&](const DestWhere& c) { return c.var == var; });
      if (used) b.restriction.insert(var);
    }
  }
  // The start variable is bound for its conditions too, which only rows can
  // test.
  b.start_var = facts.start_binding;
  if (!b.start_var && stmt.start_var && !facts.conditions_applied) {
    const std::string& sv = *stmt.start_var;
    if (std::any_of(stmt.dest_wheres.begin(), stmt.dest_wheres.end(),
                    [&](const DestWhere& c) { return c.var == sv; })) {
      b.start_var = sv;
    }
  }
  // With the bound variables known, only the members they are read for.
  if (b.restrict) {
    std::vector<const std::string*> vars;
    if (b.start_var) vars.push_back(&*b.start_var);
    for (const HopSpec& hop : stmt.hops) {
      if (b.restriction.contains(hop.dest_var)) vars.push_back(&hop.dest_var);
    }
    b.members = row_member_needs(stmt, vars);
  }
  return b;
}

std::vector<json::Value> rows_from_bindings(const core::CoreDB& db, const MatchAggStmt& stmt,
                                            std::span<const RawPath> paths, const MatchAggFacts& facts,
                                            std::optional<size_t> limit) {
  std::vector<json::Value> out;
  const RowBinding binding = row_binding(stmt, facts);
  const std::optional<std::string>& start_var = binding.start_var;
  const absl::flat_hash_set<std::string>* restriction = binding.restriction_or_null();
  const std::vector<std::string>* needed = binding.members_or_null();
  std::vector<NodeKeySlot> keys = node_key_slots(stmt.hops, stmt.start_var, node_key_vars(stmt.returns));
  // One row per path: each is bound, tested and turned into its output row
  // in turn, borrowing the payloads.
  if (!stmt.group_by && !facts.aggregate_only) {
    PathRowStream stream(db, paths, stmt.hops, start_var, facts.needs_edge_meta, restriction, needed);
    stream.carry_node_keys(std::move(keys));
    const size_t n = limit ? std::min(*limit, paths.size()) : paths.size();
    out.reserve(n);
    for (const RawPath& path : paths) {
      if (out.size() >= n || interrupt::poll(16)) break;
      const VarBindings& row = stream.bind(path);
      if (!facts.conditions_applied && !row_passes(row, stmt, facts.positions)) continue;
      out.push_back(group_row(stmt, BindingGroup(&row, 1)));
    }
    return out;
  }
  std::vector<VarBindings> rows =
      build_path_rows_from_raw(db, paths, stmt.hops, start_var, facts.needs_edge_meta, restriction, needed, keys);
  // Rows hold copies of payloads: millions of them are freed in polled steps.
  const interrupt::ReleaseIfStopped release_rows(rows);
  if (!facts.conditions_applied) {
    interrupt::erase_polled(rows, [&](const VarBindings& row) { return row_passes(row, stmt, facts.positions); });
  }
  if (rows.empty() && !facts.aggregate_only) return out;

  if (stmt.group_by) {
    absl::flat_hash_map<std::string, size_t> index;
    std::vector<std::vector<VarBindings>> groups;
    const interrupt::ReleaseIfStopped release_groups(groups);
    std::vector<const json::Value*> values;
    std::string key;
    for (VarBindings& row : rows) {
      if (interrupt::poll(16)) return out;
      values.clear();
      for (const auto& [var, field] : *stmt.group_by) values.push_back(binding_member(row, var, field));
      match_group_key(values, &key);
      auto [it, added] = index.try_emplace(key, groups.size());
      if (added) groups.emplace_back();
      groups[it->second].push_back(std::move(row));
    }
    out.reserve(groups.size());
    for (auto& group : groups) {
      out.push_back(group_row(stmt, group));
      interrupt::clear_polled(group);
    }
    return out;
  }
  out.push_back(group_row(stmt, rows));
  interrupt::clear_polled(rows);
  return out;
}

std::vector<core::Hit> as_hits(std::vector<json::Value> rows, std::optional<uint64_t> limit) {
  if (limit && rows.size() > *limit) rows.resize(*limit);
  std::vector<core::Hit> hits;
  hits.reserve(rows.size());
  for (json::Value& row : rows) {
    if (interrupt::poll(4)) break;
    core::Hit& hit = hits.emplace_back();
    hit.payload = std::move(row);
  }
  return hits;
}

}  // namespace

bool is_aggregate_item(const MatchAggReturn& item) {
  return item.is<MatchAggReturn::Count>() || is_strict_aggregate_item(item);
}

bool is_strict_aggregate_item(const MatchAggReturn& item) {
  return item.is<MatchAggReturn::CountDistinct>() || agg_expr(item) != nullptr;
}

bool item_allows_path_aggregation(const MatchAggReturn& item, const MatchAggStmt& stmt,
                                  const VarPositions& positions) {
  if (item.is<MatchAggReturn::Count>() || item.is<MatchAggReturn::Now>()) return true;
  // An edge variable's "_depth" and "_path_keys", and its whole binding, are
  // read from rows.
  auto readable = [&](const std::string& var, std::string_view field) {
    const auto pos = positions.find(var);
    return pos != positions.end() &&
           !(is_edge_position(pos->second) && (field == "*" || field == "_depth" || field == "_path_keys"));
  };
  if (const auto* cd = item.get_if<MatchAggReturn::CountDistinct>()) return readable(cd->var, cd->field);
  if (const MathExpr* e = agg_expr(item)) {
    std::vector<std::pair<std::string, std::string>> fields;
    e->collect_fields(&fields);
    return std::all_of(fields.begin(), fields.end(), [&](const auto& f) { return readable(f.first, f.second); });
  }
  if (const auto* f = item.get_if<MatchAggReturn::Field>()) {
    return stmt.group_by && std::find(stmt.group_by->begin(), stmt.group_by->end(),
                                      std::make_pair(f->var, f->field)) != stmt.group_by->end();
  }
  return false;
}

void match_group_key(std::span<const json::Value* const> values, std::string* key) {
  key->clear();
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) key->push_back('\0');
    if (values[i] != nullptr) {
      json::write(*values[i], key);
    } else {
      key->append("null");
    }
  }
}

sql::SqlStatus check_row_ref_conditions(const MatchAggStmt& stmt) {
  for (const DestWhere& c : stmt.dest_wheres) {
    if (const auto* ref = std::get_if<RowRef>(&c.value)) {
      return sql::SqlError::invalid_value("MATCH condition " + c.var + "." + c.field + " compares with `" +
                                          ref->name + "`, which is not a column of this statement");
    }
  }
  return {};
}

sql::SqlResult<std::vector<core::Hit>> aggregate_match_paths(const core::CoreDB& db, const MatchAggStmt& stmt,
                                                             std::vector<RawPath> paths, const MatchAggFacts& facts) {
  const interrupt::ReleaseIfStopped release_paths(paths);
  VK_RETURN_IF_ERROR(check_row_ref_conditions(stmt));
  // Paths become rows one to one only without grouping or aggregates: then
  // the limit may cut the paths already. An aggregate's limit counts its
  // output rows, never the paths it aggregates.
  if (!stmt.group_by && !facts.aggregate_only && facts.conditions_applied && stmt.limit &&
      paths.size() > *stmt.limit) {
    paths.resize(*stmt.limit);
  }
  auto built = [&](PathVisitor visit, bool) {
    PathView view;
    for (const RawPath& p : paths) {
      if (interrupt::poll(8)) return;
      view.start = p.start;
      view.nodes = p.nodes;
      view.edges = p.edges;
      visit(view);
    }
  };
  std::vector<core::Hit> hits;
  if (facts.path_aggregation) {
    hits = text_hits(aggregate_paths(db, stmt, built, facts), stmt.limit);
  } else if (field_rows_apply(stmt, facts)) {
    hits = text_hits(field_rows(db, stmt, built, facts, stmt.limit), stmt.limit);
  } else {
    hits = as_hits(rows_from_bindings(db, stmt, paths, facts, stmt.limit), stmt.limit);
  }
  // Millions of paths take long to free: never all at once.
  interrupt::clear_polled(paths);
  return hits;
}

bool walk_answers(const MatchAggStmt& stmt, const MatchAggFacts& facts) {
  if (!fixed_length_hops(stmt.hops) || !stmt.func_filters.empty()) return false;
  // Conditions on hop destinations filter built paths.
  for (const DestWhere& c : stmt.dest_wheres) {
    if (facts.positions.contains(c.var) || is_row_ref(c)) return false;
  }
  if (facts.path_aggregation) return true;
  // Rows one per path; a limit is cut in expansion.
  return !stmt.group_by && !facts.aggregate_only && !stmt.limit;
}

sql::SqlResult<std::vector<core::Hit>> aggregate_walked_paths(const core::CoreDB& db, const MatchAggStmt& stmt,
                                                              std::span<const uint64_t> starts,
                                                              const MatchAggFacts& facts, const HopTests* tests) {
  uint64_t expected_paths = 0;
  VK_RETURN_IF_ERROR(check_expansion_work(db, starts, stmt.hops, tests, &expected_paths));
  // A walk that another pass follows is kept and read back by it.
  std::optional<PathTape> tape;
  auto walked = [&](PathVisitor visit, bool again) {
    if (tape && tape->kept()) {
      tape->replay(visit);
      tape.reset();
      return;
    }
    if (!again) {
      walk_one_edge_paths(db, starts, stmt.hops, visit, tests);
      return;
    }
    tape.emplace(stmt.hops.size(), expected_paths);
    if (!tape->kept()) {
      walk_one_edge_paths(db, starts, stmt.hops, visit, tests);
      return;
    }
    walk_one_edge_paths(
        db, starts, stmt.hops,
        [&](const PathView& p) {
          tape->add(p);
          visit(p);
        },
        tests);
    // A stopped walk kept only some of its paths.
    if (interrupt::stopping()) tape->drop();
  };
  if (facts.path_aggregation) return text_hits(aggregate_paths(db, stmt, walked, facts), stmt.limit);
  if (field_rows_apply(stmt, facts)) return text_hits(field_rows(db, stmt, walked, facts, std::nullopt), stmt.limit);
  std::vector<json::Value> rows;
  const RowBinding binding = row_binding(stmt, facts);
  PathRowStream stream(db, starts, stmt.hops, binding.start_var, facts.needs_edge_meta,
                       binding.restriction_or_null(), binding.members_or_null(), tests);
  stream.carry_node_keys(node_key_slots(stmt.hops, stmt.start_var, node_key_vars(stmt.returns)));
  walk_one_edge_paths(
      db, starts, stmt.hops,
      [&](const PathView& p) {
        const VarBindings& row = stream.bind(p);
        if (!facts.conditions_applied && !row_passes(row, stmt, facts.positions)) return;
        rows.push_back(group_row(stmt, BindingGroup(&row, 1)));
      },
      tests);
  return as_hits(std::move(rows), stmt.limit);
}

}  // namespace velkora::query
