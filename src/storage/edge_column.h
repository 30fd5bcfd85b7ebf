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
// boolean. Both are stored as a float (booleans as 1.0 and 0.0); a number
// notes whether it was written as a float, so that 2.0 and -0.0 read back
// as such rather than as the integers 2 and 0.
struct ColVal {
  enum class Kind : uint8_t { kNum, kFloat, kBool };

  static ColVal num(double x, bool written_float = false) { return {written_float ? Kind::kFloat : Kind::kNum, x}; }
  static ColVal boolean(bool b) { return {Kind::kBool, b ? 1.0 : 0.0}; }

  bool is_bool() const { return kind == Kind::kBool; }
  bool is_float() const { return kind == Kind::kFloat; }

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
  // One bit per position of a whole number below 2^53 in magnitude that was
  // written as a float (2.0, -0.0); empty while there is none.
  std::vector<uint64_t> float_form;

  // The value at `i` as JSON: a boolean in a bool column; otherwise an
  // integer (unsigned when >= 0, signed when < 0) when the value is integral,
  // below 2^53 in magnitude and not written as a float, else a float. None
  // past the end, for NaN and, in a number column, for infinities.
  std::optional<json::Value> at(uint32_t i) const { return i < values.size() ? as_json(values[i], i) : std::nullopt; }
  // `x`, the value of position `i`, as at() gives it.
  std::optional<json::Value> as_json(double x, uint32_t i) const;

  // Stores `v` at position `i`, which must lie within `values`.
  void set(uint32_t i, const ColVal& v);
  // Whether position `i` holds a whole number written as a float.
  bool written_float(uint32_t i) const {
    const size_t word = i / 64;
    return word < float_form.size() && ((float_form[word] >> (i % 64)) & 1) != 0;
  }
};

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_EDGE_COLUMN_H_
