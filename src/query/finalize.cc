// Ordering, limiting and wrapping of executor-built JSON rows.
#include <algorithm>

#include "query/result_set.h"
#include "util/stoppable_sort.h"

namespace velkora::query {
namespace {

// The key of one row for the order column: its number, or its compact JSON
// text (empty when missing), computed once per row.
struct RowKey {
  bool is_number = false;
  double number = 0.0;
  std::string text;
};

RowKey row_key(const json::Value& row, const std::string& column) {
  RowKey key;
  if (!row.is_object()) return key;
  const auto& map = row.get_ref<const json::Value::object_t&>();
  auto it = map.find(column);
  if (it == map.end()) return key;
  if (it->second.is_number()) {
    key.is_number = true;
    key.number = it->second.get<double>();
  } else {
    key.text = json::to_string(it->second);
  }
  return key;
}

// -1, 0 or 1; NaN against a number is a tie.
int compare_keys(const RowKey& a, const RowKey& b) {
  if (a.is_number && b.is_number) {
    if (a.number < b.number) return -1;
    if (b.number < a.number) return 1;
    return 0;
  }
  if (a.is_number != b.is_number) return a.is_number ? 1 : -1;
  const int c = a.text.compare(b.text);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::vector<core::Hit> finalize_rows(std::vector<json::Value> rows,
                                     const std::optional<std::pair<std::string, bool>>& order,
                                     std::optional<uint64_t> limit) {
  if (order && rows.size() >= 2) {
    std::vector<RowKey> keys;
    keys.reserve(rows.size());
    for (const json::Value& row : rows) keys.push_back(row_key(row, order->first));
    std::vector<size_t> perm(rows.size());
    for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
    const bool ascending = order->second;
    stoppable_stable_sort(perm.begin(), perm.end(), [&](size_t x, size_t y) {
      const int c = compare_keys(keys[x], keys[y]);
      return ascending ? c < 0 : c > 0;
    });
    std::vector<json::Value> sorted;
    sorted.reserve(rows.size());
    for (size_t i : perm) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
  }
  if (limit && rows.size() > *limit) rows.resize(static_cast<size_t>(*limit));

  std::vector<core::Hit> out;
  out.reserve(rows.size());
  for (json::Value& row : rows) out.push_back(core::Hit{std::string(), std::move(row), 0});
  return out;
}

}  // namespace velkora::query
