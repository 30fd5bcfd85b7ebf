// The spatial grid: a uniform grid of latitude/longitude cells, each listing
// the nodes whose bounding box covers it, plus the summary every registered
// node was registered with. Queries return candidates by box overlap or
// point containment on those summaries; callers apply the exact tests.
//
// The cell size is set when the grid is built (a hundredth of the larger
// extent of the data, at least 0.001 degrees). A grid that has since
// taken in as many nodes again as it was built with, and whose data now
// asks for a cell size off by more than twice, is due to be built anew
// (due_for_rebuild), so that a grid built over little or no data does not
// keep cells far too small or too large for what it holds. A node whose box covers more
// than 10,000 cells, or whose box is inverted, is kept in one "oversized"
// list instead, which every query scans, so no query misses it. A query box
// that spans more cells than the grid has walks the existing cells instead.
//
// Each cell entry carries the summary it was registered with: a point's in
// 40 bytes, the box of any other node kept beside the entries. While every
// node was registered through upsert (one registration per id, its summary
// in `metas`), a query decides from the entries in place, without looking
// up summaries; after a bare insert_into_cells or set_meta the summary in
// `metas` decides, as it is looked up for each entry that passes.
//
// Not thread-safe: registration needs exclusive use, queries shared use.
#ifndef VELKORA_GEO_SPATIAL_GRID_H_
#define VELKORA_GEO_SPATIAL_GRID_H_

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "geo/point.h"
#include "storage/spatial_meta.h"

namespace velkora::geo {

// (latitude index, longitude index).
using CellKey = std::pair<int32_t, int32_t>;

// The most cells one node is registered in.
inline constexpr uint64_t kMaxCellsPerNode = 10000;

// floor(x / size) saturated to the signed 32-bit range; NaN gives 0.
int32_t cell_index(double x, double size);

// One registration of a node in a cell: its id, its centroid, its group
// and hints. The group is what the owner said the node belongs to when it
// registered it (0: nothing said); the slot and the record are where the
// owner said the node and its record sat then (hints the owner checks: they
// may have moved since; a record past 31 bits is kept as kFarRecord). A
// node whose box is its centroid (a point) needs no more; the box of any
// other is `boxed` and kept in its list's `boxes`.
struct CellEntry {
  uint64_t id;
  double lat;
  double lon;
  uint64_t group = 0;
  uint32_t slot = 0;
  uint32_t record : 31 = 0;
  uint32_t boxed : 1 = 0;

  static constexpr uint32_t kFarRecord = (uint32_t{1} << 31) - 1;
};

// The entries of a cell (or the oversized list), and the boxes of its
// boxed entries, in the same order.
struct CellList {
  std::vector<CellEntry> entries;
  std::vector<BBox> boxes;
};

// One node a walk found: its id, the summary that decided, its group and
// hints, and whether its centroid lies in a cell the walk's cell test
// accepted as a whole.
struct Found {
  uint64_t id;
  SpatialMeta meta;
  uint64_t group;
  uint32_t slot;
  uint32_t record;
  bool inside;
};

class SpatialGrid {
 public:
  SpatialGrid() = default;  // empty, cell size 0.01

  // A grid over the pairs, sized to their combined extent. A repeated id
  // keeps the last summary and every cell entry made for it. `groups`, when
  // given, holds each pair's group.
  static SpatialGrid build(std::span<const std::pair<uint64_t, SpatialMeta>> pairs,
                           std::span<const uint64_t> groups = {}, std::span<const uint32_t> slots = {},
                           std::span<const uint32_t> records = {});

  // The cells a summary's box covers, latitude-major, both ascending; empty
  // when the box covers more than kMaxCellsPerNode cells or is inverted.
  static std::vector<CellKey> cells_for_bbox(const SpatialMeta& meta, double cell_size);

