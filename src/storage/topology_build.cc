// Encoding side of the topology codec: `build` and the adjacency blocks.
#include <algorithm>
#include <cstring>
#include <utility>

#include "storage/stream_vbyte.h"
#include "storage/topology.h"
#include "util/coding.h"
#include "util/interrupt.h"

namespace velkora::storage {

namespace {

// An edge whose two endpoints have positions.
struct KeptEdge {
  uint64_t from;
  uint64_t to;
  uint32_t type_idx;
  uint32_t meta_idx;
};

void put_header(std::string* out, std::string_view magic) {
  out->append(magic);
  put_u32(out, kTopologyVersion);
  put_u32(out, 0);
}

void store_u64(std::string* out, size_t at, uint64_t v) { std::memcpy(out->data() + at, &v, sizeof v); }

Error name_too_long(std::string_view what, size_t len) {
  return Error::invalid_input("topology: " + std::string(what) + " name of " + std::to_string(len) +
                              " bytes is longer than 65535");
}

Error too_many(std::string_view what) {
  return Error::invalid_input("topology: too many " + std::string(what) + " for a 32-bit index");
}

// Appends LEB128 k, then the stream-vbyte deltas of the k values
// value_at(0), ..., value_at(k - 1) (the first taken from 0; a value below
// the one before wraps around).
template <class ValueAt>
void append_delta_run(size_t k, const ValueAt& value_at, std::string* out) {
  put_varint(out, k);
  const size_t control_at = out->size();
  const size_t control_len = svb_control_len(k);
  out->resize(control_at + control_len + 8 * k);  // control bytes start zeroed
  auto* base = reinterpret_cast<uint8_t*>(out->data());
  const size_t used = svb_encode_into(
      k, [&](size_t j) { return value_at(j) - (j == 0 ? 0 : value_at(j - 1)); }, base + control_at,
      base + control_at + control_len);
  out->resize(control_at + control_len + used);
}

// An image of `count` texts behind a count and an offset table: slugs.bin
// and edgemeta.bin.
template <class TextAt>
std::string text_image(std::string_view magic, size_t count, const TextAt& text_at) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += text_at(i).size();
  std::string out;
  out.reserve(kTableStart + 8 * (count + 1) + total);
  put_header(&out, magic);
  put_u64(&out, count);
  uint64_t offset = kTableStart + 8 * (count + 1);
  for (size_t i = 0; i < count; ++i) {
    put_u64(&out, offset);
    offset += text_at(i).size();
  }
  put_u64(&out, offset);
  for (size_t i = 0; i < count; ++i) out.append(text_at(i));
  return out;
}

// nodes.bin and spatial.bin; records each node's collection index.
Status write_nodes(std::span<const TopoNode> nodes, Interner* collections, std::vector<uint32_t>* coll_idx,
                   TopologyBlob* blob) {
  std::string& out = blob->nodes;
  std::string& spatial = blob->spatial;
  out.reserve(kTableStart + kNodeRecordSize * nodes.size());
  put_header(&out, kNodesMagic);
  put_u64(&out, nodes.size());
  put_header(&spatial, kSpatialMagic);
  put_u64(&spatial, 0);  // the record count, written at the end

  uint32_t spatial_count = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const TopoNode& node = nodes[i];
    uint32_t coll = kNoIndex;
    if (!node.collection.empty()) {
      if (node.collection.size() > kMaxNameLen) return name_too_long("collection", node.collection.size());
      coll = collections->intern(node.collection);
      if (coll == kNoIndex) return too_many("collection names");
    }
    (*coll_idx)[i] = coll;

    uint32_t spatial_idx = kNoIndex;
    if (node.spatial_meta) {
      if (spatial_count == kNoIndex) return too_many("spatial summaries");
      const geo::SpatialMeta& m = *node.spatial_meta;
      for (double v : {m.centroid_lat, m.centroid_lon, m.bbox_min_lat, m.bbox_min_lon, m.bbox_max_lat,
                       m.bbox_max_lon}) {
        put_f64(&spatial, v);
      }
      spatial_idx = spatial_count++;
    }

    put_u64(&out, node.id);
    put_u64(&out, node.payload_offset);
    put_u32(&out, node.payload_len);
    put_u32(&out, coll);
    put_u32(&out, spatial_idx);
    put_u32(&out, 0);
  }
  store_u64(&spatial, kHeaderSize, spatial_count);
  return {};
}

