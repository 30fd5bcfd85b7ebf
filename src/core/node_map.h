// The node records of a database: one dense array of (id, NodeData) behind
// an index from id to position. A lookup hashes the id once and reads one
// record; iterating walks the array in position order (no particular order
// of ids).
//
// A large index grows step by step: when it is full, a twice as large one
// takes the new entries, and each insert moves a few of the old one's
// across, so that no insert rehashes the whole map.
//
// Invalidation: an insert of a new id may move every record (the array
// grows); erasing moves the last record into the erased one's place, so
// pointers to the last record and iterators at or past the erased one go
// stale. Pointers to other records stay valid across an erase.
//
// Not copyable or movable: the index reads ids through the map's own array.
#ifndef VELKORA_CORE_NODE_MAP_H_
#define VELKORA_CORE_NODE_MAP_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "storage/spatial_meta.h"
#include "util/stable_array.h"

namespace velkora::core {

using NodeId = uint64_t;

// The key's text after its first "/" (the whole key without one): the
// `_key` a write gives a row that has none.
inline std::string_view key_part(std::string_view key) {
  const size_t slash = key.find('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// What the core keeps per node. The collection name is interned by the
// database (one copy per name), so a record stays small.
struct NodeData {
  std::string slug;  // the node's key
  uint32_t payload_len = 0;
  // Where the node sits in its collection's member list; kFarSlot: past
  // what the field holds (the list is searched).
  uint32_t member_slot : 31 = 0;
  // The payload's `_key` member is known to be the key's text after its
  // first "/" (the value a write gives when the row has none), so it can be
  // answered without reading the payload. Clear: not known.
  uint32_t plain_key : 1 = 0;
  // After the key and the flags: a lone `_key` row reads the record's
  // first 48 bytes.
  const std::string* coll = nullptr;  // interned collection name; null: none
  uint64_t payload_offset = 0;
  std::unique_ptr<geo::SpatialMeta> spatial_meta;

  static constexpr uint32_t kFarSlot = (uint32_t{1} << 31) - 1;
  // The slot field's value for slot `slot`.
  static uint32_t slot_field(size_t slot) { return static_cast<uint32_t>(std::min<size_t>(slot, kFarSlot)); }

  std::string_view collection() const { return coll ? std::string_view(*coll) : std::string_view(); }
  std::string_view key_part() const { return core::key_part(slug); }
};

class NodeMap {
 public:
  // One record; `first` is the id, `second` the data (as a map's pairs).
  struct Entry {
    NodeId first;
    NodeData second;
  };
  using value_type = Entry;
  using iterator = Entry*;
  using const_iterator = const Entry*;

  // A record taken out of the map.
  struct Extracted {
    NodeData data;
    NodeData& mapped() { return data; }
  };

  NodeMap() : NodeMap(kSteppedCapacity) {}
  // An index of `stepped_capacity` slots or more grows step by step (tests
  // take small ones).
  explicit NodeMap(size_t stepped_capacity)
      : stepped_capacity_(stepped_capacity), index_(empty_index()), old_(empty_index()) {}
  NodeMap(const NodeMap&) = delete;
  NodeMap& operator=(const NodeMap&) = delete;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.data(); }
  iterator end() { return entries_.data() + entries_.size(); }
  const_iterator begin() const { return entries_.data(); }
  const_iterator end() const { return entries_.data() + entries_.size(); }

  iterator find(NodeId id) { return at_pos(find_pos(id)); }
  const_iterator find(NodeId id) const { return at_pos(find_pos(id)); }
  bool contains(NodeId id) const { return find_pos(id) != kNone; }
  // REQUIRES: the id is present.
  NodeData& at(NodeId id);
  const NodeData& at(NodeId id) const;

  // Stores `data` under `id`, replacing a record in place; true when the id
  // was new.
  std::pair<iterator, bool> insert_or_assign(NodeId id, NodeData data);
  // Appends a record for an id known to be absent, without looking it up
  // first. REQUIRES: !contains(id).
  iterator insert_new(NodeId id, NodeData data);
  // The same with an empty record, filled in place by the caller.
  NodeData& append_new(NodeId id);
  // Loading in a chosen order: appends `n` blank records (id 0, not
  // indexed), which place() then fills in any order. Every blank must be
  // placed before the map is used otherwise (a load stopped midway clears
  // the map).
  void append_blanks(size_t n);
  // Gives the blank at `pos` its id and indexes it; the caller fills the
  // record. REQUIRES: `pos` holds a blank; !contains(id).
  NodeData& place(uint32_t pos, NodeId id);
  void erase(iterator it);
  size_t erase(NodeId id);
  // Takes the record out of the map. REQUIRES: `it` points at a record.
  Extracted extract(iterator it);
  void clear();

  // Room for `n` records without moving them; the array grows at least
  // twofold, so batch after batch stays linear. The index is sized for `n`
  // only while small: a large one grows step by step as records come.
  void reserve(size_t n);
  // Gives back spare room.
  void shrink_to_fit();
  // Starts loading the index slot of `id` (a hint; no effect on results).
  [[gnu::always_inline]] void prefetch(NodeId id) const { index_.prefetch(IdKey{id}); }

  // Where the record of `id` sits in the array (kNoPosition: absent). A
  // position is a hint a caller may keep: records move when others are
  // erased or the map is rebuilt, so it is checked when used.
  static constexpr uint32_t kNoPosition = UINT32_MAX;
  uint32_t position(NodeId id) const { return find_pos(id); }
  // The same, without a look-up when `hint` is the place of `id`.
  uint32_t position(NodeId id, uint32_t hint) const {
    return hint < entries_.size() && entries_[hint].first == id ? hint : find_pos(id);
  }
  // The record and the id at a place. REQUIRES: pos < size().
  const NodeData& data_at(uint32_t pos) const { return entries_[pos].second; }
  NodeId id_at(uint32_t pos) const { return entries_[pos].first; }
  // The record of `id` when it sits at `pos`; null otherwise (look it up).
  const NodeData* at_position(uint32_t pos, NodeId id) const {
    return pos < entries_.size() && entries_[pos].first == id ? &entries_[pos].second : nullptr;
  }
  // Starts loading the record at `pos` up to its flags: its id, key (a
  // short one held in place) and flags.
  [[gnu::always_inline]] void prefetch_position(uint32_t pos) const {
    static_assert(offsetof(Entry, second.coll) <= 48);
    if (pos >= entries_.size()) return;
    const char* at = reinterpret_cast<const char*>(&entries_[pos]);
    __builtin_prefetch(at);
    __builtin_prefetch(at + offsetof(Entry, second.coll) - 1);
  }

  // Starts loading the whole record at `pos` (nothing past the end).
  [[gnu::always_inline]] void prefetch_record(uint32_t pos) const {
    if (pos >= entries_.size()) return;
    const char* at = reinterpret_cast<const char*>(&entries_[pos]);
    __builtin_prefetch(at);
    __builtin_prefetch(at + sizeof(Entry) - 1);
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // Grown in place: a load never copies the records it holds.
  using Entries = StableArray<Entry>;

  // The index holds positions; it hashes and compares them through the ids
  // in the array, and looks up by id without a position.
  struct IdKey {
    NodeId id;
  };
  struct Hash {
    using is_transparent = void;
    const Entries* entries;
    size_t operator()(uint32_t pos) const { return absl::Hash<uint64_t>{}((*entries)[pos].first); }
    size_t operator()(IdKey k) const { return absl::Hash<uint64_t>{}(k.id); }
  };
  struct Eq {
    using is_transparent = void;
    const Entries* entries;
    bool operator()(uint32_t a, uint32_t b) const { return a == b; }
    bool operator()(uint32_t pos, IdKey k) const { return (*entries)[pos].first == k.id; }
    bool operator()(IdKey k, uint32_t pos) const { return (*entries)[pos].first == k.id; }
  };

  using Index = absl::flat_hash_set<uint32_t, Hash, Eq>;

  // Indexes from this capacity on grow step by step, by default.
  static constexpr size_t kSteppedCapacity = (size_t{1} << 16) - 1;
  // While the index grows, every kInsertsPerMove inserts move kMoved old
  // entries across, together so that their loads overlap: 16 per insert,
  // so that the growth ends soon (until then a look-up that misses the new
  // index also probes the old one), long before the new index is full.
  static constexpr uint32_t kInsertsPerMove = 4;
  static constexpr size_t kMoved = 64;

  uint32_t find_pos(NodeId id) const {
    auto it = index_.find(IdKey{id});
    if (it != index_.end()) return *it;
    if (old_.empty()) [[likely]] return kNone;
    auto old = old_.find(IdKey{id});
    return old == old_.end() ? kNone : *old;
  }
  Index empty_index() { return Index(0, Hash{&entries_}, Eq{&entries_}); }
  // Indexes the record at `pos`, moving old entries across or starting to.
  void index_insert(uint32_t pos);
  void index_erase(uint32_t pos);
  // Moves up to kMoved old entries across.
  void move_some();
  // Moves every old entry across.
  void finish_growing();
  iterator at_pos(uint32_t pos) { return pos == kNone ? end() : entries_.data() + pos; }
  const_iterator at_pos(uint32_t pos) const { return pos == kNone ? end() : entries_.data() + pos; }

  size_t stepped_capacity_;
  Entries entries_;
  // Takes every new entry.
  Index index_;
  // While the index grows: the entries not moved across yet, and the next
  // one to move.
  Index old_;
  Index::iterator next_old_;
  uint32_t inserts_since_move_ = 0;
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_NODE_MAP_H_
