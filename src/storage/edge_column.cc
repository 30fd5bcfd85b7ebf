#include "storage/edge_column.h"

#include <cmath>

namespace velkora::storage {

namespace {
constexpr double kTwoPow53 = 9007199254740992.0;
}  // namespace

std::optional<json::Value> EdgeColumn::as_json(double x) const {
  if (std::isnan(x)) return std::nullopt;
  if (is_bool) return json::Value(x != 0.0);
  if (std::fabs(x) < kTwoPow53 && x == std::trunc(x)) {
    // -0.0 compares equal to 0 and so becomes the unsigned 0.
    if (x >= 0.0) return json::Value(static_cast<uint64_t>(x));
    return json::Value(static_cast<int64_t>(x));
  }
  if (std::isfinite(x)) return json::Value(x);
  return std::nullopt;
}

}  // namespace velkora::storage
