#include "geo/predicates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velkora::geo {
namespace {

json::Value predicates_json(const std::string& text) { return json::parse(text).value(); }

json::Value doc_with(const std::string& geometry) { return predicates_json(R"({"name":"n","geom":)" + geometry + "}"); }

// The square with corners at latitudes and longitudes 0 and 10, closed.
const char* kSquare = R"({"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]]]})";
const std::vector<Point> kSquareRing = {{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}};

TEST(PredicatesTest, ContainsPointEdgesFollowTheStrictRule) {
  const json::Value square = doc_with(kSquare);
  struct Case {
    double lat, lon;
    bool want;
  };
  const Case cases[] = {
      {5, 5, true},   {5, 0, true},    {0, 5, true},   {0, 0, true},  {5, 10, false},
      {10, 5, false}, {10, 10, false}, {0, 10, false}, {10, 0, false}, {-1, 5, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(geom_contains_point(square, c.lat, c.lon), c.want) << c.lat << "," << c.lon;
  }
  // Holes are not rings here; a point in one is contained.
  const json::Value holed = doc_with(
      R"({"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]],[[4,4],[6,4],[6,6],[4,6],[4,4]]]})");
  EXPECT_TRUE(geom_contains_point(holed, 5, 5));
  // Points and lines contain nothing.
  EXPECT_FALSE(geom_contains_point(doc_with(R"({"type":"Point","coordinates":[5,5]})"), 5, 5));
  EXPECT_FALSE(geom_contains_point(doc_with(R"({"type":"LineString","coordinates":[[0,0],[10,10],[0,10]]})"), 2, 1));
  EXPECT_FALSE(geom_contains_polygon(doc_with(R"({"type":"Point","coordinates":[5,5]})"), kSquareRing));
  EXPECT_FALSE(geom_contains_point(predicates_json(R"({"name":"no geometry"})"), 5, 5));
}

TEST(PredicatesTest, WithinTestsPositionsOnly) {
  // A concave U: the line's ends are in the two arms, its middle in the gap.
  const std::vector<Point> u = {{0, 0}, {0, 10}, {10, 10}, {10, 7}, {2, 7}, {2, 3}, {10, 3}, {10, 0}};
  const json::Value line = doc_with(R"({"type":"LineString","coordinates":[[1,5],[9,5]]})");
  EXPECT_TRUE(geom_within_polygon(line, u));
  EXPECT_FALSE(geom_within_polygon(line, std::vector<Point>{{0, 0}, {20, 20}}));  // two points
  EXPECT_FALSE(geom_within_polygon(doc_with(R"({"type":"Point","coordinates":[5,15]})"), kSquareRing));
  EXPECT_TRUE(geom_within_polygon(doc_with(R"({"type":"Point","coordinates":[5,5]})"), kSquareRing));
}

TEST(PredicatesTest, ContainsPolygonAcrossParts) {
  const json::Value two = doc_with(
      R"({"type":"MultiPolygon","coordinates":[[[[0,0],[2,0],[2,2],[0,2],[0,0]]],[[[10,10],[12,10],[12,12],[10,12],[10,10]]]]})");
  // Vertices in different parts each pass.
  EXPECT_TRUE(geom_contains_polygon(two, std::vector<Point>{{1, 1}, {11, 11}, {1, 1.5}}));
  EXPECT_FALSE(geom_contains_polygon(two, std::vector<Point>{{1, 1}, {5, 5}}));
  EXPECT_FALSE(geom_contains_polygon(two, std::vector<Point>{}));
}

TEST(PredicatesTest, Intersects) {
  struct Case {
    const char* geometry;
    bool want;
    const char* why;
  };
  const Case cases[] = {
      {R"({"type":"LineString","coordinates":[[-5,5],[15,5]]})", true, "crosses with no vertex inside"},
      {R"({"type":"LineString","coordinates":[[-5,5],[0,5]]})", true, "ends on an edge"},
      {R"({"type":"LineString","coordinates":[[-5,5],[-1,5]]})", false, "stops short"},
      {R"({"type":"Point","coordinates":[20,20]})", false, "a point has no segments"},
      {R"({"type":"Point","coordinates":[5,5]})", true, "a point inside"},
      {R"({"type":"Polygon","coordinates":[[[-5,-5],[20,-5],[20,20],[-5,20],[-5,-5]]]})", true,
       "a ring around the query polygon"},
      // Two points on either side: no segment joins the points of a MultiPoint.
      {R"({"type":"MultiPoint","coordinates":[[-5,5],[15,5]]})", false, "multipoint"},
      // Two lines whose jump would cross the square: parts are not joined.
      {R"({"type":"MultiLineString","coordinates":[[[-5,-5],[-5,5]],[[15,5],[15,-5]]]})", false,
       "parts of a multi-geometry"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(geom_intersects_polygon(doc_with(c.geometry), kSquareRing), c.want) << c.why;
  }
}

TEST(PredicatesTest, OpenQueryPolygonGetsItsClosingEdge) {
  // The square listed so that its last edge, back to the first vertex, is
  // the edge at longitude 10; the line ends on that edge, which the
  // even-odd rule counts as outside, so only that edge can meet it.
  const json::Value line = doc_with(R"({"type":"LineString","coordinates":[[15,5],[10,5]]})");
  const std::vector<Point> open = {{0, 10}, {0, 0}, {10, 0}, {10, 10}};
  std::vector<Point> closed = open;
  closed.push_back(open.front());
  EXPECT_TRUE(geom_intersects_polygon(line, open));
  EXPECT_TRUE(geom_intersects_polygon(line, closed));
  EXPECT_FALSE(geom_intersects_polygon(line, std::vector<Point>(open.begin(), open.begin() + 3)));
  // A closed ring gets no zero-length closing edge.
  EXPECT_EQ(edges_from_ring(kSquareRing).size(), 4u);
}

TEST(PredicatesTest, SegmentTest) {
  struct Case {
    Point p1, p2, q1, q2;
    bool want;
  };
  const Case cases[] = {
      {{0, 0}, {2, 2}, {0, 2}, {2, 0}, true},    // proper crossing
      {{0, 0}, {2, 2}, {1, 1}, {3, 0}, true},    // touch at an end point
      {{0, 0}, {2, 0}, {3, 0}, {5, 0}, false},   // collinear, disjoint
      {{0, 0}, {2, 0}, {2, 0}, {5, 0}, true},    // collinear, sharing an end
      {{0, 0}, {2, 0}, {0, 1}, {2, 1}, false},   // parallel
      {{0, 0}, {NAN, 0}, {0, 1}, {2, -1}, false},  // NaN is neither zero nor signed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segments_meet(c.p1, c.p2, c.q1, c.q2), c.want)
        << c.p1.lat << "," << c.p1.lon << " " << c.p2.lat << "," << c.p2.lon;
  }
  EXPECT_TRUE(edges_from_coords(std::vector<Point>{{1, 1}}).empty());
}

}  // namespace
}  // namespace velkora::geo
