// Aggregate accumulators of plain-select grouping, the group key of a row,
// and the order of group rows under ORDER BY.
//
// Aggregate results: counts are JSON integers; SUM, AVG, MIN and MAX are
// JSON floats (whole values stay floats: MIN of 3 and 5 is 3.0), null when
// not finite. Over no numbers SUM is 0.0 and AVG, MIN and MAX are null.
// COUNT(*) counts rows; COUNT(f) counts rows whose member f is present and
// not null, whatever its type; COUNTD counts the distinct compact JSON texts
// of those values (1, 1.0 and "1" are three).
#ifndef VELKORA_QUERY_GROUP_ACC_H_
#define VELKORA_QUERY_GROUP_ACC_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "core/hit.h"
#include "plan/step.h"
#include "util/json.h"

namespace velkora::query {

enum class AggFunc : uint8_t { kCount, kCountDistinct, kSum, kAvg, kMin, kMax, kUnknown };

// The function of an upper-case aggregate name ("COUNTD" is COUNT(DISTINCT));
// kUnknown for any other name.
AggFunc agg_func(std::string_view upper_name);

// The running state of one aggregate over one group. The function and the
// field are kept by the caller (one copy per aggregate, not per group).
class AggState {
 public:
  AggState() = default;
  AggState(AggState&&) = default;
  AggState& operator=(AggState&&) = default;

  // One row. `star`: the aggregate is over "*" and reads no value; else
  // `value` is the row's member (null: missing).
  void push(AggFunc func, bool star, const json::Value* value);
  // The aggregate's JSON value; may be called any number of times.
  json::Value finalize(AggFunc func, bool star) const;

  uint64_t count() const { return count_; }              // rows pushed
  uint64_t value_count() const { return value_count_; }  // values present, not null
  uint64_t num_count() const { return num_count_; }      // numbers
  double sum() const { return sum_; }
  std::optional<double> min() const { return has_bounds_ ? std::optional<double>(min_) : std::nullopt; }
  std::optional<double> max() const { return has_bounds_ ? std::optional<double>(max_) : std::nullopt; }
  size_t distinct_count() const { return distinct_ ? distinct_->size() : 0; }

 private:
  uint64_t count_ = 0;
  uint64_t value_count_ = 0;
  uint64_t num_count_ = 0;
  double sum_ = 0.0;
  double min_ = 0.0;
  double max_ = 0.0;
  bool has_bounds_ = false;
  std::unique_ptr<absl::flat_hash_set<std::string>> distinct_;  // COUNTD only
};

// One aggregate over one group, with its name and field.
class AggAccum {
 public:
  // `name` is upper-cased (full Unicode mapping); `field` is kept as given,
  // "*" for a row count.
  AggAccum(std::string_view name, std::string_view field);

  const std::string& func_name() const { return func_name_; }
  AggFunc func() const { return func_; }
  const std::string& field() const { return field_; }
  bool star() const { return field_ == "*"; }

  // One row: its top-level member named exactly `field` (no paths) is the
  // value; a row that is no object has none.
  void push(const json::Value& row);
  // One row whose member `field` is `value` (null: missing).
  void push_value(const json::Value* value) { state_.push(func_, star(), value); }
  json::Value finalize() const { return state_.finalize(func_, star()); }
  const AggState& state() const { return state_; }

 private:
  std::string func_name_;
  std::string field_;
  AggFunc func_;
  AggState state_;
};

// The group key of a row: the compact JSON text of each group field's value
// (null: missing, written "null") joined by U+0000. A missing member and an
// explicit null fall together; 1, 1.0 and "1" differ.
void append_group_key_part(const json::Value* value, bool first, std::string* out);
std::string group_key(const json::Value& payload, std::span<const std::string> fields);

// Sorts group rows stably by the Sort keys: each key reads the row
// payload's top-level member of its field (absent when missing or when the
// row has no payload), compared with cmp_values and reversed for a
// descending key; rows equal on every key keep their order.
void sort_group_rows(std::span<const SortKey> keys, std::vector<core::Hit>* rows);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_GROUP_ACC_H_
