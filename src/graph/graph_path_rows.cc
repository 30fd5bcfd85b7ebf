#include "graph/graph_path_rows.h"

#include <algorithm>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "core/core_db.h"
#include "graph/match_return.h"
#include "query/member_reader.h"
#include "util/interrupt.h"

namespace velkora::query {
namespace {

// The payloads of `ids` (distinct afterwards), read in storage order: whole,
// or only `members` of those that are objects.
absl::flat_hash_map<uint64_t, json::Value> load_payloads(const core::CoreDB& db, std::vector<uint64_t> ids,
                                                         const std::vector<std::string>* members) {
  distinct_in_storage_order(db, &ids);
  absl::flat_hash_map<uint64_t, json::Value> out;
  out.reserve(ids.size());
  if (members != nullptr) {
    MemberNeeds needs;
    for (const std::string& m : *members) needs.add_member(m);
    MemberReader reader(db, ids, needs);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (interrupt::poll(interrupt::kDoc)) break;
      if (const json::Value* row = reader.row(i)) out.emplace(ids[i], *row);
    }
    return out;
  }
  for (uint64_t id : ids) {
    if (interrupt::poll(interrupt::kDoc)) break;
    if (auto payload = db.get_payload(id)) out.emplace(id, std::move(*payload));
  }
  return out;
}

json::Value payload_or_null(const absl::flat_hash_map<uint64_t, json::Value>& payloads, uint64_t id) {
  auto it = payloads.find(id);
  return it != payloads.end() ? it->second : json::Value(nullptr);
}

bool binds_dest(const absl::flat_hash_set<std::string>* restriction, const HopSpec& hop) {
  return restriction == nullptr || restriction->contains(hop.dest_var);
}

// The ids whose payloads the rows of `paths` bind.
std::vector<uint64_t> bound_ids(std::span<const RawPath> paths, std::span<const HopSpec> hops, bool start,
                                const absl::flat_hash_set<std::string>* restriction) {
  std::vector<uint64_t> ids;
  for (const RawPath& p : paths) {
    if (interrupt::poll(4)) break;
    if (start) ids.push_back(p.start);
    for (size_t i = 0; i < hops.size() && i < p.nodes.size(); ++i) {
      if (binds_dest(restriction, hops[i])) ids.push_back(p.nodes[i]);
    }
  }
  return ids;
}

// The object an edge variable binds: "_depth", "_path_keys" and, for a
// one-edge hop when `edge_attrs` is set, the edge's members and attributes.
json::Value edge_binding(const core::CoreDB& db, const RawPath& p, size_t i, const HopSpec& hop, bool edge_attrs) {
  json::Value edge = json::Value::object();
  if (edge_attrs && hop.max_hops == 1 && i < p.edges.size()) {
    if (auto attrs = db.edge_all_attrs(p.edges[i])) edge = std::move(*attrs);
  }
  const uint32_t depth = i < p.depths.size() ? p.depths[i] : 0;
  edge["_depth"] = depth;
  json::Value keys = json::Value::array();
  for (size_t k = 0; k <= depth && k < p.keys.size(); ++k) keys.push_back(p.keys[k]);
  edge["_path_keys"] = std::move(keys);
  return edge;
}

// Sets the node key slots of one path's row.
void put_node_keys(const core::CoreDB& db, std::span<const NodeKeySlot> keys, uint64_t start,
                   std::span<const uint64_t> nodes, VarBindings* row) {
  for (const NodeKeySlot& k : keys) {
    const uint64_t id = k.position == NodeKeySlot::kStart ? start
                        : k.position < nodes.size()       ? nodes[k.position]
                                                          : 0;
    const core::NodeData* nd = id != 0 ? db.node_data(id) : nullptr;
    if (nd != nullptr) row->insert_or_assign(k.slot, json::Value(nd->slug));
  }
}

}  // namespace

std::vector<NodeKeySlot> node_key_slots(std::span<const HopSpec> hops, const std::optional<std::string>& start_var,
                                        std::span<const std::string> vars) {
  std::vector<NodeKeySlot> out;
  for (const std::string& var : vars) {
    auto hop = std::find_if(hops.rbegin(), hops.rend(), [&](const HopSpec& h) { return h.dest_var == var; });
    if (hop != hops.rend()) {
      out.push_back(NodeKeySlot{node_key_slot(var), static_cast<size_t>(hops.rend() - hop) - 1});
    } else if (start_var == var) {
      out.push_back(NodeKeySlot{node_key_slot(var), NodeKeySlot::kStart});
    }
  }
  return out;
}

