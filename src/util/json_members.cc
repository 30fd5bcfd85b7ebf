#include "util/json_members.h"

#include <string>

#include "util/json_scanner.h"

namespace velkora::json {

bool read_top_members(std::string_view text, absl::FunctionRef<size_t(std::string_view)> slot_of,
                      std::span<std::optional<Value>> values, bool* is_object) {
  constexpr size_t kMaxDepth = ReadOptions{}.max_depth;
  internal::Scanner s(text, 0);
  int c = s.skip_ws();
  *is_object = c == '{';
  if (!*is_object) return s.value<false>(nullptr, 0, kMaxDepth, false) && s.skip_ws() == -1;
  s.advance();
  c = s.skip_ws();
  if (c == '}') {
    s.advance();
    return s.skip_ws() == -1;
  }
  std::string key;
  for (;;) {
    if (c != '"') return false;
    s.advance();
    key.clear();
    if (!s.string(&key)) return false;
    if (s.skip_ws() != ':') return false;
    s.advance();
    // Members sit one level inside the top-level object.
    const size_t slot = slot_of(key);
    if (slot < values.size()) {
      std::optional<Value>& v = values[slot];
      v.emplace();
      if (!s.value<true>(&*v, 1, kMaxDepth, false)) return false;
    } else if (!s.value<false>(nullptr, 1, kMaxDepth, false)) {
      return false;
    }
    c = s.skip_ws();
    if (c == '}') {
      s.advance();
      return s.skip_ws() == -1;
    }
    if (c != ',') return false;
    s.advance();
    c = s.skip_ws();
  }
}

}  // namespace velkora::json
