// Reading side of the topology codec. Every offset and count read from an
// image is checked against the image's size before it is used.
#include "storage/topology.h"

#include <algorithm>
#include <cstring>

#include "storage/stream_vbyte.h"
#include "util/coding.h"
#include "util/seahash.h"
#include "util/utf8.h"

namespace velkora::storage {

namespace {

Error damaged(std::string_view what) { return Error::invalid_data("topology: " + std::string(what)); }

// Reads the offsets of entry `position` from a table of n + 1 u64 offsets
// at `table` and checks that the entry lies between the table's end and the
// image's end, offsets not running backwards.
std::optional<std::string_view> table_entry(std::string_view image, size_t table, uint64_t n,
                                            uint64_t position) {
  // `position` is not checked here: slug_in, members_of and edges_of each turn away position >= n
  // first, which keeps the read of offset position + 1 inside the table.
  const uint64_t size = image.size();
  // Dividing the space left, rather than multiplying n, keeps a huge n from wrapping around. With
  // a table at offset 24 in a 64-byte image, (64 - 24 - 8) / 8 = 4, so n may be at most 4, and
  // table_end is then 24 + 8 * 5 = 64.
  if (size < table + 8 || n > (size - table - 8) / 8) return std::nullopt;
  const uint64_t table_end = table + 8 * (n + 1);
  const char* entry = image.data() + table + 8 * position;
  const uint64_t lo = load_u64(entry);
  const uint64_t hi = load_u64(entry + 8);
  // What passes satisfies table_end <= lo <= hi <= size, so the substr below cannot throw or be
  // cut short. Equal offsets are valid and give an empty entry.
  if (lo < table_end || hi < lo || hi > size) return std::nullopt;
  return image.substr(lo, hi - lo);
}

// Values decoded per stream-vbyte call in decode_block.
constexpr size_t kChunk = 256;

// A block is a varint count k, the stream-vbyte control and data bytes of the targets, then k u32
// type indexes and k u32 meta indexes. Where the indexes start is known only once all targets are
// decoded. *out is meaningful only when the status is ok; edges_of has cleared it beforehand, so k
// == 0 leaves it empty.
Status decode_block(std::string_view block, uint64_t position, std::vector<EdgeRec>* out) {
  const auto bad = [position] { return damaged("damaged adjacency block at position " + std::to_string(position)); };
  std::string_view rest = block;
  const std::optional<uint64_t> count = get_varint(&rest);
  if (!count) return bad();
  const uint64_t k = *count;
  if (k == 0) return {};
  // An entry takes at least a quarter control byte, one data byte and its
  // two indexes: a count beyond that cannot be real.
  if (k > rest.size() / 9) return bad();

  // The bound on k above also gives control_len <= rest.size(), keeps 4 * k from overflowing and
  // limits the resize to the block's own scale.
  const size_t control_len = svb_control_len(k);
  const std::string_view control = rest.substr(0, control_len);
  const std::string_view data = rest.substr(control_len);
  out->resize(k);
  EdgeRec* recs = out->data();
  uint64_t deltas[kChunk];
  uint64_t acc = 0;
  size_t used = 0;
  // Targets are decoded into a small stack buffer and copied over, because the decoder writes
  // plain u64 values while EdgeRec interleaves them with the indexes.
  for (size_t j = 0; j < k; j += kChunk) {
    const size_t m = std::min<size_t>(kChunk, k - j);
    // kChunk must stay a multiple of 4: each chunk then starts on a whole control byte, as j = 256
    // starts at control byte 64. `used` is where the chunk's data starts, since widths vary.
    const std::optional<size_t> took = svb_decode_delta(control.substr(j / 4), data.substr(used), m, acc, deltas);
    if (!took) return bad();
    used += *took;
    for (size_t i = 0; i < m; ++i) recs[j + i].target = deltas[i];
    // The last target is the base of the next chunk: if it is 900 and the next delta is 5, the
    // next target is 905. m is at least 1 here because j < k.
    acc = deltas[m - 1];
  }
  // Each entry needs 8 more bytes, 4 for its type and 4 for its meta index. Bytes beyond those are
  // ignored.
  if ((data.size() - used) / 8 < k) return bad();
  const char* types = data.data() + used;
  // The indexes lie in two columns, not in pairs: for k = 3 the types take bytes 0 to 11 and the
  // metas bytes 12 to 23.
  const char* metas = types + 4 * k;
  for (size_t j = 0; j < k; ++j) {
    recs[j].type_idx = load_u32(types + 4 * j);
    recs[j].meta_idx = load_u32(metas + 4 * j);
  }
  return {};
}

}  // namespace

namespace {

// What is wrong with an image's header; none when it is fine.
std::optional<std::string> header_problem(std::string_view image, std::string_view magic) {
  // The length test must come first; it covers both the magic and the version read below.
  if (image.size() < kHeaderSize || image.substr(0, 8) != magic) return "bad or missing magic";
  const uint32_t version = load_u32(image.data() + 8);
  // Only newer versions are refused. Older ones pass, and node_record picks the record layout by
  // version.
  if (version > kTopologyVersion) {
    return "version " + std::to_string(version) + " newer than supported " + std::to_string(kTopologyVersion);
  }
  return std::nullopt;
}

Status check_named_header(std::string_view image, std::string_view magic, std::string_view file) {
  if (auto problem = header_problem(image, magic)) return Error::invalid_data(std::string(file) + ": " + *problem);
  return {};
}

}  // namespace

Status check_header(std::string_view image, std::string_view magic) {
  if (auto problem = header_problem(image, magic)) return Error::invalid_data("topology: " + *problem);
  return {};
}

Result<StringTable> read_string_table(std::string_view image, size_t start) {
  const auto bad = [] { return damaged("dict.bin name table runs past the end"); };
  // substr throws when start is past the end. start == size gets through and fails at the count
  // instead.
  if (start > image.size()) return bad();
  ByteReader in(image.substr(start));
  const std::optional<uint32_t> count = in.u32();
  // Every name takes at least its 2-byte length.
  if (!count || *count > in.remaining() / 2) return bad();
  StringTable table;  // grown by the names actually read, not by the count
  for (uint32_t i = 0; i < *count; ++i) {
    const std::optional<uint16_t> len = in.u16();
    if (!len) return bad();
    const std::optional<std::string_view> bytes = in.bytes(*len);
    if (!bytes) return bad();
    table.names.push_back(utf8_lossy(*bytes));
  }
  // in.pos() counts from `start`, so it is added back to get an offset in the image. Names "a" and
  // "bc" at start 16 take 4 + 3 + 4 bytes, giving end = 27. from_slices starts the second table
  // there.
  table.end = start + in.pos();
  return table;
}

// n is not compared with the image's own count. A smaller n finds the same offsets and only
// loosens the lower bound table_entry puts on them.
Result<std::optional<std::string_view>> slug_in(std::string_view slugs, uint64_t n, uint64_t position) {
  if (position >= n) return std::optional<std::string_view>();
  const std::optional<std::string_view> key = table_entry(slugs, kTableStart, n, position);
  if (!key) return damaged("slugs.bin offsets out of range at position " + std::to_string(position));
  if (!utf8_valid(*key)) return std::optional<std::string_view>();
  return key;
}

uint64_t key_count(std::string_view slugs, uint64_t n) {
  if (slugs.size() < kTableStart + 8) return n;
  // The count, as far as the offset table behind it can hold it.
  const uint64_t fits = (slugs.size() - kTableStart - 8) / 8;
  // For n = 10 and room for 12 keys, a stored count of 14 gives 12 and a stored count of 3 gives
  // 10.
  return std::max(n, std::min(load_u64(slugs.data() + kHeaderSize), fits));
}

// The count is returned as stored, not fitted to the image as in key_count; edges_of checks it
// against the table when it is passed as n.
uint64_t block_count(std::string_view adj) {
  return adj.size() < kTableStart ? 0 : load_u64(adj.data() + kHeaderSize);
}

Status members_of(std::string_view collections, uint64_t c, std::vector<uint64_t>* out) {
  out->clear();
  const auto bad = [c] { return damaged("damaged member block of collection " + std::to_string(c)); };
  if (!check_header(collections, kCollectionsMagic).ok() || collections.size() < kTableStart) return bad();
  const uint64_t count = load_u64(collections.data() + kHeaderSize);
  if (c >= count) return bad();
  const std::optional<std::string_view> block = table_entry(collections, kTableStart, count, c);
  if (!block) return bad();
  std::string_view rest = *block;
  const std::optional<uint64_t> k = get_varint(&rest);
  // A member takes at least a quarter control byte and one data byte.
  if (!k || *k > rest.size()) return bad();
  if (*k == 0) return {};
  const size_t control_len = svb_control_len(*k);
  if (control_len > rest.size()) return bad();
  out->resize(*k);
  // The deltas start from 0, so stored values 7, 2, 5 give positions 7, 9, 14. A failed decode may
  // have written part of the list, hence the clear.
  if (!svb_decode_delta(rest.substr(0, control_len), rest.substr(control_len), *k, 0, out->data())) {
    out->clear();
    return bad();
  }
  return {};
}

Result<TopologyView> TopologyView::from_slices(std::string_view nodes, std::string_view adj_fwd,
                                               std::string_view adj_rev, std::string_view idx,
                                               std::string_view slugs, std::string_view dict) {
  VK_RETURN_IF_ERROR(check_named_header(nodes, kNodesMagic, "nodes.bin"));
  VK_RETURN_IF_ERROR(check_named_header(adj_fwd, kAdjFwdMagic, "adj_fwd.bin"));
  VK_RETURN_IF_ERROR(check_named_header(adj_rev, kAdjRevMagic, "adj_rev.bin"));
  VK_RETURN_IF_ERROR(check_named_header(idx, kIdxMagic, "idx.bin"));
  VK_RETURN_IF_ERROR(check_named_header(slugs, kSlugsMagic, "slugs.bin"));
  VK_RETURN_IF_ERROR(check_named_header(dict, kDictMagic, "dict.bin"));

  TopologyView view;
  VK_ASSIGN_OR_RETURN(StringTable collections, read_string_table(dict, kHeaderSize));
  // The two tables lie back to back, collections first, so the second can be found only by reading
  // the first.
  VK_ASSIGN_OR_RETURN(StringTable edge_types, read_string_table(dict, collections.end));
  view.collection_names_ = std::move(collections.names);
  view.edge_type_names_ = std::move(edge_types.names);

  if (nodes.size() < kTableStart) return damaged("nodes.bin too short for its count");
  view.version_ = load_u32(nodes.data() + 8);
  view.n_ = load_u64(nodes.data() + kHeaderSize);
  const size_t record = view.version_ >= 2 ? kNodeRecordSize : kLegacyNodeRecordSize;
  // This check lets node_record and collection_index read a record after testing nothing but
  // position < n_.
  if (view.n_ > (nodes.size() - kTableStart) / record) return damaged("nodes.bin holds fewer records than its count");

  // The images are only borrowed, and beyond their headers the adjacency and slugs images are not
  // examined here: their offsets and blocks are checked when edges_of or slug_in reads them.
  view.nodes_ = nodes;
  view.adj_fwd_ = adj_fwd;
  view.adj_rev_ = adj_rev;
  view.idx_ = idx;
  view.slugs_ = slugs;
  return view;
}

std::optional<NodeRecord> TopologyView::node_record(uint64_t position) const {
  if (position >= n_) return std::nullopt;
  NodeRecord r;
  if (version_ >= 2) {
    const char* p = nodes_.data() + kTableStart + kNodeRecordSize * position;
    r.id = load_u64(p);
    r.payload_offset = load_u64(p + 8);
    r.payload_len = load_u32(p + 16);
    r.coll_idx = load_u32(p + 20);
    r.spatial_idx = load_u32(p + 24);
    return r;
  }
  // Without the leading id, every field sits 8 bytes earlier than in the newer record.
  const char* p = nodes_.data() + kTableStart + kLegacyNodeRecordSize * position;
  r.payload_offset = load_u64(p);
  r.payload_len = load_u32(p + 8);
  r.coll_idx = load_u32(p + 12);
  r.spatial_idx = load_u32(p + 16);
  const Result<std::optional<std::string_view>> key = slug_in(slugs_, n_, position);
  r.id = key.ok() && key->has_value() ? seahash(**key) : 0;
  return r;
}

// Offsets 20 and 12 must match those of coll_idx in node_record. Reading the field directly spares
// older records the key lookup and hash.
uint32_t TopologyView::collection_index(uint64_t position) const {
  if (position >= n_) return kNoIndex;
  if (version_ >= 2) return load_u32(nodes_.data() + kTableStart + kNodeRecordSize * position + 20);
  return load_u32(nodes_.data() + kTableStart + kLegacyNodeRecordSize * position + 12);
}

Status TopologyView::edges_of(std::string_view image, uint64_t position, uint64_t n, std::vector<EdgeRec>* out) {
  out->clear();
  if (position >= n) return {};
  const std::optional<std::string_view> block = table_entry(image, kAdjTableStart, n, position);
  if (!block) return damaged("adjacency offsets out of range at position " + std::to_string(position));
  return decode_block(*block, position, out);
}

Result<std::vector<EdgeRec>> TopologyView::edges_of(std::string_view image, uint64_t position, uint64_t n) {
  std::vector<EdgeRec> out;
  VK_RETURN_IF_ERROR(edges_of(image, position, n, &out));
  return out;
}

}  // namespace velkora::storage
