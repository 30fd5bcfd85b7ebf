// The spatial arms of the step executor. The first five narrow through the
// database's spatial grid when it has one (a box or point check on the
// stored summaries, no payload read) and then decide exactly on the
// payload; without a grid they test every node. The measures read one
// member. Each draws its own candidates when the list is empty.
#include <algorithm>
#include <cmath>
#include <limits>

#include "geo/geometry.h"
#include "geo/measures.h"
#include "geo/predicates.h"
#include "geo/spatial_grid.h"
#include "geo/within_km.h"
#include "query/executor_arms.h"
#include "query/member_reader.h"
#include "util/interrupt.h"

namespace velkora::query {
namespace {

constexpr double kMaxDouble = std::numeric_limits<double>::max();

// Keeps the candidates whose row of `needs` passes `test`, in order.
template <class Test>
void keep_rows(const core::CoreDB& db, const MemberNeeds& needs, std::vector<uint64_t>* cands, Test&& test) {
  if (cands->empty()) return;
  MemberReader rows(db, *cands, needs);
  size_t kept = 0;
  const size_t n = cands->size();
  for (size_t i = 0; i < n; ++i) {
    if (interrupt::poll(interrupt::kDoc)) break;
    const uint64_t id = (*cands)[i];
    const json::Value* row = rows.row(i);
    if (row != nullptr && test(*row)) (*cands)[kept++] = id;
  }
  cands->resize(kept);
}

// Keeps the candidates whose whole payload passes `test`.
template <class Test>
void keep_by_document(const core::CoreDB& db, std::vector<uint64_t>* cands, Test&& test) {
  MemberNeeds needs;
  needs.add_whole();
  keep_rows(db, needs, cands, test);
}

// Keeps the candidates whose payload has the top-level member `field` with
// a value that passes `test`.
template <class Test>
void keep_by_member(const core::CoreDB& db, const std::string& field, std::vector<uint64_t>* cands,
                    Test&& test) {
  MemberNeeds needs;
  needs.add_member(field);
  keep_rows(db, needs, cands, [&](const json::Value& row) {
    if (!row.is_object()) return false;
    const auto& obj = row.get_ref<const json::Value::object_t&>();
    auto it = obj.find(field);
    return it != obj.end() && test(it->second);
  });
}

// Keeps the candidates that have a summary in the grid passing `test`.
template <class Test>
void keep_by_meta(const geo::SpatialGrid& grid, std::vector<uint64_t>* cands, Test&& test) {
  std::erase_if(*cands, [&](uint64_t id) {
    const geo::SpatialMeta* m = grid.meta(id);
    return m == nullptr || !test(*m);
  });
}

void seed_all(const core::CoreDB& db, std::vector<uint64_t>* cands) {
  if (cands->empty()) *cands = db.all_hashes();
}

bool overlaps(const geo::SpatialMeta& m, const geo::BBox& b) {
  return m.bbox_max_lat >= b.min_lat && b.max_lat >= m.bbox_min_lat && m.bbox_max_lon >= b.min_lon &&
         b.max_lon >= m.bbox_min_lon;
}

// The box of a query polygon; a NaN never widens it.
geo::BBox polygon_box(std::span<const geo::Point> polygon) {
  geo::BBox b{kMaxDouble, kMaxDouble, -kMaxDouble, -kMaxDouble};
  for (const geo::Point& p : polygon) {
    if (p.lat < b.min_lat) b.min_lat = p.lat;
    if (p.lat > b.max_lat) b.max_lat = p.lat;
    if (p.lon < b.min_lon) b.min_lon = p.lon;
    if (p.lon > b.max_lon) b.max_lon = p.lon;
  }
  return b;
}

// Sorts values whose high 32 bits differ (the low ones follow them): a
// radix sort on those bits for long lists, as far as the largest needs.
void sort_by_high_half(std::vector<uint64_t>* values) {
  std::vector<uint64_t>& v = *values;
  if (v.size() < 256) {
    std::sort(v.begin(), v.end());
    return;
  }
  constexpr int kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  const uint64_t largest = *std::max_element(v.begin(), v.end()) >> 32;
  std::vector<uint64_t> spare(v.size());
  std::vector<uint32_t> counts(kBuckets);
  for (int shift = 32; shift < 64 && (largest >> (shift - 32)) != 0; shift += kBits) {
    std::fill(counts.begin(), counts.end(), 0);
    for (uint64_t x : v) ++counts[(x >> shift) & (kBuckets - 1)];
    uint32_t at = 0;
    for (uint32_t& c : counts) {
      const uint32_t here = c;
      c = at;
      at += here;
    }
    for (uint64_t x : v) spare[counts[(x >> shift) & (kBuckets - 1)]++] = x;
    v.swap(spare);
  }
}

// Puts the candidates, members of `members`, in member order: by the slot
// each was registered with where the list still holds it there, else by the
// node's own. Their record hints, when given, follow them. False (nothing
// changed) when a candidate is at neither.
bool by_member_slot(const core::CoreDB& db, const core::MemberList& members, std::span<const uint32_t> hints,
                    std::vector<uint64_t>* cands, std::vector<uint32_t>* records) {
  const size_t n = cands->size();
  // Slots above the candidate's position: one integer sort.
  std::vector<uint64_t> keys(n);
  constexpr size_t kAhead = 32;
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) members.prefetch_slot(hints[i + kAhead]);
    const uint64_t id = (*cands)[i];
    uint32_t slot = hints[i];
    if (!members.holds_at(slot, id)) {
      const core::NodeData* d = db.node_data(id);
      if (d == nullptr || !members.holds_at(d->member_slot, id)) return false;
      slot = d->member_slot;
    }
    keys[i] = uint64_t{slot} << 32 | i;
  }
  sort_by_high_half(&keys);
  std::vector<uint64_t> ordered(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) ordered[i] = (*cands)[keys[i] & 0xffffffffu];
  *cands = std::move(ordered);
  if (records != nullptr && records->size() == n) {
    std::vector<uint32_t> moved(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) moved[i] = (*records)[keys[i] & 0xffffffffu];
    *records = std::move(moved);
  }
  return true;
}

