// JSON errors and value descriptions.

#include "util/json.h"

#include "util/json_scanner.h"

namespace velkora::json {

std::string JsonError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error JsonError::to_error() const {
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
      return "byte array";
  }
  return "null";
}

}  // namespace velkora::json
