/*
 * Turns raw paths, which hold only ids, depths and keys, into rows that map variable names to JSON
 * values. The ids needed by all paths are gathered first and their payloads loaded in one batch,
 * then each path is assembled from that shared map, so a node on many paths is read once.
 * collect_paths joins the path search to this step for callers that want finished rows.
 */
#include "query/graph_path_rows.h"

#include <algorithm>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "core/core_db.h"

namespace velkora::query {
namespace {

// The payloads of `ids` (distinct afterwards), read in storage order.
absl::flat_hash_map<uint64_t, json::Value> load_payloads(const core::CoreDB& db, std::vector<uint64_t> ids) {
  distinct_in_storage_order(db, &ids);
  absl::flat_hash_map<uint64_t, json::Value> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    // Ids without a payload stay out of the map and show up as null in the rows.
    if (auto payload = db.get_payload(id)) out.emplace(id, std::move(*payload));
  }
  return out;
}

json::Value payload_or_null(const absl::flat_hash_map<uint64_t, json::Value>& payloads, uint64_t id) {
  auto it = payloads.find(id);
  return it != payloads.end() ? it->second : json::Value(nullptr);
}

}  // namespace

std::vector<VarBindings> build_path_rows_from_raw(const core::CoreDB& db, std::span<const RawPath> paths,
                                                  std::span<const HopSpec> hops,
                                                  const std::optional<std::string>& start_var, bool edge_attrs,
                                                  const absl::flat_hash_set<std::string>* restriction) {
  std::vector<VarBindings> rows;
  if (paths.empty()) return rows;
  // The restriction applies to destination variables only; the start variable and edge variables
  // are bound regardless. A null restriction binds them all.
  auto bound = [&](const HopSpec& hop) { return restriction == nullptr || restriction->contains(hop.dest_var); };
  std::vector<uint64_t> ids;
  for (const RawPath& p : paths) {
    if (start_var) ids.push_back(p.start);
    // A path may hold fewer nodes than there are hops; variables of the hops it did not reach stay
    // out of its row. The second loop must use the same bounds and the same `bound` test, or it
    // would look up ids that were never loaded.
    for (size_t i = 0; i < hops.size() && i < p.nodes.size(); ++i) {
      if (bound(hops[i])) ids.push_back(p.nodes[i]);
    }
  }
  const absl::flat_hash_map<uint64_t, json::Value> payloads = load_payloads(db, std::move(ids));

  rows.reserve(paths.size());
  for (const RawPath& p : paths) {
    VarBindings& row = rows.emplace_back();
    if (start_var) row[*start_var] = payload_or_null(payloads, p.start);
    for (size_t i = 0; i < hops.size() && i < p.nodes.size(); ++i) {
      const HopSpec& hop = hops[i];
      if (hop.edge_var) {
        json::Value edge = json::Value::object();
        // Stored attributes are read only for a hop of at most one edge; a longer hop starts from
        // an empty object.
        if (edge_attrs && hop.max_hops == 1 && i < p.edges.size()) {
          if (auto attrs = db.edge_all_attrs(p.edges[i])) edge = std::move(*attrs);
        }
        const uint32_t depth = i < p.depths.size() ? p.depths[i] : 0;
        // Set after the attributes are copied, so an attribute also named _depth is overwritten.
        edge["_depth"] = depth;
        json::Value keys = json::Value::array();
        // Takes the keys from the path's beginning through index `depth`: depth 2 gives keys 0, 1
        // and 2, or fewer if the path holds fewer.
        for (size_t k = 0; k <= depth && k < p.keys.size(); ++k) keys.push_back(p.keys[k]);
        edge["_path_keys"] = std::move(keys);
        row[*hop.edge_var] = std::move(edge);
      }
      if (bound(hop)) row[hop.dest_var] = payload_or_null(payloads, p.nodes[i]);
    }
  }
  return rows;
}

sql::SqlResult<std::vector<VarBindings>> collect_paths(const core::CoreDB& db, std::span<const uint64_t> starts,
                                                       std::span<const HopSpec> hops,
                                                       const std::optional<std::string>& start_var,
                                                       std::optional<size_t> limit, bool keep_trails) {
  ExpandOptions opts;
  opts.limit = limit;
  opts.keep_trails = keep_trails;
  // The rows built below fill _path_keys from these keys.
  opts.collect_keys = true;
  VK_ASSIGN_OR_RETURN(std::vector<RawPath> paths, collect_raw_paths_opts(db, starts, hops, opts));
  return build_path_rows_from_raw(db, paths, hops, start_var, false);
}

}  // namespace velkora::query
