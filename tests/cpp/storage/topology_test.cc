/*
 * Builds the images of a graph in memory and checks them byte by byte, through the reading
 * functions, and after damage. build takes whole vectors of nodes and edges; build_into takes
 * callbacks and hands the nine images to a sink in pieces, with ListsOf turning an edge vector
 * into those callbacks. The order of nodes and edges decides the positions, name indexes and
 * metadata indexes that the expected values spell out. Tests on a small shared graph derive from
 * TopologyGraph, and TopologyFuzz adds a reader that walks the six images view_of opens.
 */
#include "storage/topology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/stream_vbyte.h"
#include "util/coding.h"
#include "util/seahash.h"

namespace velkora::storage {
namespace {

// Expected bytes given as numbers can include zeros, at which a string made from a plain literal
// would end.
std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// Neither this nor the setters below check bounds: the eight bytes from at, or four for set_u32,
// must lie inside the image.
uint64_t u64_at(std::string_view image, size_t at) { return load_u64(image.data() + at); }
void set_u64(std::string* image, size_t at, uint64_t v) { std::memcpy(image->data() + at, &v, 8); }
void set_u32(std::string* image, size_t at, uint32_t v) { std::memcpy(image->data() + at, &v, 4); }

// The id is the hash of the slug, so an edge can name a node that is never given to build, and two
// nodes made from one slug stand for the same end. The payload fields follow from the id, which
// gives the records varied but repeatable values.
TopoNode node(std::string slug, std::string collection = "", std::optional<geo::SpatialMeta> spatial = {}) {
  TopoNode n;
  // The slug has to be hashed before the next line moves it away.
  n.id = seahash(slug);
  n.slug = std::move(slug);
  n.collection = std::move(collection);
  n.payload_offset = n.id % 1000;
  n.payload_len = static_cast<uint32_t>(n.id % 77);
  n.spatial_meta = spatial;
  return n;
}

TopoEdge edge(const TopoNode& from, const TopoNode& to, std::string type, std::optional<std::string> meta = {}) {
  return {from.id, to.id, std::move(type), std::move(meta)};
}

// A failed build is recorded and an empty blob returned in its place, because ASSERT works only in
// functions that return void.
TopologyBlob must_build(const std::vector<TopoNode>& nodes, const std::vector<TopoEdge>& edges) {
  Result<TopologyBlob> blob = build(nodes, edges);
  EXPECT_TRUE(blob.ok()) << blob.error().message;
  return blob.ok() ? std::move(blob).value() : TopologyBlob{};
}

TopologyBlob must_build_with_ends(const std::vector<TopoNode>& nodes, const std::vector<TopoEdge>& edges,
                                  const std::vector<TopoEnd>& ends) {
  Result<TopologyBlob> blob = build(nodes, edges, ends);
  EXPECT_TRUE(blob.ok()) << blob.error().message;
  return blob.ok() ? std::move(blob).value() : TopologyBlob{};
}

// Opens six of the nine images; the tests read spatial, edgemeta and collections directly. Callers
// keep b alive for as long as they use the view.
Result<TopologyView> view_of(const TopologyBlob& b) {
  return TopologyView::from_slices(b.nodes, b.adj_fwd, b.adj_rev, b.idx, b.slugs, b.dict);
}

// n is the number of positions the reader accepts, not a limit on the edges returned: a position
// at or past n gives an empty list.
std::vector<EdgeRec> edges(std::string_view image, uint64_t position, uint64_t n) {
  Result<std::vector<EdgeRec>> r = TopologyView::edges_of(image, position, n);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? std::move(r).value() : std::vector<EdgeRec>{};
}

// Offsets count from the start of the image. The entry for a position is at 32 + 8 * position and
// the next entry is where its block ends, so position 0 uses the entries at 32 and 40. The
// position must have a block, since nothing is checked here.
std::string_view block(std::string_view adj, uint64_t position) {
  const uint64_t lo = u64_at(adj, 32 + 8 * position), hi = u64_at(adj, 40 + 8 * position);
  return adj.substr(lo, hi - lo);
}

// The member positions of one collections.bin block.
std::vector<uint64_t> members(std::string_view image, uint64_t c) {
  // A block is a varint count, then the control bytes, then the deltas. get_varint moves rest past
  // the count. After that rest still runs to the end of the image, which works because the decoder
  // ignores bytes behind the last value.
  std::string_view rest = image.substr(u64_at(image, 24 + 8 * c));
  const uint64_t k = *get_varint(&rest);
  std::vector<uint64_t> out(k);
  EXPECT_TRUE(svb_decode_delta(rest.substr(0, svb_control_len(k)), rest.substr(svb_control_len(k)), k, 0,
                               out.data()));
  return out;
}

// Edge lists over `es` as a graph keeps them: per id its outgoing and
// incoming entries in the order of `es`; type keys index `type_names`, the
// meta key of edge i is keys[i].
struct ListsOf {
  // The member edges refers to the caller's vector without copying it, so es has to outlive this
  // object. Without keys, the index of an edge serves as its key.
  explicit ListsOf(const std::vector<TopoEdge>& es, std::vector<uint32_t> meta_keys = {}) : edges(es) {
    keys = std::move(meta_keys);
    if (keys.empty()) {
      for (uint32_t i = 0; i < es.size(); ++i) keys.push_back(i);
    }
    // Maps an id to its slot in ids, out and in, which grow together so that one index fits all
    // three. An id that occurs only as a target has an empty outgoing list.
    std::unordered_map<uint64_t, size_t> owner;
    auto owner_of = [&](uint64_t id) {
      auto [it, fresh] = owner.try_emplace(id, ids.size());
      if (fresh) {
        ids.push_back(id);
        out.emplace_back();
        in.emplace_back();
      }
      return it->second;
    };
    for (size_t i = 0; i < es.size(); ++i) {
      const TopoEdge& e = es[i];
      // For a new name, find returns the end, and that distance is the index the name gets when
      // the next line appends it.
      const auto type = static_cast<uint64_t>(std::find(types.begin(), types.end(), e.edge_type) - types.begin());
      if (type == types.size()) types.push_back(e.edge_type);
      const uint32_t meta = e.meta ? keys[i] : kNoIndex;
      if (e.meta) text_of[meta] = *e.meta;
      // owner_of can grow out and in, but it runs before the subscript takes its reference, so the
      // reference points into the grown vector. A self edge adds one entry to each list of its id.
      out[owner_of(e.from)].push_back({e.to, type, meta});
      in[owner_of(e.to)].push_back({e.from, type, meta});
    }
  }

