// Typed edge attributes: one column of 64-bit floats per (edge type,
// attribute name), indexed by the edge's meta index.
#ifndef VELKORA_STORAGE_EDGE_COLUMN_H_
#define VELKORA_STORAGE_EDGE_COLUMN_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "util/json.h"

namespace velkora::storage {

// One attribute value handed to EdgeStore::link_with_attrs: a number or a
// boolean. Both are stored as a float (booleans as 1.0 and 0.0).
struct ColVal {
  enum class Kind : uint8_t { kNum, kBool };

  static ColVal num(double x) { return {Kind::kNum, x}; }
  static ColVal boolean(bool b) { return {Kind::kBool, b ? 1.0 : 0.0}; }

  bool is_bool() const { return kind == Kind::kBool; }

  Kind kind;
  double x;  // the number, or 1.0 / 0.0 for a boolean
};

// The values one attribute took across the edges of one type. Position i
// holds the value of the edge with meta index i; NaN marks a position that
// received none. Meta indexes are shared by all edge types, so a column is
// as long as the highest index it received plus one.
struct EdgeColumn {
  std::vector<double> values;
  bool is_bool = false;  // fixed when the column is created

  // The value at `i` as JSON: a boolean in a bool column; otherwise an
  // integer (unsigned when >= 0, signed when < 0) when the value is integral
  // and below 2^53 in magnitude, else a float. None past the end, for NaN
  // and, in a number column, for infinities.
  std::optional<json::Value> at(uint32_t i) const { return i < values.size() ? as_json(values[i]) : std::nullopt; }
  // A value of the column as at() gives it.
  std::optional<json::Value> as_json(double x) const;
};

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_EDGE_COLUMN_H_
