// GeoJSON geometries inside plain JSON documents: finding the geometry of a
// document, reading its positions, and the spatial summary of a node.
//
// A geometry is an object with a string "type" ("Point", "LineString",
// "MultiPoint", "Polygon", "MultiLineString" or "MultiPolygon", exactly in
// that letter case) and a "coordinates" member. Positions are arrays whose
// first two elements are numbers (longitude, latitude); other elements of a
// coordinate array are skipped. Anything else (geometry collections,
// features, unknown types) has no positions.
//
// All functions are pure: they read borrowed values and allocate only their
// results.
#ifndef VELKORA_GEO_GEOMETRY_H_
#define VELKORA_GEO_GEOMETRY_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geo/point.h"
#include "storage/spatial_meta.h"
#include "util/json.h"

namespace velkora::geo {

// The positions of a geometry split into its parts: the one point of a
// Point, each point of a MultiPoint, the line of a LineString, each line of
// a MultiLineString, and each ring (holes included) of a Polygon or of every
// polygon of a MultiPolygon. Segments and lengths never join two parts.
struct GeoParts {
  std::vector<Point> points;      // every position, in document order
  std::vector<uint32_t> starts;   // the index in `points` where each part begins

  size_t part_count() const { return starts.size(); }
  std::span<const Point> part(size_t i) const {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : points.size();
    return std::span<const Point>(points).subspan(starts[i], end - starts[i]);
  }
};

// The points of an array of positions, in order; elements that are not
// positions are skipped. Empty when the value is no array.
std::vector<Point> flatten_coord_array(const json::Value& value);

// Every position of the geometry, parts concatenated in order; empty when
// the value is no usable geometry.
std::vector<Point> extract_geojson_coords(const json::Value& value);
// The same positions with their part boundaries (parts without positions
// are left out).
GeoParts extract_geojson_parts(const json::Value& value);
// Whether the geometry has at least one position, without reading them all.
bool has_geojson_coords(const json::Value& value);

// The outer ring of a Polygon, or of each polygon of a MultiPolygon (an
// empty ring where the first member is no array); holes are not returned.
// No rings for any other value.
std::vector<std::vector<Point>> extract_polygon_rings(const json::Value& value);

// The member of a document that holds its geometry: "geometry" when it has
// positions, else the first other top-level member, in ascending key order,
// that is an object with positions. Null when there is none; the document
// itself is never taken, and nested members are not searched.
const json::Value* find_geometry(const json::Value& document);

// The vertex mean of the document's geometry (every position counted,
// closing points of rings included); none without a geometry.
std::optional<Point> extract_centroid(const json::Value& document);

// Centroid and bounding box of the document's geometry; none without one.
// NaN coordinates never widen the box.
std::optional<SpatialMeta> extract_spatial_meta(const json::Value& document);

}  // namespace velkora::geo

#endif  // VELKORA_GEO_GEOMETRY_H_
