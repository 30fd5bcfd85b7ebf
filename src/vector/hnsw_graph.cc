// The graph's slots and blocks, its conversions from and to the plain form,
// the JSON writer, the level draw and the undo log.
#include "vector/hnsw_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "vector/distance.h"
#include "vector/hnsw_bands.h"

namespace velkora::vector {

// The state to go back to. Counters, free list and graves are copied whole when recording starts,
// while a slot is copied by touch just before its first change. Slots added since need no copy,
// because undo cuts them off.
struct HnswGraph::UndoLog {
  struct Saved {
    uint8_t lists;
    uint8_t buried;
    std::vector<uint32_t> block;
    std::vector<uint32_t> upper;
  };
  size_t slots;
  size_t nodes;
  size_t ghosts;
  size_t ef_build;
  size_t dim;
  size_t stride;
  std::optional<std::pair<uint64_t, uint64_t>> entry_point;
  std::vector<uint32_t> free;
  std::vector<uint32_t> graves;
  absl::flat_hash_map<uint32_t, Saved> saved;
  // The graph as it was when built again while recording: every change
  // since is undone by taking it back (the slots saved before it apply to
  // it).
  std::unique_ptr<HnswGraph> before_build;
  // Tells bands that were there when recording started, which undo by their own logs, from bands
  // built since, which undo drops.
  bool had_l2_bands;
  bool had_dot_bands;
};

void HnswGraph::FreeWords::operator()(uint32_t* p) const { std::free(p); }

namespace {

uint64_t clamp_m(uint64_t m) { return std::clamp<uint64_t>(m, 2, kMaxHnswM); }

}  // namespace

HnswGraph HnswGraph::with_m(size_t m) {
  HnswGraph g;
  const uint64_t mm = clamp_m(m);
  g.set_capacity(mm, 2 * mm);
  // The clamp to at least 2 keeps the logarithm above zero. For m = 16 the multiplier is 1 / ln
  // 16, about 0.36.
  g.level_mult_ = 1.0 / std::log(static_cast<double>(mm));
  return g;
}

void HnswGraph::set_capacity(uint64_t m, uint64_t m_max0) {
  m_ = m;
  m_max0_ = m_max0;
  set_dim(dim_);
}

void HnswGraph::set_dim(size_t dim) {
  dim_ = dim;
  // One block holds the vector, its head words, the layer-0 count and m_max0 links, rounded up to
  // 16 words: 130 words become 144. With the arena aligned to 64 bytes, each block then starts on
  // a 64-byte boundary. The arena is dropped because its blocks have the old stride, so this must
  // run before any slot is in use.
  stride_ = (dim_ + kHeadWords + 1 + static_cast<size_t>(m_max0_) + 15) / 16 * 16;
  arena_.reset();
  room_ = 0;
}

HnswGraph::HnswGraph(const HnswGraph& other)
    : link_(other.link_),
      top_norm_sq_(other.top_norm_sq_),
      m_(other.m_),
      m_max0_(other.m_max0_),
      level_mult_(other.level_mult_),
      entry_point_(other.entry_point_),
      nodes_(other.nodes_),
      ghosts_(other.ghosts_),
      ef_build_(other.ef_build_),
      dim_(other.dim_),
      stride_(other.stride_),
      lists_(other.lists_),
      buried_(other.buried_),
      graves_(other.graves_),
      upper_(other.upper_),
      slot_of_(other.slot_of_),
      free_(other.free_) {
  // Room comes before the slot count is set, as ensure_room would otherwise copy that many blocks
  // out of an arena this graph does not have yet. The undo log is not copied.
  ensure_room(other.slots_);
  slots_ = other.slots_;
  if (slots_ > 0) std::memcpy(arena_.get(), other.arena_.get(), slots_ * stride_ * sizeof(uint32_t));
  if (other.l2_bands_) l2_bands_ = std::make_unique<NormBands>(*other.l2_bands_);
  if (other.dot_bands_) dot_bands_ = std::make_unique<NormBands>(*other.dot_bands_);
}

HnswGraph& HnswGraph::operator=(const HnswGraph& other) {
  // The copy is made in full before it is moved in, so a failed allocation leaves this graph as it
  // was.
  if (this != &other) *this = HnswGraph(other);
  return *this;
}

// These are defined here because destroying or moving the owned undo log needs its full type,
// which only this source has.
HnswGraph::HnswGraph() = default;
HnswGraph::HnswGraph(HnswGraph&&) noexcept = default;
HnswGraph& HnswGraph::operator=(HnswGraph&&) noexcept = default;
HnswGraph::~HnswGraph() = default;

void HnswGraph::ensure_room(size_t slots) {
  if (slots <= room_) return;
  // Doubling keeps the cost of repeated growth low: with room for 64, asking for 65 gives 128.
  // Growth moves the blocks, so pointers and views into the arena do not outlive it.
  const size_t room = std::max({slots, 2 * room_, size_t{64}});
  const size_t bytes = room * stride_ * sizeof(uint32_t);
  auto* p = static_cast<uint32_t*>(std::aligned_alloc(64, bytes));
  if (p == nullptr) throw std::bad_alloc();
  if (slots_ > 0) std::memcpy(p, arena_.get(), slots_ * stride_ * sizeof(uint32_t));
  arena_.reset(p);
  room_ = room;
}

// Finds the slot of an id or makes one for it. A new slot starts as a ghost, an id that may be
// linked to but has no lists; reset_node turns it into a node.
uint32_t HnswGraph::slot_for(uint64_t id) {
  if (auto it = slot_of_.find(id); it != slot_of_.end()) return it->second;
  uint32_t s;
  if (!free_.empty()) {
    s = free_.back();
    free_.pop_back();
    touch(s);
  } else {
    s = static_cast<uint32_t>(slots_);
    // Must precede the increment: ensure_room copies slots_ blocks, and the new one is not in the
    // old arena.
    ensure_room(slots_ + 1);
    ++slots_;
    lists_.push_back(kFree);
    buried_.push_back(0);
    upper_.emplace_back();
  }
  lists_[s] = kGhost;
  std::memset(block(s), 0, stride_ * sizeof(uint32_t));
  set_id(s, id);
  upper_[s].clear();
  slot_of_.emplace(id, s);
  ++ghosts_;
  return s;
}

void HnswGraph::free_slot(uint32_t s) {
  touch(s);
  if (lists_[s] == kGhost) --ghosts_;
  // Tested before the lists_ entry is overwritten below, as that entry tells what the slot was.
  if (is_node(s)) --nodes_;
  // A tombstone's id is in no map entry, or in that of the node it became.
  if (!buried(s)) slot_of_.erase(id_of(s));
  buried_[s] = 0;
  lists_[s] = kFree;
  list(s, 0)[0] = 0;
  upper_[s].clear();
  upper_[s].shrink_to_fit();
  free_.push_back(s);
}

// Makes slot s a node with the given number of empty lists. A ghost moves from one counter to the
// other, while a slot that is a node already leaves both unchanged.
void HnswGraph::reset_node(uint32_t s, size_t lists, std::optional<VectorView> v) {
  touch(s);
  if (lists_[s] == kGhost) --ghosts_;
  if (!is_node(s)) ++nodes_;
  lists_[s] = static_cast<uint8_t>(lists);
  uint32_t* b = block(s);
  b[dim_ + kHeadWords] = 0;
  // A missing vector or one of another length is not copied; without the kCopied mark, measure and
  // view_of look it up by id instead.
  if (v && v->size() == dim_ && dim_ > 0) {
    std::memcpy(b, v->data(), dim_ * sizeof(float));
    const float n = norm_sq(*v);
    const float head[2] = {std::sqrt(n), link_ == LinkMeasure::kLifted ? lift(n) : 0.0f};
    std::memcpy(b + dim_, head, sizeof(head));
    b[dim_ + kHeadWords] = kCopied;
  }
  // Each layer above 0 takes one count word and m links: 3 lists with m = 16 need 2 * 17 = 34
  // words, and zeros make them empty.
  upper_[s].assign(lists > 1 ? (lists - 1) * (m_ + 1) : 0, 0);
}

std::optional<VectorView> HnswGraph::view_of(uint32_t s, const VectorAccess& vectors) const {
  // This view points into the arena and is good only until the blocks move or the slot is reused.
  if (copied(s)) return VectorView(vec_of(s), dim_);
  return vectors.get(id_of(s));
}

// Turns a node into a tombstone: it stops counting as a node, but its lists stay, so walks can
// still pass through it. The mapping goes only if it still names this slot.
void HnswGraph::bury(uint32_t s) {
  touch(s);
  if (auto it = slot_of_.find(id_of(s)); it != slot_of_.end() && it->second == s) slot_of_.erase(it);
  buried_[s] = 1;
  --nodes_;
  graves_.push_back(s);
}

void HnswGraph::sweep_ghosts() {
  // All links are marked before any slot is freed, since a ghost may be linked from a slot that
  // comes later in the order.
  std::vector<bool> linked(slots_, false);
  for (uint32_t s = 0; s < slots_; ++s) {
    if (!has_lists(s)) continue;
    for (size_t l = 0; l < lists_[s]; ++l) {
      const uint32_t* list_s = list(s, l);
      for (uint32_t i = 1; i <= length(list_s); ++i) linked[list_s[i]] = true;
    }
  }
  for (uint32_t s = 0; s < slots_; ++s) {
    if (lists_[s] == kGhost && !linked[s]) free_slot(s);
  }
}

HnswGraph HnswGraph::from_form(const HnswForm& form, const VectorAccess* vectors) {
  HnswGraph g;
  g.set_capacity(clamp_m(form.m), std::min<uint64_t>(form.m_max0, 2 * kMaxHnswM));
  g.level_mult_ = form.level_mult;
  g.entry_point_ = form.entry_point;
  // The vector length must be known before slots are made, because set_dim drops the arena. The
  // first node found with a vector decides it; vectors of other lengths stay uncopied.
  if (vectors != nullptr) {
    for (const auto& [id, layers] : form.nodes) {
      if (auto v = vectors->get(id)) {
        g.set_dim(v->size());
        break;
      }
    }
  }
  g.ensure_room(form.nodes.size());
  const size_t cap0 = static_cast<size_t>(g.m_max0_);
  const size_t cap = static_cast<size_t>(g.m_);
  // Every node gets its slot and lists before any link is read, so in the second pass an id
  // without a slot is one that is no node and becomes a ghost.
  for (const auto& [id, layers] : form.nodes) {
    const uint32_t s = g.slot_for(id);
    const size_t lists = std::min(layers.size(), kMaxHnswLevel + 1);
    g.reset_node(s, lists, vectors != nullptr ? vectors->get(id) : std::nullopt);
  }
  for (const auto& [id, layers] : form.nodes) {
    const uint32_t s = g.slot_of_.at(id);
    for (size_t l = 0; l < g.lists_[s]; ++l) {
      const size_t n = std::min(layers[l].size(), l == 0 ? cap0 : cap);
      for (size_t i = 0; i < n; ++i) {
        const uint32_t t = g.slot_for(layers[l][i]);
        // Fetched again for each link, after slot_for, which may have grown the arena and moved
        // the lists. Word 0 is the count, so with 2 links present the next goes to word 3.
        uint32_t* into = g.list(s, l);
        into[1 + length(into)] = t;
        g.set_length(into, length(into) + 1);
      }
    }
  }
  return g;
}

HnswForm HnswGraph::form() const {
  HnswForm f;
  f.m = m_;
  f.m_max0 = m_max0_;
  f.level_mult = level_mult_;
  f.entry_point = entry_point_;
  f.nodes.reserve(nodes_);
  for (uint32_t s = 0; s < slots_; ++s) {
    if (is_node(s)) f.nodes.emplace(id_of(s), *layers(id_of(s)));
  }
  return f;
}

bool HnswGraph::contains(uint64_t id) const {
  auto it = slot_of_.find(id);
  return it != slot_of_.end() && is_node(it->second);
}

std::optional<HnswGraph::Layers> HnswGraph::layers(uint64_t id) const {
  auto it = slot_of_.find(id);
  if (it == slot_of_.end() || !is_node(it->second)) return std::nullopt;
  const uint32_t s = it->second;
  Layers out(lists_[s]);
  thread_local std::vector<uint32_t> links;
  for (size_t l = 0; l < lists_[s]; ++l) {
    written_list(s, l, true, &links);
    out[l].reserve(links.size());
    for (uint32_t t : links) out[l].push_back(id_of(t));
  }
  return out;
}

// Counts the links between all nodes' lists, and those whose target is a ghost or tombstone with
// no vector. A target that is a node never counts as dead.
HnswGraph::LinkCount HnswGraph::count_links(const VectorAccess& vectors) const {
  // Each slot that is no node is looked up once.
  std::vector<uint8_t> dead(slots_, 0);
  for (uint32_t s = 0; s < slots_; ++s) {
    if (lists_[s] == kGhost) dead[s] = !vectors.get(id_of(s));
  }
  for (uint32_t s : graves_) dead[s] = !vectors.get(id_of(s));
  LinkCount count;
  for (uint32_t s = 0; s < slots_; ++s) {
    if (!is_node(s)) continue;
    for (size_t l = 0; l < lists_[s]; ++l) {
      const uint32_t* from = list(s, l);
      count.all += length(from);
      for (uint32_t i = 1; i <= length(from); ++i) count.dead += dead[from[i]];
    }
  }
  return count;
}

// The level depends on nothing but the id, the node count and the multiplier, so the same
// insertions in the same order draw the same levels.
size_t HnswGraph::draw_level(uint64_t id) const {
  uint64_t x = id + static_cast<uint64_t>(nodes_) * 0x5851f42d4c957f2dULL;
  x ^= 0x9e3779b97f4a7c15ULL;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  // The top 53 bits, scaled into [0, 1), which a double holds exactly.
  const double u = static_cast<double>((x * 0x2545f4914f6cdd1dULL) >> 11) * 0x1.0p-53;
  // The floor on u avoids the logarithm of zero. With a multiplier of 0.36, u = 0.5 gives 0.25 and
  // level 0, and u = 0.01 gives 1.66 and level 1.
  const double level = std::floor(-std::log(std::max(u, 1e-15)) * level_mult_);
  // Saturating: negative or NaN gives 0, anything above the cap the cap.
  if (!(level > 0.0)) return 0;
  if (level >= static_cast<double>(kMaxHnswLevel)) return kMaxHnswLevel;
  return static_cast<size_t>(level);
}

void HnswGraph::write_json(std::string* out) const {
  write_json(out, [](std::string*) { return true; });
}

void HnswGraph::write_json(std::string* out, absl::FunctionRef<bool(std::string*)> after_node) const {
  internal::write_form_head(m_, m_max0_, level_mult_, out);
  bool first = true;
  std::vector<uint32_t> links;
  for (uint32_t s = 0; s < slots_; ++s) {
    if (!is_node(s)) continue;
    if (!first) out->push_back(',');
    first = false;
    out->push_back('"');
    internal::write_u64(id_of(s), out);
    out->append("\":[");
    for (size_t l = 0; l < lists_[s]; ++l) {
      if (l > 0) out->push_back(',');
      out->push_back('[');
      written_list(s, l, false, &links);
      for (size_t i = 0; i < links.size(); ++i) {
        if (i > 0) out->push_back(',');
        internal::write_u64(id_of(links[i]), out);
      }
      out->push_back(']');
    }
    out->push_back(']');
    // A false from the callback ends the writing without the closing members, so what `out` holds
    // then is not complete JSON.
    if (!after_node(out)) return;
  }
  internal::write_form_tail(entry_point_, out);
}

std::string HnswGraph::to_json() const {
  std::string out;
  write_json(&out);
  return out;
}

// ---- Undo -------------------------------------------------------------------------------------------

void HnswGraph::record_changes() {
  // A second call keeps the first state, so undo goes back to the earliest one.
  if (undo_) return;
  undo_ = std::make_unique<UndoLog>();
  undo_->slots = slots_;
  undo_->nodes = nodes_;
  undo_->ghosts = ghosts_;
  undo_->ef_build = ef_build_;
  undo_->graves = graves_;
  undo_->dim = dim_;
  undo_->stride = stride_;
  undo_->entry_point = entry_point_;
  undo_->free = free_;
  undo_->had_l2_bands = l2_bands_ != nullptr;
  undo_->had_dot_bands = dot_bands_ != nullptr;
  if (l2_bands_) l2_bands_->record_changes();
  if (dot_bands_) dot_bands_->record_changes();
}

bool HnswGraph::recording() const { return undo_ != nullptr; }

void HnswGraph::replace_with(HnswGraph fresh) {
  // The log and the bands are set aside because moving the graph would carry them off. They belong
  // to the recording and the node set, not to the links being replaced.
  std::unique_ptr<UndoLog> undo = std::move(undo_);
  std::unique_ptr<NormBands> l2 = std::move(l2_bands_);
  std::unique_ptr<NormBands> dot = std::move(dot_bands_);
  // Only the first replacement keeps the old graph; after a second, undo must still return to the
  // one that was there before both.
  if (undo != nullptr && undo->before_build == nullptr) undo->before_build = std::make_unique<HnswGraph>(std::move(*this));
  *this = std::move(fresh);
  undo_ = std::move(undo);
  l2_bands_ = std::move(l2);
  dot_bands_ = std::move(dot);
}

void HnswGraph::touch(uint32_t s) {
  // Call this before changing a slot. Nothing is saved when not recording, when the whole earlier
  // graph is already kept, or for a slot added since.
  if (!undo_ || undo_->before_build || s >= undo_->slots) return;
  auto [it, fresh] = undo_->saved.try_emplace(s);
  if (!fresh) return;
  UndoLog::Saved& saved = it->second;
  saved.lists = lists_[s];
  saved.buried = buried_[s];
  saved.block.assign(block(s), block(s) + stride_);
  saved.upper = upper_[s];
}

void HnswGraph::undo_changes() {
  if (!undo_) return;
  // Taking the log out first ends the recording, so nothing done below is logged.
  std::unique_ptr<UndoLog> log = std::move(undo_);
  if (log->before_build) {
    std::unique_ptr<NormBands> l2 = std::move(l2_bands_);
    std::unique_ptr<NormBands> dot = std::move(dot_bands_);
    *this = std::move(*log->before_build);
    l2_bands_ = std::move(l2);
    dot_bands_ = std::move(dot);
  }
  // The mappings of the slots changed or added since, then the slots as
  // they were.
  const auto unmap = [this](uint32_t s) {
    if (auto it = slot_of_.find(id_of(s)); it != slot_of_.end() && it->second == s) slot_of_.erase(it);
  };
  // Unmapping reads the ids from the blocks as they are now, so it must finish before any block is
  // restored. If id 42 moved from slot 3 to slot 7, 42 to 7 is erased here and 42 to 3 is set
  // again below.
  for (const auto& [s, saved] : log->saved) {
    if (lists_[s] != kFree) unmap(s);
  }
  for (size_t s = log->slots; s < slots_; ++s) {
    if (lists_[s] != kFree) unmap(static_cast<uint32_t>(s));
  }
  slots_ = log->slots;
  lists_.resize(slots_);
  buried_.resize(slots_);
  upper_.resize(slots_);
  if (dim_ != log->dim) {
    // Only a graph without slots takes its length at the first insertion.
    dim_ = log->dim;
    stride_ = log->stride;
    arena_.reset();
    room_ = 0;
  }
  for (auto& [s, saved] : log->saved) {
    lists_[s] = saved.lists;
    buried_[s] = saved.buried;
    std::memcpy(block(s), saved.block.data(), stride_ * sizeof(uint32_t));
    upper_[s] = std::move(saved.upper);
    // The block is restored by now, so id_of gives the saved id. Tombstones and free slots own no
    // mapping.
    if (saved.lists != kFree && saved.buried == 0) slot_of_.insert_or_assign(id_of(s), s);
  }
  nodes_ = log->nodes;
  ghosts_ = log->ghosts;
  ef_build_ = log->ef_build;
  graves_ = std::move(log->graves);
  entry_point_ = log->entry_point;
  free_ = std::move(log->free);
  // Bands built since hold some of the changes: they are built again when
  // next asked.
  const auto undo_bands = [](std::unique_ptr<NormBands>& bands, bool had) {
    if (had) {
      bands->undo_changes();
    } else {
      bands.reset();
    }
  };
  undo_bands(l2_bands_, log->had_l2_bands);
  undo_bands(dot_bands_, log->had_dot_bands);
}

// Keeps the changes and ends the recording; a graph held for undo since a rebuild is released with
// the log.
void HnswGraph::forget_changes() {
  undo_.reset();
  if (l2_bands_) l2_bands_->forget_changes();
  if (dot_bands_) dot_bands_->forget_changes();
}

}  // namespace velkora::vector
