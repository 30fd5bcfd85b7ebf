// Codec of the nine topology files of a compacted database: every node's key,
// collection, payload location and spatial summary, and every edge with its
// type and metadata, as byte images in memory. No file I/O: the caller stores
// and loads the images. Byte layouts: topology_format.h.
//
// Inside the images a node is named by its position in the node list given
// to `build`; edge ends that are no node (their keys only) take positions
// behind the nodes. Adjacency is kept in compressed sparse rows, one block
// per position and direction, in the order the edges were given, neighbours
// delta-coded (with wrap-around) with stream-vbyte.
//
// Plain functions and values; nothing here keeps state or takes locks.
//
// Reading is safe on any bytes: every count, offset and length is checked
// against the image before it is used, and a damaged image yields an error of
// the invalid-data kind, never a read outside the given bytes nor an
// allocation larger than the image justifies.
#ifndef VELKORA_STORAGE_TOPOLOGY_H_
#define VELKORA_STORAGE_TOPOLOGY_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "storage/spatial_meta.h"
#include "storage/topology_format.h"
#include "util/status.h"

namespace velkora::storage {

// A node handed to `build`.
struct TopoNode {
  uint64_t id = 0;          // SeaHash of `slug`
  std::string slug;         // the node key
  std::string collection;   // empty: no collection
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  std::optional<geo::SpatialMeta> spatial_meta;
  // The node's place in its collection's member order: collections.bin
  // lists the members of a collection by it (equal ranks by position).
  uint64_t member_rank = 0;
};

// An edge end handed to `build` that is no node: only its key is stored.
struct TopoEnd {
  uint64_t id = 0;  // SeaHash of `slug`
  std::string slug;
};

// An edge handed to `build`, between node or end ids.
struct TopoEdge {
  uint64_t from = 0;
  uint64_t to = 0;
  std::string edge_type;
  std::optional<std::string> meta;  // the edge's metadata text, stored as given
};

// An edge as one of its ends lists it: the other end by id, the edge's type
// and its metadata by the lister's keys.
struct ListedEdge {
  uint64_t other = 0;
  uint64_t type = 0;
  uint32_t meta = kNoIndex;  // kNoIndex: none
};

// The edges of a graph as it keeps them: each edge in the outgoing list of
// its source and in the incoming list of its target, with the same type and
// meta key. A meta key names one edge. The callables are borrowed: they
// must outlive the struct.
struct EdgeLists {
  // The ids that own a list, in any order, each once.
  size_t owners;
  absl::FunctionRef<uint64_t(size_t owner)> id_of;
  // Sets *out to the owner's outgoing (or incoming) list, in stored order.
  absl::FunctionRef<void(size_t owner, bool outgoing, std::vector<ListedEdge>* out)> list_of;
  absl::FunctionRef<std::string(uint64_t type)> type_name;
  // Meta keys are below this.
  size_t metas;
  // Appends the metadata text of the edge of type `type` and meta key
  // `meta` to *out; false when it has none.
  absl::FunctionRef<bool(uint64_t type, uint32_t meta, std::string* out)> meta_text;
};

// A node handed to `build_into`: as TopoNode, its texts and summary
// borrowed.
struct TopoNodeView {
  uint64_t id = 0;
  std::string_view slug;
  std::string_view collection;
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  const geo::SpatialMeta* spatial_meta = nullptr;
  uint64_t member_rank = 0;
};
// The node at a position.
using NodeAt = absl::FunctionRef<TopoNodeView(size_t)>;

// The images' indexes, in file order.
inline constexpr size_t kNodesImage = 0;
inline constexpr size_t kAdjFwdImage = 1;
inline constexpr size_t kAdjRevImage = 2;
inline constexpr size_t kIdxImage = 3;
inline constexpr size_t kSlugsImage = 4;
inline constexpr size_t kDictImage = 5;
inline constexpr size_t kSpatialImage = 6;
inline constexpr size_t kEdgeMetaImage = 7;
inline constexpr size_t kCollectionsImage = 8;

// The nine images, in file order.
struct TopologyBlob {
  std::string nodes;        // "nodes.bin"
  std::string adj_fwd;      // "adj_fwd.bin"
  std::string adj_rev;      // "adj_rev.bin"
  std::string idx;          // "idx.bin"
  std::string slugs;        // "slugs.bin"
  std::string dict;         // "dict.bin"
  std::string spatial;      // "spatial.bin"
  std::string edgemeta;     // "edgemeta.bin"
  std::string collections;  // "collections.bin"
};

// One adjacency entry: the neighbour's position (the target in adj_fwd.bin,
// the source in adj_rev.bin), the edge-type index and the meta index
// (kNoIndex: no metadata).
struct EdgeRec {
  uint64_t target = 0;
  uint32_t type_idx = 0;
  uint32_t meta_idx = kNoIndex;

