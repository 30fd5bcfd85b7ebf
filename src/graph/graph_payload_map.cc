/*
 * Builds a map from node id to JSON value by one of two routes. The index route turns field
 * B-trees, which run from key to ids, into one table per field that runs from id to value; the
 * other route reads payloads. The index route writes to `out` only once each field has a value for
 * each wanted node, so after a false result the same map can go to batch_load_payloads. That one
 * reports no failure: a stop leaves the map partly filled.
 */
#include "graph/graph_payload_map.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "absl/container/flat_hash_set.h"

#include "core/core_db.h"
#include "query/member_reader.h"
#include "query/projection.h"
#include "util/seahash.h"
#include "util/interrupt.h"

namespace velkora::query {
namespace {

constexpr uint64_t kTailWindow = 512;

// Where a record's last kTailWindow bytes begin (0 for an id without a node).
uint64_t tail_position(const core::CoreDB& db, uint64_t id) {
  const core::NodeData* nd = db.node_data(id);
  if (nd == nullptr) return 0;
  // A payload of 2000 bytes at offset 1000 gives 1000 + 2000 - 512 = 2488; one of 300 bytes gives
  // its own start, 1000.
  return nd->payload_offset + (nd->payload_len >= kTailWindow ? nd->payload_len - kTailWindow : 0);
}

}  // namespace

bool try_resolve_from_btree_index(const core::CoreDB& db, uint64_t collection_id, std::span<const uint64_t> ids,
                                  std::span<const std::string> fields, PayloadMap* out) {
  if (collection_id == 0 || fields.empty()) return false;
  std::vector<const core::BTree*> trees;
  trees.reserve(fields.size());
  for (const std::string& f : fields) {
    if (FieldExpr::decode_condition(f).kind() != FieldExpr::Kind::kMember) return false;
    const core::BTree* tree = db.field_index(collection_id, f);
    if (tree == nullptr) return false;
    trees.push_back(tree);
  }
  // Only nodes of the collection; gone ones get no entry, as from payloads.
  absl::flat_hash_set<uint64_t> wanted;
  wanted.reserve(ids.size());
  for (uint64_t id : ids) {
    const core::NodeData* nd = db.node_data(id);
    if (nd == nullptr) continue;
    // One node of another collection, or of none, refuses the whole batch, since these trees cover
    // a single collection.
    if (nd->coll == nullptr || seahash(*nd->coll) != collection_id) return false;
    wanted.insert(id);
  }

  // The keys give back a value only where it is the stored one: a Null key
  // holds missing members too, an integral number may have been stored as
  // an integer, and arrays and objects have no key.
  std::vector<absl::flat_hash_map<uint64_t, json::Value>> tables(fields.size());
  for (size_t f = 0; f < fields.size(); ++f) {
    // This walks the whole tree, not just the wanted ids, so its cost grows with the index.
    for (const auto& [key, key_ids] : *trees[f]) {
      for (uint64_t id : key_ids) {
        if (!wanted.contains(id)) continue;
        if (key.is_null()) return false;
        if (key.is_number()) {
          const double x = key.as_number();
          // A key of 3.0 refuses the batch, while 2.5 is taken as it is.
          if (std::isfinite(x) && std::trunc(x) == x) return false;
          tables[f].insert_or_assign(id, std::isfinite(x) ? json::Value(x) : json::Value(nullptr));
        } else if (key.is_bool()) {
          tables[f].insert_or_assign(id, json::Value(key.as_bool()));
        } else {
          tables[f].insert_or_assign(id, json::Value(key.as_str()));
        }
      }
    }
    // A table has at most one entry per wanted id, so equal sizes mean no node lacks this field,
    // and at() below finds each one. With no wanted nodes, 0 equals 0 and the call succeeds
    // without writing.
    if (tables[f].size() != wanted.size()) return false;
  }

  for (uint64_t id : ids) {
    if (!wanted.contains(id)) continue;
    json::Value obj = json::Value::object();
    for (size_t f = 0; f < fields.size(); ++f) obj[fields[f]] = tables[f].at(id);
    out->insert_or_assign(id, std::move(obj));
  }
  return true;
}

void batch_load_payloads(const core::CoreDB& db, std::span<const uint64_t> ids, PayloadMap* out,
                         std::span<const std::string> fields, bool fields_only) {
  if (ids.empty()) return;
  if (!fields_only) {
    for (uint64_t id : ids) {
      if (interrupt::poll(interrupt::kDoc)) return;
      if (auto payload = db.get_payload(id)) out->insert_or_assign(id, std::move(*payload));
    }
    return;
  }
  std::vector<uint64_t> ordered(ids.begin(), ids.end());
  std::sort(ordered.begin(), ordered.end(),
            [&](uint64_t a, uint64_t b) { return tail_position(db, a) < tail_position(db, b); });
  MemberNeeds needs;
  for (const std::string& f : fields) needs.add_member(f);
  MemberReader reader(db, ordered, needs);
  // Row i belongs to ordered[i], so `ordered` must keep its order once the reader is built.
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (interrupt::poll(interrupt::kDoc)) return;
    if (const json::Value* row = reader.row(i)) out->insert_or_assign(ordered[i], *row);
  }
}

}  // namespace velkora::query
