/*
 * Turns GeoJSON inside parsed JSON into point lists, parts, outer rings or a centroid with bounds.
 * One walk, visit_geometry, picks the nesting depth from the geometry's type and hands positions
 * to a sink, and the sinks differ in what they keep and when they stop. The document-level
 * functions first choose a member with find_geometry and then walk it again to sum it up. Outer
 * rings bypass the walk, because a sink is not told which ring comes first. Malformed elements are
 * skipped and lead to empty results, not errors.
 */
#include "geo/geometry.h"

#include <limits>
#include <string>
#include <string_view>

namespace velkora::geo {
namespace {

enum class GeoType : uint8_t { kNone, kPoint, kLineString, kMultiPoint, kPolygon, kMultiLineString, kMultiPolygon };

GeoType type_of(std::string_view t) {
  if (t == "Point") return GeoType::kPoint;
  if (t == "LineString") return GeoType::kLineString;
  if (t == "MultiPoint") return GeoType::kMultiPoint;
  if (t == "Polygon") return GeoType::kPolygon;
  if (t == "MultiLineString") return GeoType::kMultiLineString;
  if (t == "MultiPolygon") return GeoType::kMultiPolygon;
  return GeoType::kNone;
}

// The type and the "coordinates" member of a geometry object.
GeoType head(const json::Value& value, const json::Value** coords) {
  if (!value.is_object()) return GeoType::kNone;
  const auto& obj = value.get_ref<const json::Value::object_t&>();
  const auto type = obj.find("type");
  if (type == obj.end() || !type->second.is_string()) return GeoType::kNone;
  const auto c = obj.find("coordinates");
  if (c == obj.end()) return GeoType::kNone;
  *coords = &c->second;
  // The coordinates pointer is already set here even when the type is unknown, so callers must go
  // by the returned type and not by the pointer.
  return type_of(type->second.get_ref<const std::string&>());
}

// A position: an array whose first two elements are numbers, read as
// (element 1, element 0).
bool position(const json::Value& e, Point* p) {
  if (!e.is_array() || e.size() < 2) return false;
  const json::Value& x = e[0];
  const json::Value& y = e[1];
  // Both elements are checked before either is stored, so a rejected element leaves *p as it was.
  // [13.4, 52.5] becomes lat 52.5, lon 13.4.
  if (!json::is_number(x) || !json::is_number(y)) return false;
  p->lat = json::as_f64(y);
  p->lon = json::as_f64(x);
  return true;
}

// Walks the positions of a geometry part by part. The sink offers
// begin_part() and add(Point) -> bool; add returning false stops the walk.
template <class Sink>
bool visit_array(const json::Value& arr, Sink& sink) {
  // A value that is no array still returns true: false is reserved for a sink that wants the walk
  // to end, and a bad ring must not hide the rings after it.
  if (!arr.is_array()) return true;
  Point p;
  for (const json::Value& e : arr) {
    if (position(e, &p) && !sink.add(p)) return false;
  }
  return true;
}

template <class Sink>
void visit_geometry(const json::Value& value, Sink& sink) {
  // Stays null unless head finds a "coordinates" member; every case but kNone may dereference it.
  const json::Value* coords = nullptr;
  switch (head(value, &coords)) {
    case GeoType::kNone:
      return;
    case GeoType::kPoint: {
      Point p;
      if (position(*coords, &p)) {
        sink.begin_part();
        sink.add(p);
      }
      return;
    }
    case GeoType::kLineString:
      // The part is opened before anything is known about its positions, so a sink must cope with
      // a part that stays empty.
      sink.begin_part();
      visit_array(*coords, sink);
      return;
    case GeoType::kMultiPoint: {
      if (!coords->is_array()) return;
      Point p;
      // Each point opens its own part, so that no segment is later drawn between two of them.
      for (const json::Value& e : *coords) {
        if (!position(e, &p)) continue;
        sink.begin_part();
        if (!sink.add(p)) return;
      }
      return;
    }
    case GeoType::kPolygon:
    // A polygon's rings and the lines of a MultiLineString have the same nesting, an array of
    // position arrays, so one loop serves both.
    case GeoType::kMultiLineString:
      if (!coords->is_array()) return;
      for (const json::Value& line : *coords) {
        if (!line.is_array()) continue;
        sink.begin_part();
        if (!visit_array(line, sink)) return;
      }
      return;
    case GeoType::kMultiPolygon:
      if (!coords->is_array()) return;
      for (const json::Value& poly : *coords) {
        if (!poly.is_array()) continue;
        for (const json::Value& ring : poly) {
          if (!ring.is_array()) continue;
          sink.begin_part();
          // Returning leaves both loops at once; a break would carry on with the next polygon
          // after the sink had asked to stop.
          if (!visit_array(ring, sink)) return;
        }
      }
      return;
  }
}

struct FlatSink {
  std::vector<Point>* out;
  void begin_part() {}
  bool add(const Point& p) {
    out->push_back(p);
    return true;
  }
};

// Records a start when the first position of a part arrives, not when the part begins, so empty
// parts leave no entry and starts stays strictly ascending. Lines of 3, 0 and 2 positions give
// starts {0, 3}.
struct PartsSink {
  GeoParts* out;
  bool open = false;  // a part has begun and has no position yet
  void begin_part() { open = true; }
  bool add(const Point& p) {
    if (open) {
      out->starts.push_back(static_cast<uint32_t>(out->points.size()));
      open = false;
    }
    out->points.push_back(p);
    return true;
  }
};

struct AnySink {
  bool found = false;
  void begin_part() {}
  bool add(const Point&) {
    found = true;
    // One position settles the question, so the walk ends here.
    return false;
  }
};

// Sums and bounds over every position, in document order.
struct SummarySink {
  size_t n = 0;
  double sum_lat = 0.0;
  double sum_lon = 0.0;
  // The bounds start at the opposite extremes, so the first ordinary coordinate replaces both the
  // minimum and the maximum.
  double min_lat = std::numeric_limits<double>::max();
  double min_lon = std::numeric_limits<double>::max();
  double max_lat = -std::numeric_limits<double>::max();
  double max_lon = -std::numeric_limits<double>::max();
  void begin_part() {}
  bool add(const Point& p) {
    ++n;
    sum_lat += p.lat;
    sum_lon += p.lon;
    // A NaN compares false and so never replaces a bound.
    if (p.lat < min_lat) min_lat = p.lat;
    if (p.lon < min_lon) min_lon = p.lon;
    if (p.lat > max_lat) max_lat = p.lat;
    if (p.lon > max_lon) max_lon = p.lon;
    return true;
  }
};

std::optional<SummarySink> summarise(const json::Value& document) {
  const json::Value* g = find_geometry(document);
  if (g == nullptr) return std::nullopt;
  SummarySink s;
  visit_geometry(*g, s);
  // Callers divide by n, so a summary without positions must not get out.
  if (s.n == 0) return std::nullopt;
  return s;
}

}  // namespace

std::vector<Point> flatten_coord_array(const json::Value& value) {
  std::vector<Point> out;
  // Each element yields at most one point, so this capacity is enough even though some may be
  // skipped.
  if (value.is_array()) out.reserve(value.size());
  FlatSink sink{&out};
  visit_array(value, sink);
  return out;
}

std::vector<Point> extract_geojson_coords(const json::Value& value) {
  std::vector<Point> out;
  FlatSink sink{&out};
  visit_geometry(value, sink);
  return out;
}

GeoParts extract_geojson_parts(const json::Value& value) {
  GeoParts out;
  PartsSink sink{&out};
  visit_geometry(value, sink);
  return out;
}

bool has_geojson_coords(const json::Value& value) {
  AnySink sink;
  visit_geometry(value, sink);
  return sink.found;
}

std::vector<std::vector<Point>> extract_polygon_rings(const json::Value& value) {
  std::vector<std::vector<Point>> rings;
  const json::Value* coords = nullptr;
  const GeoType type = head(value, &coords);
  if (type == GeoType::kPolygon) {
    // The first ring of a polygon is its outer one. If it is no array, flatten_coord_array returns
    // an empty ring, which is still added.
    if (coords->is_array() && !coords->empty()) rings.push_back(flatten_coord_array((*coords)[0]));
  } else if (type == GeoType::kMultiPolygon && coords->is_array()) {
    for (const json::Value& poly : *coords) {
      if (poly.is_array() && !poly.empty()) rings.push_back(flatten_coord_array(poly[0]));
    }
  }
  return rings;
}

// The result points into the document, so it is valid only while the document lives unchanged.
const json::Value* find_geometry(const json::Value& document) {
  if (!document.is_object()) return nullptr;
  const auto& obj = document.get_ref<const json::Value::object_t&>();
  const auto g = obj.find("geometry");
  // A "geometry" member without positions does not end the search; the loop below then tries the
  // other members.
  if (g != obj.end() && has_geojson_coords(g->second)) return &g->second;
  for (const auto& [name, v] : obj) {
    if (name == "geometry" || !v.is_object()) continue;
    if (has_geojson_coords(v)) return &v;
  }
  return nullptr;
}

std::optional<Point> extract_centroid(const json::Value& document) {
  const std::optional<SummarySink> s = summarise(document);
  if (!s) return std::nullopt;
  const double n = static_cast<double>(s->n);
  // The closing point of a ring weighs in twice: [0,0], [4,0], [4,2], [0,0] sums to lon 8 and lat
  // 2 over 4 positions, giving lat 0.5, lon 2.
  return Point{s->sum_lat / n, s->sum_lon / n};
}

std::optional<SpatialMeta> extract_spatial_meta(const json::Value& document) {
  const std::optional<SummarySink> s = summarise(document);
  if (!s) return std::nullopt;
  const double n = static_cast<double>(s->n);
  // The values go in by position: centroid, lower bounds, upper bounds, with latitude first in
  // each pair.
  return SpatialMeta{s->sum_lat / n, s->sum_lon / n, s->min_lat, s->min_lon, s->max_lat, s->max_lon};
}

}  // namespace velkora::geo
