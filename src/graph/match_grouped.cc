#include "graph/match_grouped.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "absl/types/span.h"
#include "core/core_db.h"
#include "graph/graph_dest_filter.h"
#include "graph/graph_path_rows.h"
#include "graph/graph_paths.h"
#include "graph/graph_payload_map.h"
#include "graph/match_pipeline.h"
#include "graph/match_return.h"
#include "graph/node_conditions.h"
#include "query/compare.h"
#include "util/interrupt.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

using R = MatchAggReturn;
using Rows = std::vector<core::Hit>;
using GroupPairs = std::vector<std::pair<std::string, std::string>>;

bool is_strict_aggregate(const MatchAggReturn& item) {
  return item.is<R::CountDistinct>() || item.is<R::Sum>() || item.is<R::Avg>() || item.is<R::Min>() ||
         item.is<R::Max>();
}

// Whether every item is `var.f` (or `var` alone), COUNT or NOW().
bool items_on_var(const MatchAggStmt& stmt, std::string_view var) {
  return std::all_of(stmt.returns.begin(), stmt.returns.end(), [&](const ReturnItem& r) {
    const auto* f = r.item.get_if<R::Field>();
    return r.item.is<R::Count>() || r.item.is<R::Now>() || (f != nullptr && f->var == var);
  });
}

// Whether every item is `v.f`, COUNT or NOW(): then the needed fields are
// all that is read of a node.
bool items_read_fields_only(const MatchAggStmt& stmt) {
  return std::all_of(stmt.returns.begin(), stmt.returns.end(), [](const ReturnItem& r) {
    const auto* f = r.item.get_if<R::Field>();
    return r.item.is<R::Count>() || r.item.is<R::Now>() || (f != nullptr && f->field != "*");
  });
}

void add_field(const std::string& field, std::vector<std::string>* fields) {
  if (std::find(fields->begin(), fields->end(), field) == fields->end()) fields->push_back(field);
}

// The fields of the grouping pairs, then of the `v.f` items, whose variable
// `keep` accepts.
template <class Keep>
std::vector<std::string> needed_fields(const MatchAggStmt& stmt, Keep keep) {
  std::vector<std::string> fields;
  for (const auto& [var, field] : *stmt.group_by) {
    if (keep(var)) add_field(field, &fields);
  }
  for (const ReturnItem& r : stmt.returns) {
    const auto* f = r.item.get_if<R::Field>();
    if (f != nullptr && f->field != "*" && keep(f->var)) add_field(f->field, &fields);
  }
  return fields;
}

// Fills `map` for `ids`: from the field indexes of the collection when only
// the fields are read and the indexes hold each node's stored value, else
// from the payloads (only the fields when `fields_only`).
void load_nodes(const core::CoreDB& db, uint64_t collection_id, std::span<const uint64_t> ids,
                std::span<const std::string> fields, bool fields_only, PayloadMap* map) {
  if (ids.empty()) return;
  if (fields_only && try_resolve_from_btree_index(db, collection_id, ids, fields, map)) return;
  batch_load_payloads(db, ids, map, fields, fields_only);
}

const json::Value* node_member(const PayloadMap& map, uint64_t node, const std::string& field) {
  auto it = map.find(node);
  if (it == map.end() || !it->second.is_object()) return nullptr;
  auto member = it->second.find(field);
  return member == it->second.end() ? nullptr : &*member;
}

// `var.field op value` on a node's member: a missing member fails.
bool member_passes(const json::Value* member, const DestWhere& cond) {
  return member != nullptr && apply(cond.op, *member, std::get<json::Value>(cond.value));
}

// The same on the node's entry: a missing entry fails.
bool node_passes(const PayloadMap& map, uint64_t node, const DestWhere& cond) {
  return member_passes(node_member(map, node, cond.field), cond);
}

// Appends one grouping value (null when missing) to a group key.
void append_key_value(const json::Value* v, bool first, std::string* key) {
  if (!first) key->push_back('\0');
  if (v == nullptr) {
    key->append("null");
  } else {
    json::write(*v, key);
  }
}

// The same for a node's entry.
void append_key_part(const PayloadMap& map, std::optional<uint64_t> node, const std::string& field, bool first,
                     std::string* key) {
  append_key_value(node ? node_member(map, *node, field) : nullptr, first, key);
}

