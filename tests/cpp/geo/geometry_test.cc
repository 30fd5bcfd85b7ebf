/*
 * Checks the path from GeoJSON text to points, parts and rings, then to centroids, bounding boxes,
 * lengths, areas and distances, and last the JSON form of the summary. Tests on geometries parse a
 * literal with j and compare the result with values worked out by hand. GeoJSON writes longitude
 * first while Point takes latitude first, so expected pairs look swapped against their input. The
 * tests share no state and can run in any order.
 */
#include "geo/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "geo/measures.h"
#include "geo/spatial_meta_json.h"

namespace velkora::geo {
namespace {

// Takes the parsed value without checking for an error, so the text must be valid JSON even where
// the geometry in it is malformed.
json::Value j(const std::string& text) { return json::parse(text).value(); }

std::vector<Point> pts(std::initializer_list<Point> l) { return l; }

TEST(GeometryTest, CoordinatesByType) {
  struct Case {
    const char* geometry;
    std::vector<Point> want;
  };
  // A malformed position is dropped without rejecting its neighbours: in the LineString, "x" and
  // [1] vanish while [0,0] and [2,3] stay. Type names are case-sensitive, and an unsupported type
  // gives no points even when it carries usable coordinates.
  const Case cases[] = {
      {R"({"type":"Point","coordinates":[10,20]})", pts({{20, 10}})},
      {R"({"type":"Point","coordinates":[10.5,20,300]})", pts({{20, 10.5}})},  // altitude ignored
      {R"({"type":"Point","coordinates":[1]})", {}},
      {R"({"type":"point","coordinates":[1,2]})", {}},
      {R"({"type":"Point"})", {}},
      {R"({"type":"LineString","coordinates":[[0,0],"x",[1],[2,3]]})", pts({{0, 0}, {3, 2}})},
      {R"({"type":"MultiPoint","coordinates":[[1,2],[3,4]]})", pts({{2, 1}, {4, 3}})},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[0,1]],[[5,5],[6,6]],7]})",
       pts({{0, 0}, {0, 1}, {1, 0}, {5, 5}, {6, 6}})},
      {R"({"type":"MultiLineString","coordinates":[[[0,1]],[[2,3],[4,5]]]})", pts({{1, 0}, {3, 2}, {5, 4}})},
      {R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,1]]],[[[2,2]],[[3,3]]],"x"]})",
       pts({{0, 0}, {1, 1}, {2, 2}, {3, 3}})},
      {R"({"type":"GeometryCollection","geometries":[],"coordinates":[[1,2]]})", {}},
      {R"({"type":"Feature","coordinates":[1,2]})", {}},
      {R"([1,2])", {}},
  };
  for (const Case& c : cases) {
    const json::Value g = j(c.geometry);
    EXPECT_EQ(extract_geojson_coords(g), c.want) << c.geometry;
    // The yes/no check must agree with the extraction: true exactly when at least one usable
    // position is left.
    EXPECT_EQ(has_geojson_coords(g), !c.want.empty()) << c.geometry;
    EXPECT_EQ(extract_geojson_parts(g).points, c.want) << c.geometry;
  }
}

TEST(GeometryTest, PartsKeepTheirBoundaries) {
  const GeoParts mp = extract_geojson_parts(j(R"({"type":"MultiPoint","coordinates":[[1,2],[3,4],[5,6]]})"));
  EXPECT_EQ(mp.part_count(), 3u);
  // Rings of 4, 0 and 3 positions: the third ring becomes part 1, because part indexes count only
  // the parts kept and are not ring indexes of the input.
  const GeoParts poly = extract_geojson_parts(
      j(R"({"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,0]],[],[[1,1],[2,1],[1,1]]]})"));
  ASSERT_EQ(poly.part_count(), 2u);  // the empty ring is no part
  EXPECT_EQ(poly.part(0).size(), 4u);
  EXPECT_EQ(poly.part(1).size(), 3u);
  EXPECT_EQ(poly.part(1)[0], (Point{1, 1}));
}