bool st_dwithin(const core::CoreDB& db, const Step::StDWithin& s, std::vector<uint64_t>* cands,
                const SpatialCut& cut) {
  const geo::Point centre{s.lat, s.lon};
  const geo::SpatialGrid* grid = db.spatial_grid.get();
  if (grid == nullptr) {
    seed_all(db, cands);
    keep_by_document(db, cands, [&](const json::Value& doc) {
      const std::optional<geo::Point> c = geo::extract_centroid(doc);
      return c && geo::haversine_km(centre, *c) <= s.km;
    });
    return false;
  }
  // Decides as the scan's haversine_km above.
  const geo::WithinKm within(centre, s.km);
  auto near = [&](const geo::SpatialMeta& m) { return within(m.centroid_lat, m.centroid_lon); };
  if (cands->empty()) {
    // Seeded in one walk: the summary, the distance and the collection,
    // each candidate once; a centroid in a cell wholly within reach needs
    // no distance of its own. The rows come in member order; under a limit
    // (nothing after the step asks for all rows) the walk ends once it has
    // enough, and they come in the walk's order.
    if (cut.records != nullptr) cut.records->clear();
    if (cut.limit && *cut.limit == 0) return true;
    const std::vector<geo::BBox> boxes = geo::distance_search_boxes(s.lat, s.lon, s.km);
    const uint64_t group = cut.collection != nullptr ? core::spatial_group(*cut.collection) : 0;
    // The slots the walk found the candidates with, to order them by.
    const core::MemberList* members =
        cut.collection != nullptr && !cut.any_order ? db.collection_members(group) : nullptr;
    std::vector<uint32_t> hints;
    const geo::BoxWithinKm whole(centre, s.km);
    auto inside = [&whole](const geo::BBox& cell) { return whole(cell); };
    // Takes a node within reach that belongs to the collection asked for;
    // false once the limit is reached.
    auto take = [&](uint64_t id, uint64_t its_group, uint32_t slot, uint32_t record) {
      // The grid names the collection the node was registered with; a node
      // registered without one is looked up.
      if (cut.collection != nullptr && its_group != group) {
        if (its_group != 0) return true;
        const core::NodeData* d = db.node_data(id);
        if (d == nullptr || d->coll == nullptr || *d->coll != *cut.collection) return true;
      }
      cands->push_back(id);
      if (members != nullptr) {
        if (cut.records != nullptr) cut.records->push_back(record);
        hints.push_back(slot);
      }
      return !cut.limit || cands->size() < *cut.limit;
    };
    auto one = [&](const geo::Found& f) { return !(f.inside || near(f.meta)) || take(f.id, f.group, f.slot, f.record); };
    // Cells of points, entry by entry as `one` would see them.
    auto cell = [&](std::span<const geo::CellEntry> entries, const geo::BBox& box, const geo::BBox* whole) {
      for (const geo::CellEntry& e : entries) {
        if (!box.holds(e.lat, e.lon)) continue;
        if ((whole != nullptr && whole->holds(e.lat, e.lon)) || within(e.lat, e.lon)) {
          if (!take(e.id, e.group, e.slot, e.record)) return false;
        }
      }
      return true;
    };
    grid->visit_found(boxes, inside, one, cell);
    if (cut.any_order || (cut.limit && members != nullptr)) return true;
    if (members != nullptr && by_member_slot(db, *members, hints, cands, cut.records)) return true;
    if (cut.records != nullptr) cut.records->clear();
    return false;
  }
  // A centroid within reach lies inside the search boxes and inside its own
  // box, so the distance test alone decides for listed candidates too.
  keep_by_meta(*grid, cands, near);
  return false;
}