// The group key of one node: its value of each grouping field.
std::string node_group_key(const PayloadMap& map, uint64_t node,
                           const std::vector<std::pair<std::string, std::string>>& group_by) {
  std::string key;
  bool first = true;
  for (const auto& [var, field] : group_by) {
    append_key_part(map, node, field, first, &key);
    first = false;
  }
  return key;
}

// Groups in the order their first member was seen: a path count and a
// representative (a node id or a path index).
class GroupTable {
 public:
  struct Group {
    PathCount count;
    uint64_t rep;
  };

  void add(std::string key, PathCount count, uint64_t rep) {
    auto [it, fresh] = index_.try_emplace(std::move(key), groups_.size());
    if (fresh) {
      groups_.push_back(Group{count, rep});
      return;
    }
    groups_[it->second].count = add_paths(groups_[it->second].count, count);
  }
  // A group whose key no other takes.
  void add_alone(PathCount count, uint64_t rep) { groups_.push_back(Group{count, rep}); }
  const std::vector<Group>& groups() const { return groups_; }

 private:
  absl::flat_hash_map<std::string, size_t> index_;
  std::vector<Group> groups_;
};

// One row per group, the first `limit` only: COUNT items give the group's
// path count (refused past 64 bits), the others are evaluated over the one
// binding row `bind` makes for the group's representative.
sql::SqlResult<Rows> group_rows(const MatchAggStmt& stmt, const GroupTable& table,
                                absl::FunctionRef<void(uint64_t rep, VarBindings*)> bind) {
  const std::vector<GroupTable::Group>& groups = table.groups();
  size_t n = groups.size();
  if (stmt.limit && *stmt.limit < n) n = static_cast<size_t>(*stmt.limit);
  Rows rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    VarBindings binding;
    bind(groups[i].rep, &binding);
    json::Value row = json::Value::object();
    for (const ReturnItem& r : stmt.returns) {
      if (r.item.is<R::Count>()) {
        VK_ASSIGN_OR_RETURN(row[r.alias], path_count_value(groups[i].count));
      } else {
        spread_or_insert(&row, r.item, r.alias, BindingGroup(&binding, 1));
      }
    }
    core::Hit hit;
    hit.payload = std::move(row);
    rows.push_back(std::move(hit));
  }
  return rows;
}

json::Value entry_or_null(const PayloadMap& map, uint64_t node) {
  auto it = map.find(node);
  return it == map.end() ? json::Value(nullptr) : it->second;
}

// Nodes with path counts, in the order of their first path, with their
// places in the node map where known (kNoPlace otherwise).
class OrderedCounts {
 public:
  void add(uint64_t node, PathCount count, uint32_t place = kNoPlace) {
    auto [it, fresh] = slot_.try_emplace(node, entries_.size());
    if (fresh) {
      entries_.emplace_back(node, count);
      places_.push_back(place);
      return;
    }
    entries_[it->second].second = add_paths(entries_[it->second].second, count);
  }
  const std::vector<std::pair<uint64_t, PathCount>>& entries() const { return entries_; }
  const std::vector<uint32_t>& places() const { return places_; }
  bool empty() const { return entries_.empty(); }

 private:
  absl::flat_hash_map<uint64_t, size_t> slot_;
  std::vector<std::pair<uint64_t, PathCount>> entries_;
  std::vector<uint32_t> places_;
};

// Per final destination, the number of paths collect_raw_paths_opts gives
// from `starts`, the destinations in the order of their first path: the
// paths of a node's later occurrences follow those of its first, so each
// level is expanded once per distinct node, in first-seen order, its
// variable-length hops level by level as the expansion does.
OrderedCounts ordered_dest_counts(const core::CoreDB& db, std::span<const uint64_t> starts,
                                  std::span<const HopSpec> hops, const HopTests* tests) {
  OrderedCounts frontier;
  for (uint64_t id : starts) {
    const uint32_t place = db.nodes.position(id);
    if (place != kNoPlace) frontier.add(id, 1, place);
  }
  for (size_t h = 0; h < hops.size(); ++h) {
    const HopSpec& hop = hops[h];
    OrderedCounts result;
    OrderedCounts level = std::move(frontier);
    for (uint32_t d = 1; d <= hop.max_hops && !level.empty(); ++d) {
      OrderedCounts next;
      for (const auto& [node, count] : level.entries()) {
        for (const storage::AdjEntry& e : hop.reverse ? db.rev_edges(node) : db.fwd_edges(node)) {
          if (interrupt::poll()) return {};
          if (hop.edge_type != 0 && e.type_id != hop.edge_type) continue;
          const uint32_t place = db.neighbour_place(e);
          if (place != kNoPlace) next.add(e.neighbour, count, place);
        }
      }
      if (d >= hop.min_hops) {
        if (tests != nullptr && tests->tests(h)) {
          std::vector<uint64_t> reached;
          reached.reserve(next.entries().size());
          for (const auto& [node, count] : next.entries()) reached.push_back(node);
          tests->decide(h, reached);
        }
        for (size_t i = 0; i < next.entries().size(); ++i) {
          const auto& [node, count] = next.entries()[i];
          if (tests == nullptr || tests->holds(h, node)) result.add(node, count, next.places()[i]);
        }
      }
      level = std::move(next);
    }
    frontier = std::move(result);
  }
  return frontier;
}

