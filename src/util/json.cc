// JSON errors and value descriptions.

#include "util/json.h"

#include <charconv>
#include <limits>

#include "util/json_scanner.h"

namespace velkora::json {

Value integer_text(std::string_view literal) {
  std::string_view digits = literal;
  const bool neg = !digits.empty() && digits[0] == '-';
  if (neg) digits.remove_prefix(1);
  const size_t first = digits.find_first_not_of('0');
  // An all-zero run keeps its last zero: "-000" becomes "-0", while "-007" becomes "-7". An empty
  // run stays empty.
  digits = first == std::string_view::npos ? digits.substr(digits.empty() ? 0 : digits.size() - 1)
                                           : digits.substr(first);
  Value::binary_t::container_type bytes;
  bytes.reserve(digits.size() + (neg ? 1 : 0));
  if (neg) bytes.push_back('-');
  bytes.insert(bytes.end(), digits.begin(), digits.end());
  return Value::binary(std::move(bytes), kIntegerTextSubtype);
}

std::optional<std::string_view> integer_text_of(const Value& v) {
  if (!is_integer_text(v)) return std::nullopt;
  const auto& b = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

double integer_text_f64(const Value& v) {
  const std::optional<std::string_view> t = integer_text_of(v);
  // as_f64 sends values that are no number here too and relies on this 0.
  if (!t) return 0;
  double d = 0;
  auto r = std::from_chars(t->data(), t->data() + t->size(), d);
  // Plain integer digits can leave the float range only by being too large, so the sign alone
  // picks the infinity. from_chars leaves d unchanged in this case.
  if (r.ec == std::errc::result_out_of_range) {
    return (*t)[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return d;
}

std::string JsonError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error JsonError::to_error() const {
  // A wrapped I/O error keeps its own kind and message, so text() is bypassed.
  if (category == Category::kIo) return Error(io_kind, message);
  return Error::invalid_data(text());
}

std::string describe_unexpected(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return v.get_ref<const Value::boolean_t&>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(v.get_ref<const Value::number_integer_t&>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get_ref<const Value::number_unsigned_t&>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + internal::describe_f64(v.get_ref<const Value::number_float_t&>()) + "`";
    case Value::value_t::string:
      return "string " + internal::describe_str(v.get_ref<const Value::string_t&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      // Must come before the byte array answer, since an integer held as text is stored as a
      // binary value: 2^64 is described as integer `18446744073709551616`.
      if (std::optional<std::string_view> t = integer_text_of(v)) return "integer `" + std::string(*t) + "`";
      return "byte array";
  }
  // The cases above cover each value kind and return; this return serves a type outside the
  // enumeration.
  return "null";
}

}  // namespace velkora::json
