// The edge store: every directed, typed edge of one database.
//
// Two adjacency maps keyed by node id (outgoing and incoming edges, each
// list in the order the edges were added, with its number of edges per
// type; each entry with where the caller kept its neighbour, a hint), the
// names of the edge types, one metadata value per edge that carries one,
// and typed attribute columns for the numeric and boolean members of edge
// metadata.
//
// Metadata values live in memory (`new_fat`) or as compact JSON texts in
// "edge_meta.bin" (`open_compact`); everything else is always in memory and
// is rebuilt by the caller at every open, so the file only ever holds the
// texts of the current open: it is truncated when the store is opened.
//
// Meta indexes are handed out from 0 upward, one per stored value, across
// all edge types; kNoMeta marks an edge without a value. An index with its
// top bit set never finds a value, so one open holds at most 2^31 values.
//
// The store never hashes: callers pass node ids and edge-type ids.
//
// Not thread-safe: writers need exclusive access, readers shared access.
// Pointers and views handed out by readers stay valid until the next write.
// Every write that changes the adjacency lists gives the store a new
// version (see version()), so copies of the lists can tell they are stale.
#ifndef VELKORA_STORAGE_EDGE_STORE_H_
#define VELKORA_STORAGE_EDGE_STORE_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "storage/edge_column.h"
#include "storage/file_util.h"
#include "storage/mmap_view.h"
#include "util/json.h"
#include "util/status.h"

namespace velkora::storage {

// Meta index of an edge without a metadata value (-1 as a signed 32-bit number).
inline constexpr uint32_t kNoMeta = 0xFFFFFFFF;

// A place the caller keeps a node at (a position in its node array), or
// none.
inline constexpr uint32_t kNoPlace = 0xFFFFFFFF;

// One edge as seen from one of its endpoints.
struct AdjEntry {
  uint64_t neighbour;  // the target in an outgoing list, the source in an incoming one
  uint64_t type_id;    // edge-type id
  uint32_t meta_idx;   // kNoMeta when the edge has no metadata value
  // Where the caller kept the neighbour when the edge was linked: a hint
  // that goes stale when the caller moves its nodes, so it is checked
  // against the neighbour's id before use. Not part of the edge's identity.
  uint32_t place = kNoPlace;

  bool operator==(const AdjEntry& o) const {
    return neighbour == o.neighbour && type_id == o.type_id && meta_idx == o.meta_idx;
  }
};

// The places of an edge's two ends (AdjEntry::place), given when it is linked.
struct EndPlaces {
  uint32_t from = kNoPlace;
  uint32_t to = kNoPlace;
};

// One node's edges in one direction, in the order they were added, and how
// many of them there are of each edge type. Only the EdgeStore changes a
// list it holds; the counts follow every change.
class AdjList {
 public:
  using value_type = AdjEntry;
  using const_iterator = std::vector<AdjEntry>::const_iterator;
  using iterator = const_iterator;

  AdjList() = default;
  explicit AdjList(std::vector<AdjEntry> entries) : entries_(std::move(entries)) { recount(); }
  AdjList(const AdjList& o)
      : entries_(o.entries_),
        first_type_(o.first_type_),
        first_count_(o.first_count_),
        more_(o.more_ != nullptr ? std::make_unique<std::vector<std::pair<uint64_t, uint32_t>>>(*o.more_)
                                 : nullptr) {}
  AdjList& operator=(const AdjList& o) {
    if (this != &o) *this = AdjList(o);
    return *this;
  }
  AdjList(AdjList&&) noexcept = default;
  AdjList& operator=(AdjList&&) noexcept = default;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const AdjEntry& operator[](size_t i) const { return entries_[i]; }
  const AdjEntry& front() const { return entries_.front(); }
  const AdjEntry& back() const { return entries_.back(); }
  const AdjEntry* data() const { return entries_.data(); }
  const std::vector<AdjEntry>& entries() const { return entries_; }

  // The number of entries of edge type `type_id`; of every type for 0.
  size_t degree(uint64_t type_id) const {
    if (type_id == 0) return entries_.size();
    if (type_id == first_type_) return first_count_;
    if (more_ != nullptr) {
      for (const auto& [type, n] : *more_) {
        if (type == type_id) return n;
      }
    }
    return 0;
  }

  void push_back(const AdjEntry& e) {
    entries_.push_back(e);
    if (e.type_id == first_type_ && first_count_ != 0) {
      ++first_count_;
    } else {
      count_in(e.type_id);
    }
  }
  // Removes the entries `drop` holds for; the number removed.
  template <class Pred>
  size_t erase_if(Pred drop) {
    const size_t n = std::erase_if(entries_, drop);
    if (n != 0) recount();
    return n;
  }