// The paths from `starts` that pass the tests and conditions on hop
// variables.
sql::SqlResult<std::vector<RawPath>> matched_paths(const core::CoreDB& db, const MatchAggStmt& stmt,
                                                   std::span<const uint64_t> starts, const VarPositions& positions,
                                                   const HopTests* tests) {
  std::vector<RawPath> paths;
  if (auto anchored = anchored_paths(db, starts, stmt, tests)) {
    paths = std::move(*anchored);
  } else {
    ExpandOptions opts;
    opts.tests = tests;
    VK_ASSIGN_OR_RETURN(paths, collect_raw_paths_opts(db, starts, stmt.hops, opts));
  }
  if (paths.empty() || stmt.dest_wheres.empty()) return paths;
  return filter_raw_by_dest_where(db, std::move(paths), stmt.dest_wheres, positions);
}

// Grouping on the start variable: paths counted per start node.
sql::SqlResult<Rows> start_group(const core::CoreDB& db, const MatchAggStmt& stmt, std::span<const uint64_t> starts,
                                 const VarPositions& positions, const HopTests* tests) {
  OrderedCounts counts;
  const bool hop_conditions = std::any_of(stmt.dest_wheres.begin(), stmt.dest_wheres.end(),
                                          [&](const DestWhere& c) { return positions.contains(c.var); });
  if (one_edge_hops(stmt.hops) && !hop_conditions) {
    // Paths come start by start: their counts in start order are the
    // counts in the order of each start's first path.
    VK_ASSIGN_OR_RETURN(std::vector<PathCount> per_start, count_one_edge_paths(db, starts, stmt.hops, tests));
    for (size_t i = 0; i < starts.size(); ++i) {
      if (per_start[i] != 0) counts.add(starts[i], per_start[i]);
    }
  } else {
    VK_ASSIGN_OR_RETURN(std::vector<RawPath> paths, matched_paths(db, stmt, starts, positions, tests));
    for (const RawPath& p : paths) counts.add(p.start, 1);
  }
  std::vector<uint64_t> ids;
  ids.reserve(counts.entries().size());
  for (const auto& [node, n] : counts.entries()) ids.push_back(node);

  const std::string& var = *stmt.start_var;
  const std::vector<std::string> fields = needed_fields(stmt, [&](const std::string& v) { return v == var; });
  // Keyed starts are members of their collection too.
  const bool members = stmt.start.kind == MatchStart::Kind::kCollection || stmt.start.kind == MatchStart::Kind::kKeyed;
  const uint64_t collection_id = members ? stmt.start.id : 0;
  PayloadMap map;
  load_nodes(db, collection_id, ids, fields, items_read_fields_only(stmt), &map);

  GroupTable table;
  for (const auto& [node, n] : counts.entries()) {
    table.add(node_group_key(map, node, *stmt.group_by), n, node);
  }
  return group_rows(stmt, table, [&](uint64_t node, VarBindings* row) { (*row)[var] = entry_or_null(map, node); });
}

