#include "core/record_check.h"

#include <algorithm>

#include "core/core_db.h"
#include "engine/payload_sums.h"
#include "storage/vlbin.h"

namespace velkora::core {
namespace {

// "reading payloads.bin (block 3, bytes 196700-197011): the record of 'k' "
std::string record_place(const storage::PayloadLoc& loc, std::string_view key) {
  constexpr uint64_t kBlock = engine::PayloadSums::kBlockSize;
  const uint64_t last = loc.offset + loc.length - 1;
  std::string blocks = "block " + std::to_string(loc.offset / kBlock);
  if (last / kBlock != loc.offset / kBlock) {
    blocks = "blocks " + std::to_string(loc.offset / kBlock) + "-" + std::to_string(last / kBlock);
  }
  return "reading payloads.bin (" + blocks + ", bytes " + std::to_string(loc.offset) + "-" + std::to_string(last) +
         "): the record of '" + std::string(key) + "' ";
}

// What is wrong with `bytes`, decoded to `doc`, as the record stored under
// `key`, or none. A record a compaction wrote names its key; the
// document's own members (its `_id` among them) never decide.
std::optional<std::string> record_fault(std::string_view key, std::string_view bytes,
                                        const std::optional<json::Value>& doc) {
  if (!doc) return "cannot be decoded";
  if (!doc->is_object()) return "is not a JSON object";
  if (const std::optional<std::string_view> stored = storage::vlbin::record_key(bytes); stored && *stored != key) {
    return "holds that of '" + std::string(*stored) + "'";
  }
  return std::nullopt;
}

}  // namespace

storage::RecordCheck remote_record_check(const CoreDB& db) {
  std::vector<std::pair<storage::PayloadLoc, NodeId>> placed;
  placed.reserve(db.nodes.size());
  for (const auto& [id, node] : db.nodes) {
    if (node.payload_len != 0) placed.emplace_back(storage::PayloadLoc{node.payload_offset, node.payload_len}, id);
  }
  std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first.offset < b.first.offset; });
  storage::RecordCheck check;
  std::vector<NodeId> ids;
  check.records.reserve(placed.size());
  ids.reserve(placed.size());
  for (const auto& [loc, id] : placed) {
    check.records.push_back(loc);
    ids.push_back(id);
  }
  check.check = [&db, ids = std::move(ids)](size_t i, std::string_view bytes,
                                             const std::optional<json::Value>& doc) -> std::optional<Error> {
    const NodeData* node = db.node_data(ids[i]);
    if (node == nullptr) return std::nullopt;
    std::optional<std::string> fault = record_fault(node->slug, bytes, doc);
    if (!fault) return std::nullopt;
    const storage::PayloadLoc loc{node->payload_offset, node->payload_len};
    return Error::invalid_data(record_place(loc, node->slug) + *fault + "; the bytes are not the file's");
  };
  return check;
}

}  // namespace velkora::core