  bool operator==(const EdgeRec&) const = default;
};

// One decoded nodes.bin record.
struct NodeRecord {
  uint64_t id = 0;
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  uint32_t coll_idx = kNoIndex;
  uint32_t spatial_idx = kNoIndex;

  bool operator==(const NodeRecord&) const = default;
};

// Distinct names in order of first appearance; a name's index never changes.
class Interner {
 public:
  uint32_t intern(std::string_view name);
  const std::vector<std::string>& names() const { return names_; }
  size_t size() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
  absl::flat_hash_map<std::string, uint32_t> index_;
};

// ---- Writing --------------------------------------------------------------

// Encodes the nodes, in the given order, the keys of `ends` at the
// positions behind them, and the edges whose two endpoints are among them
// (others leave no trace) into the nine images. slugs.bin and the adjacency
// images count the end positions too, nodes.bin and idx.bin do not, so a
// reader bounded by the node count sees only the edges between nodes. Each
// position's outgoing and incoming entries keep the order of `edges`.
// Fails (invalid input) on a collection or edge-type name of more than
// 65,535 bytes, and on more names, spatial summaries or metadata texts than
// a u32 index holds.
Result<TopologyBlob> build(std::span<const TopoNode> nodes, std::span<const TopoEdge> edges,
                           std::span<const TopoEnd> ends = {});

// Receives an image piece by piece, in order: its index, the next bytes
// (which it may move from) and whether they end the image. One image is
// ended before the next one starts.
using ImageSink = absl::FunctionRef<Status(size_t image, std::string& piece, bool last)>;

// The same images, handed to `sink` as they are made, a piece at a time
// (only the small ones whole): the `n` nodes are read through `node_at`
// (twice each, position by position), in STRICTLY ascending id order, and
// the edges from their lists. Each position's outgoing and incoming entries
// keep the order of its lists. Edge-type names are numbered as the outgoing
// lists are read, position by position, metadata texts by meta key; a text
// is made twice (its length, then its bytes) and must come out the same,
// else the call fails. The texts `node_at` borrows stay valid until it returns.
// Stops at the first error, the sink's included.
Status build_into(size_t n, NodeAt node_at, const EdgeLists& edges, std::span<const TopoEnd> ends, ImageSink sink);

// The image of index `image` (kNodesImage ...) in `blob`.
std::string* topology_image(TopologyBlob& blob, size_t image);

// Appends the next piece of image `image` to `blob` (moved when it is the
// first).
void append_image_piece(TopologyBlob& blob, size_t image, std::string& piece);

// Appends the adjacency block of `entries`, in their order, to *out.
void encode_block(std::span<const EdgeRec> entries, std::string* out);

// An adjacency image with magic kAdjFwdMagic or kAdjRevMagic. Position i's
// entries are entries[offsets[i], offsets[i + 1]); N = offsets.size() - 1.
// REQUIRES: offsets ascending, its last value entries.size() (empty: N = 0).
std::string serialize_csr(std::string_view magic, std::span<const EdgeRec> entries,
                          std::span<const uint64_t> offsets);

// ---- Reading --------------------------------------------------------------

// Checks the 16-byte header of an image against an 8-byte magic. Errors
// (invalid data): "topology: bad or missing magic" when the image is shorter
// than 16 bytes or the magic differs; "topology: version {} newer than
// supported {}" when the version exceeds kTopologyVersion.
Status check_header(std::string_view image, std::string_view magic);

// A dict.bin name table: u32 count, then per name a u16 length and the bytes.
struct StringTable {
  std::vector<std::string> names;  // invalid UTF-8 replaced by U+FFFD
  size_t end = 0;                  // offset just behind the table
};
Result<StringTable> read_string_table(std::string_view image, size_t start);

// The key at `position` of a slugs.bin image for n nodes (n from nodes.bin),
// borrowed from the image. None when position >= n or the key is not valid
// UTF-8; an error when the offsets are out of range or run backwards.
Result<std::optional<std::string_view>> slug_in(std::string_view slugs, uint64_t n, uint64_t position);

// The number of keys slugs.bin holds for n nodes: n, plus the edge ends
// stored behind the nodes; never more than the image's offset table holds.
uint64_t key_count(std::string_view slugs, uint64_t n);
// The number of blocks of an adjacency image (its u64 count), or 0.
uint64_t block_count(std::string_view adj);

// The member positions of collection index `c` in a collections.bin image,
// in member order. An error when the image or the block is damaged.
Status members_of(std::string_view collections, uint64_t c, std::vector<uint64_t>* out);

// The decoded dict.bin and nodes.bin header, with the images a loader walks.
// Borrows the images: must not outlive the buffers it was made from.
class TopologyView {
 public:
  // Checks the six headers in argument order (the first bad one is the
  // error, naming its file: "nodes.bin: bad or missing magic"), the two name
  // tables, and that nodes.bin holds N records.
  static Result<TopologyView> from_slices(std::string_view nodes, std::string_view adj_fwd,
                                          std::string_view adj_rev, std::string_view idx,
                                          std::string_view slugs, std::string_view dict);