// The destination groups when the statement reads only members of the
// destinations (`fields`): each destination's members are read once, from
// the value columns where they hold them, and the groups are keyed by
// their texts as from a payload map.
sql::SqlResult<Rows> member_dest_groups(const core::CoreDB& db, const MatchAggStmt& stmt, const OrderedCounts& counts,
                                        std::span<const DestWhere* const> conds,
                                        std::span<const std::string> fields) {
  auto field_index = [&](const std::string& field) {
    return static_cast<size_t>(std::find(fields.begin(), fields.end(), field) - fields.begin());
  };
  std::vector<uint32_t> places = counts.places();
  for (size_t i = 0; i < places.size(); ++i) {
    if (places[i] == kNoPlace) places[i] = db.nodes.position(counts.entries()[i].first);
  }
  const NodeMembers members(db, NodeMembers::AtPlaces{places, true, true}, fields, false);
  if (interrupt::stopped()) return sql::SqlError::interrupted();
  auto readable = [&](uint32_t record, size_t f) { return record != NodeMembers::kNone && f < fields.size(); };
  auto member = [&](uint32_t record, size_t f) { return readable(record, f) ? members.member(record, f) : nullptr; };
  std::vector<size_t> cond_fields;
  for (const DestWhere* c : conds) cond_fields.push_back(field_index(c->field));
  std::vector<size_t> group_fields;
  for (const auto& [var, field] : *stmt.group_by) group_fields.push_back(field_index(field));

  // Distinct destinations whose grouping values differ per record each
  // make a group of their own: their texts are not hashed.
  const bool distinct = group_fields.size() == 1 && members.distinct_keys(group_fields[0]);
  GroupTable table;
  std::string key;
  const std::vector<std::pair<uint64_t, PathCount>>& entries = counts.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (interrupt::poll()) return sql::SqlError::interrupted();
    const uint32_t record = members.record_at(places[i]);
    bool passes = true;
    for (size_t c = 0; c < conds.size() && passes; ++c) {
      passes = member_passes(member(record, cond_fields[c]), *conds[c]);
    }
    if (!passes) continue;
    if (distinct && record != NodeMembers::kNone) {
      table.add_alone(entries[i].second, i);
      continue;
    }
    key.clear();
    for (size_t g = 0; g < group_fields.size(); ++g) append_key_value(member(record, group_fields[g]), g == 0, &key);
    table.add(key, entries[i].second, i);
  }
  // The rows are written as text: an item is the group's path count,
  // NOW(), or a member of its first destination.
  std::vector<size_t> item_fields(stmt.returns.size(), fields.size());
  std::optional<json::Value> now;
  for (size_t i = 0; i < stmt.returns.size(); ++i) {
    const MatchAggReturn& item = stmt.returns[i].item;
    if (const auto* f = item.get_if<R::Field>()) item_fields[i] = field_index(f->field);
    if (item.is<R::Now>() && !now) now = eval_group(item, {});
  }
  const std::vector<GroupTable::Group>& groups = table.groups();
  size_t n = groups.size();
  if (stmt.limit && *stmt.limit < n) n = static_cast<size_t>(*stmt.limit);
  const RowText text(stmt.returns);
  core::HitTexts rows;
  rows.ends.reserve(n);
  json::Value count;
  json::Value text_scratch;  // a `_key` not made a value: RowText writes it at once
  // Records come in no order the groups follow: their `_key` texts are
  // fetched ahead.
  constexpr size_t kAhead = 8;
  auto fetch_ahead = [&](size_t at, bool far) {
    if (at < n) members.fetch_key_ahead(members.record_at(places[groups[at].rep]), far);
  };
  for (size_t g = 0; g < n; ++g) {
    if (interrupt::poll(16)) return sql::SqlError::interrupted();
    fetch_ahead(g + 2 * kAhead, true);
    fetch_ahead(g + kAhead, false);
    VK_ASSIGN_OR_RETURN(uint64_t paths, path_count_value(groups[g].count));
    count = paths;
    const uint32_t record = members.record_at(places[groups[g].rep]);
    text.add(
        [&](size_t i) -> const json::Value* {
          const MatchAggReturn& item = stmt.returns[i].item;
          if (item.is<R::Count>()) return &count;
          if (item.is<R::Now>()) return &*now;
          return readable(record, item_fields[i]) ? members.member_or_text(record, item_fields[i], &text_scratch)
                                                  : nullptr;
        },
        &rows);
  }
  return text_hits(std::move(rows), std::nullopt);
}

