// The approximate nearest-neighbour graph over the vectors of one field: a
// hierarchical navigable small-world graph linked by cosine distance, and
// searched by it (or, through search_where, by squared L2 or the dot
// product, with a filter on the nodes answered).
//
// Searches by squared L2 and by the dot product walk other graphs over the
// same nodes, linked for those measures (NormBands, LinkMeasure::kLifted):
// the graph builds them on the first such search and keeps them current
// from then on. They are never part of the form, so a graph read back
// builds them again when asked.
//
// Layout. Every id the graph knows has a dense 32-bit slot, and every slot
// one fixed-size block: the node's vector (a copy) with its norm, then its
// layer-0 list as slots. Lists above layer 0 sit apart, per slot. A search
// measures from the blocks and reads the VectorAccess it is given only for
// ids without a copy: nodes whose vector had another length than the
// graph's first, nodes of a graph taken from a form without vectors, and
// ids that are only linked to.
//
// Links are directed: pruning may drop the link back. A list may name ids
// that are not nodes (a form from outside may name any id): they keep a
// slot without lists while linked, and searches measure them through the
// VectorAccess and follow no links from them.
//
// Removal. A removed node stays in its slot as a tombstone, with its copy
// and its lists: searches walk through it but never answer it, and
// insertions link no node to it. Once the tombstones pass a quarter of the
// nodes the graph is tidied: every list that names one keeps its other
// links and takes, by the neighbour heuristic against them, from the links
// of the tombstones it named; the tombstones' slots are freed, and a node
// that lost a link gaining none, or that no walk reaches, gets one from its
// nearest neighbour. The lists are then about as insertions among the
// remaining nodes would have chosen them. When the tombstones outnumber the
// nodes (tidying held back while a statement removed most of them), the
// graph is built again over the remaining nodes instead. A graph written
// names no tombstone: its lists are written as tidying would choose them.
// A node inserted again with another vector is removed and inserted anew.
//
// Not thread-safe: searches borrow the graph shared, insertion and removal
// need it exclusively.
#ifndef VELKORA_VECTOR_HNSW_GRAPH_H_
#define VELKORA_VECTOR_HNSW_GRAPH_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "storage/vector_access.h"
#include "vector/hnsw_form.h"

namespace velkora::vector {

class NormBands;

// A node id with its distance to a base vector (the query, or in pruning
// the node whose list is pruned).
struct Cand {
  uint64_t id;
  float dist;
};

// Heap orders ("a ranks below b"). Nearest-first: the smaller distance
// ranks higher, at equal distance the larger id. Furthest-first: the larger
// distance ranks higher, at equal distance the smaller id.
inline bool min_cand_below(const Cand& a, const Cand& b) {
  if (a.dist > b.dist) return true;
  if (a.dist < b.dist) return false;
  return a.id < b.id;
}
inline bool max_cand_below(const Cand& a, const Cand& b) {
  if (a.dist < b.dist) return true;
  if (a.dist > b.dist) return false;
  return a.id > b.id;
}

// The beam with which graphs linked by kLifted link their nodes, whatever
// the field's own.
inline constexpr size_t kLiftedEfConstruction = 200;

// The measure a search ranks by. kDot ranks by the negated dot product.
enum class SearchMetric : uint8_t { kCosine, kL2, kDot };

// The measure a graph's links are chosen by. kLifted: squared L2 between the
// vectors each lengthened by one component, sqrt(P - |v|^2), with P the
// largest squared norm when the graph was built (the component is 0 for
// longer vectors). The lengthened vectors then share one norm, so a query
// lengthened by 0 lies nearest to those of the largest dot product; and
// vectors near by squared L2 stay near.
enum class LinkMeasure : uint8_t { kCosine, kLifted };

class HnswGraph {
 public:
  using Layers = HnswForm::Layers;

  // An empty graph: m' = m clamped to [2, kMaxHnswM], m_max0 = 2m',
  // level_mult = 1 / ln m', linked by cosine distance.
  static HnswGraph with_m(size_t m);

