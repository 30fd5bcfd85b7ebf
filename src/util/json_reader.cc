// The strict reader: one value, white space after it, limited nesting.

#include <algorithm>

#include "util/json.h"
#include "util/json_scanner.h"

namespace velkora::json {

Result<Value, JsonError> parse(std::string_view text, const ReadOptions& opts) {
  internal::Scanner s(text, 0);
  Value v;
  // The cap wins over a larger request: a limit of 1000 still nests at most 256 containers, which
  // bounds the recursion in value().
  size_t max_depth = std::min(opts.max_depth, internal::kMaxDepthCap);
  if (!s.value<true>(&v, 0, max_depth, opts.reject_duplicate_keys)) return std::move(s.err);
  // skip_ws() leaves the byte unconsumed, so peek_error() can name its column.
  if (s.skip_ws() != -1) return s.peek_error("trailing characters");
  return v;
}

bool validate(std::string_view text, size_t max_depth) {
  internal::Scanner s(text, 0);
  // Keys are not kept in this mode, so duplicates cannot be detected.
  if (!s.value<false>(nullptr, 0, std::min(max_depth, internal::kMaxDepthCap), false)) return false;
  return s.skip_ws() == -1;
}

}  // namespace velkora::json
