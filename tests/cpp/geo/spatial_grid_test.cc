#include "geo/spatial_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "geo/measures.h"

namespace velkora::geo {
namespace {

using Pairs = std::vector<std::pair<uint64_t, SpatialMeta>>;

SpatialMeta point(double lat, double lon) { return {lat, lon, lat, lon, lat, lon}; }
SpatialMeta box(double lat0, double lon0, double lat1, double lon1) {
  return {(lat0 + lat1) / 2, (lon0 + lon1) / 2, lat0, lon0, lat1, lon1};
}

std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(SpatialGridTest, CellSizeFollowsTheData) {
  EXPECT_EQ(SpatialGrid::build(Pairs{}).cell_size(), 0.01);
  EXPECT_EQ(SpatialGrid::build(Pairs{{1, point(3, 4)}}).cell_size(), 0.001);
  EXPECT_EQ(SpatialGrid::build(Pairs{{1, box(0, 0, 50, 20)}, {2, point(10, 10)}}).cell_size(), 0.5);
  EXPECT_EQ(SpatialGrid::build(Pairs{{1, box(0, -100, 1, 100)}}).cell_size(), 2.0);
}

TEST(SpatialGridTest, CellIndex) {
  EXPECT_EQ(cell_index(-0.0005, 0.001), -1);
  EXPECT_EQ(cell_index(0.0005, 0.001), 0);
  EXPECT_EQ(cell_index(1e300, 0.001), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(cell_index(-1e300, 0.001), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(cell_index(NAN, 0.001), 0);
}

TEST(SpatialGridTest, CellLimitAndOversizedNodes) {
  EXPECT_EQ(SpatialGrid::cells_for_bbox(box(0.5, 0.5, 99.5, 99.5), 1.0).size(), 10000u);
  const auto keys = SpatialGrid::cells_for_bbox(box(0.5, 0.5, 1.5, 2.5), 1.0);
  EXPECT_EQ(keys, (std::vector<CellKey>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
  EXPECT_TRUE(SpatialGrid::cells_for_bbox(box(0.5, 0.5, 100.5, 99.5), 1.0).empty());
  // Counting in 32 bits would wrap these to a small number of cells.
  EXPECT_TRUE(SpatialGrid::cells_for_bbox(box(-1e300, -1e300, 1e300, 1e300), 0.001).empty());
  EXPECT_TRUE(SpatialGrid::cells_for_bbox(box(-2147483.0, 0, 2147483.0, 0.0005), 0.001).empty());

  // A node over 101 x 100 cells is found from anywhere in its box, even far
  // from its centre.
  SpatialGrid g = SpatialGrid::build(Pairs{{1, point(0, 0)}, {2, point(100, 100)}});
  ASSERT_EQ(g.cell_size(), 1.0);
  g.upsert(7, box(0.5, 0.5, 100.5, 99.5));
  ASSERT_EQ(g.oversized().size(), 1u);
  EXPECT_EQ(g.oversized()[0].id, 7u);
  EXPECT_EQ(g.candidates_containing_point(99, 99), (std::vector<uint64_t>{7}));
  EXPECT_EQ(g.candidates_in_bbox(90, 1, 91, 2), (std::vector<uint64_t>{7}));
  EXPECT_TRUE(g.candidates_in_bbox(200, 1, 201, 2).empty());
  g.remove(7);
  EXPECT_TRUE(g.oversized().empty());
  EXPECT_TRUE(g.candidates_containing_point(99, 99).empty());
}

TEST(SpatialGridTest, RegistrationAndRemoval) {
  SpatialGrid g = SpatialGrid::build(Pairs{{1, box(0, 0, 10, 10)}, {2, point(5, 5)}});
  // A box that merely touches the query box is reported.
  EXPECT_EQ(sorted(g.candidates_in_bbox(10, 10, 20, 20)), (std::vector<uint64_t>{1}));
  // Inserted twice without removal: listed twice, reported once.
  g.insert_into_cells(3, point(2, 2));
  g.insert_into_cells(3, point(2, 2));
  EXPECT_TRUE(g.candidates_containing_point(2, 2) == (std::vector<uint64_t>{1}));  // no summary yet
  g.set_meta(3, point(2, 2));
  EXPECT_EQ(sorted(g.candidates_containing_point(2, 2)), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(sorted(g.candidates_in_bbox(1, 1, 3, 3)), (std::vector<uint64_t>{1, 3}));

  g.remove(42);  // unknown: nothing changes
  EXPECT_EQ(g.metas().size(), 3u);
  g.remove(3);
  EXPECT_EQ(g.meta(3), nullptr);
  for (const auto& [key, entries] : g.cells()) {
    for (const CellEntry& e : entries.entries) EXPECT_NE(e.id, 3u) << key.first << "," << key.second;
  }

  // Moving a node: the old place forgets it.
  g.upsert(2, point(8, 1));
  EXPECT_TRUE(g.candidates_in_bbox(4.5, 4.5, 5.5, 5.5) == (std::vector<uint64_t>{1}));
  EXPECT_EQ(sorted(g.candidates_in_bbox(7.9, 0.9, 8.1, 1.1)), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(SpatialGrid().candidates_in_bbox(-90, -180, 90, 180).empty());
}

TEST(SpatialGridTest, HugeQueryBoxWalksExistingCells) {
  // Cell size 0.001: the whole globe spans about 6.5e10 cells.
  SpatialGrid g = SpatialGrid::build(Pairs{{1, point(0, 0)}, {2, point(0.0001, 0.0001)}});
  g.upsert(3, point(-89, 179));
  g.upsert(4, point(45, -120));
  EXPECT_EQ(g.candidates_in_bbox(-90, -180, 90, 180), (std::vector<uint64_t>{3, 1, 2, 4}));  // latitude-major
  const double m = std::numeric_limits<double>::max();
  EXPECT_EQ(g.candidates_in_bbox(-m, -m, m, m).size(), 4u);
  EXPECT_EQ(g.candidates_in_bbox(44, -180, 90, 180), (std::vector<uint64_t>{4}));
}

// The grid gives exactly what a scan of every summary gives.
TEST(SpatialGridTest, AgreesWithAnExactScan) {
  std::mt19937_64 rng(301);
  std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180), size(0, 3), coin(0, 1);
  Pairs pairs;
  for (uint64_t id = 1; id <= 3000; ++id) {
    const double a = lat(rng), b = lon(rng);
    if (coin(rng) < 0.8) {
      pairs.emplace_back(id, point(a, b));
    } else {  // boxes, a few of them oversized
      const double h = coin(rng) < 0.02 ? 150.0 : size(rng);
      pairs.emplace_back(id, box(a, b, std::min(90.0, a + h), std::min(180.0, b + h)));
    }
  }
  SpatialGrid g = SpatialGrid::build(pairs);
  // Later writes land in the cells sized at build time.
  for (uint64_t id = 1; id <= 300; ++id) g.upsert(id * 7, point(lat(rng), lon(rng)));
  for (uint64_t id = 1; id <= 100; ++id) g.remove(id * 11);

  auto scan_box = [&g](const BBox& q) {
    std::vector<uint64_t> out;
    for (const auto& [id, m] : g.metas()) {
      if (m.bbox_max_lat >= q.min_lat && q.max_lat >= m.bbox_min_lat && m.bbox_max_lon >= q.min_lon &&
          q.max_lon >= m.bbox_min_lon) {
        out.push_back(id);
      }
    }
    return sorted(out);
  };
  for (int i = 0; i < 300; ++i) {
    const double a = lat(rng), b = lon(rng);
    const double h = i % 3 == 0 ? 40 * coin(rng) : coin(rng);
    // Boxes past the antimeridian and the poles are not wrapped.
    const BBox q{a - h, b - h, a + h, b + h};
    EXPECT_EQ(sorted(g.candidates_in_bbox(q.min_lat, q.min_lon, q.max_lat, q.max_lon)), scan_box(q)) << i;
    std::vector<uint64_t> holding;
    for (const auto& [id, m] : g.metas()) {
      if (m.bbox_min_lat <= a && a <= m.bbox_max_lat && m.bbox_min_lon <= b && b <= m.bbox_max_lon) {
        holding.push_back(id);
      }
    }
    EXPECT_EQ(sorted(g.candidates_containing_point(a, b)), sorted(holding)) << i;
  }
}

// Distance searches through the grid find every centroid within reach,
// also across the antimeridian and around the poles.
TEST(SpatialGridTest, DistanceSearchAgreesWithHaversineScan) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180), unit(0, 1);
  Pairs pairs;
  for (uint64_t id = 1; id <= 4000; ++id) {
    // Half of the points crowd the antimeridian and the poles.
    double a = lat(rng), b = lon(rng);
    if (id % 4 == 1) b = (unit(rng) < 0.5 ? 180.0 : -180.0) - (b / 180.0) * 2.0;
    if (id % 4 == 2) a = (unit(rng) < 0.5 ? 90.0 : -90.0) - (a / 90.0) * 3.0;
    a = std::clamp(a, -90.0, 90.0);
    b = std::clamp(b, -180.0, 180.0);
    pairs.emplace_back(id, point(a, b));
  }
  const SpatialGrid g = SpatialGrid::build(pairs);
  const double kms[] = {0.0, 1.0, 50.0, 300.0, 2000.0, 25000.0};
  for (int i = 0; i < 400; ++i) {
    double a = lat(rng), b = lon(rng);
    if (i % 3 == 0) b = (b < 0 ? -179.9 : 179.9);
    if (i % 3 == 1) a = (a < 0 ? -89.5 : 89.5);
    if (i % 7 == 0) std::tie(a, b) = std::pair(pairs[i].second.centroid_lat, pairs[i].second.centroid_lon);
    const double km = kms[i % 6];
    std::vector<uint64_t> want;
    for (const auto& [id, m] : pairs) {
      if (haversine_km({a, b}, {m.centroid_lat, m.centroid_lon}) <= km) want.push_back(id);
    }
    std::vector<uint64_t> got;
    for (uint64_t id : g.candidates_in_bboxes(distance_search_boxes(a, b, km))) {
      const SpatialMeta* m = g.meta(id);
      if (haversine_km({a, b}, {m->centroid_lat, m->centroid_lon}) <= km) got.push_back(id);
    }
    EXPECT_EQ(sorted(got), sorted(want)) << a << "," << b << " km " << km;
  }
}

// A grid built over no data takes cells of 0.01 degrees; once it holds
// 1,024 summaries spread over ten degrees it asks to be built anew with the
// cells that data wants, and answers as before.
TEST(SpatialGridTest, GridOutgrowingItsCellsIsBuiltAnew) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> lat(45, 55), lon(0, 10);
  SpatialGrid g = SpatialGrid::build(Pairs{});
  ASSERT_EQ(g.cell_size(), 0.01);
  uint64_t id = 0;
  bool due = false;
  while (!due) {
    g.upsert(++id, point(lat(rng), lon(rng)));
    due = g.due_for_rebuild();
  }
  EXPECT_EQ(id, 1024u);
  const SpatialGrid fresh = g.rebuilt();
  EXPECT_NEAR(fresh.cell_size(), 0.1, 0.001);
  EXPECT_EQ(fresh.metas().size(), g.metas().size());
  for (int i = 0; i < 50; ++i) {
    const double a = lat(rng), b = lon(rng);
    const auto boxes = distance_search_boxes(a, b, 30.0);
    EXPECT_EQ(sorted(fresh.candidates_in_bboxes(boxes)), sorted(g.candidates_in_bboxes(boxes)));
  }
  // Asked again before the summaries double, or with cells that fit: no.
  SpatialGrid kept = fresh.rebuilt();
  for (int i = 0; i < 3000; ++i) {
    kept.upsert(++id, point(lat(rng), lon(rng)));
    EXPECT_FALSE(kept.due_for_rebuild());
  }
}

// The walk stops when the visitor says so, after the ids it was given; each
// id comes with the group it was registered in, also after a rebuild.
TEST(SpatialGridTest, VisitStopsEarlyAndTellsGroups) {
  Pairs pairs;
  std::vector<uint64_t> groups;
  for (uint64_t id = 1; id <= 200; ++id) {
    pairs.emplace_back(id, point(static_cast<double>(id % 20), id / 20.0));
    groups.push_back(id % 3);
  }
  SpatialGrid g = SpatialGrid::build(pairs, groups);
  g.upsert(500, box(1, 1, 3, 3));  // several cells, no group
  const std::vector<BBox> boxes{{-1, -1, 30, 30}};
  const std::vector<uint64_t> all = g.candidates_in_bboxes(boxes);
  ASSERT_EQ(all.size(), 201u);
  std::vector<uint64_t> first;
  g.visit_bboxes(boxes, [&first](uint64_t id, const SpatialMeta&, uint64_t) {
    first.push_back(id);
    return first.size() < 7;
  });
  EXPECT_EQ(first, std::vector<uint64_t>(all.begin(), all.begin() + 7));
  for (const SpatialGrid& grid : {g, g.rebuilt()}) {
    size_t seen = 0;
    grid.visit_bboxes(boxes, [&seen](uint64_t id, const SpatialMeta&, uint64_t group) {
      EXPECT_EQ(group, id == 500 ? 0 : id % 3) << id;
      ++seen;
      return true;
    });
    EXPECT_EQ(seen, 201u);
  }
}

// A grid whose nodes all came through upsert answers from its cell entries
// alone; it answers exactly as one that looks every summary up.
TEST(SpatialGridTest, EntriesAnswerAsTheSummaries) {
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<double> lat(40, 50), lon(0, 10), unit(0, 1);
  SpatialGrid exact = SpatialGrid::build(Pairs{{1, point(40, 0)}, {2, point(50, 10)}});
  for (uint64_t id = 3; id <= 3000; ++id) {
    const double a = lat(rng), b = lon(rng);
    exact.upsert(id, unit(rng) < 0.8 ? point(a, b) : box(a, b, a + unit(rng), b + unit(rng)), id % 4);
    if (id % 9 == 0) exact.remove(id / 2);
  }
  SpatialGrid looked_up = exact;
  const SpatialMeta* some = looked_up.meta(3);
  ASSERT_NE(some, nullptr);
  looked_up.set_meta(3, *some);  // the same summary: from now on looked up
  for (int i = 0; i < 200; ++i) {
    const double a = lat(rng), b = lon(rng);
    const auto boxes = distance_search_boxes(a, b, 5 + 50 * unit(rng));
    EXPECT_EQ(exact.candidates_in_bboxes(boxes), looked_up.candidates_in_bboxes(boxes));
    EXPECT_EQ(exact.candidates_containing_point(a, b), looked_up.candidates_containing_point(a, b));
    std::vector<uint64_t> groups_exact, groups_looked_up;
    exact.visit_bboxes(boxes, [&](uint64_t, const SpatialMeta&, uint64_t g) {
      groups_exact.push_back(g);
      return true;
    });
    looked_up.visit_bboxes(boxes, [&](uint64_t, const SpatialMeta&, uint64_t g) {
      groups_looked_up.push_back(g);
      return true;
    });
    EXPECT_EQ(groups_exact, groups_looked_up);
  }
}

// A box said to lie within reach holds no position beyond it: corners,
// edges and inside, near the poles, across the antimeridian and at radii
// up to a quarter of the globe.
TEST(SpatialGridTest, BoxWithinReachHoldsOnlyNearPositions) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> unit(0, 1);
  const double kms[] = {0.01, 2, 30, 200, 1500, 9000};
  int within = 0;
  for (int i = 0; i < 20000; ++i) {
    const Point centre{-90 + 180 * unit(rng), i % 4 == 0 ? 179.9 : -180 + 360 * unit(rng)};
    const double km = kms[i % 6];
    const double side = (km / 111.0) * (0.05 + 2 * unit(rng));
    const double lat0 = centre.lat + (unit(rng) - 0.5) * 2 * km / 111.0;
    const double lon0 = centre.lon + (unit(rng) - 0.5) * 2 * km / 111.0;
    const BBox box{lat0, lon0, lat0 + side, lon0 + side};
    if (!box_within_km(centre, km, box)) continue;
    ++within;
    for (int j = 0; j <= 24; ++j) {
      // Corners and edges first, then inside.
      const double u = j < 4 ? j % 2 : unit(rng), v = j < 4 ? j / 2 : j < 12 ? j % 2 : unit(rng);
      const Point p{box.min_lat + u * (box.max_lat - box.min_lat), box.min_lon + v * (box.max_lon - box.min_lon)};
      ASSERT_LE(haversine_km(centre, p), km) << centre.lat << "," << centre.lon << " km " << km;
    }
  }
  EXPECT_GT(within, 1000);
  // Beyond a pole, or over 90 degrees of longitude away: not decided.
  EXPECT_FALSE(box_within_km({89.9, 0}, 500, BBox{89.8, -1, 90.1, 1}));
  EXPECT_FALSE(box_within_km({0, 0}, 20000, BBox{-1, 89, 1, 91}));
  EXPECT_TRUE(box_within_km({0, 0}, 20000, BBox{-1, 88, 1, 89}));
  EXPECT_FALSE(box_within_km({0, 0}, NAN, BBox{0, 0, 0.1, 0.1}));
}

// Walked with a cell test, the grid finds what it finds without one, in the
// same order; a node marked inside has its centroid within reach.
TEST(SpatialGridTest, CellsWithinReachAnswerAsTheDistances) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> lat(40, 50), lon(0, 10), unit(0, 1);
  SpatialGrid g = SpatialGrid::build(Pairs{{1, point(40, 0)}, {2, point(50, 10)}});
  ASSERT_NEAR(g.cell_size(), 0.1, 1e-12);
  for (uint64_t id = 3; id <= 6000; ++id) {
    double a = lat(rng), b = lon(rng);
    // Some on cell edges and corners.
    if (id % 5 == 0) a = std::round(a * 10) / 10;
    if (id % 7 == 0) b = std::round(b * 10) / 10;
    g.upsert(id, id % 10 == 0 ? box(a, b, a + unit(rng) / 4, b + unit(rng) / 4) : point(a, b), id % 3,
             static_cast<uint32_t>(id * 2));
  }
  size_t inside = 0;
  for (int i = 0; i < 120; ++i) {
    const Point centre{lat(rng), lon(rng)};
    const double km = 5 + 60 * unit(rng);
    const auto boxes = distance_search_boxes(centre.lat, centre.lon, km);
    std::vector<uint64_t> found;
    g.visit_found(
        boxes, [&](const BBox& cell) { return box_within_km(centre, km, cell); },
        [&](const Found& f) {
          found.push_back(f.id);
          EXPECT_EQ(f.group, f.id <= 2 ? 0 : f.id % 3);
          EXPECT_EQ(f.slot, f.id <= 2 ? 0 : f.id * 2);
          if (f.inside) {
            ++inside;
            EXPECT_LE(haversine_km(centre, {f.meta.centroid_lat, f.meta.centroid_lon}), km) << f.id;
          }
          return true;
        });
    EXPECT_EQ(found, g.candidates_in_bboxes(boxes));
  }
  EXPECT_GT(inside, 1000u);
  // Rebuilt, the entries keep their slots.
  const SpatialGrid fresh = g.rebuilt();
  fresh.visit_found(
      distance_search_boxes(45, 5, 50), [](const BBox&) { return false; },
      [](const Found& f) {
        EXPECT_EQ(f.slot, f.id <= 2 ? 0 : f.id * 2);
        EXPECT_FALSE(f.inside);
        return true;
      });
}

}  // namespace
}  // namespace velkora::geo
