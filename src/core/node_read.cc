// Reads of single nodes and their payloads.
#include <algorithm>

#include "core/core_db.h"
#include "util/seahash.h"
#include "util/utf8.h"

namespace velkora::core {
namespace {
// read_raw_payloads_batched reads two neighbouring records in one go when at most this many bytes
// lie between them; the bytes of the hole are read and dropped.
constexpr uint64_t kBatchGap = 16384;
constexpr uint64_t kBatchSpan = 33554432;
}  // namespace

// Finds by id alone, so a caller that starts from a key must compare the slug itself, as get and
// contains do. The pointer goes into the map's array: use it before a node is added or erased.
const NodeData* CoreDB::node_data(NodeId id) const {
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : &it->second;
}

// A key reads only the node stored under that very key: another key with
// the same SeaHash reads as absent.
std::optional<std::string> CoreDB::get(std::string_view key) const {
  const NodeData* d = node_data(seahash(key));
  if (d == nullptr || d->slug != key) return std::nullopt;
  auto raw = payload_store.get_raw(d->payload_offset, d->payload_len, d->slug);
  if (!raw) return std::nullopt;
  return utf8_lossy(*raw);
}

bool CoreDB::contains(std::string_view key) const {
  const NodeData* d = node_data(seahash(key));
  return d != nullptr && d->slug == key;
}

std::vector<NodeId> CoreDB::all_hashes() const {
  std::vector<NodeId> out;
  out.reserve(nodes.size());
  for (const auto& [id, d] : nodes) out.push_back(id);
  return out;
}

std::optional<storage::PayloadLoc> CoreDB::payload_loc(NodeId id) const {
  const NodeData* d = node_data(id);
  if (d == nullptr) return std::nullopt;
  return storage::PayloadLoc{d->payload_offset, d->payload_len};
}

std::optional<json::Value> CoreDB::get_payload(NodeId id) const {
  const NodeData* d = node_data(id);
  if (d == nullptr) return std::nullopt;
  return payload_store.get(d->payload_offset, d->payload_len, d->slug);
}

// Gives a view into the store's own bytes, not a copy, so it must not be kept across a change of
// the payload store. No value means an unknown id or a range the store cannot show; an empty view
// means that zero bytes were asked for or stored.
std::optional<std::string_view> CoreDB::payload_tail_slice(NodeId id, size_t n) const {
  auto loc = payload_loc(id);
  if (!loc) return std::nullopt;
  const uint64_t len = loc->length;
  uint64_t start;
  uint64_t count;
  // A record of 50 bytes at offset 100 with n = 20 gives start 130 and count 20; with n = 50 or
  // more it gives 100 and 50, the whole record.
  if (n < len) {
    if (n == 0) return std::string_view();
    start = loc->offset + len - n;
    count = n;
  } else {
    if (len == 0) return std::string_view();
    start = loc->offset;
    count = len;
  }
  if (const std::optional<std::string_view> mem = payload_store.memory_bytes()) {
    if (start + count > mem->size()) return std::nullopt;
    return mem->substr(start, count);
  }
  if (const storage::MmapView* map = payload_store.disk_map()) {
    if (!map->contains(start, count)) return std::nullopt;
    return map->view().substr(start, count);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> CoreDB::get_payload_head_tail(NodeId id, size_t head,
                                                                                size_t tail) const {
  auto loc = payload_loc(id);
  if (!loc) return std::nullopt;
  const uint64_t len = loc->length;
  // Clamped to the record's length, both parts fit the 32-bit counts below and their sum cannot
  // overflow.
  const uint64_t h = std::min<uint64_t>(head, len);
  const uint64_t t = std::min<uint64_t>(tail, len);
  // For 100 bytes, head 30 and tail 20 take two reads, at +0 and +80. Head 60 and tail 40 already
  // cover the record, so both results are then the whole text and must not be joined.
  if (h + t < len) {
    auto hb = payload_store.get_raw_at(loc->offset, static_cast<uint32_t>(h));
    auto tb = payload_store.get_raw_at(loc->offset + len - t, static_cast<uint32_t>(t));
    if (!hb || !tb) return std::nullopt;
    return std::make_pair(std::move(*hb), std::move(*tb));
  }
  auto whole = payload_store.get_raw(loc->offset, loc->length);
  if (!whole) return std::nullopt;
  std::string copy = *whole;
  return std::make_pair(std::move(copy), std::move(*whole));
}

// Sorts the records by offset, reads near ones together and cuts each out of the shared buffer.
// Ids that are unknown or whose record cannot be read are left out of the result.
absl::flat_hash_map<NodeId, std::string> CoreDB::read_raw_payloads_batched(std::span<const NodeId> ids) const {
  struct Located {
    NodeId id;
    uint64_t offset;
    uint32_t length;
    const std::string* slug;
  };
  std::vector<Located> located;
  located.reserve(ids.size());
  for (NodeId id : ids) {
    if (const NodeData* d = node_data(id)) located.push_back({id, d->payload_offset, d->payload_len, &d->slug});
  }
  std::sort(located.begin(), located.end(),
            [](const Located& a, const Located& b) { return a.offset < b.offset; });

  absl::flat_hash_map<NodeId, std::string> out;
  out.reserve(ids.size());
  size_t i = 0;
  while (i < located.size()) {
    const uint64_t start = located[i].offset;
    uint64_t end = start + located[i].length;
    // A group holds at least its first record, whatever its size, so the outer loop always
    // advances.
    size_t j = i + 1;
    while (j < located.size()) {
      const uint64_t off = located[j].offset;
      const uint64_t rec_end = off + located[j].length;
      const uint64_t gap = off > end ? off - end : 0;
      const uint64_t span = rec_end > start ? rec_end - start : 0;
      if (gap > kBatchGap || span > kBatchSpan) break;
      // A record may end before an earlier one does, so the end never moves back.
      end = std::max(end, rec_end);
      ++j;
    }
    // A group spans at most 32 MiB (one record may exceed it on its own,
    // but a record is shorter than 4 GiB).
    auto buf = payload_store.get_raw_at(start, static_cast<uint32_t>(end - start));
    for (size_t k = i; k < j; ++k) {
      const Located& r = located[k];
      // When the shared read fails, each record of the group is read on its own, so one failure
      // does not lose its neighbours.
      if (buf) {
        const uint64_t rel = r.offset - start;
        if (rel + r.length <= buf->size() &&
            payload_store.holds_key(r.offset, std::string_view(*buf).substr(rel, r.length), *r.slug)) {
          out.insert_or_assign(r.id, buf->substr(rel, r.length));
        }
      } else if (auto text = payload_store.get_raw(r.offset, r.length, *r.slug)) {
        out.insert_or_assign(r.id, std::move(*text));
      }
    }
    i = j;
  }
  return out;
}

}  // namespace velkora::core