  Status build_into(size_t n, NodeAt node_at, std::span<const TopoEnd> ends, ImageSink sink) {
    auto id_of = [&](size_t o) { return ids[o]; };
    // The assignment replaces what the buffer held, whereas meta_text below appends to its buffer.
    auto list_of = [&](size_t o, bool outgoing, std::vector<ListedEdge>* to) { *to = (outgoing ? out : in)[o]; };
    auto type_name = [&](uint64_t type) { return types[type]; };
    auto meta_text = [&](uint64_t, uint32_t meta, std::string* to) {
      auto it = text_of.find(meta);
      if (it == text_of.end()) return false;
      to->append(it->second);
      // The running number makes two reads of one text differ, which is how
      // EdgeListsReadBackAsListed provokes its error at the end.
      if (changing) to->append(std::to_string(++reads));
      return true;
    };
    size_t metas = 0;
    // One more than the highest key rather than the number of texts, since keys may have gaps.
    // With 4001 edges and keys 2 * (4001 - i), edge 1 is the first with a text, its key is 8000,
    // and metas becomes 8001.
    for (const auto& [key, text] : text_of) metas = std::max<size_t>(metas, key + 1);
    return storage::build_into(n, node_at, EdgeLists{ids.size(), id_of, list_of, type_name, metas, meta_text}, ends,
                               sink);
  }

