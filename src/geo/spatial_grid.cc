#include "geo/spatial_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "absl/container/flat_hash_set.h"

namespace velkora::geo {
namespace {

// Inclusive index ranges of a box, in 64 bits so that counting never wraps.
struct CellRange {
  int64_t a0, a1, b0, b1;

  bool empty() const { return a1 < a0 || b1 < b0; }
  // The number of cells, saturated at the largest u64.
  uint64_t count() const {
    if (empty()) return 0;
    const auto rows = static_cast<uint64_t>(a1 - a0 + 1);
    const auto cols = static_cast<uint64_t>(b1 - b0 + 1);
    if (rows > std::numeric_limits<uint64_t>::max() / cols) return std::numeric_limits<uint64_t>::max();
    return rows * cols;
  }
  bool holds(const CellKey& k) const { return k.first >= a0 && k.first <= a1 && k.second >= b0 && k.second <= b1; }
};

CellRange range_of(double min_lat, double min_lon, double max_lat, double max_lon, double size) {
  return {cell_index(min_lat, size), cell_index(max_lat, size), cell_index(min_lon, size),
          cell_index(max_lon, size)};
}

CellRange range_of(const SpatialMeta& m, double size) {
  return range_of(m.bbox_min_lat, m.bbox_min_lon, m.bbox_max_lat, m.bbox_max_lon, size);
}

// Whether a node with this box goes into cells (else the oversized list).
bool fits_cells(const CellRange& r) {
  const uint64_t n = r.count();
  return n > 0 && n <= kMaxCellsPerNode;
}

BBox box_of(const SpatialMeta& m) { return {m.bbox_min_lat, m.bbox_min_lon, m.bbox_max_lat, m.bbox_max_lon}; }

// Starts loading the first lines of a cell's entries (up to 16) and boxes.
[[gnu::always_inline]] inline void prefetch_head(const CellList& list) {
  const char* at = reinterpret_cast<const char*>(list.entries.data());
  const size_t lines = std::min<size_t>(16, (list.entries.size() * sizeof(CellEntry) + 63) / 64);
  for (size_t i = 0; i < lines; ++i) __builtin_prefetch(at + i * 64);
  __builtin_prefetch(list.boxes.data());
}

// Starts loading the entries 12 further on (past the list's end it only
// hints at unrelated memory: a prefetch never faults).
[[gnu::always_inline]] inline void prefetch_ahead(const CellEntry* e) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(e) + 12 * sizeof(CellEntry)));
}

// Whether the summary's box is its centroid.
bool is_point(const SpatialMeta& m) {
  return m.bbox_min_lat == m.centroid_lat && m.bbox_max_lat == m.centroid_lat && m.bbox_min_lon == m.centroid_lon &&
         m.bbox_max_lon == m.centroid_lon;
}

SpatialMeta meta_of(const CellEntry& e, const BBox& box) {
  return {e.lat, e.lon, box.min_lat, box.min_lon, box.max_lat, box.max_lon};
}

void push(CellList* list, const CellEntry& e, const BBox& box) {
  list->entries.push_back(e);
  if (e.boxed) list->boxes.push_back(box);
}

// Drops the entries of `id`, and their boxes.
void erase_id(CellList* list, uint64_t id) {
  std::vector<CellEntry>& entries = list->entries;
  std::vector<BBox>& boxes = list->boxes;
  size_t kept = 0, kept_boxes = 0, box = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const CellEntry& e = entries[i];
    if (e.id != id) {
      if (e.boxed) boxes[kept_boxes++] = boxes[box];
      entries[kept++] = e;
    }
    if (e.boxed) ++box;
  }
  entries.resize(kept);
  boxes.resize(kept_boxes);
}

bool overlaps(const BBox& a, const BBox& b) {
  return a.max_lat >= b.min_lat && b.max_lat >= a.min_lat && a.max_lon >= b.min_lon && b.max_lon >= a.min_lon;
}

template <class F>
void for_each_key(const CellRange& r, F&& f) {
  for (int64_t a = r.a0; a <= r.a1; ++a) {
    for (int64_t b = r.b0; b <= r.b1; ++b) f(CellKey(static_cast<int32_t>(a), static_cast<int32_t>(b)));
  }
}

