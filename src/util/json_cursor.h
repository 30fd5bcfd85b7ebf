// A pull reader over JSON text, and on top of it the typed-record helpers:
// records read from an object whose members may come in any order (unknown
// members skipped, a repeated member "duplicate field `{}`", a missing one
// "missing field `{}`") or, where a record allows it, from the positional
// array form; enumerations as "Name" or {"Name": payload}.
//
// Errors carry the line and column where they were found.
#ifndef VELKORA_UTIL_JSON_CURSOR_H_
#define VELKORA_UTIL_JSON_CURSOR_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/json.h"

namespace velkora::json {

using JStatus = BasicStatus<JsonError>;
template <class T>
using JResult = Result<T, JsonError>;

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

class Cursor {
 public:
  // Depth limits above 256 are treated as 256.
  explicit Cursor(std::string_view text, size_t max_depth = 127);

  // The kind of the next value (white space skipped); an EOF error at the end.
  JResult<Kind> peek();

  // Scalars. Each consumes one value of its type, or fails with
  // "invalid type: {found}, expected {expected}" without consuming; an
  // integer outside the type's range is "invalid value: integer `{}`,
  // expected {expected}". Integer reads refuse floats (1.0 included).
  JResult<std::string> read_string(std::string_view expected = "a string");
  JResult<bool> read_bool(std::string_view expected = "a boolean");
  JResult<int64_t> read_i64(std::string_view expected = "i64");
  JResult<uint64_t> read_u64(std::string_view expected = "u64");
  JResult<uint32_t> read_u32(std::string_view expected = "u32");
  JResult<double> read_f64(std::string_view expected = "f64");  // any number
  JResult<float> read_f32(std::string_view expected = "f32");   // nearest float
  // True and consumed when the next value is null.
  JResult<bool> read_null();

  // Any value into the value model, and the raw text span of the next value
  // (validated, not built). Both move past the value.
  JResult<Value> read_value();
  JResult<std::string_view> raw_value();
  JStatus skip_value();

  // Arrays: begin_array, then next_element() before each element (false at
  // ']' which it consumes).
  JStatus begin_array(std::string_view expected = "a sequence");
  JResult<bool> next_element();
  // The open array must close here (its ']' consumed): "trailing comma" for
  // a comma before the ']', "trailing characters" for another element.
  JStatus end_array();
  // Objects: begin_object, then next_key() before each member (none at '}'
  // which it consumes); the member's value is read next.
  JStatus begin_object(std::string_view expected = "a map");
  JResult<std::optional<std::string>> next_key();

  // Only white space remains ("trailing characters" otherwise).
  JStatus finish();

  // An error of the data category at the current position.
  JsonError error(std::string message) const;

  size_t offset() const { return pos_; }

 private:
  friend class CursorImpl;
  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  size_t max_depth_;
  // One bit per open container, true when it awaits its first member.
  uint64_t first_stack_[4] = {0, 0, 0, 0};
};

// One member of a record: its name, whether it must be present, and the
// function that reads its value from the cursor.
struct FieldReader {
  std::string_view name;
  std::function<JStatus(Cursor&)> read;
  bool required = true;
  // Whether the positional form must hold this value; an optional member
  // that has no default (read as null when given) is still positional.
  bool required_in_array = required;
};

// Reads one record from the cursor: an object (any member order, unknown
// members skipped, repeats refused, missing required members refused) or,
// when `allow_array` is set, an array of the values in `fields` order
// (a short array: "invalid length {n}, expected {what} with {k} elements",
// n the index of the first missing value that `required_in_array`; more
// values than fields fail end_array). `what` names the record in errors
// ("struct Snapshot"). Members not read keep the caller's defaults.
JStatus read_record(Cursor& c, std::span<const FieldReader> fields, std::string_view what,
                    bool allow_array = true);

// The head of an externally tagged enumeration: a string "Name" (no
// content) or an object {"Name": content}. Gives the index of the name in
// `names` and whether content follows; the caller reads the content and
// then calls end_variant. An unknown name fails with
// "unknown variant `{}`, expected one of `a`, `b`, `c`" ("expected `a`" for
// one name, "expected `a` or `b`" for two). A name that is not a string is
// "invalid type: ..., expected variant identifier"; content not followed by
// the closing '}' is "expected value" (end_variant).
struct VariantHead {
  size_t index = 0;
  bool has_content = false;
};
JResult<VariantHead> begin_variant(Cursor& c, std::span<const std::string_view> names);
JStatus end_variant(Cursor& c, const VariantHead& head);

// The "unknown variant `x`, expected ..." text as above.
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);

}  // namespace velkora::json

#endif  // VELKORA_UTIL_JSON_CURSOR_H_