  // A graph over every id of `order`, inserted in that order with
  // insert_node (the vectors are read through `vectors`), linked by
  // `link` (for kLifted, P is taken over those vectors first).
  static HnswGraph build(size_t m, size_t ef_construction, const VectorAccess& vectors,
                         std::span<const uint64_t> order, LinkMeasure link = LinkMeasure::kCosine);
  // The same over an in-memory map, in the map's iteration order.
  static HnswGraph build(size_t m, size_t ef_construction, const MemoryVectors& vectors);

  // The graph of `form`, whose m, m_max0 and level multiplier are taken as
  // they are (the capacities clamped as with_m clamps them; check a form
  // from outside with defect() first); a list longer than its capacity
  // keeps its first ids. Nodes get a copy of the vector `vectors` holds for
  // them, when it has the length of the first one found.
  static HnswGraph from_form(const HnswForm& form, const VectorAccess* vectors = nullptr);
  // The plain data: nodes, their lists as ids, the entry point.
  HnswForm form() const;

  HnswGraph(const HnswGraph& other);
  HnswGraph& operator=(const HnswGraph& other);
  HnswGraph(HnswGraph&&) noexcept;
  HnswGraph& operator=(HnswGraph&&) noexcept;
  ~HnswGraph();

  LinkMeasure link_measure() const { return link_; }
  uint64_t m() const { return m_; }            // link capacity above layer 0
  uint64_t m_max0() const { return m_max0_; }  // link capacity on layer 0
  double level_mult() const { return level_mult_; }
  // (node id, top layer); none while the graph is empty.
  const std::optional<std::pair<uint64_t, uint64_t>>& entry_point() const { return entry_point_; }
  // The number of nodes (tombstones are none).
  size_t size() const { return nodes_; }
  bool empty() const { return nodes_ == 0; }
  bool contains(uint64_t id) const;
  // The tombstones not yet tidied away.
  size_t tombstones() const { return graves_.size(); }
  // A node's lists as ids, as the form holds them (a list that names a
  // tombstone as tidy() would choose it); none for an id that is no node.
  std::optional<Layers> layers(uint64_t id) const;
  // The links of all lists, and those of them that lead to an id that is
  // no node and has no vector in `vectors`. A graph saved by a build that
  // took nodes out without mending the lists they left holds many.
  struct LinkCount {
    size_t all = 0;
    size_t dead = 0;
  };
  LinkCount count_links(const VectorAccess& vectors) const;
  // The bands that searches by `metric` (kL2 or kDot) walk, once a search
  // built them.
  const NormBands* bands(SearchMetric metric) const;

  // At most k node ids, nearest first: a greedy descent with a beam of 1 to
  // layer 1, then a beam of max(ef, k) on layer 0.
  std::vector<uint64_t> search(VectorView query, const VectorAccess& vectors, size_t k, size_t ef) const;

  // At most k nodes that `keep` accepts, nearest first by `metric`, with
  // their distances: the same descent, then a beam of max(ef, k) on layer 0
  // that holds accepted nodes only while the walk crosses the others too.
  // Fewer than k only when fewer accepted nodes are reachable. None when the
  // layer-0 search would compute more than `budget` distances. On a graph
  // linked by cosine, kL2 and kDot search its NormBands for the measure,
  // built first when there are none.
  std::optional<std::vector<Cand>> search_where(VectorView query, const VectorAccess& vectors, size_t k, size_t ef,
                                                SearchMetric metric, absl::FunctionRef<bool(uint64_t)> keep,
                                                size_t budget) const;

  // search_where accepting every node, without a budget.
  std::vector<Cand> search_by(VectorView query, const VectorAccess& vectors, size_t k, size_t ef,
                              SearchMetric metric) const;

  // The beam search of one layer from node `entry` by cosine distance: at
  // most max(ef, 1) candidates, ascending by distance to `query`. Empty when
  // the entry has no vector.
  std::vector<Cand> search_layer(VectorView query, uint64_t entry, size_t ef, size_t layer,
                                 const VectorAccess& vectors) const;

