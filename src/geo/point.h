// A position on the globe in degrees, latitude first, and a box of them. GeoJSON writes
// positions longitude first; every reader in this folder swaps them.
#ifndef VELKORA_GEO_POINT_H_
#define VELKORA_GEO_POINT_H_

namespace velkora::geo {

struct Point {
  double lat = 0.0;
  double lon = 0.0;
  bool operator==(const Point&) const = default;
};

// A latitude/longitude box in degrees, bounds included. Boxes do not wrap:
// a box across the antimeridian is written as two.
struct BBox {
  double min_lat = 0.0;
  double min_lon = 0.0;
  double max_lat = 0.0;
  double max_lon = 0.0;
  bool operator==(const BBox&) const = default;

  // Whether the position lies in the box (bounds included; NaN never does).
  bool holds(double lat, double lon) const { return min_lat <= lat && lat <= max_lat && min_lon <= lon && lon <= max_lon; }
};

}  // namespace velkora::geo

#endif  // VELKORA_GEO_POINT_H_
