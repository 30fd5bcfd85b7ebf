// The fixed-size spatial summary of a node's geometry: its centroid and its
// bounding box, in degrees. Copied as six little-endian f64 values, in field
// order, into the records of the topology file "spatial.bin".
#ifndef VELKORA_STORAGE_SPATIAL_META_H_
#define VELKORA_STORAGE_SPATIAL_META_H_

namespace velkora::geo {

struct SpatialMeta {
  double centroid_lat = 0.0;
  double centroid_lon = 0.0;
  double bbox_min_lat = 0.0;
  double bbox_min_lon = 0.0;
  double bbox_max_lat = 0.0;
  double bbox_max_lon = 0.0;

  bool operator==(const SpatialMeta&) const = default;
};

}  // namespace velkora::geo

#endif  // VELKORA_STORAGE_SPATIAL_META_H_
