/*
 * Tests how a document's geometry relates to a point or a polygon, treating latitude and longitude
 * as flat plane coordinates. The document-level functions locate the geometry, take its positions,
 * parts or outer rings, and reduce the question to two primitives: point_in_ring, which counts
 * edge crossings, and segments_meet, which compares orientation signs. The containment tests look
 * at vertices, while the intersection test also compares edges. A document without a usable
 * geometry answers false.
 */
#include "geo/predicates.h"

#include <algorithm>

#include "geo/geometry.h"

namespace velkora::geo {
namespace {

double cross(double alat, double alon, double blat, double blon) { return alat * blon - alon * blat; }

// Orientation of r relative to the directed line a->b.
double orient(const Point& a, const Point& b, const Point& r) {
  // Zero means that r is on the line through a and b. It is also zero for any finite r when a
  // equals b, which is why segments_meet adds a box test.
  return cross(b.lat - a.lat, b.lon - a.lon, r.lat - a.lat, r.lon - a.lon);
}

// The smaller and larger of two values; when one is NaN, the first.
std::pair<double, double> bounds(double a, double b) {
  if (a != a || b != b) return {a, a};
  return {std::min(a, b), std::max(a, b)};
}

// r lies in the closed bounding box of a and b.
bool in_box(const Point& a, const Point& b, const Point& r) {
  const auto [lat0, lat1] = bounds(a.lat, b.lat);
  const auto [lon0, lon1] = bounds(a.lon, b.lon);
  return r.lat >= lat0 && r.lat <= lat1 && r.lon >= lon0 && r.lon <= lon1;
}

// Zero is opposite to nothing, so touching ends are left to the box tests. Comparing signs also
// avoids a product that could underflow to zero.
bool opposite(double a, double b) { return (a > 0.0 && b < 0.0) || (a < 0.0 && b > 0.0); }

bool in_any_ring(const Point& p, const std::vector<std::vector<Point>>& rings) {
  return std::any_of(rings.begin(), rings.end(), [&p](const std::vector<Point>& r) { return point_in_ring(p, r); });
}

}  // namespace

std::vector<Segment> edges_from_coords(std::span<const Point> coords) {
  std::vector<Segment> out;
  // Without this check, size() - 1 would wrap around to a huge value for an empty span.
  if (coords.size() < 2) return out;
  out.reserve(coords.size() - 1);
  for (size_t i = 1; i < coords.size(); ++i) out.emplace_back(coords[i - 1], coords[i]);
  return out;
}

// The ring is not closed here: n points give n - 1 edges, and a caller whose ring does not repeat
// its first point has to add the last edge itself.
std::vector<Segment> edges_from_ring(std::span<const Point> ring) { return edges_from_coords(ring); }

bool point_in_ring(const Point& p, std::span<const Point> ring) {
  const size_t n = ring.size();
  if (n < 3) return false;
  bool inside = false;
  // j trails i by one and starts at the last vertex, so the closing edge is tested whether or not
  // the ring repeats its first point.
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const Point& vi = ring[i];
    const Point& vj = ring[j];
    // An edge counts when its ends fall on different sides of p's latitude and it crosses that
    // latitude at a greater longitude. The strict comparison on both ends counts a vertex shared
    // by a rising pair of edges once, and rules out equal latitudes, so the divisor is not zero.
    // For p (1, 1) in the square from (0, 0) to (4, 4), the edge at longitude 4 flips the result
    // and the one at 0 does not: inside.
    if ((p.lat < vi.lat) != (p.lat < vj.lat) &&
        p.lon < (p.lat - vi.lat) * (vj.lon - vi.lon) / (vj.lat - vi.lat) + vi.lon) {
      inside = !inside;
    }
  }
  return inside;
}

bool segments_meet(const Point& p1, const Point& p2, const Point& q1, const Point& q2) {
  const double d1 = orient(p1, p2, q1);
  const double d2 = orient(p1, p2, q2);
  const double d3 = orient(q1, q2, p1);
  const double d4 = orient(q1, q2, p2);
  if (opposite(d1, d2) && opposite(d3, d4)) return true;
  // Handles touching and collinear segments. (0,0)-(0,2) and (0,1)-(0,3) meet because (0,1) is on
  // the first line and in its box; (0,3)-(0,4) is on the line but outside the box.
  return (d1 == 0.0 && in_box(p1, p2, q1)) || (d2 == 0.0 && in_box(p1, p2, q2)) ||
         (d3 == 0.0 && in_box(q1, q2, p1)) || (d4 == 0.0 && in_box(q1, q2, p2));
}

bool geom_contains_point(const json::Value& document, double lat, double lon) {
  const json::Value* g = find_geometry(document);
  if (g == nullptr) return false;
  return in_any_ring(Point{lat, lon}, extract_polygon_rings(*g));
}

bool geom_within_polygon(const json::Value& document, std::span<const Point> polygon) {
  if (polygon.size() < 3) return false;
  const json::Value* g = find_geometry(document);
  if (g == nullptr) return false;
  const std::vector<Point> coords = extract_geojson_coords(*g);
  // std::all_of is true for an empty range, so having no positions must be refused first.
  if (coords.empty()) return false;
  return std::all_of(coords.begin(), coords.end(), [&](const Point& p) { return point_in_ring(p, polygon); });
}

bool geom_contains_polygon(const json::Value& document, std::span<const Point> polygon) {
  const json::Value* g = find_geometry(document);
  if (g == nullptr || polygon.empty()) return false;
  const std::vector<std::vector<Point>> rings = extract_polygon_rings(*g);
  if (rings.empty()) return false;
  return std::all_of(polygon.begin(), polygon.end(), [&](const Point& v) { return in_any_ring(v, rings); });
}

bool geom_intersects_polygon(const json::Value& document, std::span<const Point> polygon) {
  const json::Value* g = find_geometry(document);
  if (g == nullptr) return false;
  const GeoParts parts = extract_geojson_parts(*g);
  if (parts.points.empty()) return false;
  if (polygon.size() >= 3) {
    for (const Point& p : parts.points) {
      if (point_in_ring(p, polygon)) return true;
    }
  }
  // Catches a polygon lying wholly inside the geometry, where no geometry vertex is in the polygon
  // and no edges cross.
  if (!polygon.empty()) {
    const std::vector<std::vector<Point>> rings = extract_polygon_rings(*g);
    for (const Point& v : polygon) {
      if (in_any_ring(v, rings)) return true;
    }
  }
  std::vector<Segment> edges = edges_from_ring(polygon);
  // Adds the closing edge that edges_from_ring leaves out, unless the ring already ends where it
  // began. An open triangle goes from 2 edges to 3.
  if (polygon.size() >= 2) {
    const Point& first = polygon.front();
    const Point& last = polygon.back();
    // NaN components count as different.
    if (!(first.lat == last.lat) || !(first.lon == last.lon)) edges.emplace_back(last, first);
  }
  // Needed for shapes that cross with no vertex inside each other, such as two bars forming a
  // plus. Going part by part avoids false segments between parts; a part of one position has none.
  for (size_t i = 0; i < parts.part_count(); ++i) {
    const std::span<const Point> part = parts.part(i);
    for (size_t j = 1; j < part.size(); ++j) {
      for (const Segment& e : edges) {
        if (segments_meet(part[j - 1], part[j], e.first, e.second)) return true;
      }
    }
  }
  return false;
}

}  // namespace velkora::geo
