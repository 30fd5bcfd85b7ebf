// Ordering, limiting and wrapping of executor-built JSON rows.
#include <algorithm>
#include <optional>
#include <string>

#include "query/compare.h"
#include "query/result_set.h"
#include "util/stoppable_sort.h"

namespace velkora::query {
namespace {

// The order column's value in a row; null when the row has none.
const json::Value* column_of(const json::Value& row, const std::string& column) {
  if (!row.is_object()) return nullptr;
  const auto& map = row.get_ref<const json::Value::object_t&>();
  auto it = map.find(column);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// Sorts a permutation of indices rather than the rows, then cuts to the limit and wraps what is
// left. The flag in `order` is true for ascending; without an order the rows keep their incoming
// sequence.
std::vector<core::Hit> finalize_rows(std::vector<json::Value> rows,
                                     const std::optional<std::pair<std::string, bool>>& order,
                                     std::optional<uint64_t> limit) {
  if (order && rows.size() >= 2) {
    // Each row's value, and the compact text of an array or object, taken
    // once.
    std::vector<const json::Value*> keys;
    std::vector<std::optional<std::string>> texts(rows.size());
    keys.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const json::Value* v = column_of(rows[i], order->first);
      if (v != nullptr && (v->is_array() || v->is_object())) texts[i] = json::to_string(*v);
      // These pointers lead into `rows`, so no row may be moved or dropped until the sort has
      // finished.
      keys.push_back(v);
    }
    std::vector<size_t> perm(rows.size());
    for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
    const bool ascending = order->second;
    stoppable_stable_sort(perm.begin(), perm.end(), [&](size_t x, size_t y) {
      const std::weak_ordering c =
          cmp_values(keys[x], keys[y], texts[x] ? &*texts[x] : nullptr, texts[y] ? &*texts[y] : nullptr);
      // Testing c > 0 for a descending order leaves ties as ties, so the stable sort keeps them in
      // place: 2a, 1, 2b becomes 2a, 2b, 1.
      return ascending ? c < 0 : c > 0;
    });
    std::vector<json::Value> sorted;
    sorted.reserve(rows.size());
    for (size_t i : perm) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
  }
  // The cut follows the sort: limit 2 over 5, 1, 3 ascending keeps 1 and 3. A limit of 0 leaves no
  // rows.
  if (limit && rows.size() > *limit) rows.resize(static_cast<size_t>(*limit));

  std::vector<core::Hit> out;
  out.reserve(rows.size());
  for (json::Value& row : rows) out.push_back(core::Hit{std::string(), std::move(row), 0});
  return out;
}

}  // namespace velkora::query