  // Links node `id` into every layer up to its drawn level: on each, at most
  // m neighbours chosen by the heuristic from a beam of ef_construction, each
  // of which links back (pruning its list by the heuristic when that passes
  // the layer's capacity). A node without a vector leaves the graph
  // unchanged, and so does a node inserted again with the vector its copy
  // holds; a node inserted again with another vector is removed and linked
  // anew at a newly drawn level.
  // With `tidy` false the tombstones wait for tidy_when_due().
  void insert_node(uint64_t id, const VectorAccess& vectors, size_t ef_construction, bool tidy = true);

  // Takes the node out of the graph: it becomes a tombstone, and the graph
  // is tidied when due (see above; with `tidy` false, not before
  // tidy_when_due()). `vectors` gives the vectors of nodes without a copy
  // (none: they drop out of the lists chosen again). When it was the entry
  // point, the node with the most lists takes over.
  void remove(uint64_t id, const VectorAccess* vectors = nullptr, bool tidy = true);

  // Tidies the graph (see above) now: afterwards no list names a
  // tombstone, or an id that is no node and has no vector in `vectors`.
  // Stops early, leaving what is left for later, when the running call is
  // stopped (interrupt::poll).
  void tidy(const VectorAccess& vectors);
  // tidy() once the tombstones pass their share of the nodes; the same for
  // the bands.
  void tidy_when_due(const VectorAccess& vectors);
  // Whether tidy_when_due() would tidy anything.
  bool tidy_due() const;

  // Gives every node that a walk on layer 0 from the entry point does not
  // reach a link from its nearest neighbour that one does (builds and
  // tidying do so themselves; a graph saved by an earlier build may hold
  // such nodes).
  void reach_every_node(const VectorAccess& vectors);

  // The level a node inserted now would get: a function of the id and the
  // node count only, capped at kMaxHnswLevel.
  size_t draw_level(uint64_t id) const;

  // The JSON form of form(), written from the graph directly: the lists as
  // tidy() would leave them (chosen from the copies), without links to ids
  // that are no node. A graph read back from it has no link that leads
  // nowhere.
  void write_json(std::string* out) const;
  // As above, calling `after_node(out)` behind each node's entry (which may
  // take the text written so far out of *out); once it answers false the
  // writing ends there, the text left unfinished.
  void write_json(std::string* out, absl::FunctionRef<bool(std::string*)> after_node) const;
  std::string to_json() const;

  // ---- Undo. After record_changes(), the state of every slot that a later
  // insertion or removal changes is kept (once), so that undo_changes() puts
  // the graph back exactly as it was; forget_changes() drops the record.
  // Recording again while recording changes nothing.
  void record_changes();
  bool recording() const;
  void undo_changes();
  void forget_changes();

  // A candidate by slot. Searches order them as Cand orders nodes, with
  // the ids of the slots breaking ties.
  struct SlotCand {
    float dist;
    uint32_t slot;
  };

 private:
  struct UndoLog;
  // Per slot: its lists (kGhost: only linked to; kFree: unused).
  static constexpr uint8_t kGhost = 0xFE;
  static constexpr uint8_t kFree = 0xFF;
  static constexpr uint32_t kCopied = 1u << 31;  // block flag: the vector is in the block

  HnswGraph();
  void set_capacity(uint64_t m, uint64_t m_max0);
  // Fixes the length of the copies; only while no slot is in use.
  void set_dim(size_t dim);

