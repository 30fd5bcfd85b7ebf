// The JSON form of SpatialMeta, as node records of the snapshot carry it:
// {"centroid_lat":..,"centroid_lon":..,"bbox_min_lat":..,"bbox_min_lon":..,
//  "bbox_max_lat":..,"bbox_max_lon":..}, keys in that order, numbers in the
// shortest form that reads back exactly, non-finite values as null.
//
// The reader takes the keys in any order (unknown keys skipped, repeats
// refused, all six required) or an array of the six values in field order;
// every value must be a number. Errors name "struct SpatialMeta".
#ifndef VELKORA_GEO_SPATIAL_META_JSON_H_
#define VELKORA_GEO_SPATIAL_META_JSON_H_

#include <optional>
#include <string>

#include "storage/spatial_meta.h"
#include "util/json_cursor.h"

namespace velkora::geo {

void write_spatial_meta(const SpatialMeta& meta, std::string* out);
// null when there is no summary.
void write_optional_spatial_meta(const SpatialMeta* meta, std::string* out);

json::JResult<SpatialMeta> read_spatial_meta(json::Cursor& c);
// null reads as no summary.
json::JResult<std::optional<SpatialMeta>> read_optional_spatial_meta(json::Cursor& c);

}  // namespace velkora::geo

#endif  // VELKORA_GEO_SPATIAL_META_JSON_H_