PathRowStream::PathRowStream(const core::CoreDB& db, std::span<const RawPath> paths, std::span<const HopSpec> hops,
                             const std::optional<std::string>& start_var, bool edge_attrs,
                             const absl::flat_hash_set<std::string>* restriction,
                             const std::vector<std::string>* members)
    : db_(db), hops_(hops), start_var_(start_var), edge_attrs_(edge_attrs), restriction_(restriction) {
  payloads_ = load_payloads(db, bound_ids(paths, hops, start_var.has_value(), restriction), members);
}

PathRowStream::PathRowStream(const core::CoreDB& db, std::span<const uint64_t> starts, std::span<const HopSpec> hops,
                             const std::optional<std::string>& start_var, bool edge_attrs,
                             const absl::flat_hash_set<std::string>* restriction,
                             const std::vector<std::string>* members, const HopTests* tests)
    : db_(db), hops_(hops), start_var_(start_var), edge_attrs_(edge_attrs), restriction_(restriction) {
  std::vector<uint64_t> ids;
  walk_one_edge_paths(
      db, starts, hops,
      [&](const PathView& p) {
        if (start_var) ids.push_back(p.start);
        for (size_t i = 0; i < hops.size(); ++i) {
          if (binds_dest(restriction, hops[i])) ids.push_back(p.nodes[i]);
        }
      },
      tests);
  payloads_ = load_payloads(db, std::move(ids), members);
}

PathRowStream::PathRowStream(const core::CoreDB& db, std::vector<uint64_t> ids, std::span<const HopSpec> hops,
                             const std::optional<std::string>& start_var, bool edge_attrs,
                             const absl::flat_hash_set<std::string>* restriction,
                             const std::vector<std::string>* members)
    : db_(db), hops_(hops), start_var_(start_var), edge_attrs_(edge_attrs), restriction_(restriction) {
  payloads_ = load_payloads(db, std::move(ids), members);
}

PathRowStream::~PathRowStream() { give_back(); }

void PathRowStream::give_back() {
  for (const auto& [var, id] : lent_) payloads_[id] = std::move(row_[*var]);
  lent_.clear();
}

void PathRowStream::unbind(const std::string& var) {
  for (auto it = lent_.begin(); it != lent_.end(); ++it) {
    if (*it->first == var) {
      payloads_[it->second] = std::move(row_[var]);
      lent_.erase(it);
      return;
    }
  }
}

// Binds `var` to the node's payload: lent when still at home, copied when
// another variable of the row holds it, null when unreadable. A later
// binding of the same name replaces the earlier one.
void PathRowStream::bind_node(const std::string& var, uint64_t id) {
  unbind(var);
  auto home = payloads_.find(id);
  if (home == payloads_.end()) {
    row_.insert_or_assign(var, json::Value(nullptr));
    return;
  }
  for (const auto& [other, lent_id] : lent_) {
    if (lent_id == id) {
      json::Value copy = row_.at(*other);
      row_.insert_or_assign(var, std::move(copy));
      return;
    }
  }
  row_.insert_or_assign(var, std::move(home->second));
  lent_.emplace_back(&var, id);
}

const VarBindings& PathRowStream::bind(const RawPath& p) {
  give_back();
  row_.clear();
  if (start_var_) bind_node(*start_var_, p.start);
  for (size_t i = 0; i < hops_.size() && i < p.nodes.size(); ++i) {
    const HopSpec& hop = hops_[i];
    if (hop.edge_var) {
      unbind(*hop.edge_var);
      row_.insert_or_assign(*hop.edge_var, edge_binding(db_, p, i, hop, edge_attrs_));
    }
    if (binds_dest(restriction_, hop)) bind_node(hop.dest_var, p.nodes[i]);
  }
  put_node_keys(db_, keys_, p.start, p.nodes, &row_);
  return row_;
}

