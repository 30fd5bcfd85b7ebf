// Planar predicates between a document's geometry and a point or polygon
// given in a query. The query polygon is one ring of (latitude, longitude)
// points, with or without its closing point. Points in rings follow the
// even-odd rule with strict comparisons: of an axis-aligned square, the
// edges at the smaller latitude and longitude count as inside, the other two
// as outside. Holes of a document's polygon are not considered.
//
// A document without a usable geometry satisfies no predicate.
#ifndef VELKORA_GEO_PREDICATES_H_
#define VELKORA_GEO_PREDICATES_H_

#include <span>
#include <utility>
#include <vector>

#include "geo/point.h"
#include "util/json.h"

namespace velkora::geo {

using Segment = std::pair<Point, Point>;

// The segments between each point and the next; none under two points.
std::vector<Segment> edges_from_coords(std::span<const Point> coords);
std::vector<Segment> edges_from_ring(std::span<const Point> ring);

// Whether the ring (at least three points) holds the point.
bool point_in_ring(const Point& p, std::span<const Point> ring);

// Whether two segments cross or touch (a NaN orientation is neither zero
// nor signed).
bool segments_meet(const Point& p1, const Point& p2, const Point& q1, const Point& q2);

// The point lies inside an outer ring of the document's (multi)polygon.
bool geom_contains_point(const json::Value& document, double lat, double lon);
// Every position of the document's geometry lies inside the polygon
// (segments are not tested).
bool geom_within_polygon(const json::Value& document, std::span<const Point> polygon);
// Every vertex of the polygon lies inside some outer ring of the document's
// geometry (segments are not tested).
bool geom_contains_polygon(const json::Value& document, std::span<const Point> polygon);
// A position of the geometry lies inside the polygon, a vertex of the
// polygon inside an outer ring of the geometry, or a segment of a part of
// the geometry meets an edge of the polygon (closing edge included).
bool geom_intersects_polygon(const json::Value& document, std::span<const Point> polygon);

}  // namespace velkora::geo

#endif  // VELKORA_GEO_PREDICATES_H_