  bool operator==(const AdjList& o) const { return entries_ == o.entries_; }
  bool operator==(const std::vector<AdjEntry>& entries) const { return entries_ == entries; }

 private:
  void recount();
  void count_in(uint64_t type_id);

  std::vector<AdjEntry> entries_;
  // The entries per edge type: of the first type counted (most lists hold
  // one), then (type, entries) of the others present; none when empty.
  uint64_t first_type_ = 0;
  uint32_t first_count_ = 0;
  std::unique_ptr<std::vector<std::pair<uint64_t, uint32_t>>> more_;
};

using AdjMap = absl::flat_hash_map<uint64_t, AdjList>;

// The metadata values of the edges, position = meta index. In memory, or
// as JSON texts written back to back into a spill file that is never
// synced; memory then keeps only where each text lies. The spill file is
// made at the first value stored, never before: an unnamed file in the
// directory of `path` where the file system offers one (it leaves no name
// behind), else `path` itself, created or truncated.
class MetaStore {
 public:
  static MetaStore fat();
  // A disk store spilling beside `path`; nothing is created or written.
  // Fails with the I/O error when the directory of `path` cannot be
  // reached.
  static Result<MetaStore> open_disk(const std::filesystem::path& path);

  MetaStore(MetaStore&&) noexcept = default;
  MetaStore& operator=(MetaStore&&) noexcept = default;
  MetaStore(const MetaStore&) = delete;
  MetaStore& operator=(const MetaStore&) = delete;

  bool is_disk() const { return disk_; }
  // The spill file's descriptor; -1 before the first value is stored.
  int spill_fd() const { return file_.fd(); }
  // Number of values stored since the store was made.
  size_t size() const { return is_disk() ? index_.size() : values_.size(); }

  // Stores `value` and returns its index. A failed file write is fatal
  // ("velkora: edge meta disk write failed: ..."), as is running out of
  // readable indexes; the value then gets no index.
  uint32_t store(json::Value value);

  // The value at `idx`; none for an index with its top bit set, one never
  // handed out, or a text that cannot be read back or does not parse.
  std::optional<json::Value> load(uint32_t idx) const;

  // Disk kind: maps the texts written so far, so that they are read through
  // the map; later texts are read with positioned reads.
  void remap();
  // Closes the spill file (its map stays readable), for a store about to be
  // dropped.
  void close_file() { (void)file_.close(); }

 private:
  struct Span {
    uint64_t offset;
    uint64_t length;
  };

  MetaStore() = default;

  // Fat kind.
  std::vector<json::Value> values_;
  // Disk kind: the spill file, opened at the first store.
  Status open_spill();
  bool disk_ = false;
  std::filesystem::path path_;
  File file_;
  std::unique_ptr<MmapView> map_;
  std::vector<Span> index_;
  uint64_t tail_ = 0;
};

class EdgeStore {
 public:
  // A store that keeps metadata values in memory.
  static EdgeStore new_fat();
  // A store that writes metadata values to "edge_meta.bin" in `dir`. The file
  // is created, or truncated when it exists: texts of earlier opens are never
  // read. Returns the I/O error when the file cannot be opened.
  static Result<EdgeStore> open_compact(const std::filesystem::path& dir);

  EdgeStore(EdgeStore&&) noexcept = default;
  EdgeStore& operator=(EdgeStore&&) noexcept = default;
  EdgeStore(const EdgeStore&) = delete;
  EdgeStore& operator=(const EdgeStore&) = delete;

  // ---- Writers. Each records `type_name` as the name of `type_id` and
  // appends one entry to the outgoing list of `from` and one to the incoming
  // list of `to`. Edges are not deduplicated.

  // `places`: where the caller keeps the two ends, noted in the entries.

  // An edge without metadata.
  void link(uint64_t from, uint64_t to, uint64_t type_id, std::string_view type_name, EndPlaces places = {});
  // An edge whose metadata value is `value`, stored whole.
  void link_meta(uint64_t from, uint64_t to, uint64_t type_id, std::string_view type_name,
                 json::Value value, EndPlaces places = {});
  // An edge with typed attributes and a JSON bag. The bag (JSON null when
  // none is given) becomes the metadata value, so the edge always has a meta
  // index; each attribute is written into the column of (type_id, name) at
  // that index, a number with the form it was written in (ColVal). A new
  // column is a bool column exactly when its first value is a boolean; a
  // column's kind never changes afterwards.
  void link_with_attrs(uint64_t from, uint64_t to, uint64_t type_id, std::string_view type_name,
                       std::span<const std::pair<std::string_view, ColVal>> attrs,
                       std::optional<json::Value> bag, EndPlaces places = {});

