// The reverse-anchor shortcut: a single forward hop whose destination is
// pinned by `_key` reaches its few destinations from their incoming edges
// instead of walking forward from every start.
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "core/core_db.h"
#include "graph/graph_paths.h"
#include "util/interrupt.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

using storage::AdjEntry;

// The text of the first `var._key = 'text'` condition on `var`, or null.
const std::string* pinned_key(std::span<const DestWhere> conditions, const std::string& var) {
  for (const DestWhere& c : conditions) {
    const auto* value = std::get_if<json::Value>(&c.value);
    if (c.var == var && c.field == "_key" && c.op == CmpOp::Eq && value != nullptr && value->is_string()) {
      return &value->get_ref<const std::string&>();
    }
  }
  return nullptr;
}

// Every node whose `_key` member is `text`, or none when a node outside every
// collection might be one: only members are listed by their `_key`.
std::optional<absl::flat_hash_set<uint64_t>> nodes_keyed(const core::CoreDB& db, const std::string& text) {
  const std::vector<std::string> names = db.collection_names();
  size_t members = 0;
  for (const std::string& name : names) {
    if (const core::MemberList* list = db.collection_members(seahash(name))) members += list->size();
  }
  if (members != db.node_count()) return std::nullopt;
  absl::flat_hash_set<uint64_t> out;
  for (const std::string& name : names) {
    for (uint64_t id : db.members_with_key(seahash(name), text)) out.insert(id);
  }
  return out;
}

}  // namespace

std::optional<std::vector<RawPath>> try_reverse_anchor(const core::CoreDB& db, std::span<const uint64_t> starts,
                                                       std::span<const HopSpec> hops,
                                                       std::span<const DestWhere> conditions) {
  if (hops.size() != 1) return std::nullopt;
  const HopSpec& hop = hops[0];
  if (hop.max_hops != 1 || hop.reverse) return std::nullopt;
  const std::string* text = pinned_key(conditions, hop.dest_var);
  if (text == nullptr) return std::nullopt;
  std::optional<absl::flat_hash_set<uint64_t>> anchors = nodes_keyed(db, *text);
  if (!anchors) return std::nullopt;
  std::vector<RawPath> out;
  // The sources that reach an anchor; then, to give the forward walk's paths
  // in its order (by start, then by the start's edges, parallel edges
  // apart), each source's own edges are followed.
  absl::flat_hash_set<uint64_t> sources;
  for (uint64_t anchor : *anchors) {
    for (const AdjEntry& e : db.rev_edges(anchor)) {
      if (hop.edge_type == 0 || e.type_id == hop.edge_type) sources.insert(e.neighbour);
    }
  }
  if (sources.empty()) return out;
  for (uint64_t start : starts) {
    if (interrupt::poll()) break;  // a stopped call answers nothing
    if (!sources.contains(start)) continue;
    const core::NodeData* source = db.node_data(start);
    if (source == nullptr) continue;
    for (const AdjEntry& e : db.fwd_edges(start)) {
      if ((hop.edge_type != 0 && e.type_id != hop.edge_type) || !anchors->contains(e.neighbour)) continue;
      const core::NodeData* dest = db.node_data(e.neighbour);
      if (dest == nullptr) continue;
      RawPath& path = out.emplace_back();
      path.nodes = {e.neighbour};
      path.edges = {e};
      path.keys = {source->slug, dest->slug};
      path.depths = {1};
      path.start = start;
    }
  }
  return out;
}

}  // namespace velkora::query