TEST(GeometryTest, FindGeometry) {
  struct Case {
    const char* doc;
    const char* want;  // the member name, or null for none
  };
  // A usable "geometry" member wins; otherwise another member serves, and "a" is wanted although
  // "b" is written first. The search looks only at direct members of an object, so a root
  // geometry, a nested one and one inside an array are not found.
  const Case cases[] = {
      {R"({"geometry":{"type":"Point","coordinates":[1,2]},"a":{"type":"Point","coordinates":[3,4]}})",
       "geometry"},
      {R"({"b":{"type":"Point","coordinates":[1,2]},"a":{"type":"Point","coordinates":[3,4]}})", "a"},
      {R"({"geometry":{"type":"Point","coordinates":[1]},"z":{"type":"Point","coordinates":[3,4]}})", "z"},
      {R"({"type":"Point","coordinates":[1,2]})", nullptr},
      {R"({"a":{"inner":{"type":"Point","coordinates":[1,2]}}})", nullptr},
      {R"({"a":[{"type":"Point","coordinates":[1,2]}]})", nullptr},
      {R"([{"type":"Point","coordinates":[1,2]}])", nullptr},
  };
  for (const Case& c : cases) {
    const json::Value doc = j(c.doc);
    const json::Value* g = find_geometry(doc);
    if (c.want == nullptr) {
      EXPECT_EQ(g, nullptr) << c.doc;
    } else {
      // Compares addresses, not contents: the result points into doc, so doc has to outlive it.
      EXPECT_EQ(g, &doc[c.want]) << c.doc;
    }
  }
}

TEST(GeometryTest, PolygonRingsAreOuterRingsOnly) {
  // Four polygon entries give three rings: the first drops its hole [[9,9]], the empty entry adds
  // nothing, and [5] still takes a slot with an empty ring. Callers must therefore cope with empty
  // rings.
  const auto rings = extract_polygon_rings(
      j(R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[0,1]],[[9,9]]],[],[5],[[[2,2],[3,2],[2,3]]]]})"));
  ASSERT_EQ(rings.size(), 3u);
  EXPECT_EQ(rings[0].size(), 3u);
  EXPECT_TRUE(rings[1].empty());  // [5]: its first member is no array
  EXPECT_EQ(rings[2][0], (Point{2, 2}));
  EXPECT_TRUE(extract_polygon_rings(j(R"({"type":"LineString","coordinates":[[0,0],[1,1],[2,0]]})")).empty());
  EXPECT_TRUE(extract_polygon_rings(j(R"({"type":"Polygon","coordinates":[]})")).empty());
}

TEST(GeometryTest, CentroidAndSummary) {
  const json::Value doc =
      j(R"({"g":{"type":"Polygon","coordinates":[[[0,0],[2,0],[2,2],[0,2],[0,0]]]},"name":"x"})");
  const auto c = extract_centroid(doc);
  ASSERT_TRUE(c.has_value());
  EXPECT_DOUBLE_EQ(c->lat, 0.8);  // five vertices, the first counted twice
  EXPECT_DOUBLE_EQ(c->lon, 0.8);

  const auto m = extract_spatial_meta(j(R"({"g":{"type":"LineString","coordinates":[[10,-5],[-3,7],[4,1]]}})"));
  ASSERT_TRUE(m.has_value());
  // Latitudes -5, 7, 1 average 1 and longitudes 10, -3, 4 average 11/3. The box follows as min
  // lat, min lon, max lat, max lon.
  EXPECT_EQ(*m, (SpatialMeta{1.0, 11.0 / 3.0, -5, -3, 7, 10}));

  EXPECT_FALSE(extract_centroid(j(R"({"name":"no geometry"})")).has_value());
  EXPECT_FALSE(extract_spatial_meta(j(R"({"g":{"type":"Point","coordinates":[1]}})")).has_value());
  EXPECT_FALSE(extract_spatial_meta(j("[1,2]")).has_value());
}

// ---- Measures -------------------------------------------------------------------

