/*
 * Holds a graph's edges as paired adjacency entries, and their metadata as values reached by a
 * shared index. A link records the type name, stores any metadata to get its index, fills
 * attribute columns at that index, and only then appends the outgoing and incoming entries that
 * carry it. Readers go the other way, from an entry's index to the value or the column cells.
 * Removing edges touches only the lists and the edge count, so indexes are not reused.
 */
#include "storage/edge_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"

namespace velkora::storage {

namespace {

constexpr char kMetaFileName[] = "edge_meta.bin";

// Indexes with the top bit set never find a value; handing one out would
// lose the value (and 0xFFFFFFFF means "none"), so the store stops there.
constexpr size_t kMaxMetaValues = size_t{1} << 31;

// Abseil here has its own string_view; heterogeneous lookups need it.
absl::string_view as_absl(std::string_view s) { return absl::string_view(s.data(), s.size()); }

std::optional<json::Value> parse_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace

// ---- MetaStore -------------------------------------------------------------

MetaStore MetaStore::fat() { return MetaStore(); }

// Checks only that the parent directory exists and is a directory; a bare file name has an empty
// parent path, which stands for the current directory.
Result<MetaStore> MetaStore::open_disk(const std::filesystem::path& path) {
  struct stat st;
  const std::string dir = path.parent_path().empty() ? "." : path.parent_path().string();
  if (::stat(dir.c_str(), &st) != 0) return Error::from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return Error::from_errno(ENOTDIR);
  MetaStore store;
  store.disk_ = true;
  store.path_ = path;
  return store;
}

Status MetaStore::open_spill() {
  const std::string dir = path_.parent_path().empty() ? "." : path_.parent_path().string();
  // O_TMPFILE takes the directory, not a file name, and O_RDWR lets load() read the texts back.
  // Any failure here falls through to the named file, and only a failure there is reported.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    file_ = File(fd);
    return {};
  }
  // A file system without unnamed files: the named one.
  VK_ASSIGN_OR_RETURN(file_, File::open_regular(path_.string(), O_RDWR | O_CREAT | O_TRUNC, 0666));
  return {};
}

uint32_t MetaStore::store(json::Value value) {
  const size_t idx = size();
  if (idx >= kMaxMetaValues) fatal("velkora: edge meta index space exhausted");
  if (!is_disk()) {
    values_.push_back(std::move(value));
    return static_cast<uint32_t>(idx);
  }
  const std::string text = json::to_string(value);
  Status st = file_.is_open() ? Status() : open_spill();
  if (st.ok()) st = file_.pwrite_all(text, tail_);
  if (!st.ok()) fatal("velkora: edge meta disk write failed: " + st.error().message);
  // The span and the tail are updated only after the write succeeded, so the index never points at
  // bytes that were not written. Texts of 4 and 7 bytes give spans (0, 4) and (4, 7) and a tail of
  // 11.
  index_.push_back({tail_, text.size()});
  tail_ += text.size();
  return static_cast<uint32_t>(idx);
}

std::optional<json::Value> MetaStore::load(uint32_t idx) const {
  if (idx & 0x80000000u) return std::nullopt;
  if (!is_disk()) {
    if (idx >= values_.size()) return std::nullopt;
    return values_[idx];
  }
  if (idx >= index_.size()) return std::nullopt;
  const Span span = index_[idx];
  if (span.length == 0) return std::nullopt;
  // Texts stored after the last remap() can lie beyond the map and are then read from the file; a
  // short read counts as no value.
  if (map_ != nullptr && map_->contains(span.offset, span.length)) {
    return parse_text(map_->view().substr(span.offset, span.length));
  }
  std::string buf(span.length, '\0');
  auto n = file_.pread(buf.data(), buf.size(), span.offset);
  if (!n.ok() || *n != buf.size()) return std::nullopt;
  return parse_text(buf);
}

void MetaStore::remap() {
  if (!file_.is_open()) return;
  if (tail_ == 0) {
    map_.reset();
    return;
  }
  if (map_ != nullptr && map_->size() >= tail_) return;
  // A failed map leaves the store reading with positioned reads.
  map_ = MmapView::try_new(file_.fd(), tail_);
}

// ---- AdjList ---------------------------------------------------------------

void AdjList::count_in(uint64_t type_id) {
  // A zero count, not a zero type id, marks the first slot as free. Entries of types 7, 9, 7 end
  // as first slot (7, 2) and one pair (9, 1) in more_, which is allocated only once a second type
  // shows up.
  if (first_count_ == 0) {
    first_type_ = type_id;
    first_count_ = 1;
    return;
  }
  if (type_id == first_type_) {
    ++first_count_;
    return;
  }
  if (more_ == nullptr) more_ = std::make_unique<std::vector<std::pair<uint64_t, uint32_t>>>();
  for (auto& [type, n] : *more_) {
    if (type == type_id) {
      ++n;
      return;
    }
  }
  more_->emplace_back(type_id, 1);
}

// Starts over from the entries because an erase may have removed the last entry of the first type;
// the type of the first remaining entry then takes that slot.
void AdjList::recount() {
  first_type_ = 0;
  first_count_ = 0;
  more_.reset();
  for (const AdjEntry& e : entries_) count_in(e.type_id);
}

// ---- EdgeStore -------------------------------------------------------------

EdgeStore EdgeStore::new_fat() { return EdgeStore(MetaStore::fat()); }

Result<EdgeStore> EdgeStore::open_compact(const std::filesystem::path& dir) {
  auto meta = MetaStore::open_disk(dir / kMetaFileName);
  if (!meta.ok()) return std::move(meta).error();
  return EdgeStore(std::move(meta).value());
}

uint64_t EdgeStore::next_version() {
  // fetch_add returns the old value, so versions start at 1. Relaxed order is enough because only
  // uniqueness matters, and the increment itself is atomic.
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void EdgeStore::note_type(uint64_t type_id, std::string_view name) {
  auto [it, inserted] = type_names_.try_emplace(type_id, name);
  if (!inserted && it->second != name) it->second.assign(name);
}

void EdgeStore::add_entries(uint64_t from, uint64_t to, uint64_t type_id, uint32_t meta_idx, EndPlaces places) {
  // Each entry stores the place of the other end, so the outgoing one takes places.to. Both carry
  // the same meta index, so either direction finds the same metadata.
  fwd_[from].push_back({to, type_id, meta_idx, places.to});
  rev_[to].push_back({from, type_id, meta_idx, places.from});
  ++edges_;
  version_ = next_version();
}

void EdgeStore::link(uint64_t from, uint64_t to, uint64_t type_id, std::string_view type_name,
                     EndPlaces places) {
  note_type(type_id, type_name);
  add_entries(from, to, type_id, kNoMeta, places);
}

void EdgeStore::link_meta(uint64_t from, uint64_t to, uint64_t type_id, std::string_view type_name,
                          json::Value value, EndPlaces places) {
  note_type(type_id, type_name);
  const uint32_t idx = meta_.store(std::move(value));
  add_entries(from, to, type_id, idx, places);
}

void EdgeStore::link_with_attrs(uint64_t from, uint64_t to, uint64_t type_id, std::string_view type_name,
                                std::span<const std::pair<std::string_view, ColVal>> attrs,
                                std::optional<json::Value> bag, EndPlaces places) {
  note_type(type_id, type_name);
  // A missing bag still stores JSON null, because the attributes need an index of their own to be
  // filed under.
  const uint32_t idx = meta_.store(bag.has_value() ? std::move(*bag) : json::Value(nullptr));
  if (!attrs.empty()) {
    ColumnMap& cols = columns_[type_id];
    for (const auto& [name, v] : attrs) {
      auto [it, inserted] = cols.try_emplace(as_absl(name));
      EdgeColumn& col = it->second;
      if (inserted) col.is_bool = v.is_bool();
      // Indexes run across all edge types, so a column can have gaps: a first value at index 5
      // grows it to 6 cells, with 0 to 4 left as NaN.
      if (col.values.size() <= idx) {
        col.values.resize(size_t{idx} + 1, std::numeric_limits<double>::quiet_NaN());
      }
      col.set(idx, v);
    }
  }
  add_entries(from, to, type_id, idx, places);
}

size_t EdgeStore::unlink(uint64_t from, uint64_t to, uint64_t type_id) {
  size_t removed = 0, removed_back = 0;
  if (auto it = fwd_.find(from); it != fwd_.end()) {
    removed = it->second.erase_if([&](const AdjEntry& e) { return e.neighbour == to && e.type_id == type_id; });
  }
  if (auto it = rev_.find(to); it != rev_.end()) {
    removed_back = it->second.erase_if([&](const AdjEntry& e) { return e.neighbour == from && e.type_id == type_id; });
  }
  if (removed == 0 && removed_back == 0) return 0;
  // Edges are counted by outgoing entries; adding removed_back would count each edge twice.
  edges_ -= removed;
  version_ = next_version();
  return removed;
}

namespace {

// Drops every entry naming `node` from the lists of `neighbours` in `other`.
// Each neighbour's list is scanned once, however many parallel edges lead there.
void drop_back_entries(AdjMap& other, const AdjList& neighbours, uint64_t node) {
  absl::flat_hash_set<uint64_t> seen;
  seen.reserve(neighbours.size());
  for (const AdjEntry& e : neighbours) {
    if (!seen.insert(e.neighbour).second) continue;
    auto it = other.find(e.neighbour);
    if (it == other.end()) continue;
    it->second.erase_if([node](const AdjEntry& x) { return x.neighbour == node; });
  }
}

}  // namespace

void EdgeStore::remove_node(uint64_t node) {
  // Outgoing side first: a self-loop's incoming entry is gone before the
  // incoming list is taken out, so each edge is counted once.
  size_t removed = 0;
  // Kept apart from the removed count: a node whose lists are empty still loses them, which
  // changes the maps and so needs a new version.
  bool had_lists = false;
  // For a node 5 with only the edges 5->5 and 5->8, this side counts 2 and clears 5 from the
  // incoming lists of 5 and 8, so the incoming list taken out next is empty and adds 0.
  if (auto out = fwd_.extract(node)) {
    drop_back_entries(rev_, out.mapped(), node);
    removed += out.mapped().size();
    had_lists = true;
  }
  if (auto in = rev_.extract(node)) {
    drop_back_entries(fwd_, in.mapped(), node);
    removed += in.mapped().size();
    had_lists = true;
  }
  if (!had_lists) return;
  edges_ -= removed;
  version_ = next_version();
}

std::optional<AdjList> EdgeStore::adj_list(bool out, uint64_t node) const {
  const AdjMap& map = out ? fwd_ : rev_;
  auto it = map.find(node);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Sets one direction only, so undoing an edge write takes one call for the source's outgoing list
// and another for the target's incoming list.
void EdgeStore::restore_adj_list(bool out, uint64_t node, std::optional<AdjList> list) {
  AdjMap& map = out ? fwd_ : rev_;
  auto it = map.find(node);
  const size_t had = it == map.end() ? 0 : it->second.size();
  const size_t has = list ? list->size() : 0;
  if (list) {
    map.insert_or_assign(node, std::move(*list));
  } else if (it != map.end()) {
    map.erase(it);
  }
  // Subtracting first cannot wrap, as the old list is part of the count: 10 edges with a list
  // going from 3 entries to 1 leave 8.
  if (out) edges_ = edges_ - had + has;
  version_ = next_version();
}

std::optional<std::string> EdgeStore::type_name(uint64_t type_id) const {
  auto it = type_names_.find(type_id);
  if (it == type_names_.end()) return std::nullopt;
  return it->second;
}

void EdgeStore::restore_type_name(uint64_t type_id, std::optional<std::string> name) {
  if (name) {
    type_names_.insert_or_assign(type_id, std::move(*name));
  } else {
    type_names_.erase(type_id);
  }
}

const EdgeColumn* EdgeStore::edge_column(uint64_t type_id, std::string_view name) const {
  auto t = columns_.find(type_id);
  if (t == columns_.end()) return nullptr;
  auto c = t->second.find(as_absl(name));
  return c == t->second.end() ? nullptr : &c->second;
}

std::vector<std::pair<std::string_view, json::Value>> EdgeStore::edge_cols(uint64_t type_id,
                                                                           uint32_t meta_idx) const {
  std::vector<std::pair<std::string_view, json::Value>> out;
  auto t = columns_.find(type_id);
  if (t == columns_.end()) return out;
  out.reserve(t->second.size());
  for (const auto& [name, col] : t->second) {
    if (auto v = col.at(meta_idx)) out.emplace_back(name, std::move(*v));
  }
  return out;
}

std::vector<std::pair<std::string_view, const EdgeColumn*>> EdgeStore::columns_for_type(
    uint64_t type_id) const {
  std::vector<std::pair<std::string_view, const EdgeColumn*>> out;
  auto t = columns_.find(type_id);
  if (t == columns_.end()) return out;
  out.reserve(t->second.size());
  // The pointers lead into a flat_hash_map, which may move its elements when it grows, so adding
  // an attribute column can invalidate them.
  for (const auto& [name, col] : t->second) out.emplace_back(name, &col);
  return out;
}

}  // namespace velkora::storage
