// Distances, lengths and areas of GeoJSON geometries (see geometry.h for
// how positions are read), in kilometres.
//
//   haversine    great-circle distance on a sphere of radius 6371 km
//   planar       Euclidean distance in degrees times 111 km per degree
//
// Lengths and areas are taken per part: no segment joins two parts of a
// multi-geometry, the points of a MultiPoint, or the rings of a polygon.
#ifndef VELKORA_GEO_MEASURES_H_
#define VELKORA_GEO_MEASURES_H_

#include <optional>
#include <vector>

#include "geo/point.h"
#include "util/json.h"

namespace velkora::geo {

inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kEarthRadiusKm = 6371.0;
inline constexpr double kKmPerDegree = 111.0;

// The great-circle distance; the haversine term is clamped to [0, 1] so
// rounding never takes asin outside its domain. NaN stays NaN.
double haversine_km(const Point& a, const Point& b);

// Between two geometries: the haversine distance when both are single
// points, otherwise the smallest planar distance between any vertex of one
// and any vertex of the other. None when either has no position.
std::optional<double> distance_km(const json::Value& a, const json::Value& b);

// The sum of the haversine distances between consecutive positions of each
// part; none under two positions.
std::optional<double> length_km(const json::Value& geometry);

// The shoelace area of each part taken as a closed ring, summed with sign
// (a hole wound against its outer ring is subtracted), in square degrees
// scaled by 111 km per degree and by the cosine of the mean latitude; none
// under three positions.
std::optional<double> area_km2(const json::Value& geometry);

// Boxes that together hold every position within `km` of (lat, lon) by the
// haversine distance: across the antimeridian as two boxes (for longitudes
// in [-180, 180]), and over every longitude when the circle reaches a pole.
// Empty when km is negative or NaN, or the centre is not finite.
std::vector<BBox> distance_search_boxes(double lat, double lon, double km);

// Whether every position of the box (bounds included) lies within `km` of
// `centre` by haversine_km, with a margin for rounding; false when unsure
// (a box beyond the poles or farther than 90 degrees of longitude from the
// centre).
bool box_within_km(const Point& centre, double km, const BBox& box);
// The distance every corner of such a box lies within: `km` less the margin.
inline double box_reach_km(double km) { return km * (1.0 - 1e-9) - 1e-6; }

}  // namespace velkora::geo

#endif  // VELKORA_GEO_MEASURES_H_
