/*
 * Accumulates aggregates one row at a time, builds the text keys that separate groups, and sorts
 * the finished group rows. An accumulator looks up its field in each row and feeds the value to
 * its state, which keeps counters, a sum and bounds, or a set of texts for distinct counts. The
 * result is computed from that state only on request, so reading it does not disturb further
 * pushes.
 */
#include "query/group_acc.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "query/compare.h"
#include "util/interrupt.h"
#include "util/release_later.h"
#include "util/stoppable_sort.h"
#include "util/unicode_case.h"

namespace velkora::query {
namespace {

// A float result; null when not finite.
json::Value float_value(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(); }

const json::Value* member(const json::Value& row, std::string_view name) {
  if (!row.is_object()) return nullptr;
  const auto& map = row.get_ref<const json::Value::object_t&>();
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// Matching is exact and case-sensitive, so the name must already be upper-cased, as the AggAccum
// constructor does.
AggFunc agg_func(std::string_view upper_name) {
  if (upper_name == "COUNT") return AggFunc::kCount;
  if (upper_name == "COUNTD") return AggFunc::kCountDistinct;
  if (upper_name == "SUM") return AggFunc::kSum;
  if (upper_name == "AVG") return AggFunc::kAvg;
  if (upper_name == "MIN") return AggFunc::kMin;
  if (upper_name == "MAX") return AggFunc::kMax;
  return AggFunc::kUnknown;
}

// ---- AggState ---------------------------------------------------------------

void AggState::push(AggFunc func, bool star, const json::Value* value) {
  // Counted before the null check, so COUNT(*) includes rows that lack the value. Pushing 3, "x",
  // null and 5 gives count 4, value count 3, number count 2 and sum 8, hence an average of 4.0.
  ++count_;
  if (star || value == nullptr || value->is_null()) return;
  ++value_count_;
  if (func == AggFunc::kCountDistinct) {
    // The set is created on the first value, so groups of other aggregates carry only a null
    // pointer.
    if (!distinct_) distinct_ = std::make_unique<absl::flat_hash_set<std::string>>();
    distinct_->insert(json::to_string(*value));
    return;
  }
  // Strings, booleans and other non-numbers have been counted as values by now but leave the sum
  // and the bounds alone.
  if (!json::is_number(*value)) return;
  const double d = json::as_f64(*value);
  ++num_count_;
  sum_ += d;
  // The flag is needed because the initial 0.0 is no real bound: without it the minimum of 3 and 5
  // would be 0.
  if (!has_bounds_) {
    min_ = d;
    max_ = d;
    has_bounds_ = true;
  } else {
    // NaN never replaces a bound: both comparisons are false for it.
    if (min_ > d) min_ = d;
    if (max_ < d) max_ = d;
  }
}

json::Value AggState::finalize(AggFunc func, bool star) const {
  switch (func) {
    case AggFunc::kCount:
      return json::Value(star ? count_ : value_count_);
    case AggFunc::kCountDistinct:
      return json::Value(static_cast<uint64_t>(distinct_count()));
    case AggFunc::kSum:
      return float_value(sum_);
    case AggFunc::kAvg:
      // Without numbers there is nothing to divide by, so the average is null.
      if (num_count_ == 0) return json::Value();
      return float_value(sum_ / static_cast<double>(num_count_));
    // -0.0 and 0.0 compare equal: a bound shows 0.0 whichever came first.
    case AggFunc::kMin:
      return has_bounds_ ? float_value(min_ + 0.0) : json::Value();
    case AggFunc::kMax:
      return has_bounds_ ? float_value(max_ + 0.0) : json::Value();
    case AggFunc::kUnknown:
      break;
  }
  return json::Value();
}

// ---- AggAccum ---------------------------------------------------------------

AggAccum::AggAccum(std::string_view name, std::string_view field)
    : func_name_(utf8_to_upper(name)), field_(field), func_(agg_func(func_name_)) {}

void AggAccum::push(const json::Value& row) {
  push_value(star() ? nullptr : member(row, field_));
}

// ---- Group keys and order -------------------------------------------------

void append_group_key_part(const json::Value* value, bool first, std::string* out) {
  // JSON text escapes control characters inside strings, so a raw U+0000 can only be a separator
  // and the parts of two different keys cannot run together.
  if (!first) out->push_back('\0');
  if (value == nullptr) {
    out->append("null");
  } else {
    json::write(*value, out);
  }
}

std::string group_key(const json::Value& payload, std::span<const std::string> fields) {
  std::string key;
  // With no fields the key is empty, which puts all rows in one group.
  for (size_t i = 0; i < fields.size(); ++i) append_group_key_part(member(payload, fields[i]), i == 0, &key);
  return key;
}

void sort_group_rows(std::span<const SortKey> keys, std::vector<core::Hit>* rows) {
  if (keys.empty() || rows->size() < 2) return;
  // Each row's key members are looked up once.
  const size_t n = rows->size();
  const size_t k = keys.size();
  // A flat table of n rows by k keys: key i of row r sits at r * k + i, so with two keys the
  // second key of row 3 is at 7. The pointers lead into the row payloads, which must stay put
  // until sorting ends.
  std::vector<const json::Value*> members;
  const interrupt::ReleaseIfStopped release_members(members);
  members.reserve(n * k);
  for (size_t r = 0; r < n; ++r) {
    // Stopping here leaves the rows in their original order, as nothing has been moved yet.
    if (interrupt::poll(static_cast<int64_t>(k))) return;
    const std::optional<json::Value>& payload = (*rows)[r].payload;
    for (size_t i = 0; i < k; ++i) members.push_back(payload ? member(*payload, keys[i].field) : nullptr);
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  // Comparisons poll by the keys they compared; once the call is stopped
  // every pair ties, which lets the sort run out at once.
  KeyPolls polls;
  stoppable_stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (polls.halted()) return false;
    for (size_t i = 0; i < k; ++i) {
      std::weak_ordering o = cmp_values(members[a * k + i], members[b * k + i]);
      if (o == 0) continue;
      // The poll is charged for the keys examined: a pair decided on the second key counts as 2.
      polls.compared(i + 1);
      return keys[i].ascending ? o < 0 : o > 0;
    }
    polls.compared(k);
    return false;
  });
  // After a stop the permutation may be only partly sorted, so it is discarded and the rows stay
  // as they were.
  if (interrupt::stopping()) return;
  std::vector<core::Hit> sorted;
  sorted.reserve(n);
  for (size_t i : order) sorted.push_back(std::move((*rows)[i]));
  *rows = std::move(sorted);
}

}  // namespace velkora::query
