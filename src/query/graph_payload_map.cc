/*
 * Loads payloads for a batch of node ids into a map shared with the caller, either whole or
 * limited to named fields. The limited form sorts the ids by storage position and goes through a
 * member reader.
 */
#include "query/graph_payload_map.h"

#include <algorithm>
#include <vector>

#include "core/core_db.h"
#include "query/member_reader.h"

namespace velkora::query {
namespace {

constexpr uint64_t kTailWindow = 512;

// Where a record's last kTailWindow bytes begin (0 for an id without a node).
uint64_t tail_position(const core::CoreDB& db, uint64_t id) {
  const core::NodeData* nd = db.node_data(id);
  if (nd == nullptr) return 0;
  // A record at offset 1000 with 2000 bytes gives 2488; one with 300 bytes is shorter than the
  // window and gives its own start, 1000.
  return nd->payload_offset + (nd->payload_len >= kTailWindow ? nd->payload_len - kTailWindow : 0);
}

}  // namespace

bool try_resolve_from_btree_index(const core::CoreDB& db, uint64_t collection_id, std::span<const uint64_t> ids,
                                  std::span<const std::string> fields, PayloadMap* out) {
  // Field B-tree indexes are not part of this build yet.
  (void)db;
  (void)collection_id;
  (void)ids;
  (void)fields;
  (void)out;
  return false;
}

void batch_load_payloads(const core::CoreDB& db, std::span<const uint64_t> ids, PayloadMap* out,
                         std::span<const std::string> fields, bool fields_only) {
  if (ids.empty()) return;
  if (!fields_only) {
    for (uint64_t id : ids) {
      // An id without a payload adds nothing, and an entry the map already holds for it stays.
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
  for (size_t i = 0; i < ordered.size(); ++i) {
    // Row i belongs to ordered[i], so the sort has to come before the reader is built.
    if (const json::Value* row = reader.row(i)) out->insert_or_assign(ordered[i], *row);
  }
}

}  // namespace velkora::query