TEST(MeasuresTest, PinnedValues) {
  const json::Value p00 = j(R"({"type":"Point","coordinates":[0,0]})");
  const json::Value p01 = j(R"({"type":"Point","coordinates":[0,1]})");
  EXPECT_DOUBLE_EQ(distance_km(p00, p01).value(), 111.19492664455873);
  // Point to line: nearest vertex, planar degrees times 111.
  const json::Value line = j(R"({"type":"LineString","coordinates":[[3,4],[30,40]]})");
  // The nearest vertex is 3 degrees by 4 degrees away, so sqrt(9 + 16) = 5 and 5 * 111 = 555. Two
  // points use the great-circle formula instead, which is why one degree gives 111.19 above.
  EXPECT_DOUBLE_EQ(distance_km(p00, line).value(), 555.0);
  EXPECT_DOUBLE_EQ(length_km(j(R"({"type":"LineString","coordinates":[[0,0],[0,1]]})")).value(),
                   111.19492664455873);
  // One square degree times 111 * 111, scaled by the cosine of the mean vertex latitude
  // (0+0+1+1+0)/5 = 0.4 degrees.
  EXPECT_DOUBLE_EQ(area_km2(j(R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})")).value(),
                   12320.699745921169);

  EXPECT_FALSE(distance_km(p00, j(R"({"type":"Point"})")).has_value());
  // A Point has no length at all, which differs from the 0.0 that a MultiPoint gives.
  EXPECT_FALSE(length_km(p00).has_value());
  EXPECT_FALSE(area_km2(j(R"({"type":"LineString","coordinates":[[0,0],[0,1]]})")).has_value());
}

TEST(MeasuresTest, HaversineNeverLeavesTheDomain) {
  // Antipodes where rounding pushes the haversine term to 1 + 2^-52.
  for (double lon : {0.0, 37.1, 179.99999999}) {
    const double d = haversine_km({0.2329, lon}, {-0.2329, lon - 180.0});
    EXPECT_FALSE(std::isnan(d)) << lon;
    EXPECT_LE(d, M_PI * kEarthRadiusKm);
  }
  // Limiting the haversine term must not hide bad input: std::min(1.0, x) would turn a NaN x into
  // 1.0 and report a plausible distance.
  EXPECT_TRUE(std::isnan(haversine_km({NAN, 0}, {0, 0})));
  EXPECT_EQ(haversine_km({12.5, 7.25}, {12.5, 7.25}), 0.0);
}

TEST(MeasuresTest, PartsAreNeverJoined) {
  // Two one-degree lines far apart: the jump between them is no length.
  const json::Value lines =
      j(R"({"type":"MultiLineString","coordinates":[[[0,0],[0,1]],[[50,50],[50,51]]]})");
  EXPECT_NEAR(length_km(lines).value(), 2 * 111.19492664455873, 1e-9);
  EXPECT_EQ(length_km(j(R"({"type":"MultiPoint","coordinates":[[0,0],[10,10]]})")).value(), 0.0);
  EXPECT_EQ(area_km2(j(R"({"type":"MultiPoint","coordinates":[[0,0],[10,0],[10,10]]})")).value(), 0.0);

  // Three unit squares at the equator: each ring closes on itself.
  const std::string sq = "[[[0,0],[1,0],[1,1],[0,1],[0,0]]]";
  const std::string far = "[[[20,0],[21,0],[21,1],[20,1],[20,0]]]";
  const std::string farther = "[[[40,5],[41,5],[41,6],[40,6],[40,5]]]";
  const auto three = area_km2(j(R"({"type":"MultiPolygon","coordinates":[)" + sq + "," + far + "," + farther + "]}"));
  const auto one = area_km2(j(R"({"type":"Polygon","coordinates":)" + sq + "}"));
  // Mean latitude differs (0.4 vs 4/3 deg), so compare in square degrees.
  const double mean_lat = (0.4 * 5 + 0.4 * 5 + 5.4 * 5) / 15.0;
  // Dividing by the cosine undoes the latitude scaling. The 15 vertex latitudes sum to 2 + 2 + 27,
  // a mean of 31/15 degrees, against 0.4 for the single square.
  EXPECT_NEAR(three.value() / std::cos(mean_lat * kDegToRad), 3 * one.value() / std::cos(0.4 * kDegToRad),
              1e-6);

  // A hole wound against the outer ring is subtracted.
  const auto holed = area_km2(j(
      R"({"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,4],[0,0]],[[1,1],[1,2],[2,2],[2,1],[1,1]]]})"));
  // Hole vertices count towards the mean latitude too: 15 / 10 = 1.5 degrees. The area is 16 - 1 =
  // 15 square degrees.
  const double mean = (0 + 0 + 4 + 4 + 0 + 1 + 2 + 2 + 1 + 1) / 10.0;
  EXPECT_NEAR(holed.value(), std::cos(mean * kDegToRad) * 111 * (15 * 111), 1e-6);
}

