/*
 * Converts a SpatialMeta to and from JSON through lists matched by index: the keys, the values to
 * write and the pointers to read into. The optional variants settle null themselves and pass
 * anything else to the plain ones.
 */
#include "geo/spatial_meta_json.h"

#include <array>
#include <string_view>

namespace velkora::geo {
namespace {

// Entry i here names entry i of fields_of and of the writer's `values`, so a reordering must be
// made in all three: index 2 is bbox_min_lat in each.
constexpr std::array<std::string_view, 6> kKeys = {"centroid_lat", "centroid_lon", "bbox_min_lat",
                                                   "bbox_min_lon", "bbox_max_lat", "bbox_max_lon"};

// The pointers aim into `m` itself and hold only while it lives.
std::array<double*, 6> fields_of(SpatialMeta& m) {
  return {&m.centroid_lat, &m.centroid_lon, &m.bbox_min_lat, &m.bbox_min_lon, &m.bbox_max_lat, &m.bbox_max_lon};
}

}  // namespace

void write_spatial_meta(const SpatialMeta& meta, std::string* out) {
  const std::array<double, 6> values = {meta.centroid_lat, meta.centroid_lon, meta.bbox_min_lat,
                                        meta.bbox_min_lon, meta.bbox_max_lat, meta.bbox_max_lon};
  out->push_back('{');
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (i > 0) out->push_back(',');
    json::write_string(kKeys[i], out);
    out->push_back(':');
    json::write_f64(values[i], out);
  }
  out->push_back('}');
}

void write_optional_spatial_meta(const SpatialMeta* meta, std::string* out) {
  if (meta == nullptr) {
    out->append("null");
  } else {
    write_spatial_meta(*meta, out);
  }
}

json::JResult<SpatialMeta> read_spatial_meta(json::Cursor& c) {
  SpatialMeta m;
  const std::array<double*, 6> slots = fields_of(m);
  std::array<json::FieldReader, 6> fields;
  for (size_t i = 0; i < kKeys.size(); ++i) {
    double* slot = slots[i];
    // Captures the pointer by value, since `slot` ends with each turn of the loop while `m`
    // outlives read_record.
    fields[i] = json::FieldReader{kKeys[i], [slot](json::Cursor& cur) -> json::JStatus {
                                    VK_ASSIGN_OR_RETURN(*slot, cur.read_f64());
                                    return {};
                                  }};
  }
  VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct SpatialMeta"));
  return m;
}

json::JResult<std::optional<SpatialMeta>> read_optional_spatial_meta(json::Cursor& c) {
  // A value other than null must still be unread after this, as read_spatial_meta starts on it.
  VK_ASSIGN_OR_RETURN(bool is_null, c.read_null());
  if (is_null) return std::optional<SpatialMeta>();
  VK_ASSIGN_OR_RETURN(SpatialMeta m, read_spatial_meta(c));
  return std::optional<SpatialMeta>(m);
}

}  // namespace velkora::geo
