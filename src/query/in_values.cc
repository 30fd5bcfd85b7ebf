#include "query/in_values.h"

#include <string_view>

#include "absl/hash/hash.h"
#include "query/compare.h"
#include "util/interrupt.h"

namespace velkora::query {
namespace {

// Equal values (values_equal) hash alike: every number by its float value,
// at any depth, objects by their members in key order.
size_t value_hash(const json::Value& v) {
  using T = json::Value::value_t;
  if (json::is_number(v)) return absl::HashOf(uint8_t{4}, number_key(json::as_f64(v)));
  switch (v.type()) {
    case T::null: return absl::HashOf(uint8_t{1});
    case T::boolean: return absl::HashOf(uint8_t{2}, v.get<bool>());
    case T::string: return absl::HashOf(uint8_t{5}, std::string_view(v.get_ref<const std::string&>()));
    case T::array: {
      size_t h = absl::HashOf(uint8_t{6}, v.size());
      for (const json::Value& item : v.get_ref<const json::Value::array_t&>()) h = absl::HashOf(h, value_hash(item));
      return h;
    }
    case T::object: {
      size_t h = absl::HashOf(uint8_t{7}, v.size());
      for (const auto& [key, item] : v.get_ref<const json::Value::object_t&>()) {
        h = absl::HashOf(h, std::string_view(key), value_hash(item));
      }
      return h;
    }
    default: return absl::HashOf(uint8_t{8});
  }
}

}  // namespace

size_t InValues::Hash::operator()(const json::Value* v) const { return value_hash(*v); }

bool InValues::Eq::operator()(const json::Value* a, const json::Value* b) const { return values_equal(*a, *b); }

InValues::InValues(std::span<const json::Value> values) {
  for (const json::Value& v : values) {
    if (interrupt::poll(4)) return;
    if (json::is_number(v)) {
      const double x = json::as_f64(v);
      if (kept_number(x)) numbers_.insert(number_key(x));
    } else {
      others_.insert(&v);
    }
  }
}

bool InValues::contains(const json::Value& v) const {
  if (json::is_number(v)) {
    // A number equal to a number of the list is equal in float value too.
    const double x = json::as_f64(v);
    return kept_number(x) && numbers_.contains(number_key(x));
  }
  return others_.contains(&v);
}

}  // namespace velkora::query