TEST(MeasuresTest, SearchBoxesHoldTheWholeCircle) {
  // Empty for what nothing can be within.
  EXPECT_TRUE(distance_search_boxes(0, 0, -1).empty());
  // NaN compares false with everything, so a test for a negative radius alone would let it
  // through.
  EXPECT_TRUE(distance_search_boxes(0, 0, NAN).empty());
  // Across the antimeridian: a second box on the other side.
  const auto wrap = distance_search_boxes(10, 179.9, 50);
  // At latitude 10, 50 km is about 0.46 degrees of longitude, so the circle runs past 180 to about
  // -179.6. The box on the centre's own side comes first.
  ASSERT_EQ(wrap.size(), 2u);
  EXPECT_LT(wrap[1].min_lon, -179.0);
  EXPECT_LT(wrap[0].min_lon, 179.9);
  // Reaching a pole: every longitude.
  const auto pole = distance_search_boxes(89.5, 20, 100);
  // 100 km is about 0.9 degrees of latitude, more than the 0.5 left to the pole.
  ASSERT_EQ(pole.size(), 1u);
  EXPECT_LT(pole[0].min_lon, -1e300);
  EXPECT_GT(pole[0].max_lon, 1e300);
}

// ---- JSON form of the summary -----------------------------------------------------

json::JResult<std::optional<SpatialMeta>> read_optional(const std::string& text) {
  json::Cursor c(text);
  return read_optional_spatial_meta(c);
}

TEST(SpatialMetaJsonTest, RoundTripAndRefusals) {
  // The values probe number formatting: both exponent forms, and a double that needs 17
  // significant digits to read back exactly.
  const SpatialMeta m{52.5, 13.4, -0.1, 1e-7, 1e16, 0.30000000000000004};
  std::string text;
  write_spatial_meta(m, &text);
  EXPECT_EQ(text,
            R"({"centroid_lat":52.5,"centroid_lon":13.4,"bbox_min_lat":-0.1,"bbox_min_lon":1e-7,)"
            R"("bbox_max_lat":1e+16,"bbox_max_lon":0.30000000000000004})");
  EXPECT_EQ(read_optional(text).value(), m);
  std::string nan_text;
  write_spatial_meta(SpatialMeta{NAN, 1, 2, 3, 4, 5}, &nan_text);
  // JSON has no NaN, so it is written as null. The reader refuses null for a field, so such a
  // summary does not survive a round trip.
  EXPECT_EQ(nan_text.substr(0, 20), R"({"centroid_lat":null)");

  std::string none;
  write_optional_spatial_meta(nullptr, &none);
  EXPECT_EQ(none, "null");
  // A null is a successful read that holds no summary, which is distinct from an error.
  EXPECT_FALSE(read_optional("null").value().has_value());

  // Holds the four middle fields only, so each case can add, omit, repeat or spoil centroid_lat
  // and bbox_max_lon.
  const std::string all = R"("centroid_lon":2,"bbox_min_lat":3,"bbox_min_lon":4,"bbox_max_lat":5)";
  // Members may come in any order, and an unknown one is skipped even when its value is nested.
  EXPECT_EQ(read_optional(R"({"bbox_max_lon":6,"x":[{}],)" + all + R"(,"centroid_lat":1})").value(),
            (SpatialMeta{1, 2, 3, 4, 5, 6}));
  // The array form carries no names, so its elements are matched to the fields by position.
  EXPECT_EQ(read_optional("[1,2,3,4,5,6]").value(), (SpatialMeta{1, 2, 3, 4, 5, 6}));

  struct Bad {
    std::string text;
    const char* message;  // prefix of the error text
  };
  const Bad bad[] = {
      {R"({"centroid_lat":1,)" + all + "}", "missing field `bbox_max_lon`"},
      {R"({"centroid_lat":1,"centroid_lat":1,)" + all + R"(,"bbox_max_lon":6})", "duplicate field `centroid_lat`"},
      {R"({"centroid_lat":null,)" + all + R"(,"bbox_max_lon":6})", "invalid type: null"},
      {R"({"centroid_lat":"1",)" + all + R"(,"bbox_max_lon":6})", "invalid type: string"},
      {"[1,2,3,4,5]", "invalid length 5, expected struct SpatialMeta with 6 elements"},
      {"[1,2,3,4,5,6,7]", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct SpatialMeta"},
  };
  for (const Bad& b : bad) {
    auto r = read_optional(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // message may go on after it.
    EXPECT_EQ(r.error().message.rfind(b.message, 0), 0u) << b.text << " -> " << r.error().message;
  }
}

}  // namespace
}  // namespace velkora::geo