// Grouping on the last hop's destination: paths counted per destination
// without building them (unless the reverse anchor has). Groups come in the
// order of their first path, as from the other strategies.
sql::SqlResult<Rows> dest_group(const core::CoreDB& db, const MatchAggStmt& stmt, std::span<const uint64_t> starts,
                                const VarPositions& positions, const HopTests* tests) {
  const HopSpec& last = stmt.hops.back();
  OrderedCounts counts;
  if (auto anchored = anchored_paths(db, starts, stmt, tests)) {
    for (const RawPath& p : *anchored) {
      if (!p.nodes.empty()) counts.add(p.nodes.back(), 1);
    }
  } else {
    counts = ordered_dest_counts(db, starts, stmt.hops, tests);
  }
  if (counts.empty()) return Rows();

  std::vector<const DestWhere*> conds;
  std::vector<std::string> fields;
  for (const DestWhere& c : stmt.dest_wheres) {
    if (!positions.contains(c.var)) continue;
    conds.push_back(&c);
    add_field(c.field, &fields);
  }
  for (std::string& f : needed_fields(stmt, [&](const std::string& v) { return positions.contains(v); })) {
    add_field(f, &fields);
  }
  const bool fields_only = items_read_fields_only(stmt) && !fields.empty();
  if (fields_only) return member_dest_groups(db, stmt, counts, conds, fields);
  std::vector<uint64_t> ids;
  ids.reserve(counts.entries().size());
  for (const auto& [node, n] : counts.entries()) ids.push_back(node);
  PayloadMap map;
  load_nodes(db, last.dest_label ? seahash(*last.dest_label) : 0, ids, fields, fields_only, &map);

  GroupTable table;
  for (const auto& [node, n] : counts.entries()) {
    if (!std::all_of(conds.begin(), conds.end(), [&](const DestWhere* c) { return node_passes(map, node, *c); })) {
      continue;
    }
    table.add(node_group_key(map, node, *stmt.group_by), n, node);
  }
  return group_rows(stmt, table,
                    [&](uint64_t node, VarBindings* row) { (*row)[last.dest_var] = entry_or_null(map, node); });
}

// Grouping on hop variables: paths counted per sequence of hop
// destinations.
sql::SqlResult<Rows> hop_group(const core::CoreDB& db, const MatchAggStmt& stmt, std::span<const uint64_t> starts,
                               const VarPositions& positions, const HopTests* tests) {
  VK_ASSIGN_OR_RETURN(std::vector<RawPath> paths, matched_paths(db, stmt, starts, positions, tests));
  if (paths.empty()) return Rows();

  // Node sequences in the order of their first path.
  struct Sequence {
    uint64_t count;
    size_t first;
  };
  absl::flat_hash_map<absl::Span<const uint64_t>, size_t> slot;
  std::vector<Sequence> sequences;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto [it, fresh] = slot.try_emplace(absl::MakeConstSpan(paths[i].nodes), sequences.size());
    if (fresh) {
      sequences.push_back(Sequence{1, i});
    } else {
      ++sequences[it->second].count;
    }
  }

  // The hops whose variable the grouping pairs or items read.
  std::vector<size_t> bound;
  for (size_t h = 0; h < stmt.hops.size(); ++h) {
    const std::string& var = stmt.hops[h].dest_var;
    if (positions.at(var) != h) continue;
    const bool grouped = std::any_of(stmt.group_by->begin(), stmt.group_by->end(),
                                     [&](const auto& pair) { return pair.first == var; });
    const bool read = std::any_of(stmt.returns.begin(), stmt.returns.end(),
                                  [&](const ReturnItem& r) { return references_var(r.item, var); });
    if (grouped || read) bound.push_back(h);
  }
  std::vector<uint64_t> ids;
  absl::flat_hash_set<uint64_t> seen;
  for (const Sequence& s : sequences) {
    const RawPath& p = paths[s.first];
    for (size_t h : bound) {
      if (h < p.nodes.size() && seen.insert(p.nodes[h]).second) ids.push_back(p.nodes[h]);
    }
  }
  const std::vector<std::string> fields =
      needed_fields(stmt, [&](const std::string& v) { return positions.contains(v); });
  const bool fields_only = items_read_fields_only(stmt) && !fields.empty();
  const HopSpec& last = stmt.hops.back();
  PayloadMap map;
  load_nodes(db, last.dest_label ? seahash(*last.dest_label) : 0, ids, fields, fields_only, &map);

  GroupTable table;
  for (const Sequence& s : sequences) {
    const RawPath& p = paths[s.first];
    std::string key;
    bool first = true;
    for (const auto& [var, field] : *stmt.group_by) {
      const size_t h = positions.at(var);
      append_key_part(map, h < p.nodes.size() ? std::optional<uint64_t>(p.nodes[h]) : std::nullopt, field, first,
                      &key);
      first = false;
    }
    table.add(std::move(key), s.count, s.first);
  }
  return group_rows(stmt, table, [&](uint64_t index, VarBindings* row) {
    const RawPath& p = paths[index];
    for (size_t h : bound) {
      if (h < p.nodes.size()) (*row)[stmt.hops[h].dest_var] = entry_or_null(map, p.nodes[h]);
    }
  });
}