  const std::vector<TopoEdge>& edges;
  std::vector<uint32_t> keys;
  std::vector<uint64_t> ids;
  std::vector<std::vector<ListedEdge>> out, in;
  std::vector<std::string> types;
  std::unordered_map<uint32_t, std::string> text_of;
  bool changing = false;  // each read of a text differs
  int reads = 0;
};

// The six numbers of each summary differ, so a field stored in another's place shows up in a
// comparison.
constexpr geo::SpatialMeta kSpatialB{1.5, -2.5, 1, -3, 2, -2};
constexpr geo::SpatialMeta kSpatialD{48.1, 11.6, 48, 11.5, 48.2, 11.7};

TEST(Topology, EmptyGraphImages) {
  const TopologyBlob b = must_build({}, {});
  struct Case {
    const std::string* image;
    std::string_view magic;
    size_t size;
  };
  const Case cases[] = {
      {&b.nodes, kNodesMagic, 24},      {&b.adj_fwd, kAdjFwdMagic, 40},       {&b.adj_rev, kAdjRevMagic, 40},
      {&b.idx, kIdxMagic, 24},          {&b.slugs, kSlugsMagic, 32},          {&b.dict, kDictMagic, 24},
      {&b.spatial, kSpatialMagic, 24},  {&b.edgemeta, kEdgeMetaMagic, 32},    {&b.collections, kCollectionsMagic, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.magic);
    ASSERT_EQ(c.image->size(), c.size);
    // Eight bytes of magic, the version 2 as a little-endian 32-bit number, then four zero bytes.
    EXPECT_EQ(c.image->substr(0, 16), std::string(c.magic) + bytes({2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(check_header(*c.image, c.magic).ok());
  }
  EXPECT_EQ(b.nodes.substr(16), std::string(8, '\0'));
  EXPECT_EQ(b.dict.substr(16), std::string(8, '\0'));
  // An offset table has one entry more than it has rows. With no rows the one entry at 24 remains,
  // and it points at the end of the image, 24 + 8 = 32.
  for (const std::string* image : {&b.slugs, &b.edgemeta, &b.collections}) {
    EXPECT_EQ(u64_at(*image, 16), 0u);
    EXPECT_EQ(u64_at(*image, 24), 32u);
  }
  // The adjacency table starts at 32 instead, so its single entry points at 40.
  for (const std::string* image : {&b.adj_fwd, &b.adj_rev}) {
    EXPECT_EQ(u64_at(*image, 16), 0u);
    EXPECT_EQ(u64_at(*image, 24), 40u);
    EXPECT_EQ(u64_at(*image, 32), 40u);
  }
  Result<TopologyView> view = view_of(b);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->node_count(), 0u);
  EXPECT_FALSE(view->node_record(0).has_value());
}

TEST(Topology, OneEdgeBlockBytes) {
  std::vector<TopoNode> nodes;
  // There are 301 nodes so that the target position, 300, takes two bytes in the block.
  for (int i = 0; i <= 300; ++i) nodes.push_back(node("n/" + std::to_string(i)));
  const TopologyBlob b = must_build(nodes, {edge(nodes[0], nodes[300], "t")});

  // Count 1, control byte 1 for a two-byte delta, 0x012C = 300, type index 0 in four bytes, and
  // kNoIndex as four bytes of FF: 1 + 1 + 2 + 4 + 4 = 12 bytes.
  const std::string expected = bytes({0x01, 0x01, 0x2C, 0x01, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(block(b.adj_fwd, 0), expected);
  std::string direct;
  encode_block(std::vector<EdgeRec>{{300, 0, kNoIndex}}, &direct);
  EXPECT_EQ(direct, expected);
  // Incoming side: neighbour 0 is one 1-byte delta.
  EXPECT_EQ(block(b.adj_rev, 300), bytes({0x01, 0x00, 0x00, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Nodes without edges: the single byte 0.
  EXPECT_EQ(block(b.adj_fwd, 1), bytes({0}));
  EXPECT_EQ(block(b.adj_rev, 0), bytes({0}));
  // The table has 302 entries for 301 nodes, so block 0 starts at 32 + 8 * 302 = 2448, which
  // equals 40 + 8 * 301.
  EXPECT_EQ(u64_at(b.adj_fwd, 24), 40u + 8 * 301);
  EXPECT_EQ(u64_at(b.adj_fwd, 32), 40u + 8 * 301);
}

// Four nodes, listed out of id order, with collections "b", "a", "b", none and
// spatial summaries on positions 1 and 3.
class TopologyGraph : public ::testing::Test {
 protected:
  // The indexes expected in the tests follow from the order of both lists, so moving or inserting
  // an entry here shifts them.
  TopologyGraph() {
    nodes_ = {node("users/a", "b"), node("users/b", "a", kSpatialB), node("users/c", "b"),
              node("misc/d", "", kSpatialD)};
    // ghost is not put into nodes_, so its id has no position, and the two edges that name it are
    // left out together with their type name and text.
    const TopoNode ghost = node("ghost");
    const TopoNode &a = nodes_[0], &b = nodes_[1], &c = nodes_[2];
    edges_ = {
        edge(ghost, a, "haunts", "lost"),  // unknown source: no trace
        edge(a, c, "knows"),
        edge(a, b, "knows", "{\"w\":1}"),
        edge(a, ghost, "haunts"),  // unknown target: no trace
        edge(a, b, "likes", "{\"w\":1}"),  // parallel, equal metadata: own text
        edge(c, c, "self"),
        edge(b, a, "likes"),
    };
    blob_ = must_build(nodes_, edges_);
  }

  std::vector<TopoNode> nodes_;
  std::vector<TopoEdge> edges_;
  TopologyBlob blob_;
};

TEST_F(TopologyGraph, NodesKeysAndNames) {
  Result<TopologyView> view = view_of(blob_);
  ASSERT_TRUE(view.ok()) << view.error().message;
  EXPECT_EQ(view->node_count(), 4u);
  EXPECT_EQ(view->record_version(), 2u);
  // Names are numbered by first use. The first edge has the type haunts, but both edges of that
  // type are skipped, so knows gets index 0.
  EXPECT_EQ(view->collection_names(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(view->edge_type_names(), (std::vector<std::string>{"knows", "likes", "self"}));

  const uint32_t coll[] = {0, 1, 0, kNoIndex};
  // Spatial summaries are numbered apart from the nodes: position 3 is the second node that has
  // one and so refers to summary 1.
  const uint32_t spatial[] = {kNoIndex, 0, kNoIndex, 1};
  for (uint64_t i = 0; i < 4; ++i) {
    const TopoNode& n = nodes_[i];
    EXPECT_EQ(view->node_record(i), (NodeRecord{n.id, n.payload_offset, n.payload_len, coll[i], spatial[i]}));
    Result<std::optional<std::string_view>> key = slug_in(blob_.slugs, 4, i);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(*key, std::optional<std::string_view>(n.slug));
  }
  EXPECT_FALSE(view->node_record(4).has_value());
  // A position equal to the count is not an error; it gives an absent key.
  EXPECT_EQ(*slug_in(blob_.slugs, 4, 4), std::nullopt);

  // A summary is six doubles, 48 bytes. The second one starts at 24 + 48 = 72, and its fourth
  // double, at 72 + 24, is the lower longitude of the box.
  ASSERT_EQ(blob_.spatial.size(), 24u + 2 * 48);
  EXPECT_EQ(u64_at(blob_.spatial, 16), 2u);
  EXPECT_EQ(load_f64(blob_.spatial.data() + 24), kSpatialB.centroid_lat);
  EXPECT_EQ(load_f64(blob_.spatial.data() + 24 + 40), kSpatialB.bbox_max_lon);
  EXPECT_EQ(load_f64(blob_.spatial.data() + 72 + 24), kSpatialD.bbox_min_lon);

  EXPECT_EQ(members(blob_.collections, 0), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(members(blob_.collections, 1), (std::vector<uint64_t>{1}));
  EXPECT_EQ(u64_at(blob_.collections, 16), 2u);
}

TEST_F(TopologyGraph, AdjacencyBothWays) {
  const uint32_t knows = 0, likes = 1, self = 2;
  // Each list keeps the order of edges_, so position 0 lists neighbour 2 before neighbour 1. Meta
  // indexes count only the texts of kept edges, so the two equal texts get 0 and 1. The self edge
  // of position 2 appears in both directions.
  const std::vector<std::vector<EdgeRec>> fwd = {
      {{2, knows, kNoIndex}, {1, knows, 0}, {1, likes, 1}}, {{0, likes, kNoIndex}}, {{2, self, kNoIndex}}, {}};
  const std::vector<std::vector<EdgeRec>> rev = {
      {{1, likes, kNoIndex}}, {{0, knows, 0}, {0, likes, 1}}, {{0, knows, kNoIndex}, {2, self, kNoIndex}}, {}};
  for (uint64_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(edges(blob_.adj_fwd, i, 4), fwd[i]);
    EXPECT_EQ(edges(blob_.adj_rev, i, 4), rev[i]);
  }
  EXPECT_TRUE(edges(blob_.adj_fwd, 4, 4).empty());

  // Metadata texts by meta index, not shared.
  ASSERT_EQ(u64_at(blob_.edgemeta, 16), 2u);
  // Two texts need three offsets, so the first text starts at 24 + 3 * 8 = 48. Each text has 7
  // bytes, which puts the other offsets at 55 and 62.
  const uint64_t o0 = u64_at(blob_.edgemeta, 24), o1 = u64_at(blob_.edgemeta, 32), o2 = u64_at(blob_.edgemeta, 40);
  EXPECT_EQ(o0, 48u);
  EXPECT_EQ(blob_.edgemeta.substr(o0, o1 - o0), "{\"w\":1}");
  EXPECT_EQ(blob_.edgemeta.substr(o1, o2 - o1), "{\"w\":1}");
  EXPECT_EQ(o2, blob_.edgemeta.size());
}

// Edge ends without a node are stored by key behind the nodes: a reader
// bounded by the node count (as earlier builds are) sees the nodes and the
// edges between them only; one that counts the keys sees every edge.
// Members are listed in member-rank order.
TEST(Topology, EndsBehindNodesAndMemberOrder) {
  std::vector<TopoNode> nodes = {node("c/a", "c"), node("c/b", "c"), node("c/c", "c"), node("d/x", "d")};
  // Ranks 2, 0 and 1 put positions 0, 1 and 2 in the order 1, 2, 0. The step from 2 down to 0 is a
  // delta that wraps around 64 bits.
  nodes[0].member_rank = 2;
  nodes[1].member_rank = 0;
  nodes[2].member_rank = 1;
  const TopoNode loose = node("loose/1"), other = node("loose/2"), unknown = node("nowhere");
  // The ends take positions 4 and 5, behind the four nodes and in the order given. unknown is in
  // neither list, so its edge disappears.
  const std::vector<TopoEnd> ends = {{loose.id, loose.slug}, {other.id, other.slug}};
  const TopologyBlob b = must_build_with_ends(nodes, {edge(nodes[0], loose, "t", "m"), edge(loose, nodes[1], "t"),
                                                      edge(nodes[0], nodes[2], "u"), edge(other, loose, "t"),
                                                      edge(nodes[3], unknown, "t")},
                                              ends);
  Result<TopologyView> view = view_of(b);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->node_count(), 4u);
  // The id index counts nodes only, while keys and adjacency blocks exist for the two ends as
  // well.
  EXPECT_EQ(u64_at(b.idx, 16), 4u);
  EXPECT_EQ(key_count(b.slugs, 4), 6u);
  EXPECT_EQ(block_count(b.adj_fwd), 6u);
  EXPECT_EQ(block_count(b.adj_rev), 6u);
  EXPECT_EQ(*slug_in(b.slugs, 6, 4), std::optional<std::string_view>("loose/1"));
  EXPECT_EQ(*slug_in(b.slugs, 6, 5), std::optional<std::string_view>("loose/2"));
  EXPECT_EQ(*slug_in(b.slugs, 4, 4), std::nullopt);

  // Bounded by the node count, position 0 keeps only its edge to c/c.
  std::vector<EdgeRec> fwd0 = edges(b.adj_fwd, 0, 4);
  ASSERT_EQ(fwd0.size(), 2u);
  EXPECT_EQ(fwd0[0].target, 4u);  // skipped by such a reader: not below 4
  EXPECT_EQ(fwd0[1].target, 2u);
  EXPECT_TRUE(edges(b.adj_fwd, 4, 4).empty());
  // The same image answers by the bound it is given: position 4 is out of range under 4 and shows
  // its one edge under 6.
  EXPECT_EQ(edges(b.adj_fwd, 4, 6), (std::vector<EdgeRec>{{1, 0, kNoIndex}}));
  EXPECT_EQ(edges(b.adj_fwd, 5, 6), (std::vector<EdgeRec>{{4, 0, kNoIndex}}));
  EXPECT_EQ(edges(b.adj_rev, 4, 6), (std::vector<EdgeRec>{{0, 0, 0}, {5, 0, kNoIndex}}));
  EXPECT_TRUE(edges(b.adj_fwd, 3, 6).empty());  // its edge's end is unknown

  std::vector<uint64_t> listed;
  ASSERT_TRUE(members_of(b.collections, 0, &listed).ok());
  EXPECT_EQ(listed, (std::vector<uint64_t>{1, 2, 0}));
  EXPECT_EQ(members(b.collections, 0), listed);
  ASSERT_TRUE(members_of(b.collections, 1, &listed).ok());
  EXPECT_EQ(listed, (std::vector<uint64_t>{3}));
  // There are two collections, so index 2 has no block. The next check cuts one byte off the end
  // of the image and asks for the last collection.
  EXPECT_FALSE(members_of(b.collections, 2, &listed).ok());
  EXPECT_FALSE(members_of(b.collections.substr(0, b.collections.size() - 1), 1, &listed).ok());
  EXPECT_FALSE(members_of("", 0, &listed).ok());
}

TEST(Topology, EdgesWithoutNodesLeaveNoTrace) {
  const TopoNode a = node("a"), b = node("b");
  const TopologyBlob empty = must_build({}, {edge(a, b, "t", "m")});
  // The 24 bytes are the 16-byte header and two name tables that consist of a zero count each. The
  // 32 bytes of edgemeta are the header, a zero count and one offset.
  EXPECT_EQ(empty.dict.size(), 24u);
  EXPECT_EQ(empty.edgemeta.size(), 32u);
}

TEST(Topology, IdxOrdersByIdKeepingPositions) {
  std::vector<TopoNode> nodes(4);
  const uint64_t ids[] = {30, 10, 20, 10};
  // Setting the ids by hand allows a duplicate. Both entries for 10 must stay, the lower position
  // first, because the index is ordered by id and then by position.
  for (int i = 0; i < 4; ++i) nodes[i].id = ids[i];
  const TopologyBlob b = must_build(nodes, {});
  const std::pair<uint64_t, uint64_t> expected[] = {{10, 1}, {10, 3}, {20, 2}, {30, 0}};
  ASSERT_EQ(b.idx.size(), 24u + 4 * 16);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(u64_at(b.idx, 24 + 16 * i), expected[i].first);
    EXPECT_EQ(u64_at(b.idx, 32 + 16 * i), expected[i].second);
  }
}

TEST(Topology, HeaderErrors) {
  const std::string good = std::string(kNodesMagic) + bytes({2, 0, 0, 0, 9, 9, 9, 9});  // reserved not read
  std::string v3 = good;
  v3[8] = 3;
  std::string v0 = good;
  v0[8] = 0;
  struct Case {
    std::string image;
    std::string error;  // empty: accepted
  };
  // Fifteen bytes hold the whole magic but not the whole header, and they give the same error as a
  // wrong magic. Version 0 is accepted, so only newer versions are refused.
  const Case cases[] = {
      {good, ""},
      {v0, ""},
      {good.substr(0, 15), "topology: bad or missing magic"},
      {"", "topology: bad or missing magic"},
      {std::string(kSlugsMagic) + good.substr(8), "topology: bad or missing magic"},
      {v3, "topology: version 3 newer than supported 2"},
  };
  for (const Case& c : cases) {
    const Status st = check_header(c.image, kNodesMagic);
    EXPECT_EQ(st.ok() ? "" : st.error().message, c.error);
    if (!st.ok()) {
      EXPECT_EQ(st.error().kind, ErrorKind::kInvalidData);
    }
  }

  // from_slices reports the first bad header in file order.
  const TopologyBlob b = must_build({node("a")}, {});
  // With two images damaged the error has to name nodes.bin, the earlier one. from_slices puts the
  // name of the image where check_header alone says topology.
  TopologyBlob both = b;
  both.nodes.resize(15);
  set_u32(&both.dict, 8, 7);
  EXPECT_EQ(view_of(both).error().message, "nodes.bin: bad or missing magic");
  TopologyBlob dict_only = b;
  set_u32(&dict_only.dict, 8, 7);
  EXPECT_EQ(view_of(dict_only).error().message, "dict.bin: version 7 newer than supported 2");
  TopologyBlob rev_only = b;
  rev_only.adj_rev[0] = 'X';
  EXPECT_EQ(view_of(rev_only).error().message, "adj_rev.bin: bad or missing magic");
}

// nodes.bin versions 0 and 1: 24-byte records, ids from the keys.
TEST(Topology, LegacyNodeRecords) {
  // The other images come from this current build, and only nodes.bin is written by hand below.
  // The second key holds the byte FF and is not UTF-8, so no id is taken from it and its record
  // reads back with id 0.
  const TopologyBlob b = must_build({node("users/a"), node("bad\xFF")}, {});
  for (uint32_t version : {0u, 1u}) {
    SCOPED_TRACE(version);
    std::string nodes = std::string(kNodesMagic);
    put_u32(&nodes, version);
    put_u32(&nodes, 0);
    put_u64(&nodes, 2);
    // A record is 8 + 4 * 4 = 24 bytes and holds no id. Its last four bytes must not turn up in
    // any field compared below.
    for (uint32_t i = 0; i < 2; ++i) {
      put_u64(&nodes, 1000 + i);  // payload offset
      put_u32(&nodes, 10 + i);    // length
      put_u32(&nodes, i);         // collection
      put_u32(&nodes, kNoIndex);  // spatial
      put_u32(&nodes, 0xDEADBEEF);
    }
    Result<TopologyView> view = TopologyView::from_slices(nodes, b.adj_fwd, b.adj_rev, b.idx, b.slugs, b.dict);
    ASSERT_TRUE(view.ok()) << view.error().message;
    EXPECT_EQ(view->node_record(0), (NodeRecord{seahash("users/a"), 1000, 10, 0, kNoIndex}));
    EXPECT_EQ(view->node_record(1), (NodeRecord{0, 1001, 11, 1, kNoIndex}));
    EXPECT_EQ(*slug_in(b.slugs, 2, 1), std::nullopt);  // not UTF-8

    nodes.resize(nodes.size() - 1);  // the last record is cut
    EXPECT_FALSE(TopologyView::from_slices(nodes, b.adj_fwd, b.adj_rev, b.idx, b.slugs, b.dict).ok());
  }
}

TEST(Topology, NameLengthLimits) {
  // Names are stored behind a 16-bit length, so 65535 bytes is the most that fits; a length of
  // 65536 would be cut to 0.
  const std::string longest(65535, 'x'), too_long(65536, 'x');
  const TopoNode a = node("a", longest);
  const TopologyBlob b = must_build({a}, {edge(a, a, longest)});
  Result<TopologyView> view = view_of(b);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->collection_names(), std::vector<std::string>{longest});
  EXPECT_EQ(view->edge_type_names(), std::vector<std::string>{longest});

  Result<TopologyBlob> bad_coll = build(std::vector<TopoNode>{node("a", too_long)}, {});
  ASSERT_FALSE(bad_coll.ok());
  EXPECT_EQ(bad_coll.error().kind, ErrorKind::kInvalidInput);
  EXPECT_FALSE(build(std::vector<TopoNode>{a}, std::vector<TopoEdge>{edge(a, a, too_long)}).ok());
  // A skipped edge's name is never written, so it does not count.
  EXPECT_TRUE(build(std::vector<TopoNode>{a}, std::vector<TopoEdge>{edge(a, node("z"), too_long)}).ok());
}

TEST(Topology, DictNamesKeepInvalidUtf8AsReplacement) {
  std::string dict = std::string(kDictMagic) + bytes({2, 0, 0, 0, 0, 0, 0, 0});
  put_u32(&dict, 2);
  // The first literal is split before b, which would otherwise be read as another hex digit of the
  // escape. The stray byte FF and the unfinished sequence F0 9F 98 each become a single
  // replacement character.
  for (std::string name : {std::string("a\xFF" "b"), std::string("\xF0\x9F\x98")}) {
    put_u16(&dict, static_cast<uint16_t>(name.size()));
    dict += name;
  }
  put_u32(&dict, 1);
  put_u16(&dict, 2);
  dict += "\xC3\xA9";
  Result<StringTable> first = read_string_table(dict, 16);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->names, (std::vector<std::string>{"a\xEF\xBF\xBD" "b", "\xEF\xBF\xBD"}));
  // The end of a table counts stored bytes, not the longer text after replacement: the first name
  // takes 3 bytes in the image and 5 once read.
  Result<StringTable> second = read_string_table(dict, first->end);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->names, std::vector<std::string>{"\xC3\xA9"});
  EXPECT_EQ(second->end, dict.size());
}

// Damage behind valid headers: each case must be refused as invalid data.
TEST_F(TopologyGraph, RefusesDamagedImages) {
  // Block 0 starts here. The offset is passed to each case as an argument because a lambda that
  // captured it would not convert to the function pointer in Case.
  const size_t block0 = u64_at(blob_.adj_fwd, 32);
  struct Case {
    const char* name;
    void (*damage)(TopologyBlob*, size_t block0);
  };
  // The huge node count is 2^61 - 1, which overflows 64 bits when multiplied by a record size. The
  // huge edge count decodes to 16 * 2^56 = 2^60. An empty block is refused because even a node
  // without edges has its byte 0. In the widths case the deltas 2, 2^64 - 1 and 0 take 10 bytes;
  // the control byte FF claims 24, which leaves 10 bytes where types and metas need 24.
  const Case cases[] = {
      {"nodes.bin without count", [](TopologyBlob* b, size_t) { b->nodes.resize(20); }},
      {"node count past records", [](TopologyBlob* b, size_t) { set_u64(&b->nodes, 16, 5); }},
      {"node count huge", [](TopologyBlob* b, size_t) { set_u64(&b->nodes, 16, ~0ULL / 8); }},
      {"name count huge", [](TopologyBlob* b, size_t) { set_u32(&b->dict, 16, 0xFFFFFFFF); }},
      {"name runs past end", [](TopologyBlob* b, size_t) { b->dict.resize(b->dict.size() - 1); }},
      {"second table missing", [](TopologyBlob* b, size_t) { b->dict.resize(b->dict.size() - 18); }},
      {"slug offsets backwards", [](TopologyBlob* b, size_t) { set_u64(&b->slugs, 32, 0); }},
      {"slug offset past end", [](TopologyBlob* b, size_t) { set_u64(&b->slugs, 32, b->slugs.size() + 1); }},
      {"slug offset into table", [](TopologyBlob* b, size_t) { set_u64(&b->slugs, 24, 16); }},
      {"slug table cut", [](TopologyBlob* b, size_t) { b->slugs.resize(40); }},
      {"block offset into table", [](TopologyBlob* b, size_t) { set_u64(&b->adj_fwd, 32, 24); }},
      {"block offset past end", [](TopologyBlob* b, size_t) { set_u64(&b->adj_fwd, 40, 1ULL << 40); }},
      {"empty block", [](TopologyBlob* b, size_t b0) { set_u64(&b->adj_fwd, 40, b0); }},
      {"block ends in metas", [](TopologyBlob* b, size_t) { set_u64(&b->adj_fwd, 40, u64_at(b->adj_fwd, 40) - 1); }},
      {"count huge", [](TopologyBlob* b, size_t b0) { b->adj_fwd.replace(b0, 9, "\x80\x80\x80\x80\x80\x80\x80\x80\x10"); }},
      {"count unterminated", [](TopologyBlob* b, size_t b0) { set_u64(&b->adj_fwd, 40, b0 + 1); b->adj_fwd[b0] = '\x83'; }},
      {"widths run past data", [](TopologyBlob* b, size_t b0) { b->adj_fwd[b0 + 1] = '\xFF'; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopologyBlob b = blob_;
    c.damage(&b, block0);
    // Some damage is found on opening and the rest only when a key or block is read, so both
    // stages feed st. The loop ends after the first position that gives an error.
    Result<TopologyView> view = view_of(b);
    Status st;
    if (!view.ok()) {
      st = view.error();
    } else {
      for (uint64_t i = 0; i < 4 && st.ok(); ++i) {
        if (auto key = slug_in(b.slugs, 4, i); !key.ok()) st = key.error();
        if (auto e = TopologyView::edges_of(b.adj_fwd, i, 4); !e.ok()) st = e.error();
      }
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::kInvalidData);
    EXPECT_EQ(st.error().message.rfind("topology: ", 0), 0u) << st.error().message;
  }
}

// A random graph with a hub whose lists span many decode chunks, checked
// against the lists in edge order (neighbours going down wrap around).
TEST(Topology, RandomGraphRoundTrip) {
  std::mt19937_64 rng(42);
  const size_t n = 3000;
  std::vector<TopoNode> nodes;
  const std::string colls[] = {"c0", "c1", "c2", "c3", "c4", "c5", "c6"};
  for (size_t i = 0; i < n; ++i) nodes.push_back(node(std::to_string(rng()), colls[i % 7]));
  std::vector<TopoEdge> es;
  for (size_t e = 0; e < 20000; ++e) {
    // Every fourth edge leaves position 5, which makes 5000 of the 20000. The random sources add a
    // few more, hence the check for more than 5000 at the end.
    const size_t from = e % 4 == 0 ? 5 : rng() % n, to = rng() % n;
    es.push_back(edge(nodes[from], nodes[to], colls[e % 3],
                      e % 2 ? std::optional<std::string>(std::to_string(e)) : std::nullopt));
  }
  const TopologyBlob b = must_build(nodes, es);
  Result<TopologyView> view = view_of(b);
  ASSERT_TRUE(view.ok());

  std::unordered_map<uint64_t, uint64_t> position;
  for (size_t i = 0; i < n; ++i) position[nodes[i].id] = i;
  std::vector<std::vector<EdgeRec>> fwd(n), rev(n);
  uint32_t meta = 0;
  for (size_t e = 0; e < es.size(); ++e) {
    const uint64_t from = position.at(es[e].from), to = position.at(es[e].to);
    const auto type = static_cast<uint32_t>(std::find(view->edge_type_names().begin(), view->edge_type_names().end(),
                                                      es[e].edge_type) - view->edge_type_names().begin());
    // Only edges with metadata use up a number, counted in edge order, and both directions of an
    // edge carry the same one.
    const uint32_t m = es[e].meta ? meta++ : kNoIndex;
    fwd[from].push_back({to, type, m});
    rev[to].push_back({from, type, m});
  }
  std::vector<EdgeRec> got;
  for (size_t i = 0; i < n; ++i) {
    // got is reused for every list, so each call also has to replace what the call before left in
    // it.
    ASSERT_TRUE(TopologyView::edges_of(b.adj_fwd, i, n, &got).ok());
    ASSERT_EQ(got, fwd[i]) << i;
    ASSERT_TRUE(TopologyView::edges_of(b.adj_rev, i, n, &got).ok());
    ASSERT_EQ(got, rev[i]) << i;
  }
  EXPECT_GT(fwd[5].size(), 5000u);
}

// From lists, each list keeps its order and each entry reads back as the
// edge it lists: names in the order the outgoing lists are read, texts in key
// order (keys given against edge order here). An entry naming an unknown id
// is left out; an incoming entry without an outgoing one is kept. A text that
// reads back different the second time fails the call.
TEST(Topology, EdgeListsReadBackAsListed) {
  std::mt19937_64 rng(11);
  const size_t n = 500;
  std::vector<TopoNode> nodes;
  for (size_t i = 0; i < n; ++i) nodes.push_back(node("k/" + std::to_string(rng())));
  // Positions refer to this order. Both tests that call build_into sort their nodes by id first.
  std::sort(nodes.begin(), nodes.end(), [](const TopoNode& a, const TopoNode& b) { return a.id < b.id; });
  std::vector<TopoEnd> ends{{seahash("gone/1"), "gone/1"}};
  const TopoNode unknown = node("nobody");
  std::vector<TopoEdge> es;
  for (size_t e = 0; e < 4000; ++e) {
    // Edge 7 has a text, since 7 % 3 is 1. Skipping the edge must drop that text as well, although
    // its key is among those given.
    const TopoNode& to = e == 7 ? unknown : nodes[rng() % n];
    es.push_back(edge(nodes[rng() % n], to, "t" + std::to_string(rng() % 5),
                      e % 3 ? std::optional<std::string>("{\"e\":" + std::to_string(e) + "}") : std::nullopt));
  }
  es.push_back({ends[0].id, nodes[0].id, "t9", "{}"});
  std::vector<uint32_t> keys;
  // Keys fall while the edge index rises, and they go in steps of 2. The stored indexes therefore
  // have to follow the keys rather than the edges, and close the gaps.
  for (size_t i = 0; i < es.size(); ++i) keys.push_back(static_cast<uint32_t>(2 * (es.size() - i)));
  ListsOf lists(es, keys);
  lists.in[0].push_back({nodes[1].id, 0, kNoIndex});  // no outgoing entry lists it
  auto view = [&](size_t i) { return TopoNodeView{nodes[i].id, nodes[i].slug}; };
  TopologyBlob b;
  Status st = lists.build_into(n, view, ends, [&](size_t image, std::string& piece, bool) -> Status {
    topology_image(b, image)->append(piece);
    return {};
  });
  ASSERT_TRUE(st.ok()) << st.error().message;
  Result<TopologyView> v = view_of(b);
  ASSERT_TRUE(v.ok()) << v.error().message;

  // One position more than there are nodes, for the single end behind them.
  const size_t k = n + 1;
  auto position = [&](uint64_t id) -> std::optional<uint64_t> {
    if (id == ends[0].id) return n;
    for (size_t i = 0; i < n; ++i) {
      if (nodes[i].id == id) return i;
    }
    return std::nullopt;
  };
  auto text_at = [&](uint32_t m) {
    return b.edgemeta.substr(u64_at(b.edgemeta, 24 + 8 * m), u64_at(b.edgemeta, 32 + 8 * m) - u64_at(b.edgemeta, 24 + 8 * m));
  };
  std::vector<std::string> first_names;
  std::vector<std::pair<uint32_t, uint32_t>> key_and_meta;
  for (const bool outgoing : {true, false}) {
    for (size_t o = 0; o < lists.ids.size(); ++o) {
      const std::optional<uint64_t> p = position(lists.ids[o]);
      if (!p) continue;  // the unknown id
      std::vector<EdgeRec> got = edges(outgoing ? b.adj_fwd : b.adj_rev, *p, k);
      size_t j = 0;
      for (const ListedEdge& e : (outgoing ? lists.out : lists.in)[o]) {
        const std::optional<uint64_t> other = position(e.other);
        if (!other) continue;
        ASSERT_LT(j, got.size());
        EXPECT_EQ(got[j].target, *other);
        EXPECT_EQ(v->edge_type_names().at(got[j].type_idx), lists.types[e.type]);
        if (e.meta == kNoIndex) {
          EXPECT_EQ(got[j].meta_idx, kNoIndex);
        } else {
          EXPECT_EQ(text_at(got[j].meta_idx), lists.text_of.at(e.meta));
          // Only the outgoing pass collects pairs, because the same edge comes up again in the
          // incoming lists and would be counted twice.
          if (outgoing) key_and_meta.emplace_back(e.meta, got[j].meta_idx);
        }
        ++j;
      }
      // The bound inside the loop catches a missing entry; this catches an extra one.
      EXPECT_EQ(j, got.size());
    }
  }
  // Names as the outgoing lists are met position by position.
  std::vector<std::string> names;
  for (size_t p = 0; p < k; ++p) {
    for (const EdgeRec& e : edges(b.adj_fwd, p, k)) {
      const std::string& name = v->edge_type_names()[e.type_idx];
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  EXPECT_EQ(names, v->edge_type_names());
  // Texts by key.
  std::sort(key_and_meta.begin(), key_and_meta.end());
  // Sorted by key, the stored indexes must read 0, 1, 2 and so on without a gap.
  for (size_t i = 0; i < key_and_meta.size(); ++i) EXPECT_EQ(key_and_meta[i].second, i);
  EXPECT_EQ(u64_at(b.edgemeta, 16), key_and_meta.size());

  lists.changing = true;
  // The sink drops every piece, since only the status matters here.
  st = lists.build_into(n, view, ends, [](size_t, std::string&, bool) -> Status { return {}; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "topology: a text changed while it was written");
}

// Images large enough to come in pieces: the sink sees one image at a time,
// the per-node images in several pieces, and the joined pieces read back as
// the graph given. One collection has dense ranks in shuffled order (member
// positions going down wrap around), one sparse ranks, one dense ranks with
// ties (kept in position order), one a single member.
TEST(Topology, LargeImagesComeInPiecesThatJoinUp) {
  std::mt19937_64 rng(7);
  const size_t n = 70000;
  std::vector<TopoNode> nodes;
  std::vector<uint64_t> dense(n);
  for (size_t i = 0; i < n; ++i) dense[i] = i;
  std::shuffle(dense.begin(), dense.end(), rng);
  for (size_t i = 0; i < n; ++i) {
    // Position 17 is alone in its collection. Of the others a third are in dense, a third in
    // sparse and a sixth in ties, and those where i % 6 is 5 have no collection.
    const char* coll = i == 17 ? "one" : i % 3 == 0 ? "dense" : i % 3 == 1 ? "sparse" : i % 6 == 2 ? "ties" : "";
    TopoNode t = node("key/" + std::to_string(rng()) + std::string(i % 40, 'k'), coll);
    // The dense ranks come from a permutation of 0 to 69999, so none repeats. The ties draw from
    // 500 ranks for some 11,700 members, about 23 to a rank. The sparse ranks spread over values
    // below 2^44.
    t.member_rank = i % 3 == 0 ? dense[i] : i % 6 == 2 ? rng() % 500 : rng() >> 20;
    if (i % 1000 == 0) t.spatial_meta = kSpatialD;
    nodes.push_back(std::move(t));
  }
  // Sorting after the collections are dealt out scatters their members over the positions, so
  // member lists follow no regular step.
  std::sort(nodes.begin(), nodes.end(), [](const TopoNode& a, const TopoNode& b) { return a.id < b.id; });
  std::vector<TopoEdge> es;
  for (size_t e = 0; e < 5000; ++e) {
    es.push_back(edge(nodes[rng() % n], nodes[rng() % n], e % 2 ? "a" : "b",
                      e % 3 ? std::optional<std::string>(std::to_string(e)) : std::nullopt));
  }
  std::vector<TopoEnd> ends{{seahash("gone/1"), "gone/1"}};
  es.push_back({nodes[3].id, ends[0].id, "a", std::nullopt});
  // Lists number names as their sources come and texts by key: with the
  // edges by source and keys in edge order, as a list in edge order does.
  std::unordered_map<uint64_t, size_t> source_at{{ends[0].id, n}};
  for (size_t i = 0; i < n; ++i) source_at[nodes[i].id] = i;
  // The sort has to be stable: edges of one source must keep their order, because each list is
  // compared entry by entry.
  std::stable_sort(es.begin(), es.end(),
                   [&](const TopoEdge& a, const TopoEdge& b) { return source_at.at(a.from) < source_at.at(b.from); });

  TopologyBlob joined;
  std::vector<size_t> pieces(9, 0);
  std::vector<size_t> order;
  // An image is open from its first piece until a piece arrives with last set. Only then may
  // another begin, and none may begin twice.
  bool open = false;
  auto view = [&](size_t i) {
    const TopoNode& t = nodes[i];
    // The view points into nodes, at least for the spatial summary, so the vector must not change
    // while build_into runs.
    return TopoNodeView{t.id, t.slug, t.collection, t.payload_offset, t.payload_len,
                        t.spatial_meta ? &*t.spatial_meta : nullptr, t.member_rank};
  };
  ListsOf lists(es);
  Status st = lists.build_into(n, view, ends, [&](size_t image, std::string& piece, bool last) -> Status {
    if (!open) {
      EXPECT_TRUE(std::find(order.begin(), order.end(), image) == order.end()) << image;
      order.push_back(image);
    }
    EXPECT_EQ(order.back(), image);
    // A piece must stay below 2 MiB. Even idx.bin, with 24 + 16 * 70000 = 1120024 bytes, is
    // expected in two or more pieces below.
    EXPECT_LT(piece.size(), size_t{2} << 20);
    ++pieces[image];
    topology_image(joined, image)->append(piece);
    open = !last;
    return {};
  });
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_FALSE(open);
  EXPECT_EQ(order.size(), 9u);
  for (size_t image : {kNodesImage, kIdxImage, kSlugsImage}) EXPECT_GE(pieces[image], 2u) << image;

  // The same bytes as the images made whole.
  TopologyBlob whole = must_build_with_ends(nodes, es, ends);
  // The bytes can only agree because es is sorted by source: build then numbers type names and
  // texts in the same order as the lists do.
  for (size_t image = 0; image < 9; ++image) {
    EXPECT_EQ(*topology_image(joined, image), *topology_image(whole, image)) << image;
  }

  Result<TopologyView> v = view_of(joined);
  ASSERT_TRUE(v.ok()) << v.error().message;
  ASSERT_EQ(v->node_count(), n);
  std::vector<std::vector<uint64_t>> expected(v->collection_names().size());
  for (size_t i = 0; i < n; ++i) {
    const std::optional<NodeRecord> r = v->node_record(i);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->id, nodes[i].id);
    ASSERT_EQ(r->payload_offset, nodes[i].payload_offset);
    ASSERT_EQ(r->payload_len, nodes[i].payload_len);
    Result<std::optional<std::string_view>> key = slug_in(joined.slugs, n + ends.size(), i);
    ASSERT_TRUE(key.ok() && key->has_value());
    ASSERT_EQ(**key, nodes[i].slug);
    ASSERT_EQ(u64_at(joined.idx, 24 + 16 * i), nodes[i].id);
    // The nodes are already in id order, so entry i of the sorted index has to name position i.
    ASSERT_EQ(u64_at(joined.idx, 32 + 16 * i), i);
    if (!nodes[i].collection.empty()) {
      ASSERT_NE(r->coll_idx, kNoIndex);
      ASSERT_EQ(v->collection_names()[r->coll_idx], nodes[i].collection);
      expected[r->coll_idx].push_back(i);
    }
  }
  Result<std::optional<std::string_view>> end = slug_in(joined.slugs, n + ends.size(), n);
  ASSERT_TRUE(end.ok() && end->has_value());
  EXPECT_EQ(**end, "gone/1");
  for (size_t c = 0; c < expected.size(); ++c) {
    // Positions were appended in rising order, and the stable sort keeps them so among equal
    // ranks, which is the order required of the ties.
    std::stable_sort(expected[c].begin(), expected[c].end(),
                     [&](uint64_t a, uint64_t b) { return nodes[a].member_rank < nodes[b].member_rank; });
    std::vector<uint64_t> got;
    ASSERT_TRUE(members_of(joined.collections, c, &got).ok());
    EXPECT_EQ(got, expected[c]) << v->collection_names()[c];
  }
  // The adjacency images equal those made whole from the lists in edge order.
  std::unordered_map<uint64_t, uint64_t> position{{ends[0].id, n}};
  for (size_t i = 0; i < n; ++i) position[nodes[i].id] = i;
  // The additional list belongs to the end at position n.
  std::vector<std::vector<EdgeRec>> fwd(n + 1), rev(n + 1);
  uint32_t meta = 0;
  const std::vector<std::string>& types = v->edge_type_names();
  for (const TopoEdge& e : es) {
    const auto type = static_cast<uint32_t>(std::find(types.begin(), types.end(), e.edge_type) - types.begin());
    const uint32_t m = e.meta ? meta++ : kNoIndex;
    fwd[position.at(e.from)].push_back({position.at(e.to), type, m});
    rev[position.at(e.to)].push_back({position.at(e.from), type, m});
  }
  // Lays the lists end to end, with list i between offsets[i] and offsets[i + 1]. That takes one
  // offset more than there are lists, and an empty list repeats the offset before it.
  auto whole_csr = [](std::string_view magic, const std::vector<std::vector<EdgeRec>>& lists) {
    std::vector<EdgeRec> all;
    std::vector<uint64_t> offsets{0};
    for (const std::vector<EdgeRec>& list : lists) {
      all.insert(all.end(), list.begin(), list.end());
      offsets.push_back(all.size());
    }
    return serialize_csr(magic, all, offsets);
  };
  EXPECT_EQ(joined.adj_fwd, whole_csr(kAdjFwdMagic, fwd));
  EXPECT_EQ(joined.adj_rev, whole_csr(kAdjRevMagic, rev));
}

// Truncated and bit-flipped images must be refused or read, never crash or
// read out of bounds (run under the sanitizers).
class TopologyFuzz : public TopologyGraph {
 protected:
  // Walks everything a loader reads; returns whether all of it was accepted.
  static bool walk(const TopologyBlob& b) {
    Result<TopologyView> view = view_of(b);
    if (!view.ok()) return false;
    bool ok = true;
    const uint64_t n = view->node_count();
    std::vector<EdgeRec> out;
    // The loop includes n itself, one position too far, so that the out-of-range answers are tried
    // as well. The cap of 64 keeps a large node count from making each walk long.
    for (uint64_t i = 0; i <= std::min<uint64_t>(n, 64); ++i) {
      Result<std::optional<std::string_view>> key = slug_in(b.slugs, n, i);
      if (key.ok() && key->has_value()) ok &= seahash(**key) != 1;  // touch the bytes
      ok &= key.ok();
      (void)view->node_record(i);
      ok &= TopologyView::edges_of(b.adj_fwd, i, n, &out).ok();
      ok &= TopologyView::edges_of(b.adj_rev, i, n, &out).ok();
    }
    return ok;
  }

  static std::string* image(TopologyBlob* b, int which) {
    // This order fixes the numbers the tests use; 3 is idx.bin.
    std::string* images[] = {&b->nodes, &b->adj_fwd, &b->adj_rev, &b->idx, &b->slugs, &b->dict};
    return images[which];
  }
};

TEST_F(TopologyFuzz, TruncatedImages) {
  // The intact images have to pass first, or the refusals counted below would say nothing about
  // the cuts.
  ASSERT_TRUE(walk(blob_));
  for (int which = 0; which < 6; ++which) {
    const size_t size = image(&blob_, which)->size();
    size_t refused = 0;
    for (size_t cut = 0; cut < size; ++cut) {
      TopologyBlob b = blob_;
      image(&b, which)->resize(cut);
      // Asks the string to give up spare capacity, so that a read past the cut does not land
      // unnoticed in memory the string still owns.
      image(&b, which)->shrink_to_fit();
      refused += !walk(b);
    }
    // idx.bin is only header-checked; every other cut loses something read.
    EXPECT_EQ(refused, which == 3 ? 16u : size) << which;
  }
}

TEST_F(TopologyFuzz, BitFlippedImages) {
  std::mt19937_64 rng(2024);
  size_t refused = 0, runs = 0;
  for (int which = 0; which < 6; ++which) {
    for (int round = 0; round < 3000; ++round) {
      TopologyBlob b = blob_;
      std::string* img = image(&b, which);
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int f = 0; f < flips; ++f) {
        // Mostly behind the header, where the checks are structural.
        const size_t at = round % 4 == 0 ? rng() % img->size() : 16 + rng() % (img->size() - 16);
        (*img)[at] = static_cast<char>((*img)[at] ^ (1u << (rng() % 8)));
      }
      img->shrink_to_fit();
      refused += !walk(b);
      ++runs;
    }
  }
  // Both outcomes have to occur. Flips behind the header of idx.bin are accepted, since walk reads
  // nothing there; if every run were refused, reading altered images to the end would go untested.
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, runs);
}

}  // namespace
}  // namespace velkora::storage
