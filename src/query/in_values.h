// The values of an IN list, tested against many values: a value is in the
// list when it equals one of them by values_equal of compare.h (1 IN (1.0),
// [1] IN ([1.0])). A test costs a hash look-up however long the
// list, where comparing with each value would cost the list's length.
#ifndef VELKORA_QUERY_IN_VALUES_H_
#define VELKORA_QUERY_IN_VALUES_H_

#include <cmath>
#include <cstddef>
#include <span>

#include "absl/container/flat_hash_set.h"
#include "util/json.h"

namespace velkora::query {

// A float as a set of floats keeps it: both zeros as one, NaN never (it
// equals nothing).
inline bool kept_number(double x) { return !std::isnan(x); }
inline double number_key(double x) { return x == 0 ? 0.0 : x; }

class InValues {
 public:
  // `values` must outlive the set. Polls the interrupt while it reads a long
  // list: a stopped build leaves some values out (the call answers nothing).
  explicit InValues(std::span<const json::Value> values);
  InValues(const InValues&) = delete;
  InValues& operator=(const InValues&) = delete;

  bool contains(const json::Value& v) const;

 private:
  // Hash and equality of values with the meaning of values_equal.
  struct Hash {
    size_t operator()(const json::Value* v) const;
  };
  struct Eq {
    bool operator()(const json::Value* a, const json::Value* b) const;
  };

  absl::flat_hash_set<double> numbers_;  // as number_key gives them
  absl::flat_hash_set<const json::Value*, Hash, Eq> others_;
};

}  // namespace velkora::query

#endif  // VELKORA_QUERY_IN_VALUES_H_