void st_contains_point(const core::CoreDB& db, const Step::StContainsPoint& s, std::vector<uint64_t>* cands) {
  const geo::SpatialGrid* grid = db.spatial_grid.get();
  if (grid == nullptr) {
    seed_all(db, cands);
  } else if (cands->empty()) {
    *cands = grid->candidates_containing_point(s.lat, s.lon);
  } else {
    keep_by_meta(*grid, cands, [&s](const geo::SpatialMeta& m) {
      return m.bbox_min_lat <= s.lat && s.lat <= m.bbox_max_lat && m.bbox_min_lon <= s.lon &&
             s.lon <= m.bbox_max_lon;
    });
  }
  keep_by_document(db, cands,
                   [&s](const json::Value& doc) { return geo::geom_contains_point(doc, s.lat, s.lon); });
}

// StWithin, StContains and StIntersects: grid box, box pre-check, exact test.
template <class PreCheck, class Exact>
void polygon_step(const core::CoreDB& db, std::span<const geo::Point> polygon, std::vector<uint64_t>* cands,
                  PreCheck&& pre_check, Exact&& exact) {
  const geo::SpatialGrid* grid = db.spatial_grid.get();
  if (grid == nullptr) {
    seed_all(db, cands);
  } else {
    const geo::BBox box = polygon_box(polygon);
    if (cands->empty()) *cands = grid->candidates_in_bbox(box.min_lat, box.min_lon, box.max_lat, box.max_lon);
    keep_by_meta(*grid, cands,
                 [&](const geo::SpatialMeta& m) { return overlaps(m, box) && pre_check(m, box); });
  }
  keep_by_document(db, cands, [&](const json::Value& doc) { return exact(doc, polygon); });
}

}  // namespace

bool spatial_cuts(const core::CoreDB& db, const Step& step) {
  return step.is<Step::StDWithin>() && db.spatial_grid != nullptr;
}

bool spatial_filter(const core::CoreDB& db, const Step& step, std::vector<uint64_t>* cands, const SpatialCut& cut) {
  if (const auto* s = step.get_if<Step::StDWithin>()) return st_dwithin(db, *s, cands, cut);
  if (const auto* p = step.get_if<Step::StContainsPoint>()) {
    st_contains_point(db, *p, cands);
  } else if (const auto* w = step.get_if<Step::StWithin>()) {
    polygon_step(
        db, w->polygon, cands,
        [](const geo::SpatialMeta& m, const geo::BBox& b) {
          return m.bbox_min_lat >= b.min_lat && m.bbox_max_lat <= b.max_lat && m.bbox_min_lon >= b.min_lon &&
                 m.bbox_max_lon <= b.max_lon;
        },
        geo::geom_within_polygon);
  } else if (const auto* c = step.get_if<Step::StContains>()) {
    polygon_step(
        db, c->polygon, cands,
        [](const geo::SpatialMeta& m, const geo::BBox& b) {
          return m.bbox_min_lat <= b.min_lat && m.bbox_max_lat >= b.max_lat && m.bbox_min_lon <= b.min_lon &&
                 m.bbox_max_lon >= b.max_lon;
        },
        geo::geom_contains_polygon);
  } else if (const auto* i = step.get_if<Step::StIntersects>()) {
    polygon_step(
        db, i->polygon, cands, [](const geo::SpatialMeta&, const geo::BBox&) { return true; },
        geo::geom_intersects_polygon);
  } else if (const auto* d = step.get_if<Step::StDistance>()) {
    seed_all(db, cands);
    json::Value point = {{"type", "Point"}, {"coordinates", {d->lon, d->lat}}};
    keep_by_member(db, d->field, cands, [&](const json::Value& v) {
      const std::optional<double> km = geo::distance_km(v, point);
      return km && *km < d->km;
    });
  } else if (const auto* l = step.get_if<Step::StLength>()) {
    seed_all(db, cands);
    keep_by_member(db, l->field, cands, [&](const json::Value& v) {
      const std::optional<double> km = geo::length_km(v);
      return km && *km > l->km;
    });
  } else if (const auto* a = step.get_if<Step::StArea>()) {
    seed_all(db, cands);
    keep_by_member(db, a->field, cands, [&](const json::Value& v) {
      const std::optional<double> km2 = geo::area_km2(v);
      return km2 && *km2 > a->km2;
    });
  }
  return false;
}

}  // namespace velkora::query
