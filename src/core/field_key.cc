/*
 * Turns JSON values into index keys and gives the keys their strict order. The kind is compared
 * first and the value only within one kind, so lookups, ranges and sorted walks over the B-tree
 * all rest on the comparison here.
 */
#include "core/field_key.h"

#include <bit>

namespace velkora::core {
namespace {

// Maps the bits of a double to an integer whose signed order is the IEEE
// 754 total order.
int64_t total_order_bits(double d) {
  int64_t b = std::bit_cast<int64_t>(d);
  // For a negative b the mask is all ones but the sign bit, so larger magnitudes sort lower;
  // otherwise it is 0. Thus -0.0 becomes -1, just below +0.0 at 0.
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}

}  // namespace

std::optional<FieldKey> FieldKey::from_json(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return FieldKey::null();
    case json::Value::value_t::boolean: return FieldKey::boolean(v.get<bool>());
    case json::Value::value_t::number_unsigned:
      // Integers beyond 2^53 can share a key: 9007199254740993 rounds to 9007199254740992.
      return FieldKey::number(static_cast<double>(v.get<uint64_t>()));
    case json::Value::value_t::number_integer:
      return FieldKey::number(static_cast<double>(v.get<int64_t>()));
    case json::Value::value_t::number_float: return FieldKey::number(v.get<double>());
    case json::Value::value_t::string: return FieldKey::str(v.get<std::string>());
    case json::Value::value_t::binary:
      if (json::is_integer_text(v)) return FieldKey::number(json::as_f64(v));
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::strong_ordering FieldKey::operator<=>(const FieldKey& o) const {
  // The order of the alternatives in Rep is the order of kinds, so rearranging them reorders each
  // index.
  if (rep_.index() != o.rep_.index()) return rep_.index() <=> o.rep_.index();
  switch (rep_.index()) {
    case 0: return std::strong_ordering::equal;
    case 1: return as_bool() <=> o.as_bool();
    case 2: return total_order_bits(as_number()) <=> total_order_bits(o.as_number());
    default: {
      const int c = as_str().compare(o.as_str());  // bytewise: char_traits<char>
      return c < 0 ? std::strong_ordering::less
                   : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    }
  }
}

}  // namespace velkora::core