  // Blocks (32-bit words): dim_ floats, the root of their squared norm, the
  // added component of kLifted (0 otherwise), the id (two words), then
  // layer 0's list: count | kCopied, m_max0 links. The arena and every block
  // start on a cache line.
  static constexpr size_t kHeadWords = 4;
  uint32_t* block(uint32_t s) { return arena_.get() + size_t{s} * stride_; }
  const uint32_t* block(uint32_t s) const { return arena_.get() + size_t{s} * stride_; }
  const float* vec_of(uint32_t s) const { return reinterpret_cast<const float*>(block(s)); }
  float root_of(uint32_t s) const { return reinterpret_cast<const float*>(block(s))[dim_]; }
  float lift_of(uint32_t s) const { return reinterpret_cast<const float*>(block(s))[dim_ + 1]; }
  uint64_t id_of(uint32_t s) const {
    const uint32_t* b = block(s) + dim_ + 2;
    return uint64_t{b[0]} | uint64_t{b[1]} << 32;
  }
  void set_id(uint32_t s, uint64_t id) {
    uint32_t* b = block(s) + dim_ + 2;
    b[0] = static_cast<uint32_t>(id);
    b[1] = static_cast<uint32_t>(id >> 32);
  }
  bool copied(uint32_t s) const { return (block(s)[dim_ + kHeadWords] & kCopied) != 0; }
  // Starts fetching a block's vector, head and list length.
  [[gnu::always_inline]] void fetch_head(uint32_t s) const {
    const char* p = reinterpret_cast<const char*>(block(s));
    for (size_t off = 0; off <= 4 * (dim_ + kHeadWords); off += 64) __builtin_prefetch(p + off);
  }
  // A list: its length, then the links. Layer 0 in the block, above apart.
  uint32_t* list(uint32_t s, size_t layer) {
    return layer == 0 ? block(s) + dim_ + kHeadWords : upper_[s].data() + (layer - 1) * (m_ + 1);
  }
  const uint32_t* list(uint32_t s, size_t layer) const {
    return layer == 0 ? block(s) + dim_ + kHeadWords : upper_[s].data() + (layer - 1) * (m_ + 1);
  }
  static uint32_t length(const uint32_t* l) { return l[0] & ~kCopied; }
  void set_length(uint32_t* l, uint32_t n) { l[0] = (l[0] & kCopied) | n; }
  // A slot with lists: a node or a tombstone.
  bool has_lists(uint32_t s) const { return lists_[s] < kGhost; }
  bool buried(uint32_t s) const { return buried_[s] != 0; }
  bool is_node(uint32_t s) const { return has_lists(s) && !buried(s); }
  size_t capacity(size_t layer) const { return static_cast<size_t>(layer == 0 ? m_max0_ : m_); }
  std::optional<VectorView> view_of(uint32_t s, const VectorAccess& vectors) const;

  // The slot of `id`, made a ghost slot when the id had none.
  uint32_t slot_for(uint64_t id);
  void ensure_room(size_t slots);
  void free_slot(uint32_t s);
  // Frees ghost slots no list names any more.
  void sweep_ghosts();
  // Makes node slot `s` a tombstone: its id is no node any more.
  void bury(uint32_t s);
  // Whether the tombstones passed their share of the nodes.
  bool due() const;
  // Chooses again every list that names a gone link, clearing in `lost`
  // the slots that a layer-0 list chosen again links to anew; false when
  // stopped on the way.
  bool choose_lists_again(const VectorAccess& vectors, std::vector<uint8_t>* lost);
  // Inserts the ids of `order` into this empty graph, read through
  // `vectors`; false when the running call stopped it part-way.
  bool insert_all(size_t ef_construction, const VectorAccess& vectors, std::span<const uint64_t> order);
  // Builds the graph again over its nodes (from their copies) in place;
  // leaves it as it is when the running call is stopped.
  void build_again(const VectorAccess& vectors);
  // The graph's vectors for a build again: the copies, else `vectors`'.
  class NodeVectors;
  // Takes `fresh`'s nodes and lists in place of its own (the bands stay);
  // undo puts the old ones back.
  void replace_with(HnswGraph fresh);
  // Whether slot `s` holds a copy equal to `v`.
  bool holds(uint32_t s, VectorView v) const;
  // Keeps slot `s` as it is now in the undo log (once per recording).
  void touch(uint32_t s);
  // Makes `s` a node with `lists` empty lists and the copy of `v`, if any.
  void reset_node(uint32_t s, size_t lists, std::optional<VectorView> v);

