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
// that are not nodes (never inserted, or removed while another node kept a
// one-way link): they keep a slot without lists while linked, and searches
// measure them through the VectorAccess and follow no links from them.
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
  // The number of nodes.
  size_t size() const { return nodes_; }
  bool empty() const { return nodes_ == 0; }
  bool contains(uint64_t id) const;
  // A node's lists as ids; none for an id that is no node.
  std::optional<Layers> layers(uint64_t id) const;
  // The links of all lists, and those of them that lead to an id that is
  // no node and has no vector in `vectors`: links to nodes removed while
  // others linked to them one-way. A graph that lost many nodes without its
  // lists being mended holds many.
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
  // unchanged; a node already present gets fresh lists at a newly drawn
  // level and a fresh copy of its vector (links of others to it stay).
  void insert_node(uint64_t id, const VectorAccess& vectors, size_t ef_construction);

  // Takes the node out of the graph. Each node it listed that links back
  // loses the link and takes the removed node's links on that layer in its
  // place (all of them while its list has room, else its list is chosen
  // again by the heuristic from both), dropping its dead links on the way:
  // a region whose nodes go keeps its ways through. `vectors` gives the
  // vectors of nodes without a copy (none: they drop out of such choices).
  // Nodes that link to it one-way keep that link until their list is next
  // mended. When it was the entry point, the node with the most lists takes
  // over. Costs at most one heuristic choice per list it leaves.
  void remove(uint64_t id, const VectorAccess* vectors = nullptr);

  // The level a node inserted now would get: a function of the id and the
  // node count only, capped at kMaxHnswLevel.
  size_t draw_level(uint64_t id) const;

  // The JSON form of form(), written from the graph directly, without the
  // links to ids that are no node (what a search skips or measures through
  // the VectorAccess alone: nodes removed while others linked to them
  // one-way). A graph read back from it has no link that leads nowhere.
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
  // A list: its length, then the links. Layer 0 in the block, above apart.
  uint32_t* list(uint32_t s, size_t layer) {
    return layer == 0 ? block(s) + dim_ + kHeadWords : upper_[s].data() + (layer - 1) * (m_ + 1);
  }
  const uint32_t* list(uint32_t s, size_t layer) const {
    return layer == 0 ? block(s) + dim_ + kHeadWords : upper_[s].data() + (layer - 1) * (m_ + 1);
  }
  static uint32_t length(const uint32_t* l) { return l[0] & ~kCopied; }
  void set_length(uint32_t* l, uint32_t n) { l[0] = (l[0] & kCopied) | n; }
  bool is_node(uint32_t s) const { return lists_[s] < kGhost; }
  std::optional<VectorView> view_of(uint32_t s, const VectorAccess& vectors) const;

  // The slot of `id`, made a ghost slot when the id had none.
  uint32_t slot_for(uint64_t id);
  void ensure_room(size_t slots);
  void free_slot(uint32_t s);
  // Frees ghost slots no list names any more.
  void sweep_ghosts();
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
  // The greedy descent to layer 1 and the beam search of layer 0 into
  // `out`; see search_where.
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
  // Takes slot `s` out of the lists of the nodes it lists, mending each
  // list it leaves (see remove).
  void unlink(uint32_t s, const VectorAccess& vectors);
  // Mends slot `nb`'s list on `layer` once slot `gone` leaves it: `gone`
  // and the dead links go, and `gone`'s links on that layer come in, all
  // of them while the list has room, else by the heuristic over both.
  void mend(uint32_t nb, size_t layer, uint32_t gone, const VectorAccess& vectors);
  // Drops every dead link of every list (the links to nodes removed while
  // others linked to them one-way, which removal leaves). A list that lost
  // more links than it kept takes the links of its remaining neighbours on
  // that layer (on layer 0, a list left with none those of a node linking
  // to it), all while it has room, else by the heuristic; a node whose
  // neighbours all went one-way would otherwise end every walk reaching it.
  // Then frees the ghost slots no list names.
  void drop_dead_links(const VectorAccess& vectors);
  // Whether a link to slot `t` leads nowhere: no node, and no answer
  // either (a removed node's slot, or under kLifted any slot only linked to).
  bool dead_link(uint32_t t, const VectorAccess& vectors) const;
  // The linking distance between two slots (both with vectors).
  float between(uint32_t a, VectorView va, uint32_t b, VectorView vb) const;
  // Rewrites slot `s`'s full list on `layer` to at most `cap` of its links
  // and `extra`, chosen by the heuristic by distance to `s`'s vector.
  void prune_with(uint32_t s, size_t layer, size_t cap, std::span<const uint32_t> extra,
                  const VectorAccess& vectors);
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
  size_t swept_ghosts_ = 0;  // ghost slots the last sweep left
  size_t dim_ = 0;     // floats per copy; 0 until the first copy
  size_t stride_ = 0;  // words per block, a multiple of 16
  size_t slots_ = 0;   // slots in use or free
  size_t room_ = 0;    // slots the arena holds
  struct FreeWords {
    void operator()(uint32_t* p) const;
  };
  std::unique_ptr<uint32_t[], FreeWords> arena_;
  std::vector<uint8_t> lists_;                 // per slot: list count, kGhost or kFree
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
// than the base is (or it has no vector). Discarded candidates do not fill
// the rest: a list left short takes links back without pruning.
std::vector<uint64_t> select_neighbors_heuristic(std::span<const Cand> candidates, size_t cap,
                                                 const VectorAccess& vectors);

}  // namespace velkora::vector

#endif  // VELKORA_VECTOR_HNSW_GRAPH_H_