  uint64_t node_count() const { return n_; }
  uint32_t record_version() const { return version_; }
  const std::vector<std::string>& collection_names() const { return collection_names_; }
  const std::vector<std::string>& edge_type_names() const { return edge_type_names_; }
  std::string_view nodes() const { return nodes_; }
  std::string_view adj_fwd() const { return adj_fwd_; }
  std::string_view adj_rev() const { return adj_rev_; }
  std::string_view idx() const { return idx_; }
  std::string_view slugs() const { return slugs_; }

  // The record at `position`; none when position >= N. Records of versions 0
  // and 1 carry no id: it is the SeaHash of the position's key, or 0 when
  // slug_in gives no key (or finds slugs.bin damaged).
  std::optional<NodeRecord> node_record(uint64_t position) const;
  // The collection index of the record at `position` (kNoIndex when
  // position >= N), without the rest of the record.
  uint32_t collection_index(uint64_t position) const;

  // The entries of block `position` of an adjacency image for n nodes, in
  // block order; empty when position >= n. An error when the offsets or the
  // block are damaged.
  static Result<std::vector<EdgeRec>> edges_of(std::string_view image, uint64_t position, uint64_t n);
  // As above, into *out (cleared first), reusing its capacity.
  static Status edges_of(std::string_view image, uint64_t position, uint64_t n, std::vector<EdgeRec>* out);

 private:
  TopologyView() = default;

  std::vector<std::string> collection_names_;
  std::vector<std::string> edge_type_names_;
  std::string_view nodes_, adj_fwd_, adj_rev_, idx_, slugs_;
  uint64_t n_ = 0;
  uint32_t version_ = 0;
};

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_TOPOLOGY_H_