// Stable counting sort of `in` by key(e), every key below n. *starts gets the
// n + 1 bucket boundaries.
template <class Key>
std::vector<KeptEdge> sort_by(const std::vector<KeptEdge>& in, size_t n, const Key& key,
                              std::vector<uint64_t>* starts) {
  starts->assign(n + 1, 0);
  for (const KeptEdge& e : in) ++(*starts)[key(e) + 1];
  for (size_t i = 1; i <= n; ++i) (*starts)[i] += (*starts)[i - 1];
  std::vector<uint64_t> next(starts->begin(), starts->end() - 1);
  std::vector<KeptEdge> out(in.size());
  for (const KeptEdge& e : in) out[next[key(e)]++] = e;
  return out;
}

// An adjacency image of edges sorted by owner, `starts` holding the owners'
// bucket boundaries.
template <class Neighbour>
std::string csr_image(std::string_view magic, const std::vector<KeptEdge>& sorted,
                      const std::vector<uint64_t>& starts, const Neighbour& neighbour) {
  std::vector<EdgeRec> entries;
  entries.reserve(sorted.size());
  for (const KeptEdge& e : sorted) entries.push_back({neighbour(e), e.type_idx, e.meta_idx});
  return serialize_csr(magic, entries, starts);
}

// adj_fwd.bin, adj_rev.bin and edgemeta.bin.
Status write_edges(std::span<const TopoEdge> edges, const absl::flat_hash_map<uint64_t, uint64_t>& position_of,
                   size_t n, Interner* edge_types, TopologyBlob* blob) {
  std::vector<KeptEdge> kept;
  std::vector<std::string_view> metas;
  if (!position_of.empty()) {
    kept.reserve(edges.size());
    // Lookups of random ids miss the cache: start them a few edges ahead.
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < edges.size(); ++i) {
      if (i + kAhead < edges.size()) {
        position_of.prefetch(edges[i + kAhead].from);
        position_of.prefetch(edges[i + kAhead].to);
      }
      const TopoEdge& e = edges[i];
      const auto from = position_of.find(e.from);
      if (from == position_of.end()) continue;
      const auto to = position_of.find(e.to);
      if (to == position_of.end()) continue;
      if (e.edge_type.size() > kMaxNameLen) return name_too_long("edge-type", e.edge_type.size());
      const uint32_t type_idx = edge_types->intern(e.edge_type);
      if (type_idx == kNoIndex) return too_many("edge-type names");
      uint32_t meta_idx = kNoIndex;
      if (e.meta) {
        if (metas.size() == kNoIndex) return too_many("metadata texts");
        meta_idx = static_cast<uint32_t>(metas.size());
        metas.push_back(*e.meta);
      }
      kept.push_back({from->second, to->second, type_idx, meta_idx});
    }
  }
  const auto from = [](const KeptEdge& e) { return e.from; };
  const auto to = [](const KeptEdge& e) { return e.to; };
  std::vector<uint64_t> starts;
  // Grouped by owner, each group in edge order.
  blob->adj_fwd = csr_image(kAdjFwdMagic, sort_by(kept, n, from, &starts), starts, to);
  blob->adj_rev = csr_image(kAdjRevMagic, sort_by(kept, n, to, &starts), starts, from);
  blob->edgemeta = text_image(kEdgeMetaMagic, metas.size(), [&](size_t i) { return metas[i]; });
  return {};
}

std::string idx_image(std::span<const TopoNode> nodes) {
  std::vector<std::pair<uint64_t, uint64_t>> pairs(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) pairs[i] = {nodes[i].id, i};
  // Positions are distinct, so sorting the pairs keeps equal ids in position order.
  if (!std::is_sorted(pairs.begin(), pairs.end())) std::sort(pairs.begin(), pairs.end());
  std::string out;
  out.reserve(kTableStart + kIdxPairSize * pairs.size());
  put_header(&out, kIdxMagic);
  put_u64(&out, pairs.size());
  for (const auto& [id, position] : pairs) {
    put_u64(&out, id);
    put_u64(&out, position);
  }
  return out;
}