  // Per thread: the visited tags, heaps and lists of one search.
  struct Scratch;
  static Scratch& scratch();
  // The measures of the searches and of linking: the three of SearchMetric,
  // and squared L2 between lengthened vectors (LinkMeasure::kLifted).
  enum class Measure : uint8_t { kCosine, kL2, kDot, kLifted };
  // A query as the measures read it.
  struct Query {
    VectorView v;
    float root;     // sqrt of its squared norm (cosine)
    float lift;     // its added component (kLifted)
    bool same_len;  // as long as the copies: their norms apply
    const VectorAccess* vectors;
  };
  Query query_of(VectorView v, const VectorAccess& vectors) const;
  // The added component of a vector of squared norm `norm_sq`.
  float lift(float norm_sq) const { return std::sqrt(std::max(0.0f, top_norm_sq_ - norm_sq)); }
  // The distance by `M` from the query to slot `s`; false when `s` has no
  // vector.
  template <Measure M>
  bool measure(const Query& q, uint32_t s, float* d) const;
  // The beam search of one layer from slot `entry`: see search_where.
  template <Measure M, class Keep>
  bool beam(const Query& q, uint32_t entry, size_t ef, size_t layer, const Keep& keep, size_t budget,
            Scratch& sc, std::vector<SlotCand>* out) const;
  // Every node that `keep` accepts, measured, nearest first, into `out`.
  template <Measure M, class Keep>
  bool every_node(const Query& q, const Keep& keep, std::vector<SlotCand>* out) const;
  // The greedy descent to layer 1 and the beam search of layer 0 into
  // `out` (every node measured when they are no more than the beam holds);
  // see search_where.
  template <Measure M, class Keep>
  bool descend_and_search(const Query& q, size_t k, size_t ef, const Keep& keep, size_t budget, Scratch& sc,
                          std::vector<Cand>* out) const;
  // descend_and_search by `metric`.
  template <class Keep>
  bool search_metric(const Query& q, SearchMetric metric, size_t k, size_t ef, const Keep& keep, size_t budget,
                     std::vector<Cand>* out) const;
  // The bands a search by `metric` walks on a graph linked by cosine (built
  // now when there are none yet); none for kCosine, another link measure,
  // or a build the running call stopped (interrupt::poll).
  const NormBands* walked_bands(SearchMetric metric, const VectorAccess& vectors) const;
  // search_where on this graph itself, adding to *measured the distances
  // its layer-0 search computed.
  friend class NormBands;
  std::optional<std::vector<Cand>> search_counted(VectorView query, const VectorAccess& vectors, size_t k,
                                                  size_t ef, SearchMetric metric,
                                                  absl::FunctionRef<bool(uint64_t)> keep, size_t budget,
                                                  size_t* measured) const;
  // The slot where a greedy descent from the entry point starts, and the
  // layer: the recorded top, or the node's highest list when it holds fewer.
  std::optional<std::pair<uint32_t, size_t>> descent_start() const;
  // insert_node with links chosen by `L`.
  template <Measure L>
  void link_node(uint64_t id, VectorView v, const VectorAccess& vectors, size_t ef_construction);
  // Whether a link to slot `t` is to be replaced: a tombstone, or an id
  // that is no node and no answer either (no vector, or under kLifted any
  // slot only linked to).
  bool gone_link(uint32_t t, const VectorAccess& vectors) const;
  // Whether any link of slot `s`'s list on `layer` is gone.
  bool names_gone(uint32_t s, size_t layer, const VectorAccess& vectors) const;
  // The linking distance between two slots (both with vectors).
  float between(uint32_t a, VectorView va, uint32_t b, VectorView vb) const;
  // The candidates of choose_again into *found: slot `s`'s links on
  // `layer` that are not gone (first, in list order), `extra`, and the
  // links the tombstones it names hold on that layer (through tombstones
  // linked from those, a few steps deep).
  void gather_links(uint32_t s, size_t layer, std::span<const uint32_t> extra, const VectorAccess& vectors,
                    std::vector<uint32_t>* found) const;
  // Slot `t` as a candidate for slot `s`'s list (`own`: `s`'s vector); a
  // negative distance when `t` has no vector.
  SlotCand cand_of(uint32_t s, std::optional<VectorView> own, uint32_t t, const VectorAccess& vectors) const;
  // Slot `s`'s list on `layer` chosen again into *out, from the candidates
  // of gather_links: without `extra` (a list naming gone links), its links
  // that are not gone stay and the others join by the heuristic against
  // them; with `extra` (a full list taking more), the heuristic chooses
  // among all by distance to `s`'s vector. All while the layer's capacity
  // holds them.
  void choose_again(uint32_t s, size_t layer, std::span<const uint32_t> extra, const VectorAccess& vectors,
                    std::vector<uint32_t>* out) const;
  void set_list(uint32_t s, size_t layer, std::span<const uint32_t> links);
  // Gives a layer-0 link from its nearest neighbour that a walk from the
  // entry reaches (and that has none to it) to every node such a walk does
  // not reach, and to every node that lost a layer-0 link to a tombstone
  // without gaining one (`lost`, when given): choosing lists again leaves
  // no node unreachable, nor fewer ways to nodes far from others.
  void adopt(const std::vector<uint8_t>* lost, const VectorAccess& vectors);
  // The reached node nearest to slot `x` among those its layer-0 list
  // names that do not link to it; kNoSlot for none.
  uint32_t nearest_linker(uint32_t x, const std::vector<uint8_t>& reached, const VectorAccess& vectors) const;
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  // Slot `s`'s list on `layer` as the form holds it: chosen again from the
  // copies when it names a tombstone; the links to nodes, and with `ghosts`
  // those to ids only linked to.
  void written_list(uint32_t s, size_t layer, bool ghosts, std::vector<uint32_t>* out) const;
  // Makes the node with the most lists the entry point (none without nodes).
  void hand_over_entry();
  // Heap orders of slot candidates, as min_cand_below / max_cand_below.
  bool min_below(const SlotCand& a, const SlotCand& b) const {
    if (a.dist > b.dist) return true;
    if (a.dist < b.dist) return false;
    return id_of(a.slot) < id_of(b.slot);
  }
  bool max_below(const SlotCand& a, const SlotCand& b) const {
    if (a.dist < b.dist) return true;
    if (a.dist > b.dist) return false;
    return id_of(a.slot) > id_of(b.slot);
  }

