// The spatial steps, with and without the database's spatial grid, and the
// grid's upkeep on writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec_fixture.h"
#include "geo/spatial_grid.h"
#include "query/projection.h"

namespace velkora::query {
namespace {

using testing::coll;
using testing::id_of;
using testing::put;
using testing::run;
using testing::sorted;

std::string geom(const std::string& type, const std::string& coords) {
  return R"("geom":{"type":")" + type + R"(","coordinates":)" + coords + "}";
}

// Places around the square with corners at latitudes and longitudes 0 and
// 10 (GeoJSON writes longitude first).
void fill(core::CoreDB& db) {
  put(db, "p/origin", geom("Point", "[0,0]"));
  put(db, "p/meridian", geom("Point", "[0,1]"));  // 111.19 km north of the origin
  put(db, "p/centre", geom("Point", "[5,5]"));
  put(db, "p/square", geom("Polygon", "[[[0,0],[10,0],[10,10],[0,10],[0,0]]]"));
  put(db, "p/small", geom("Polygon", "[[[4,4],[6,4],[6,6],[4,6],[4,4]]]"));
  put(db, "p/road", geom("LineString", "[[-5,5],[15,5]]"));
  put(db, "p/far", geom("Point", "[100,-40]"));
  put(db, "p/plain", R"("geom":{"type":"Feature"},"name":"no geometry")");
  put(db, "q/other", geom("Point", "[5.01,5]"));  // another collection
}

const std::vector<LatLon> kSquare = {{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}};
const std::vector<LatLon> kInner = {{3, 3}, {3, 7}, {7, 7}, {7, 3}};

TEST(SpatialStepsTest, SameAnswersWithAndWithoutGrid) {
  struct Case {
    Step step;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {Step::StDWithin{0, 0, 0}, {"p/origin"}},  // km 0: only a coinciding centroid
      {Step::StDWithin{0, 0, 111.19492664455873}, {"p/meridian", "p/origin"}},  // the bound is included
      {Step::StDWithin{0, 0, 111.19}, {"p/origin"}},
      // Vertex-mean centroids, of every collection: the road's lies at (5, 5).
      {Step::StDWithin{5, 5, 2}, {"p/centre", "p/road", "q/other"}},
      {Step::StContainsPoint{5, 5}, {"p/small", "p/square"}},
      {Step::StContainsPoint{5, 10}, {}},
      {Step::StWithin{kInner}, {"p/centre", "p/small", "q/other"}},
      {Step::StContains{kInner}, {"p/square"}},
      {Step::StIntersects{kInner}, {"p/centre", "p/road", "p/small", "p/square", "q/other"}},
      // Strictly below the bound; the square's nearest vertex is the origin.
      {Step::StDistance{"geom", 0, 0, 111.19492664455873}, {"p/origin", "p/square"}},
      {Step::StDistance{"geom", 0, 0, 111.2}, {"p/meridian", "p/origin", "p/square"}},
      {Step::StLength{"geom", 2215.3494439653373}, {"p/square"}},  // the road's length: strictly above
      {Step::StLength{"geom", 2215.3}, {"p/road", "p/square"}},
      {Step::StArea{"geom", 0}, {"p/small", "p/square"}},  // a two-point line has no area
  };
  for (bool with_grid : {false, true}) {
    core::CoreDB db;
    fill(db);
    if (with_grid) db.rebuild_spatial_grid();
    ASSERT_EQ(db.spatial_grid != nullptr, with_grid);
    for (const Case& c : cases) {
      const std::vector<Step> plan = {c.step};
      EXPECT_EQ(sorted(run(db, plan)), sorted(c.want)) << serialize_steps(plan) << " grid " << with_grid;
    }
  }
}

TEST(SpatialStepsTest, FiltersGivenCandidatesInOrder) {
  for (bool with_grid : {false, true}) {
    core::CoreDB db;
    fill(db);
    if (with_grid) db.rebuild_spatial_grid();
    EXPECT_EQ(run(db, {Step::Many{{id_of("q/other"), id_of("p/square"), id_of("p/centre"), id_of("p/origin")}},
                       Step::StIntersects{kInner}}),
              (std::vector<std::string>{"q/other", "p/square", "p/centre"}));
    EXPECT_EQ(sorted(run(db, {coll("p"), Step::StDWithin{5, 5, 2}})),
              (std::vector<std::string>{"p/centre", "p/road"}));
    // Two spatial steps: the second filters what the first drew.
    EXPECT_EQ(sorted(run(db, {Step::StContainsPoint{5, 5}, Step::StArea{"geom", 50000}})),
              (std::vector<std::string>{"p/square"}));
  }
}

TEST(SpatialStepsTest, GridPreCheckUsesStoredSummaries) {
  core::CoreDB db;
  fill(db);
  db.rebuild_spatial_grid();
  // A summary that no longer covers the query box drops the node before its
  // payload (which would pass) is read.
  db.spatial_grid->upsert(id_of("p/square"), geo::SpatialMeta{1, 1, 0.5, 0.5, 1.5, 1.5});
  EXPECT_TRUE(run(db, {Step::StContains{kInner}}).empty());
  // The distance test reads no payload at all: it uses the summary's centroid.
  EXPECT_EQ(sorted(run(db, {Step::StDWithin{1, 1, 0.001}})), (std::vector<std::string>{"p/square"}));
}

TEST(SpatialStepsTest, GridFollowsWrites) {
  core::CoreDB db;
  fill(db);
  db.rebuild_spatial_grid();
  const geo::SpatialGrid& g = *db.spatial_grid;
  ASSERT_NE(db.node_data(id_of("p/square"))->spatial_meta, nullptr);
  EXPECT_EQ(*db.node_data(id_of("p/square"))->spatial_meta, (geo::SpatialMeta{4, 4, 0, 0, 10, 10}));
  EXPECT_EQ(db.node_data(id_of("p/plain"))->spatial_meta, nullptr);
  EXPECT_EQ(g.metas().size(), 8u);

  put(db, "p/new", geom("Point", "[20,30]"));  // added after the build
  EXPECT_EQ(run(db, {Step::StDWithin{30, 20, 1}}), (std::vector<std::string>{"p/new"}));
  put(db, "p/new", geom("Point", "[21,30]"));  // moved
  EXPECT_TRUE(run(db, {Step::StDWithin{30, 20, 1}}).empty());
  EXPECT_EQ(run(db, {Step::StDWithin{30, 21, 1}}), (std::vector<std::string>{"p/new"}));
  put(db, "p/new", R"("name":"lost its geometry")");
  EXPECT_TRUE(run(db, {Step::StDWithin{30, 21, 1}}).empty());
  EXPECT_EQ(g.meta(id_of("p/new")), nullptr);
  db.remove("p/centre");
  EXPECT_EQ(g.meta(id_of("p/centre")), nullptr);
  EXPECT_EQ(sorted(run(db, {Step::StWithin{kInner}})), (std::vector<std::string>{"p/small", "q/other"}));
}

TEST(SpatialStepsTest, CentroidProjection) {
  const json::Value doc = json::parse(R"({"a":1,"g":{"type":"LineString","coordinates":[[0,0],[3,1]]}})").value();
  EXPECT_EQ(json::to_string(eval_field_expr("__ST_Centroid__ignored", doc).value()),
            R"({"coordinates":[1.5,0.5],"type":"Point"})");
  EXPECT_FALSE(eval_field_expr("__ST_Centroid__g", json::parse(R"({"a":1})").value()).has_value());
}

}  // namespace
}  // namespace velkora::query