std::string collections_image(std::span<const TopoNode> nodes, const std::vector<uint32_t>& coll_idx, size_t c) {
  // Member positions grouped by collection, by member rank within each
  // (equal ranks by position).
  std::vector<uint64_t> starts(c + 1, 0);
  for (uint32_t idx : coll_idx) {
    if (idx != kNoIndex) ++starts[idx + 1];
  }
  for (size_t i = 1; i <= c; ++i) starts[i] += starts[i - 1];
  std::vector<uint64_t> members(starts[c]);
  std::vector<uint64_t> next(starts.begin(), starts.end() - 1);
  for (size_t pos = 0; pos < coll_idx.size(); ++pos) {
    if (coll_idx[pos] != kNoIndex) members[next[coll_idx[pos]]++] = pos;
  }
  for (size_t i = 0; i < c; ++i) {
    std::stable_sort(members.begin() + static_cast<ptrdiff_t>(starts[i]),
                     members.begin() + static_cast<ptrdiff_t>(starts[i + 1]),
                     [&](uint64_t a, uint64_t b) { return nodes[a].member_rank < nodes[b].member_rank; });
  }

  std::string out;
  out.reserve(kTableStart + 8 * (c + 1) + 2 * members.size() + c);
  put_header(&out, kCollectionsMagic);
  put_u64(&out, c);
  const size_t table = out.size();
  out.resize(table + 8 * (c + 1));
  for (size_t i = 0; i < c; ++i) {
    store_u64(&out, table + 8 * i, out.size());
    const uint64_t* run = members.data() + starts[i];
    append_delta_run(starts[i + 1] - starts[i], [run](size_t j) { return run[j]; }, &out);
  }
  store_u64(&out, table + 8 * c, out.size());
  return out;
}

void put_name_table(std::string* out, const std::vector<std::string>& names) {
  put_u32(out, static_cast<uint32_t>(names.size()));
  for (const std::string& name : names) {
    put_u16(out, static_cast<uint16_t>(name.size()));
    out->append(name);
  }
}

std::string dict_image(const std::vector<std::string>& collections, const std::vector<std::string>& edge_types) {
  std::string out;
  put_header(&out, kDictMagic);
  put_name_table(&out, collections);
  put_name_table(&out, edge_types);
  return out;
}

}  // namespace

uint32_t Interner::intern(std::string_view name) {
  // This Abseil has its own string_view type.
  const auto it = index_.find(absl::string_view(name.data(), name.size()));
  if (it != index_.end()) return it->second;
  const auto idx = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  index_.emplace(names_.back(), idx);
  return idx;
}

void encode_block(std::span<const EdgeRec> entries, std::string* out) {
  const size_t k = entries.size();
  append_delta_run(k, [entries](size_t j) { return entries[j].target; }, out);
  const size_t at = out->size();
  out->resize(at + 8 * k);
  char* types = out->data() + at;
  char* metas = types + 4 * k;
  for (size_t j = 0; j < k; ++j) {
    std::memcpy(types + 4 * j, &entries[j].type_idx, 4);
    std::memcpy(metas + 4 * j, &entries[j].meta_idx, 4);
  }
}

std::string serialize_csr(std::string_view magic, std::span<const EdgeRec> entries,
                          std::span<const uint64_t> offsets) {
  const size_t n = offsets.empty() ? 0 : offsets.size() - 1;
  std::string out;
  // Most blocks: a count byte, one data byte per entry and the two indexes.
  out.reserve(kAdjTableStart + 8 * (n + 1) + n + 10 * entries.size());
  put_header(&out, magic);
  put_u64(&out, n);
  put_u64(&out, kAdjTableStart + 8 * (n + 1));
  const size_t table = out.size();
  out.resize(table + 8 * (n + 1));
  for (size_t i = 0; i < n; ++i) {
    store_u64(&out, table + 8 * i, out.size());
    encode_block(entries.subspan(offsets[i], offsets[i + 1] - offsets[i]), &out);
  }
  store_u64(&out, table + 8 * n, out.size());
  return out;
}

Result<TopologyBlob> build(std::span<const TopoNode> nodes, std::span<const TopoEdge> edges,
                           std::span<const TopoEnd> ends) {
  const size_t n = nodes.size();
  const size_t k = n + ends.size();
  absl::flat_hash_map<uint64_t, uint64_t> position_of;
  position_of.reserve(k);
  for (size_t i = 0; i < n; ++i) position_of.insert_or_assign(nodes[i].id, i);
  for (size_t i = 0; i < ends.size(); ++i) position_of.try_emplace(ends[i].id, n + i);

  TopologyBlob blob;
  Interner collections;
  std::vector<uint32_t> coll_idx(n);
  VK_RETURN_IF_ERROR(write_nodes(nodes, &collections, &coll_idx, &blob));
  if (interrupt::poll(interrupt::kStride)) return interrupt::error();
  Interner edge_types;
  VK_RETURN_IF_ERROR(write_edges(edges, position_of, k, &edge_types, &blob));
  if (interrupt::poll(interrupt::kStride)) return interrupt::error();
  blob.idx = idx_image(nodes);
  blob.slugs = text_image(kSlugsMagic, k, [&](size_t i) -> std::string_view {
    return i < n ? std::string_view(nodes[i].slug) : std::string_view(ends[i - n].slug);
  });
  blob.collections = collections_image(nodes, coll_idx, collections.size());
  blob.dict = dict_image(collections.names(), edge_types.names());
  return blob;
}

}  // namespace velkora::storage
