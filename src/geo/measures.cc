#include "geo/measures.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geo/geometry.h"

namespace velkora::geo {
namespace {

constexpr double kMaxDouble = std::numeric_limits<double>::max();

double sin2_half(double x) {
  const double s = std::sin(x / 2.0);
  return s * s;
}

}  // namespace

double haversine_km(const Point& a, const Point& b) {
  const double phi1 = a.lat * kDegToRad;
  const double phi2 = b.lat * kDegToRad;
  const double dphi = phi2 - phi1;
  const double dlambda = b.lon * kDegToRad - a.lon * kDegToRad;
  double h = sin2_half(dphi) + std::cos(phi1) * std::cos(phi2) * sin2_half(dlambda);
  // std::clamp keeps a NaN as it is.
  h = std::clamp(h, 0.0, 1.0);
  return 2.0 * std::asin(std::sqrt(h)) * kEarthRadiusKm;
}

std::optional<double> distance_km(const json::Value& a, const json::Value& b) {
  const std::vector<Point> pa = extract_geojson_coords(a);
  if (pa.empty()) return std::nullopt;
  const std::vector<Point> pb = extract_geojson_coords(b);
  if (pb.empty()) return std::nullopt;
  if (pa.size() == 1 && pb.size() == 1) return haversine_km(pa[0], pb[0]);
  double best = kMaxDouble;
  for (const Point& p : pa) {
    for (const Point& q : pb) {
      const double dlat = p.lat - q.lat;
      const double dlon = p.lon - q.lon;
      const double d = std::sqrt(dlat * dlat + dlon * dlon);
      if (d < best) best = d;  // a NaN never replaces the minimum
    }
  }
  return best * kKmPerDegree;
}

std::optional<double> length_km(const json::Value& geometry) {
  const GeoParts g = extract_geojson_parts(geometry);
  if (g.points.size() < 2) return std::nullopt;
  double total = 0.0;
  for (size_t i = 0; i < g.part_count(); ++i) {
    const std::span<const Point> part = g.part(i);
    for (size_t j = 1; j < part.size(); ++j) total += haversine_km(part[j - 1], part[j]);
  }
  return total;
}

std::optional<double> area_km2(const json::Value& geometry) {
  const GeoParts g = extract_geojson_parts(geometry);
  if (g.points.size() < 3) return std::nullopt;
  double s = 0.0;
  for (size_t i = 0; i < g.part_count(); ++i) {
    const std::span<const Point> part = g.part(i);
    for (size_t j = 0; j < part.size(); ++j) {
      const Point& p = part[j];
      const Point& q = part[j + 1 < part.size() ? j + 1 : 0];
      s += p.lon * q.lat - p.lat * q.lon;
    }
  }
  double sum_lat = 0.0;
  for (const Point& p : g.points) sum_lat += p.lat;
  const double mean_lat = sum_lat / static_cast<double>(g.points.size());
  return std::cos(mean_lat * kDegToRad) * kKmPerDegree * (std::abs(s) * 0.5 * kKmPerDegree);
}

std::vector<BBox> distance_search_boxes(double lat, double lon, double km) {
  std::vector<BBox> boxes;
  if (!(km >= 0.0) || !std::isfinite(lat) || !std::isfinite(lon)) return boxes;
  // 111 km per degree is a little less than a degree of the sphere, so the
  // radius in degrees errs on the large side.
  const double r = km / kKmPerDegree;
  const double lat_lo = lat - r;
  const double lat_hi = lat + r;
  if (!(r < 180.0)) {
    boxes.push_back({-kMaxDouble, -kMaxDouble, kMaxDouble, kMaxDouble});
    return boxes;
  }
  if (lat_hi >= 90.0 || lat_lo <= -90.0) {
    // The circle holds a pole: every longitude is within reach.
    boxes.push_back({lat_lo, -kMaxDouble, lat_hi, kMaxDouble});
    return boxes;
  }
  // The widest longitude offset of a circle that holds no pole.
  const double x = std::sin(r * kDegToRad) / std::cos(lat * kDegToRad);
  const double dlon = x >= 1.0 ? 180.0 : std::asin(x) / kDegToRad;
  if (dlon >= 180.0) {
    boxes.push_back({lat_lo, -kMaxDouble, lat_hi, kMaxDouble});
    return boxes;
  }
  const double c = std::remainder(lon, 360.0);  // in [-180, 180]
  boxes.push_back({lat_lo, c - dlon, lat_hi, c + dlon});
  if (c - dlon < -180.0) boxes.push_back({lat_lo, c - dlon + 360.0, lat_hi, c + dlon + 360.0});
  if (c + dlon > 180.0) boxes.push_back({lat_lo, c - dlon - 360.0, lat_hi, c + dlon - 360.0});
  return boxes;
}

bool box_within_km(const Point& centre, double km, const BBox& box) {
  // Away from the antipode the farthest position of a box lies on its
  // edges; on a parallel, and within 90 degrees of longitude on a meridian,
  // it is an end: the farthest corner decides.
  if (!(box.min_lat >= -90.0 && box.max_lat <= 90.0)) return false;
  if (!(box.min_lon >= centre.lon - 90.0 && box.max_lon <= centre.lon + 90.0)) return false;
  const double reach = box_reach_km(km);
  for (const Point& corner : {Point{box.min_lat, box.min_lon}, Point{box.min_lat, box.max_lon},
                              Point{box.max_lat, box.min_lon}, Point{box.max_lat, box.max_lon}}) {
    if (!(haversine_km(centre, corner) <= reach)) return false;
  }
  return true;
}

}  // namespace velkora::geo