  // Appends the id to the cells of the summary (or to the oversized list),
  // in the group given; `metas` is not touched.
  void insert_into_cells(uint64_t id, const SpatialMeta& meta, uint64_t group = 0) {
    exact_ = false;
    add_entries(id, meta, group);
  }
  // Unregisters the node: drops its summary and every entry of it in the
  // cells of that summary. An unknown id changes nothing.
  void remove(uint64_t id);
  // remove(id), insert_into_cells(id, meta, group) with the hints, and the
  // summary under the id.
  void upsert(uint64_t id, const SpatialMeta& meta, uint64_t group = 0, uint32_t slot = 0, uint32_t record = 0);
  // Records the summary without touching the cells.
  void set_meta(uint64_t id, const SpatialMeta& meta) {
    exact_ = false;
    metas_.insert_or_assign(id, meta);
  }

  // The registered ids whose box overlaps the query box (bounds included),
  // each once: cells latitude-major, then the oversized list.
  std::vector<uint64_t> candidates_in_bbox(double min_lat, double min_lon, double max_lat, double max_lon) const;
  // The same over several boxes, each id once.
  std::vector<uint64_t> candidates_in_bboxes(std::span<const BBox> boxes) const;
  // The registered ids whose box holds the point, each once: the point's
  // cell and its eight neighbours, then the oversized list.
  std::vector<uint64_t> candidates_containing_point(double lat, double lon) const;
  // Calls `fn(id, summary, group)` for the ids of candidates_in_bboxes, in
  // its order, until `fn` returns false.
  using Visitor = absl::FunctionRef<bool(uint64_t id, const SpatialMeta& meta, uint64_t group)>;
  void visit_bboxes(std::span<const BBox> boxes, Visitor fn) const;
  // The same walk, telling `fn` more of each node. `inside(cell)` says
  // whether every point of a cell's box (latitudes, longitudes; bounds
  // included) passes the caller's test; it is asked once per cell walked.
  using CellTest = absl::FunctionRef<bool(const BBox& cell)>;
  using FoundVisitor = absl::FunctionRef<bool(const Found& found)>;
  void visit_found(std::span<const BBox> boxes, CellTest inside, FoundVisitor fn) const;
  // The same walk, handing over whole the cells whose entries are all
  // points registered once each (while the grid is exact): `points(entries,
  // box, whole)` with the query box being walked, which the visitor tests
  // each entry against as `fn` would see it, and the cell's box when the
  // cell test accepted it (else null). Other entries go to `fn`.
  using PointsVisitor =
      absl::FunctionRef<bool(std::span<const CellEntry> entries, const BBox& box, const BBox* whole)>;
  void visit_found(std::span<const BBox> boxes, CellTest inside, FoundVisitor fn, PointsVisitor points) const;

  // Whether the grid should be built anew from its summaries (see above);
  // asked after a registration, it answers yes at most once per doubling
  // of the registered nodes.
  bool due_for_rebuild();
  // A grid built anew from this one's summaries and groups.
  SpatialGrid rebuilt() const;

  double cell_size() const { return cell_size_; }
  const absl::flat_hash_map<CellKey, CellList>& cells() const { return cells_; }
  const absl::flat_hash_map<uint64_t, SpatialMeta>& metas() const { return metas_; }
  const SpatialMeta* meta(uint64_t id) const {
    auto it = metas_.find(id);
    return it == metas_.end() ? nullptr : &it->second;
  }
  const std::vector<CellEntry>& oversized() const { return oversized_.entries; }

 private:
  struct Query;

  absl::flat_hash_map<CellKey, CellList> cells_;
  absl::flat_hash_map<uint64_t, SpatialMeta> metas_;
  double cell_size_ = 0.01;
  CellList oversized_;
  void add_entries(uint64_t id, const SpatialMeta& meta, uint64_t group, uint32_t slot = 0, uint32_t record = 0);

  // Every cell entry is the one registration of its id, made with the
  // summary `metas` holds for it.
  bool exact_ = true;
  // The extent of every box registered since the build, and the number of
  // summaries at which due_for_rebuild looks next.
  BBox extent_{kNoExtent, kNoExtent, -kNoExtent, -kNoExtent};
  size_t next_check_ = kFirstCheck;
  static constexpr double kNoExtent = 1.7976931348623157e308;
  static constexpr size_t kFirstCheck = 1024;
};

}  // namespace velkora::geo

#endif  // VELKORA_GEO_SPATIAL_GRID_H_