  LinkMeasure link_ = LinkMeasure::kCosine;
  float top_norm_sq_ = 0.0f;  // P of kLifted
  uint64_t m_ = 2;
  uint64_t m_max0_ = 4;
  double level_mult_ = 0.0;
  std::optional<std::pair<uint64_t, uint64_t>> entry_point_;
  size_t nodes_ = 0;
  size_t ghosts_ = 0;
  size_t ef_build_ = 200;  // the beam of the last insertion, for builds again
  size_t dim_ = 0;     // floats per copy; 0 until the first copy
  size_t stride_ = 0;  // words per block, a multiple of 16
  size_t slots_ = 0;   // slots in use or free
  size_t room_ = 0;    // slots the arena holds
  struct FreeWords {
    void operator()(uint32_t* p) const;
  };
  std::unique_ptr<uint32_t[], FreeWords> arena_;
  std::vector<uint8_t> lists_;                 // per slot: list count, kGhost or kFree
  std::vector<uint8_t> buried_;                // per slot: 1 for a tombstone
  std::vector<uint32_t> graves_;               // the tombstones' slots
  std::vector<std::vector<uint32_t>> upper_;   // per slot: layers 1.., (1 + m) words each
  absl::flat_hash_map<uint64_t, uint32_t> slot_of_;
  std::vector<uint32_t> free_;
  std::unique_ptr<UndoLog> undo_;
  // The same nodes linked by kLifted for squared L2 (one band) and for the
  // dot product, once a search asked.
  mutable std::unique_ptr<NormBands> l2_bands_;
  mutable std::unique_ptr<NormBands> dot_bands_;
};

// Up to `cap` ids from `candidates` (ascending by distance to a base
// vector): a candidate is kept unless an already kept one is closer to it
// than the base is, or is the same vector (by the measure), or it has no
// vector. Discarded candidates do not fill the rest: a list left short takes
// links back without pruning.
std::vector<uint64_t> select_neighbors_heuristic(std::span<const Cand> candidates, size_t cap,
                                                 const VectorAccess& vectors);

}  // namespace velkora::vector

#endif  // VELKORA_VECTOR_HNSW_GRAPH_H_