  // Removes every edge from `from` to `to` of type `type_id` (parallel edges
  // included) from both lists; the other entries keep their order. Metadata
  // values, attribute values and type names stay. The number of edges removed.
  size_t unlink(uint64_t from, uint64_t to, uint64_t type_id);

  // Removes the lists of `node` and every entry naming it in its neighbours'
  // lists, whatever the type. Metadata, columns and type names stay.
  void remove_node(uint64_t node);

  // Gives the store a new version without changing it, for readers whose
  // copies of the lists also depend on what the ids name (a node now stored
  // for an id the lists hold).
  void touch() { version_ = next_version(); }

  // ---- Putting lists back (undo of writes). The outgoing (`out`) or
  // incoming list of `node` as it is now, or none; and the list set to
  // `list`, or dropped for none. The edge count follows the outgoing lists.
  std::optional<AdjList> adj_list(bool out, uint64_t node) const;
  void restore_adj_list(bool out, uint64_t node, std::optional<AdjList> list);
  std::optional<std::string> type_name(uint64_t type_id) const;
  void restore_type_name(uint64_t type_id, std::optional<std::string> name);

  // Maps the metadata texts written so far (disk kind); called once the
  // edges of an open are loaded.
  void remap_meta() { meta_.remap(); }
  // Closes the metadata spill file, for a store about to be dropped.
  void close_meta_file() { meta_.close_file(); }
  // The metadata spill file's descriptor; -1 before the first value.
  int meta_spill_fd() const { return meta_.spill_fd(); }

  // ---- Readers.

  // The stored metadata value of an edge: the JSON bag, JSON null for an
  // edge linked with attributes only, or the whole value of metadata that is
  // not a JSON object (a string, number, array, ...). None for an edge without
  // metadata or a value that cannot be read back.
  //
  // This is the only read path of non-object metadata (merging the bag with
  // the typed attributes yields objects only), so the snapshot and topology
  // writers must take such values from here to keep them across compaction.
  std::optional<json::Value> edge_meta(const AdjEntry& entry) const { return meta_.load(entry.meta_idx); }

  // The column of (type_id, name), or null.
  const EdgeColumn* edge_column(uint64_t type_id, std::string_view name) const;
  // (attribute name, value) for every column of `type_id` that holds a value
  // at `meta_idx`, in unspecified order.
  std::vector<std::pair<std::string_view, json::Value>> edge_cols(uint64_t type_id, uint32_t meta_idx) const;
  // (attribute name, column) for every column of `type_id`, in unspecified order.
  std::vector<std::pair<std::string_view, const EdgeColumn*>> columns_for_type(uint64_t type_id) const;

  // Outgoing and incoming lists by node id. A node's list is created by its
  // first edge and stays, possibly empty, until remove_node. Iteration order
  // of the maps is unspecified.
  const AdjMap& fwd() const { return fwd_; }
  const AdjMap& rev() const { return rev_; }
  // Number of edges (entries of the outgoing lists).
  size_t edge_count() const { return edges_; }
  // Meta indexes are below this.
  size_t meta_count() const { return meta_.size(); }
  // Changes with every write to the lists. Versions are unique in the
  // process, across stores: equal versions mean the same store with the
  // same lists.
  uint64_t version() const { return version_; }
  // Name of every edge type seen (the last name given for an id).
  const absl::flat_hash_map<uint64_t, std::string>& type_names() const { return type_names_; }

 private:
  using ColumnMap = absl::flat_hash_map<std::string, EdgeColumn>;

  explicit EdgeStore(MetaStore meta) : meta_(std::move(meta)), version_(next_version()) {}

  static uint64_t next_version();
  void note_type(uint64_t type_id, std::string_view name);
  void add_entries(uint64_t from, uint64_t to, uint64_t type_id, uint32_t meta_idx, EndPlaces places);

  MetaStore meta_;
  AdjMap fwd_;
  AdjMap rev_;
  size_t edges_ = 0;
  uint64_t version_;
  absl::flat_hash_map<uint64_t, std::string> type_names_;
  // Typed attribute columns, grouped by edge-type id, then attribute name.
  absl::flat_hash_map<uint64_t, ColumnMap> columns_;
};

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_EDGE_STORE_H_