// The cell size for data spanning `extent`: a hundredth of its larger side,
// at least 0.001 degrees (also for NaN).
double cell_size_for(const BBox& extent) {
  const double lat_extent = extent.max_lat - extent.min_lat;
  const double lon_extent = extent.max_lon - extent.min_lon;
  const double larger = (lat_extent > lon_extent || std::isnan(lon_extent)) ? lat_extent : lon_extent;
  const double size = larger / 100.0;
  return size > 0.001 ? size : 0.001;
}

void widen(BBox* extent, const SpatialMeta& m) {
  // A NaN compares false and so never replaces a bound.
  if (m.bbox_min_lat < extent->min_lat) extent->min_lat = m.bbox_min_lat;
  if (m.bbox_max_lat > extent->max_lat) extent->max_lat = m.bbox_max_lat;
  if (m.bbox_min_lon < extent->min_lon) extent->min_lon = m.bbox_min_lon;
  if (m.bbox_max_lon > extent->max_lon) extent->max_lon = m.bbox_max_lon;
}

}  // namespace

int32_t cell_index(double x, double size) {
  const double q = std::floor(x / size);
  if (std::isnan(q)) return 0;
  if (q <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (q >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(q);
}

// The query walk shared by the box and point queries: each id that passes
// goes to `fn`, once; the walk stops when `fn` returns false.
struct SpatialGrid::Query {
  Query(const SpatialGrid& g, FoundVisitor f, const CellTest* in = nullptr, const PointsVisitor* p = nullptr)
      : grid(g), fn(f), inside(in), points(grid.exact_ ? p : nullptr) {}

  const SpatialGrid& grid;
  FoundVisitor fn;
  const CellTest* inside;       // null: no cell is accepted whole
  const PointsVisitor* points;  // null: every entry goes to fn
  const BBox* walking = nullptr;  // the query box of visit_box
  absl::flat_hash_set<uint64_t> seen;
  bool stopped = false;
  // The lists of a box's cells, when it spans at most kBatch of them.
  static constexpr uint64_t kBatch = 4096;
  std::vector<const CellList*> lists;

  // `keep` tests a box: first the entry's own, then, for an entry that
  // passes and was not seen yet, that of the summary in `metas` (unless the
  // entries are exact, when the entry's summary is the node's and an entry
  // within one cell is its id's only one). `accepted`: the box of the cell
  // the entries are in, when the cell test accepted it.
  template <class Keep>
  bool visit(const CellList& list, Keep&& keep, const BBox* accepted = nullptr) {
    const BBox* box = list.boxes.data();
    for (const CellEntry& e : list.entries) {
      if (stopped) return false;
      prefetch_ahead(&e);
      const BBox own = e.boxed ? *box++ : BBox{e.lat, e.lon, e.lat, e.lon};
      if (!keep(own)) continue;
      SpatialMeta m;
      if (grid.exact_) {
        if (e.boxed && !in_one_cell(own) && !seen.insert(e.id).second) continue;
        m = meta_of(e, own);
      } else {
        if (!seen.insert(e.id).second) continue;
        const SpatialMeta* known = grid.meta(e.id);
        if (known == nullptr || !keep(box_of(*known))) continue;
        m = *known;
      }
      const bool in = accepted != nullptr && accepted->holds(m.centroid_lat, m.centroid_lon);
      if (!fn(Found{e.id, m, e.group, e.slot, e.record, in})) stopped = true;
    }
    return !stopped;
  }

  bool in_one_cell(const BBox& b) const {
    return range_of(b.min_lat, b.min_lon, b.max_lat, b.max_lon, grid.cell_size_).count() == 1;
  }

  template <class Keep>
  bool visit_cell(const CellKey& k, Keep&& keep) {
    auto it = grid.cells_.find(k);
    return it == grid.cells_.end() || visit_list(k, it->second, keep);
  }

  template <class Keep>
  bool visit_list(const CellKey& k, const CellList& list, Keep&& keep) {
    if (list.entries.empty()) return true;
    const bool whole_points = points != nullptr && list.boxes.empty();
    if (inside != nullptr) {
      const double size = grid.cell_size_;
      const BBox cell{k.first * size, k.second * size, (k.first + 1.0) * size, (k.second + 1.0) * size};
      if ((*inside)(cell)) return whole_points ? hand_over(list, &cell) : visit(list, keep, &cell);
    }
    return whole_points ? hand_over(list, nullptr) : visit(list, keep);
  }

  bool hand_over(const CellList& list, const BBox* whole) {
    if (!(*points)(list.entries, *walking, whole)) stopped = true;
    return !stopped;
  }

  bool visit_box(const BBox& box) {
    walking = &box;
    const CellRange r = range_of(box.min_lat, box.min_lon, box.max_lat, box.max_lon, grid.cell_size_);
    auto keep = [&box](const BBox& b) { return overlaps(b, box); };
    const uint64_t count = r.count();
    if (count <= kBatch) {
      // The lists are looked up together (their slots loaded side by side),
      // and each one's first lines loaded two cells before it is walked.
      const auto cols = static_cast<uint64_t>(r.b1 - r.b0 + 1);
      auto key = [&r, cols](uint64_t i) {
        return CellKey(static_cast<int32_t>(r.a0 + static_cast<int64_t>(i / cols)),
                       static_cast<int32_t>(r.b0 + static_cast<int64_t>(i % cols)));
      };
      for (uint64_t i = 0; i < count; ++i) grid.cells_.prefetch(key(i));
      lists.clear();
      for (uint64_t i = 0; i < count; ++i) {
        auto it = grid.cells_.find(key(i));
        lists.push_back(it == grid.cells_.end() ? nullptr : &it->second);
      }
      for (uint64_t i = 0; i < count; ++i) {
        if (i + 2 < count && lists[i + 2] != nullptr) prefetch_head(*lists[i + 2]);
        if (lists[i] != nullptr && !visit_list(key(i), *lists[i], keep)) return false;
      }
      return true;
    }
    if (count <= grid.cells_.size()) {
      for (int64_t a = r.a0; a <= r.a1; ++a) {
        for (int64_t b = r.b0; b <= r.b1; ++b) {
          if (!visit_cell(CellKey(static_cast<int32_t>(a), static_cast<int32_t>(b)), keep)) return false;
        }
      }
      return true;
    }
    // Fewer cells exist than the box spans: walk those, in the same order.
    std::vector<CellKey> keys;
    for (const auto& [k, ids] : grid.cells_) {
      if (r.holds(k)) keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    for (const CellKey& k : keys) {
      if (!visit_cell(k, keep)) return false;
    }
    return true;
  }

  void walk(std::span<const BBox> boxes) {
    if (grid.metas_.empty()) return;
    for (const BBox& box : boxes) {
      if (!visit_box(box)) return;
    }
    if (!grid.oversized_.entries.empty()) {
      visit(grid.oversized_, [&boxes](const BBox& a) {
        return std::any_of(boxes.begin(), boxes.end(), [&a](const BBox& b) { return overlaps(a, b); });
      });
    }
  }
};

SpatialGrid SpatialGrid::build(std::span<const std::pair<uint64_t, SpatialMeta>> pairs,
                               std::span<const uint64_t> groups, std::span<const uint32_t> slots,
                               std::span<const uint32_t> records) {
  SpatialGrid g;
  if (pairs.empty()) return g;
  for (const auto& [id, m] : pairs) widen(&g.extent_, m);
  g.cell_size_ = cell_size_for(g.extent_);
  g.metas_.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [id, m] = pairs[i];
    g.add_entries(id, m, i < groups.size() ? groups[i] : 0, i < slots.size() ? slots[i] : 0,
                  i < records.size() ? records[i] : 0);
    // A repeated id keeps its earlier entries: they are no longer exact.
    if (!g.metas_.insert_or_assign(id, m).second) g.exact_ = false;
  }
  g.next_check_ = std::max(kFirstCheck, 2 * pairs.size());
  return g;
}

bool SpatialGrid::due_for_rebuild() {
  if (metas_.size() < next_check_) return false;
  next_check_ = 2 * metas_.size();
  const double wanted = cell_size_for(extent_);
  return wanted > 2 * cell_size_ || cell_size_ > 2 * wanted;
}

SpatialGrid SpatialGrid::rebuilt() const {
  absl::flat_hash_map<uint64_t, const CellEntry*> entry_of;
  entry_of.reserve(metas_.size());
  for (const auto& [key, list] : cells_) {
    for (const CellEntry& e : list.entries) entry_of.insert_or_assign(e.id, &e);
  }
  for (const CellEntry& e : oversized_.entries) entry_of.insert_or_assign(e.id, &e);
  std::vector<std::pair<uint64_t, SpatialMeta>> pairs(metas_.begin(), metas_.end());
  std::vector<uint64_t> groups(pairs.size(), 0);
  std::vector<uint32_t> slots(pairs.size(), 0);
  std::vector<uint32_t> records(pairs.size(), 0);
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (auto it = entry_of.find(pairs[i].first); it != entry_of.end()) {
      groups[i] = it->second->group;
      slots[i] = it->second->slot;
      records[i] = it->second->record;
    }
  }
  return build(pairs, groups, slots, records);
}

std::vector<CellKey> SpatialGrid::cells_for_bbox(const SpatialMeta& meta, double cell_size) {
  std::vector<CellKey> keys;
  const CellRange r = range_of(meta, cell_size);
  if (!fits_cells(r)) return keys;
  keys.reserve(r.count());
  for_each_key(r, [&keys](const CellKey& k) { keys.push_back(k); });
  return keys;
}

void SpatialGrid::add_entries(uint64_t id, const SpatialMeta& meta, uint64_t group, uint32_t slot,
                              uint32_t record) {
  widen(&extent_, meta);
  const CellRange r = range_of(meta, cell_size_);
  CellEntry entry{id, meta.centroid_lat, meta.centroid_lon, group, slot};
  entry.record = std::min(record, CellEntry::kFarRecord);
  entry.boxed = !is_point(meta);
  const BBox box = box_of(meta);
  if (!fits_cells(r)) {
    push(&oversized_, entry, box);
    return;
  }
  for_each_key(r, [&](const CellKey& k) { push(&cells_[k], entry, box); });
}

void SpatialGrid::remove(uint64_t id) {
  auto it = metas_.find(id);
  if (it == metas_.end()) return;
  const SpatialMeta meta = it->second;
  metas_.erase(it);
  const CellRange r = range_of(meta, cell_size_);
  if (!fits_cells(r)) {
    erase_id(&oversized_, id);
    return;
  }
  // Emptied lists stay: a node stored again at the same place reuses them.
  for_each_key(r, [&](const CellKey& k) {
    auto cell = cells_.find(k);
    if (cell != cells_.end()) erase_id(&cell->second, id);
  });
}

void SpatialGrid::upsert(uint64_t id, const SpatialMeta& meta, uint64_t group, uint32_t slot, uint32_t record) {
  remove(id);
  add_entries(id, meta, group, slot, record);
  metas_.insert_or_assign(id, meta);
}

std::vector<uint64_t> SpatialGrid::candidates_in_bbox(double min_lat, double min_lon, double max_lat,
                                                      double max_lon) const {
  const BBox box{min_lat, min_lon, max_lat, max_lon};
  return candidates_in_bboxes(std::span<const BBox>(&box, 1));
}

std::vector<uint64_t> SpatialGrid::candidates_in_bboxes(std::span<const BBox> boxes) const {
  std::vector<uint64_t> out;
  visit_bboxes(boxes, [&out](uint64_t id, const SpatialMeta&, uint64_t) {
    out.push_back(id);
    return true;
  });
  return out;
}

void SpatialGrid::visit_bboxes(std::span<const BBox> boxes, Visitor fn) const {
  auto each = [&fn](const Found& f) { return fn(f.id, f.meta, f.group); };
  Query q(*this, each);
  q.walk(boxes);
}

void SpatialGrid::visit_found(std::span<const BBox> boxes, CellTest inside, FoundVisitor fn) const {
  Query q(*this, fn, &inside);
  q.walk(boxes);
}

void SpatialGrid::visit_found(std::span<const BBox> boxes, CellTest inside, FoundVisitor fn,
                              PointsVisitor points) const {
  Query q(*this, fn, &inside, &points);
  q.walk(boxes);
}

std::vector<uint64_t> SpatialGrid::candidates_containing_point(double lat, double lon) const {
  std::vector<uint64_t> out;
  auto add = [&out](const Found& f) {
    out.push_back(f.id);
    return true;
  };
  Query q(*this, add);
  if (metas_.empty()) return out;
  auto keep = [lat, lon](const BBox& b) { return b.holds(lat, lon); };
  const uint32_t a = static_cast<uint32_t>(cell_index(lat, cell_size_));
  const uint32_t b = static_cast<uint32_t>(cell_index(lon, cell_size_));
  for (uint32_t da : {uint32_t{0} - 1, uint32_t{0}, uint32_t{1}}) {
    for (uint32_t db : {uint32_t{0} - 1, uint32_t{0}, uint32_t{1}}) {
      // Offsets wrap in 32 bits, as the indexes are 32-bit.
      q.visit_cell(CellKey(static_cast<int32_t>(a + da), static_cast<int32_t>(b + db)), keep);
    }
  }
  q.visit(oversized_, keep);
  return out;
}

}  // namespace velkora::geo
