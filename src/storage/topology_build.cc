// Encoding side of the topology codec: `build` and the adjacency blocks.
#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "storage/stream_vbyte.h"
#include "storage/topology.h"
#include "util/coding.h"
#include "util/interrupt.h"
#include "util/mapped_allocator.h"

namespace velkora::storage {

namespace {

// An edge whose two endpoints have positions.
struct KeptEdge {
  uint64_t from;
  uint64_t to;
  uint32_t type_idx;
  uint32_t meta_idx;
};

// An edge of a list given in edge order (`build`): as TopoEdge, its texts
// borrowed.
struct TopoEdgeView {
  uint64_t from = 0;
  uint64_t to = 0;
  std::string_view edge_type;
  std::optional<std::string_view> meta;
};
using EdgeViewAt = absl::FunctionRef<TopoEdgeView(size_t)>;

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

// Value j - value j-1 of `value_at` (the first taken from 0; a value below
// the one before wraps around).
template <class ValueAt>
auto deltas_of(const ValueAt& value_at) {
  return [&value_at](size_t j) -> uint64_t { return value_at(j) - (j == 0 ? 0 : value_at(j - 1)); };
}

// The stream-vbyte data bytes of the k values of `value_at`.
template <class ValueAt>
size_t svb_data_len(size_t k, const ValueAt& value_at) {
  size_t len = 0;
  for (size_t j = 0; j < k; ++j) len += svb_width(svb_code(value_at(j)));
  return len;
}

// Appends LEB128 k, then the stream-vbyte deltas of the k values
// value_at(0), ..., value_at(k - 1) (deltas_of).
template <class ValueAt>
void append_delta_run(size_t k, const ValueAt& value_at, std::string* out) {
  put_varint(out, k);
  const auto delta = deltas_of(value_at);
  // Sized to the data first: room made for eight bytes a value would be
  // written (zeroed) whole.
  const size_t data_len = svb_data_len(k, delta);
  const size_t control_at = out->size();
  const size_t control_len = svb_control_len(k);
  // The last value is written as a whole word.
  out->resize(control_at + control_len + data_len + 8);  // control bytes start zeroed
  auto* base = reinterpret_cast<uint8_t*>(out->data());
  svb_encode_into(k, delta, base + control_at, base + control_at + control_len);
  out->resize(control_at + control_len + data_len);
}

// An image handed to a sink in pieces of about kPieceBytes, so that a large
// one is never held whole.
constexpr size_t kPieceBytes = size_t{1} << 20;

class PieceOut {
 public:
  PieceOut(size_t image, ImageSink sink) : image_(image), sink_(sink) {}

  std::string* bytes() { return &buf_; }
  // Hands the bytes on once they make a piece.
  Status pass_full() { return buf_.size() < kPieceBytes ? Status{} : pass(false); }
  Status finish() { return pass(true); }

 private:
  Status pass(bool last) {
    Status s = sink_(image_, buf_, last);
    buf_.clear();
    return s;
  }

