// The Sort arm of the step executor: a stable sort of the candidates by the
// values of one or more payload fields.
#include <algorithm>
#include <compare>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "query/compare.h"
#include "query/executor_arms.h"
#include "query/member_reader.h"
#include "query/projection.h"
#include "util/interrupt.h"
#include "util/release_later.h"
#include "util/stoppable_sort.h"

namespace velkora::query {
namespace {

// How a sort key finds its value in a row: json_path_get, decoded once. A
// "__FUNC__" text is read as the member of that name, like any other text
// that is no JSON path.
class KeyLookup {
 public:
  explicit KeyLookup(const std::string& text) {
    if (text.starts_with(kFuncPrefix)) {
      member_ = &text;
    } else {
      expr_ = FieldExpr::decode_condition(text);
    }
  }

  const json::Value* lookup(const json::Value& row, json::Value* scratch) const {
    if (member_ == nullptr) return expr_.lookup(row, scratch);
    if (!row.is_object()) return nullptr;
    const auto& obj = row.get_ref<const json::Value::object_t&>();
    auto it = obj.find(*member_);
    return it == obj.end() ? nullptr : &it->second;
  }

 private:
  const std::string* member_ = nullptr;
  FieldExpr expr_;
};

// Key cells past this many are freed on the release worker.
constexpr size_t kFreedAside = size_t{1} << 20;
// Key cells made ready at a time (see sort_by_fields).
constexpr size_t kCellsGrown = size_t{1} << 14;
// Full sorts with more keys than this compare with polls by the keys
// compared; with fewer, a comparison is short and the sort's own polls do.
constexpr size_t kFewKeys = 8;

// Sorts `order`, only its first `limit` when that is fewer: the full sort
// by `less`, the head (whose sort has no polls of its own) by `polled`.
template <class Less, class Polled>
void sort_order(std::vector<size_t>& order, std::optional<uint64_t> limit, const Less& less, const Polled& polled) {
  if (limit && *limit < order.size()) {
    // Only the head reaches the result. The order is total, so ties broken
    // by position give exactly the head of the stable sort.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(*limit), order.end(),
                      [&polled](size_t a, size_t b) { return polled(a, b) || (!polled(b, a) && a < b); });
  } else {
    stoppable_stable_sort(order.begin(), order.end(), less);
  }
}

}  // namespace

void sort_by_fields(const core::CoreDB& db, const Step::Sort& sort, std::optional<uint64_t> limit,
                    std::vector<uint64_t>* cands, std::span<const std::string> grouped) {
  const size_t n = cands->size();
  const size_t k = sort.keys.size();
  if (n < 2 || k == 0) return;

  std::vector<KeyLookup> lookups;
  lookups.reserve(k);
  MemberNeeds needs;
  std::vector<char> null_if_absent(k, 0);
  for (size_t j = 0; j < k; ++j) {
    const std::string& field = sort.keys[j].field;
    lookups.emplace_back(field);
    needs.add_path_operand(field);
    null_if_absent[j] = std::find(grouped.begin(), grouped.end(), field) != grouped.end() ? 1 : 0;
  }

  // Key values, row-major; absent where `present` is 0. Arrays and objects
  // compare by their compact texts, written once. Built a row at a time,
  // each row polled by its keys (thousands of keys make a row long); what a
  // stopped sort built goes to the release worker.
  std::vector<json::Value> values;
  std::vector<char> present;
  absl::flat_hash_map<size_t, std::string> texts;
  const interrupt::ReleaseIfStopped release_values(values);
  const interrupt::ReleaseIfStopped release_present(present);
  const interrupt::ReleaseIfStopped release_texts(texts);
  values.reserve(n * k);
  present.reserve(n * k);
  {
    MemberReader rows(db, *cands, needs);
    json::Value scratch;
    // Grown by blocks of about kCellsGrown cells: a row at a time costs a
    // call per row, all at once holds up a stop when the keys are many.
    const size_t rows_grown = std::max<size_t>(1, kCellsGrown / k);
    for (size_t i = 0; i < n; ++i) {
      if (interrupt::poll(interrupt::kDoc + static_cast<int64_t>(k))) return;
      if (i * k == values.size()) {
        const size_t rows_to = std::min(n, i + rows_grown);
        values.resize(rows_to * k);
        present.resize(rows_to * k, 0);
      }
      const json::Value* row = rows.row(i);
      if (row == nullptr) continue;
      for (size_t j = 0; j < k; ++j) {
        const json::Value* v = lookups[j].lookup(*row, &scratch);
        if (v == nullptr) {
          // values[i * k + j] is null already.
          present[i * k + j] = null_if_absent[j];
          continue;
        }
        json::Value& cell = values[i * k + j];
        cell = v == &scratch ? std::move(scratch) : *v;
        present[i * k + j] = 1;
        if (cell.is_array() || cell.is_object()) texts.emplace(i * k + j, json::to_string(cell));
      }
    }
  }
  auto text_of = [&](size_t cell) -> const std::string* {
    if (texts.empty()) return nullptr;
    auto it = texts.find(cell);
    return it == texts.end() ? nullptr : &it->second;
  };

  auto order_of = [&](size_t a, size_t b, size_t j) {
    const size_t ca = a * k + j;
    const size_t cb = b * k + j;
    const std::weak_ordering o = cmp_values(present[ca] ? &values[ca] : nullptr, present[cb] ? &values[cb] : nullptr,
                                            text_of(ca), text_of(cb));
    return sort.keys[j].ascending ? o : 0 <=> o;
  };

  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  const interrupt::ReleaseIfStopped release_order(order);
  auto less = [&](size_t a, size_t b) {
    for (size_t j = 0; j < k; ++j) {
      const std::weak_ordering o = order_of(a, b, j);
      if (o != std::weak_ordering::equivalent) return o < 0;
    }
    return false;
  };
  // Comparisons that poll by the keys they compared; once the call is
  // stopped every pair ties, which lets the sort run out at once.
  KeyPolls polls;
  auto polled = [&](size_t a, size_t b) {
    if (polls.halted()) return false;
    for (size_t j = 0; j < k; ++j) {
      const std::weak_ordering o = order_of(a, b, j);
      if (o != std::weak_ordering::equivalent) {
        polls.compared(j + 1);
        return o < 0;
      }
    }
    polls.compared(k);
    return false;
  };
  if (k <= kFewKeys) {
    sort_order(order, limit, less, polled);
  } else {
    sort_order(order, limit, polled, polled);
  }
  if (interrupt::stopping()) return;

  std::vector<uint64_t> sorted;
  sorted.reserve(n);
  for (size_t i : order) sorted.push_back((*cands)[i]);
  *cands = std::move(sorted);
  // Millions of key cells take longer to free than a stop may wait: on the
  // release worker.
  if (values.size() > kFreedAside) {
    interrupt::release_later(std::move(values));
    interrupt::release_later(std::move(present));
  }
}

}  // namespace velkora::query
