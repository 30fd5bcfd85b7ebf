// The key of the field B-tree indexes: Null < Bool < Number < Str.
#ifndef VELKORA_CORE_FIELD_KEY_H_
#define VELKORA_CORE_FIELD_KEY_H_

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json.h"

namespace velkora::core {

// Numbers order by the IEEE 754 total order (-NaN < -inf < ... < -0.0 <
// +0.0 < ... < +inf < +NaN); two numbers are one key only when their bits
// are equal. Strings order bytewise, a proper prefix first.
class FieldKey {
 public:
  FieldKey() = default;  // Null
  static FieldKey null() { return FieldKey(); }
  static FieldKey boolean(bool b) { return FieldKey(Rep(std::in_place_index<1>, b)); }
  static FieldKey number(double d) { return FieldKey(Rep(std::in_place_index<2>, d)); }
  static FieldKey str(std::string s) { return FieldKey(Rep(std::in_place_index<3>, std::move(s))); }

  // Null, booleans, numbers (integers to the nearest double) and strings
  // give a key; arrays and objects give none.
  static std::optional<FieldKey> from_json(const json::Value& v);

  bool is_null() const { return rep_.index() == 0; }
  bool is_bool() const { return rep_.index() == 1; }
  bool is_number() const { return rep_.index() == 2; }
  bool is_str() const { return rep_.index() == 3; }
  bool as_bool() const { return std::get<1>(rep_); }
  double as_number() const { return std::get<2>(rep_); }
  const std::string& as_str() const { return std::get<3>(rep_); }

  std::strong_ordering operator<=>(const FieldKey& o) const;
  bool operator==(const FieldKey& o) const { return (*this <=> o) == 0; }

 private:
  using Rep = std::variant<std::monostate, bool, double, std::string>;
  explicit FieldKey(Rep r) : rep_(std::move(r)) {}
  Rep rep_;
};

// One field B-tree: key -> the node ids listed under it, in insertion order.
using BTree = std::map<FieldKey, std::vector<uint64_t>>;

}  // namespace velkora::core

#endif  // VELKORA_CORE_FIELD_KEY_H_