  size_t image_;
  ImageSink sink_;
  std::string buf_;
};

// An image of `count` texts behind a count and an offset table (slugs.bin
// and edgemeta.bin), in pieces; each text's length is known beforehand
// (`len_at`), so that each text is read once.
template <class LenAt, class TextAt>
Status pass_text_image(size_t image, std::string_view magic, size_t count, const LenAt& len_at,
                       const TextAt& text_at, ImageSink sink) {
  PieceOut out(image, sink);
  put_header(out.bytes(), magic);
  put_u64(out.bytes(), count);
  uint64_t at = kTableStart + 8 * (count + 1);
  for (size_t i = 0; i < count; ++i) {
    if (interrupt::poll(1)) return interrupt::error();
    put_u64(out.bytes(), at);
    at += len_at(i);
    VK_RETURN_IF_ERROR(out.pass_full());
  }
  put_u64(out.bytes(), at);
  for (size_t i = 0; i < count; ++i) {
    if (interrupt::poll(4)) return interrupt::error();
    const std::string_view text = text_at(i);
    // The table above holds the length first found.
    if (text.size() != len_at(i)) return Error::other("topology: a text changed while it was written");
    out.bytes()->append(text);
    VK_RETURN_IF_ERROR(out.pass_full());
  }
  return out.finish();
}

// What the images after nodes.bin read of each node, kept by write_nodes so
// that the nodes are read once more only for their keys.
struct NodeColumns {
  MappedVector<uint64_t> ids;
  MappedVector<uint32_t> coll_idx;
  MappedVector<uint64_t> ranks;
  MappedVector<uint32_t> key_lens;
};

// A nodes.bin record as stored (the host is little-endian).
struct NodeRecordBytes {
  uint64_t id;
  uint64_t payload_offset;
  uint32_t payload_len;
  uint32_t coll_idx;
  uint32_t spatial_idx;
  uint32_t reserved;
};
static_assert(sizeof(NodeRecordBytes) == kNodeRecordSize);

// nodes.bin, handed on in pieces, and spatial.bin; records each node's id,
// collection index, member rank and key length.
Status write_nodes(size_t n, NodeAt node_at, Interner* collections, NodeColumns* cols, PieceOut* nodes,
                   std::string* spatial) {
  cols->ids.resize(n);
  cols->coll_idx.resize(n);
  cols->ranks.resize(n);
  cols->key_lens.resize(n);
  std::string* const out = nodes->bytes();
  out->reserve(std::min(kTableStart + kNodeRecordSize * n, kPieceBytes + kNodeRecordSize));
  put_header(out, kNodesMagic);
  put_u64(out, n);
  put_header(spatial, kSpatialMagic);
  put_u64(spatial, 0);  // the record count, written at the end

  uint32_t spatial_count = 0;
  // Nodes of one collection mostly come in runs: the last name's index is
  // kept by the name's address.
  const char* last_name = nullptr;
  size_t last_len = 0;
  uint32_t last_coll = kNoIndex;
  for (size_t i = 0; i < n; ++i) {
    if (interrupt::poll(16)) return interrupt::error();
    const TopoNodeView node = node_at(i);
    uint32_t coll = kNoIndex;
    if (!node.collection.empty()) {
      if (node.collection.data() == last_name && node.collection.size() == last_len) {
        coll = last_coll;
      } else {
        if (node.collection.size() > kMaxNameLen) return name_too_long("collection", node.collection.size());
        coll = collections->intern(node.collection);
        if (coll == kNoIndex) return too_many("collection names");
        last_name = node.collection.data();
        last_len = node.collection.size();
        last_coll = coll;
      }
    }
    cols->ids[i] = node.id;
    cols->coll_idx[i] = coll;
    cols->ranks[i] = node.member_rank;
    if (node.slug.size() > UINT32_MAX) return Error::invalid_input("topology: a key longer than 4 GiB");
    cols->key_lens[i] = static_cast<uint32_t>(node.slug.size());

    uint32_t spatial_idx = kNoIndex;
    if (node.spatial_meta != nullptr) {
      if (spatial_count == kNoIndex) return too_many("spatial summaries");
      const geo::SpatialMeta& m = *node.spatial_meta;
      for (double v : {m.centroid_lat, m.centroid_lon, m.bbox_min_lat, m.bbox_min_lon, m.bbox_max_lat,
                       m.bbox_max_lon}) {
        put_f64(spatial, v);
      }
      spatial_idx = spatial_count++;
    }

    const NodeRecordBytes record{node.id, node.payload_offset, node.payload_len, coll, spatial_idx, 0};
    out->append(reinterpret_cast<const char*>(&record), sizeof record);
    VK_RETURN_IF_ERROR(nodes->pass_full());
  }
  store_u64(spatial, kHeaderSize, spatial_count);
  return nodes->finish();
}

// Stable counting sort of `in` by key(e), every key below n. *starts gets the
// n + 1 bucket boundaries.
template <class Key>
MappedVector<KeptEdge> sort_by(const MappedVector<KeptEdge>& in, size_t n, const Key& key,
                               MappedVector<uint64_t>* starts) {
  starts->assign(n + 1, 0);
  for (const KeptEdge& e : in) ++(*starts)[key(e) + 1];
  for (size_t i = 1; i <= n; ++i) (*starts)[i] += (*starts)[i - 1];
  MappedVector<KeptEdge> out(in.size());
  // Each bucket's start moves to its end, which is the next one's start:
  // shifted back after.
  for (const KeptEdge& e : in) out[(*starts)[key(e)]++] = e;
  for (size_t i = n; i > 0; --i) (*starts)[i] = (*starts)[i - 1];
  (*starts)[0] = 0;
  return out;
}

// An adjacency image (serialize_csr) of n positions in pieces: list_at(i,
// &entries) sets position i's entries (read twice). The table of block
// offsets comes first (each block's size found from its deltas), then the
// blocks.
template <class ListAt>
Status pass_csr_image(size_t image, std::string_view magic, size_t n, const ListAt& list_at, ImageSink sink) {
  PieceOut out(image, sink);
  put_header(out.bytes(), magic);
  put_u64(out.bytes(), n);
  uint64_t at = kAdjTableStart + 8 * (n + 1);
  put_u64(out.bytes(), at);
  std::vector<EdgeRec> entries;
  for (size_t i = 0; i < n; ++i) {
    put_u64(out.bytes(), at);
    VK_RETURN_IF_ERROR(list_at(i, &entries));
    if (interrupt::poll(2 + 2 * static_cast<int64_t>(entries.size()))) return interrupt::error();
    const size_t k = entries.size();
    const auto target = [&](size_t j) { return entries[j].target; };
    at += varint_length(k) + svb_control_len(k) + svb_data_len(k, deltas_of(target)) + 8 * k;
    VK_RETURN_IF_ERROR(out.pass_full());
  }
  put_u64(out.bytes(), at);
  for (size_t i = 0; i < n; ++i) {
    VK_RETURN_IF_ERROR(list_at(i, &entries));
    if (interrupt::poll(2 + 2 * static_cast<int64_t>(entries.size()))) return interrupt::error();
    encode_block(entries, out.bytes());
    VK_RETURN_IF_ERROR(out.pass_full());
  }
  return out.finish();
}

// The entries of positions [starts[i], starts[i + 1]) of a list grouped by
// position, made by entry_at.
template <class EntryAt>
auto grouped(std::span<const uint64_t> starts, const EntryAt& entry_at) {
  return [starts, &entry_at](size_t i, std::vector<EdgeRec>* out) -> Status {
    out->clear();
    for (size_t j = starts[i]; j < starts[i + 1]; ++j) out->push_back(entry_at(j));
    return {};
  };
}

// adj_fwd.bin, adj_rev.bin and edgemeta.bin, each handed to `sink` before
// the next is made, from the `m` edges read through `edge_at` (each once,
// its metadata text twice more); `position_of` gives an id's position, or
// none.
template <class PositionOf>
Status write_edges(size_t m, EdgeViewAt edge_at, const PositionOf& position_of, size_t n, Interner* edge_types,
                   ImageSink sink) {
  MappedVector<KeptEdge> kept;
  // The edges with metadata, in order: edgemeta.bin reads their texts.
  MappedVector<uint64_t> with_meta;
  kept.reserve(m);
  for (size_t i = 0; i < m; ++i) {
    if (interrupt::poll(16)) return interrupt::error();
    const TopoEdgeView e = edge_at(i);
    const std::optional<uint64_t> from = position_of(e.from);
    if (!from) continue;
    const std::optional<uint64_t> to = position_of(e.to);
    if (!to) continue;
    if (e.edge_type.size() > kMaxNameLen) return name_too_long("edge-type", e.edge_type.size());
    const uint32_t type_idx = edge_types->intern(e.edge_type);
    if (type_idx == kNoIndex) return too_many("edge-type names");
    uint32_t meta_idx = kNoIndex;
    if (e.meta) {
      if (with_meta.size() == kNoIndex) return too_many("metadata texts");
      meta_idx = static_cast<uint32_t>(with_meta.size());
      with_meta.push_back(i);
    }
    kept.push_back({*from, *to, type_idx, meta_idx});
  }
  const auto from = [](const KeptEdge& e) { return e.from; };
  const auto to = [](const KeptEdge& e) { return e.to; };
  MappedVector<uint64_t> starts;
  // Grouped by owner, each group in edge order.
  {
    const MappedVector<KeptEdge> sorted = sort_by(kept, n, from, &starts);
    const auto entry_at = [&](size_t j) { return EdgeRec{sorted[j].to, sorted[j].type_idx, sorted[j].meta_idx}; };
    VK_RETURN_IF_ERROR(pass_csr_image(kAdjFwdImage, kAdjFwdMagic, n, grouped(starts, entry_at), sink));
  }
  {
    const MappedVector<KeptEdge> sorted = sort_by(kept, n, to, &starts);
    std::exchange(kept, {});
    const auto entry_at = [&](size_t j) { return EdgeRec{sorted[j].from, sorted[j].type_idx, sorted[j].meta_idx}; };
    VK_RETURN_IF_ERROR(pass_csr_image(kAdjRevImage, kAdjRevMagic, n, grouped(starts, entry_at), sink));
  }
  auto meta_of = [&](size_t j) { return *edge_at(with_meta[j]).meta; };
  return pass_text_image(
      kEdgeMetaImage, kEdgeMetaMagic, with_meta.size(), [&](size_t j) { return meta_of(j).size(); }, meta_of, sink);
}

// adj_fwd.bin, adj_rev.bin and edgemeta.bin from edge lists, for k
// positions; `position_of` gives an id's position, or none.
template <class PositionOf>
Status write_listed_edges(const EdgeLists& lists, size_t k, const PositionOf& position_of, Interner* edge_types,
                          ImageSink sink) {
  // Each position's owner, if any.
  constexpr uint32_t kNoOwner = ~uint32_t{0};
  if (lists.owners >= kNoOwner) return too_many("edge lists");
  MappedVector<uint32_t> owner_at(k, kNoOwner);
  for (size_t o = 0; o < lists.owners; ++o) {
    if (interrupt::poll(2)) return interrupt::error();
    if (const std::optional<uint64_t> p = position_of(lists.id_of(o))) owner_at[*p] = static_cast<uint32_t>(o);
  }
  std::vector<ListedEdge> list;
  auto list_at = [&](size_t p, bool outgoing) {
    list.clear();
    if (owner_at[p] != kNoOwner) lists.list_of(owner_at[p], outgoing, &list);
  };

  // Type keys by the name's index, and each key's number (a key's edges
  // read their texts by it).
  struct TypeNo {
    uint32_t idx;
    uint32_t key_no;
  };
  absl::flat_hash_map<uint64_t, TypeNo> types;
  std::vector<uint64_t> type_keys;
  auto type_of = [&](uint64_t key) -> Result<TypeNo> {
    if (auto it = types.find(key); it != types.end()) return it->second;
    const std::string name = lists.type_name(key);
    if (name.size() > kMaxNameLen) return name_too_long("edge-type", name.size());
    const uint32_t idx = edge_types->intern(name);
    if (idx == kNoIndex) return too_many("edge-type names");
    const TypeNo t{idx, static_cast<uint32_t>(type_keys.size())};
    type_keys.push_back(key);
    types.emplace(key, t);
    return t;
  };
  // Per meta key: 0 while no kept edge names it, else its type's number
  // plus one (a key names one edge); then its meta index. Meta indexes
  // follow the keys, so the texts are read in the lister's order.
  MappedVector<uint32_t> meta_idx(lists.metas, 0);
  for (size_t p = 0; p < k; ++p) {
    if (interrupt::poll(1)) return interrupt::error();
    list_at(p, true);
    for (const ListedEdge& e : list) {
      if (interrupt::poll(1)) return interrupt::error();
      if (!position_of(e.other)) continue;
      VK_ASSIGN_OR_RETURN(const TypeNo t, type_of(e.type));
      if (e.meta < lists.metas) meta_idx[e.meta] = t.key_no + 1;
    }
  }
  // Per meta index: its key, its type's number and its text's length.
  MappedVector<uint32_t> meta_key, meta_type, meta_len;
  std::string text;
  for (size_t key = 0; key < lists.metas; ++key) {
    if (interrupt::poll(meta_idx[key] == 0 ? 1 : 8)) return interrupt::error();
    uint32_t& idx = meta_idx[key];
    if (idx == 0) {
      idx = kNoIndex;
      continue;
    }
    const uint32_t type = idx - 1;
    idx = kNoIndex;
    text.clear();
    if (!lists.meta_text(type_keys[type], static_cast<uint32_t>(key), &text)) continue;
    if (meta_key.size() == kNoIndex) return too_many("metadata texts");
    if (text.size() > UINT32_MAX) return Error::invalid_input("edge metadata longer than 4 GiB");
    idx = static_cast<uint32_t>(meta_key.size());
    meta_key.push_back(static_cast<uint32_t>(key));
    meta_type.push_back(type);
    meta_len.push_back(static_cast<uint32_t>(text.size()));
  }
  for (const bool outgoing : {true, false}) {
    auto entries_at = [&](size_t p, std::vector<EdgeRec>* out) -> Status {
      list_at(p, outgoing);
      out->clear();
      for (const ListedEdge& e : list) {
        const std::optional<uint64_t> at = position_of(e.other);
        if (!at) continue;
        // An incoming entry without its outgoing one names its type here.
        VK_ASSIGN_OR_RETURN(const TypeNo t, type_of(e.type));
        out->push_back({*at, t.idx, e.meta < lists.metas ? meta_idx[e.meta] : kNoIndex});
      }
      return {};
    };
    VK_RETURN_IF_ERROR(outgoing ? pass_csr_image(kAdjFwdImage, kAdjFwdMagic, k, entries_at, sink)
                                : pass_csr_image(kAdjRevImage, kAdjRevMagic, k, entries_at, sink));
  }
  std::exchange(meta_idx, {});
  std::exchange(owner_at, {});
  auto text_at = [&](size_t j) -> std::string_view {
    text.clear();
    lists.meta_text(type_keys[meta_type[j]], meta_key[j], &text);
    return text;
  };
  return pass_text_image(
      kEdgeMetaImage, kEdgeMetaMagic, meta_key.size(), [&](size_t j) -> size_t { return meta_len[j]; }, text_at,
      sink);
}

// idx.bin, handed on in pieces. REQUIRES: ids ascending (equal ids allowed).
Status pass_idx_image(std::span<const uint64_t> ids, ImageSink sink) {
  PieceOut out(kIdxImage, sink);
  put_header(out.bytes(), kIdxMagic);
  put_u64(out.bytes(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (interrupt::poll(1)) return interrupt::error();
    const uint64_t pair[2] = {ids[i], i};
    out.bytes()->append(reinterpret_cast<const char*>(pair), sizeof pair);
    VK_RETURN_IF_ERROR(out.pass_full());
  }
  return out.finish();
}

// `rank[pos]`: the member rank of the node at a position.
// REQUIRES: n below 2^32.
std::string collections_image(size_t n, const MappedVector<uint64_t>& rank, const MappedVector<uint32_t>& coll_idx,
                              size_t c) {
  // Member positions grouped by collection, by member rank within each
  // (equal ranks by position).
  std::vector<uint64_t> starts(c + 1, 0);
  for (uint32_t idx : coll_idx) {
    if (idx != kNoIndex) ++starts[idx + 1];
  }
  for (size_t i = 1; i <= c; ++i) starts[i] += starts[i - 1];
  MappedVector<uint32_t> members(starts[c]);
  std::vector<uint64_t> next(starts.begin(), starts.end() - 1);
  // Per collection, the highest rank: ranks that are about as dense as the
  // members (member slots) are placed by counting, others sorted.
  std::vector<uint64_t> top(c, 0);
  for (size_t pos = 0; pos < n; ++pos) {
    const uint32_t idx = coll_idx[pos];
    if (idx == kNoIndex) continue;
    members[next[idx]++] = static_cast<uint32_t>(pos);
    top[idx] = std::max(top[idx], rank[pos]);
  }
  MappedVector<uint32_t> count;
  MappedVector<uint32_t> placed;
  // Distinct ranks (member slots are) place each member at its rank: the
  // run is then read off in rank order.
  auto place_distinct = [&](uint32_t* run, size_t len, uint64_t top_rank) {
    count.assign(top_rank + 1, kNoIndex);
    for (size_t j = 0; j < len; ++j) {
      uint32_t& at = count[rank[run[j]]];
      if (at != kNoIndex) return false;
      at = run[j];
    }
    size_t w = 0;
    for (uint32_t member : count) {
      if (member != kNoIndex) run[w++] = member;
    }
    return true;
  };
  for (size_t i = 0; i < c; ++i) {
    uint32_t* const run = members.data() + starts[i];
    const size_t len = starts[i + 1] - starts[i];
    if (len < 2) continue;
    if (top[i] < 4 * static_cast<uint64_t>(len)) {
      if (place_distinct(run, len, top[i])) continue;
      count.assign(top[i] + 2, 0);
      for (size_t j = 0; j < len; ++j) ++count[rank[run[j]] + 1];
      for (size_t r = 1; r < count.size(); ++r) count[r] += count[r - 1];
      placed.resize(len);
      for (size_t j = 0; j < len; ++j) placed[count[rank[run[j]]]++] = run[j];
      std::copy(placed.begin(), placed.end(), run);
    } else {
      std::stable_sort(run, run + len, [&](uint32_t a, uint32_t b) { return rank[a] < rank[b]; });
    }
  }
  // Freed before the image is made (assigning {} would keep the blocks).
  std::exchange(placed, {});
  std::exchange(count, {});

  std::string out;
  // At most a count per run, and a control byte and eight data bytes per
  // member (a position below the one before wraps around); only what is
  // written is touched.
  out.reserve(kTableStart + 8 * (c + 1) + 11 * c + 9 * members.size() + 8);
  put_header(&out, kCollectionsMagic);
  put_u64(&out, c);
  const size_t table = out.size();
  out.resize(table + 8 * (c + 1));
  for (size_t i = 0; i < c; ++i) {
    store_u64(&out, table + 8 * i, out.size());
    const uint32_t* run = members.data() + starts[i];
    append_delta_run(starts[i + 1] - starts[i], [run](size_t j) -> uint64_t { return run[j]; }, &out);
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
  std::string out;
  // Its sink keeps every piece, so it cannot fail.
  const size_t n = offsets.empty() ? 0 : offsets.size() - 1;
  const auto entry_at = [&](size_t j) { return entries[j]; };
  (void)pass_csr_image(kAdjFwdImage, magic, n, grouped(offsets, entry_at),
                       [&](size_t, std::string& piece, bool) -> Status {
                         out.append(piece);
                         return {};
                       });
  return out;
}

void append_image_piece(TopologyBlob& blob, size_t image, std::string& piece) {
  std::string* to = topology_image(blob, image);
  if (to->empty()) {
    *to = std::move(piece);
  } else {
    to->append(piece);
  }
}

std::string* topology_image(TopologyBlob& b, size_t image) {
  std::string* const images[] = {&b.nodes, &b.adj_fwd, &b.adj_rev, &b.idx,        &b.slugs,
                                 &b.dict,  &b.spatial, &b.edgemeta, &b.collections};
  return images[image];
}

namespace {

// The images, the edges' three made by edges_into(k, position_of,
// &edge_types).
template <class EdgesInto>
Status build_images(size_t n, NodeAt node_at, std::span<const TopoEnd> ends, ImageSink sink,
                    const EdgesInto& edges_into) {
  const size_t k = n + ends.size();
  if (k > UINT32_MAX) return too_many("nodes");
  // A whole image, handed on as one piece.
  auto whole = [&](size_t image, std::string bytes) { return sink(image, bytes, true); };
  NodeColumns cols;
  Interner collections;
  {
    PieceOut nodes(kNodesImage, sink);
    std::string spatial;
    VK_RETURN_IF_ERROR(write_nodes(n, node_at, &collections, &cols, &nodes, &spatial));
    VK_RETURN_IF_ERROR(whole(kSpatialImage, std::move(spatial)));
  }
  if (interrupt::poll(interrupt::kStride)) return interrupt::error();
  VK_RETURN_IF_ERROR(pass_idx_image(cols.ids, sink));
  if (interrupt::poll(interrupt::kStride)) return interrupt::error();
  VK_RETURN_IF_ERROR(pass_text_image(
      kSlugsImage, kSlugsMagic, k, [&](size_t i) { return i < n ? cols.key_lens[i] : ends[i - n].slug.size(); },
      [&](size_t i) -> std::string_view { return i < n ? node_at(i).slug : std::string_view(ends[i - n].slug); },
      sink));
  std::exchange(cols.key_lens, {});
  if (interrupt::poll(interrupt::kStride)) return interrupt::error();
  VK_RETURN_IF_ERROR(whole(kCollectionsImage, collections_image(n, cols.ranks, cols.coll_idx, collections.size())));
  std::exchange(cols.coll_idx, {});
  std::exchange(cols.ranks, {});

  // Positions by id: the nodes' ids ascend; the ends' are sorted here.
  std::vector<std::pair<uint64_t, uint64_t>> end_at;
  end_at.reserve(ends.size());
  for (size_t i = 0; i < ends.size(); ++i) end_at.emplace_back(ends[i].id, n + i);
  std::stable_sort(end_at.begin(), end_at.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The nodes' ids are hashes, spread evenly: each is searched among those
  // that share its top bits (a few), found through a table of where each
  // such bucket starts. REQUIRES (of the caller): ids strictly ascending.
  const int bits = std::max(1, static_cast<int>(std::bit_width(n)) - 2);
  auto bucket = [bits](uint64_t id) { return static_cast<size_t>(id >> (64 - bits)); };
  MappedVector<uint32_t> bucket_start((size_t{1} << bits) + 1);
  {
    size_t b = 0;
    for (size_t i = 0; i < n; ++i) {
      while (b <= bucket(cols.ids[i])) bucket_start[b++] = static_cast<uint32_t>(i);
    }
    while (b < bucket_start.size()) bucket_start[b++] = static_cast<uint32_t>(n);
  }
  auto position_of = [&](uint64_t id) -> std::optional<uint64_t> {
    const size_t b = bucket(id);
    const auto end = cols.ids.begin() + bucket_start[b + 1];
    const auto node = std::lower_bound(cols.ids.begin() + bucket_start[b], end, id);
    if (node != end && *node == id) return static_cast<uint64_t>(node - cols.ids.begin());
    auto it = std::lower_bound(end_at.begin(), end_at.end(), id,
                               [](const auto& e, uint64_t v) { return e.first < v; });
    if (it != end_at.end() && it->first == id) return it->second;
    return std::nullopt;
  };
  Interner edge_types;
  VK_RETURN_IF_ERROR(edges_into(k, position_of, &edge_types));
  return whole(kDictImage, dict_image(collections.names(), edge_types.names()));
}

// build_images with the edges of a list in edge order.
Status build_edge_list(size_t n, NodeAt node_at, size_t m, EdgeViewAt edge_at, std::span<const TopoEnd> ends,
                       ImageSink sink) {
  return build_images(n, node_at, ends, sink, [&](size_t k, const auto& position_of, Interner* types) {
    return write_edges(m, edge_at, position_of, k, types, sink);
  });
}

}  // namespace

Status build_into(size_t n, NodeAt node_at, const EdgeLists& edges, std::span<const TopoEnd> ends, ImageSink sink) {
  return build_images(n, node_at, ends, sink, [&](size_t k, const auto& position_of, Interner* types) {
    return write_listed_edges(edges, k, position_of, types, sink);
  });
}

Result<TopologyBlob> build(std::span<const TopoNode> nodes, std::span<const TopoEdge> edges,
                           std::span<const TopoEnd> ends) {
  // Positions follow the given order; the look-ups by id want them sorted.
  // Strictly ascending: a repeated id is found at its last position.
  const bool sorted =
      std::adjacent_find(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.id >= b.id; }) ==
      nodes.end();
  auto view = [&](size_t i) {
    const TopoNode& t = nodes[i];
    return TopoNodeView{t.id, t.slug, t.collection, t.payload_offset, t.payload_len,
                        t.spatial_meta ? &*t.spatial_meta : nullptr, t.member_rank};
  };
  TopologyBlob blob;
  auto sink = [&](size_t image, std::string& piece, bool) -> Status {
    append_image_piece(blob, image, piece);
    return {};
  };
  auto edge_at = [&](size_t i) {
    const TopoEdge& e = edges[i];
    return TopoEdgeView{e.from, e.to, e.edge_type,
                        e.meta ? std::optional<std::string_view>(*e.meta) : std::nullopt};
  };
  if (sorted) {
    VK_RETURN_IF_ERROR(build_edge_list(nodes.size(), view, edges.size(), edge_at, ends, sink));
    return blob;
  }
  // Images of an unsorted list: idx.bin pairs sorted by id, edges found by
  // a map (its first position for a repeated id).
  VK_RETURN_IF_ERROR(build_edge_list(nodes.size(), view, 0, edge_at, {}, sink));
  absl::flat_hash_map<uint64_t, uint64_t> position_of;
  position_of.reserve(nodes.size() + ends.size());
  for (size_t i = 0; i < nodes.size(); ++i) position_of.insert_or_assign(nodes[i].id, i);
  for (size_t i = 0; i < ends.size(); ++i) position_of.try_emplace(ends[i].id, nodes.size() + i);
  auto find = [&](uint64_t id) -> std::optional<uint64_t> {
    auto it = position_of.find(id);
    if (it == position_of.end()) return std::nullopt;
    return it->second;
  };
  Interner collections, edge_types;
  for (const TopoNode& t : nodes) {
    if (!t.collection.empty()) collections.intern(t.collection);
  }
  blob.adj_fwd.clear();
  blob.adj_rev.clear();
  blob.edgemeta.clear();
  VK_RETURN_IF_ERROR(write_edges(edges.size(), edge_at, find, nodes.size() + ends.size(), &edge_types, sink));
  std::vector<std::pair<uint64_t, uint64_t>> pairs(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) pairs[i] = {nodes[i].id, i};
  std::sort(pairs.begin(), pairs.end());
  blob.idx.clear();
  put_header(&blob.idx, kIdxMagic);
  put_u64(&blob.idx, pairs.size());
  for (const auto& [id, position] : pairs) {
    put_u64(&blob.idx, id);
    put_u64(&blob.idx, position);
  }
  blob.slugs.clear();
  auto slug_at = [&](size_t i) -> std::string_view {
    return i < nodes.size() ? std::string_view(nodes[i].slug) : std::string_view(ends[i - nodes.size()].slug);
  };
  VK_RETURN_IF_ERROR(pass_text_image(
      kSlugsImage, kSlugsMagic, nodes.size() + ends.size(), [&](size_t i) { return slug_at(i).size(); }, slug_at,
      sink));
  blob.dict = dict_image(collections.names(), edge_types.names());
  return blob;
}

}  // namespace velkora::storage
