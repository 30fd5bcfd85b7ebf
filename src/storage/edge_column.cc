#include "storage/edge_column.h"

#include <cmath>

namespace velkora::storage {

namespace {
constexpr double kTwoPow53 = 9007199254740992.0;

// Whether `x` reads back as an integer unless written as a float.
bool whole_below_2pow53(double x) { return std::fabs(x) < kTwoPow53 && x == std::trunc(x); }
}  // namespace

std::optional<json::Value> EdgeColumn::as_json(double x, uint32_t i) const {
  if (std::isnan(x)) return std::nullopt;
  if (is_bool) return json::Value(x != 0.0);
  if (whole_below_2pow53(x) && !written_float(i)) {
    // -0.0 compares equal to 0 and so becomes the unsigned 0.
    if (x >= 0.0) return json::Value(static_cast<uint64_t>(x));
    return json::Value(static_cast<int64_t>(x));
  }
  if (std::isfinite(x)) return json::Value(x);
  return std::nullopt;
}

void EdgeColumn::set(uint32_t i, const ColVal& v) {
  values[i] = v.x;
  const size_t word = i / 64;
  const uint64_t bit = uint64_t{1} << (i % 64);
  if (v.is_float() && whole_below_2pow53(v.x)) {
    if (float_form.size() <= word) float_form.resize(word + 1, 0);
    float_form[word] |= bit;
  } else if (word < float_form.size()) {
    float_form[word] &= ~bit;
  }
}

}  // namespace velkora::storage