const VarBindings& PathRowStream::bind(const PathView& p) {
  give_back();
  row_.clear();
  if (start_var_) bind_node(*start_var_, p.start);
  for (size_t i = 0; i < hops_.size() && i < p.nodes.size(); ++i) {
    const HopSpec& hop = hops_[i];
    if (hop.edge_var) {
      unbind(*hop.edge_var);
      // One edge per hop: hop i ends at depth i + 1 of the key sequence.
      json::Value edge = json::Value::object();
      if (edge_attrs_) {
        if (auto attrs = db_.edge_all_attrs(p.edges[i])) edge = std::move(*attrs);
      }
      edge["_depth"] = static_cast<uint32_t>(i + 1);
      json::Value keys = json::Value::array();
      keys.push_back(db_.node_data(p.start)->slug);
      for (size_t k = 0; k <= i; ++k) keys.push_back(db_.node_data(p.nodes[k])->slug);
      edge["_path_keys"] = std::move(keys);
      row_.insert_or_assign(*hop.edge_var, std::move(edge));
    }
    if (binds_dest(restriction_, hop)) bind_node(hop.dest_var, p.nodes[i]);
  }
  put_node_keys(db_, keys_, p.start, p.nodes, &row_);
  return row_;
}

std::vector<VarBindings> build_path_rows_from_raw(const core::CoreDB& db, std::span<const RawPath> paths,
                                                  std::span<const HopSpec> hops,
                                                  const std::optional<std::string>& start_var, bool edge_attrs,
                                                  const absl::flat_hash_set<std::string>* restriction,
                                                  const std::vector<std::string>* members,
                                                  std::span<const NodeKeySlot> keys) {
  std::vector<VarBindings> rows;
  if (paths.empty()) return rows;
  const absl::flat_hash_map<uint64_t, json::Value> payloads =
      load_payloads(db, bound_ids(paths, hops, start_var.has_value(), restriction), members);
  size_t vars = (start_var ? 1 : 0) + keys.size();
  for (const HopSpec& hop : hops) vars += (hop.edge_var ? 1 : 0) + (binds_dest(restriction, hop) ? 1 : 0);

  rows.reserve(paths.size());
  for (const RawPath& p : paths) {
    if (interrupt::poll(16)) break;
    VarBindings& row = rows.emplace_back();
    row.reserve(vars);
    if (start_var) row[*start_var] = payload_or_null(payloads, p.start);
    for (size_t i = 0; i < hops.size() && i < p.nodes.size(); ++i) {
      const HopSpec& hop = hops[i];
      if (hop.edge_var) row[*hop.edge_var] = edge_binding(db, p, i, hop, edge_attrs);
      if (binds_dest(restriction, hop)) row[hop.dest_var] = payload_or_null(payloads, p.nodes[i]);
    }
    put_node_keys(db, keys, p.start, p.nodes, &row);
  }
  return rows;
}

NodeMembers::NodeMembers(const core::CoreDB& db, std::vector<uint64_t> ids, std::span<const std::string> fields,
                         bool keep_non_objects)
    : fields_(fields.size()) {
  if (ids.empty()) return;
  distinct_in_storage_order(db, &ids);
  PayloadRecords records(db, ids);
  PayloadMembers reader(fields, &db.payload_store.field_table);
  records_.reserve(ids.size());
  members_.reserve(ids.size() * fields_);
  uint32_t next = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (interrupt::poll(interrupt::kDoc)) break;
    const std::optional<std::string_view> rec = records.record(i);
    if (!rec || !reader.read_stored(*rec)) continue;
    // A payload that is no object reads when it decodes whole.
    std::optional<json::Value> whole;
    if (!reader.is_object()) {
      whole = decode_payload_record(db, *rec);
      if (!whole) continue;
    }
    records_.emplace(ids[i], next);
    for (size_t f = 0; f < fields_; ++f) {
      members_.push_back(reader.is_object() ? std::move(reader.value(f)) : std::nullopt);
    }
    if (whole && keep_non_objects) non_objects_.emplace(next, std::move(*whole));
    ++next;
  }
}

sql::SqlResult<std::vector<VarBindings>> collect_paths(const core::CoreDB& db, std::span<const uint64_t> starts,
                                                       std::span<const HopSpec> hops,
                                                       const std::optional<std::string>& start_var,
                                                       std::optional<size_t> limit, bool keep_trails) {
  ExpandOptions opts;
  opts.limit = limit;
  opts.keep_trails = keep_trails;
  opts.collect_keys = true;
  VK_ASSIGN_OR_RETURN(std::vector<RawPath> paths, collect_raw_paths_opts(db, starts, hops, opts));
  return build_path_rows_from_raw(db, paths, hops, start_var, false);
}

}  // namespace velkora::query