enum class Strategy : uint8_t { kNone, kStart, kDest, kHop };

// Which strategy answers the statement, if any. Every condition left must be
// one a strategy applies: a literal on a hop variable (the path filter);
// those on the start were applied to the start set.
Strategy choose(const MatchAggStmt& stmt, const VarPositions& positions, bool needs_edge_meta) {
  if (!stmt.group_by || stmt.hops.empty() || !stmt.func_filters.empty() || needs_edge_meta) return Strategy::kNone;
  if (std::any_of(stmt.returns.begin(), stmt.returns.end(),
                  [](const ReturnItem& r) { return is_strict_aggregate(r.item); })) {
    return Strategy::kNone;
  }
  const std::string* start_var = stmt.start_var ? &*stmt.start_var : nullptr;
  // A start variable that a hop names again binds two nodes.
  if (start_var != nullptr && positions.contains(*start_var)) return Strategy::kNone;
  for (const DestWhere& c : stmt.dest_wheres) {
    if (!std::holds_alternative<json::Value>(c.value) || !positions.contains(c.var)) return Strategy::kNone;
  }
  const GroupPairs& pairs = *stmt.group_by;
  auto names = [&](const std::string& var) {
    return [&var](const auto& pair) { return pair.first == var; };
  };

  if (start_var != nullptr && std::any_of(pairs.begin(), pairs.end(), names(*start_var))) {
    const bool start_only = std::all_of(pairs.begin(), pairs.end(), names(*start_var));
    return start_only && items_on_var(stmt, *start_var) ? Strategy::kStart : Strategy::kNone;
  }

  const std::string& last = stmt.hops.back().dest_var;
  const bool dest_ok =
      std::all_of(pairs.begin(), pairs.end(), names(last)) && items_on_var(stmt, last) &&
      std::none_of(stmt.hops.begin(), stmt.hops.end(), [](const HopSpec& h) { return h.edge_var.has_value(); }) &&
      std::all_of(stmt.dest_wheres.begin(), stmt.dest_wheres.end(),
                  [&](const DestWhere& c) { return !positions.contains(c.var) || c.var == last; });
  if (dest_ok) return Strategy::kDest;

  // The hop-group rows bind hop destinations only: grouping on or reading
  // any other variable is left to the general path.
  for (const auto& [var, field] : pairs) {
    if (!positions.contains(var)) return Strategy::kNone;
  }
  std::vector<std::string_view> unbound;
  if (start_var != nullptr) unbound.push_back(*start_var);
  for (const HopSpec& h : stmt.hops) {
    if (h.edge_var) unbound.push_back(*h.edge_var);
  }
  for (const ReturnItem& r : stmt.returns) {
    for (std::string_view var : unbound) {
      if (references_var(r.item, var)) return Strategy::kNone;
    }
  }
  return Strategy::kHop;
}

}  // namespace

sql::SqlResult<std::optional<std::vector<core::Hit>>> try_grouped_strategies(const core::CoreDB& db,
                                                                             const MatchAggStmt& stmt,
                                                                             std::span<const uint64_t> starts,
                                                                             bool needs_edge_meta,
                                                                             const HopTests* tests,
                                                                             bool general_walks) {
  const VarPositions positions = var_positions(stmt.hops);
  const Strategy strategy = choose(stmt, positions, needs_edge_meta);
  if (strategy == Strategy::kNone || (strategy == Strategy::kHop && general_walks)) return std::optional<Rows>();
  switch (strategy) {
    case Strategy::kStart: {
      VK_ASSIGN_OR_RETURN(Rows rows, start_group(db, stmt, starts, positions, tests));
      return std::optional<Rows>(std::move(rows));
    }
    case Strategy::kDest: {
      VK_ASSIGN_OR_RETURN(Rows rows, dest_group(db, stmt, starts, positions, tests));
      return std::optional<Rows>(std::move(rows));
    }
    case Strategy::kHop: {
      VK_ASSIGN_OR_RETURN(Rows rows, hop_group(db, stmt, starts, positions, tests));
      return std::optional<Rows>(std::move(rows));
    }
    case Strategy::kNone: break;
  }
  return std::optional<Rows>();
}

}  // namespace velkora::query
