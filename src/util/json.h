// The JSON layer: one value model for free JSON values, the compact writer
// every printed JSON text goes through, and the strict reader.
//
// Objects keep their members in ascending bytewise key order (std::map with
// std::string keys); numbers keep their kind (unsigned, signed, float), and
// an integer the 64-bit kinds cannot hold keeps its digits (below).
#ifndef VELKORA_UTIL_JSON_H_
#define VELKORA_UTIL_JSON_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/status.h"

namespace velkora::json {

using Value = nlohmann::json;

// ---- Integers beyond 64 bits ----------------------------------------------
//
// An integer literal outside [-2^63, 2^64), and -0, is held as its text:
// a binary value of subtype kIntegerTextSubtype whose bytes are the digits
// (a leading "-" for a negative one; no leading zeros). It is a number for
// is_number and as_f64 (the nearest float, for comparisons and arithmetic),
// and the writer prints its digits as they are. Code that asks a Value
// whether it is a number goes through these two functions.

inline constexpr uint64_t kIntegerTextSubtype = 0x49;

// The integer written `literal` (an optional "-", then digits), leading
// zeros dropped. The caller has checked the form.
Value integer_text(std::string_view literal);
// The digits of an integer held as text; none for any other value.
std::optional<std::string_view> integer_text_of(const Value& v);
inline bool is_integer_text(const Value& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kIntegerTextSubtype;
}
// A number of any kind, integers held as text included.
inline bool is_number(const Value& v) { return v.is_number() || is_integer_text(v); }
// An integer of any kind: the 64-bit kinds and integers held as text.
inline bool is_integer(const Value& v) { return v.is_number_integer() || is_integer_text(v); }
// The nearest float of an integer held as text; 0 for any other value.
double integer_text_f64(const Value& v);
// The 64-bit float value of a number (integers converted to the nearest
// float); 0 for anything else.
inline double as_f64(const Value& v) { return v.is_number() ? v.get<double>() : integer_text_f64(v); }

// An error of the JSON reader: a syntax or data error with the position it
// was found at, or an I/O-style error wrapped by a JSON operation.
struct JsonError {
  enum class Category : uint8_t { kSyntax, kData, kEof, kIo };

  Category category = Category::kSyntax;
  std::string message;  // e.g. "missing field `slug`", "trailing characters"
  size_t line = 0;      // 1-based; 0 when the error has no position
  size_t column = 0;    // 1-based
  ErrorKind io_kind = ErrorKind::kOther;  // for kIo

  // "{message} at line {line} column {column}", or the message alone when
  // the error has no position.
  std::string text() const;
  // As an I/O-style error: the wrapped one for kIo, else invalid data with text().
  Error to_error() const;

  static JsonError data(std::string msg) { return {Category::kData, std::move(msg), 0, 0, ErrorKind::kOther}; }
  static JsonError io(const Error& e) { return {Category::kIo, e.message, 0, 0, e.kind}; }
};

// ---- Writer -------------------------------------------------------------
//
// Compact: no spaces, no line breaks; object members in the map's order.
// Strings: `"` and `\` escaped with a backslash; below U+0020 as \b \t \n \f
// \r or \u00xx (lower-case hex); slash and non-ASCII written as they are.
// Integers in plain decimal. Floats (64-bit): the shortest digits that read
// back exactly; plain notation with ".0" for integral values when the
// exponent of the first significant digit is in [-5, 15], otherwise
// scientific with a signed exponent (1e+16, 1.5e-7). NaN and infinities are
// written as null. Integers held as text are written as their digits.

void write(const Value& v, std::string* out);
std::string to_string(const Value& v);

// One string literal, quoted and escaped as above.
void write_string(std::string_view s, std::string* out);
// A 64-bit float in the pinned form above.
void write_f64(double d, std::string* out);
// A 32-bit float: the shortest digits that read back as the same float,
// plain notation when the exponent is in [-6, 12], else scientific.
void write_f32(float f, std::string* out);

// ---- Reader -------------------------------------------------------------
//
// Exactly one value; only spaces, tabs, line feeds and carriage returns may
// follow ("trailing characters" otherwise). Nesting of arrays and objects is
// limited to `max_depth` ("recursion limit exceeded"). Strings must be valid
// UTF-8. Integers: non-negative ones are unsigned, negative ones signed; an
// integer beyond 64 bits, -0 and integers below the signed 64-bit range are
// held as text (above); any number with a fraction or exponent is a float.
// Floats are correctly rounded; one beyond the finite range is "number out
// of range" (an integer held as text is checked the same way).
// A repeated object key keeps the last value unless `reject_duplicate_keys`
// is set ("duplicate key `{}`"). Depth limits above 256 are treated as 256.

struct ReadOptions {
  size_t max_depth = 127;
  bool reject_duplicate_keys = false;
};

Result<Value, JsonError> parse(std::string_view text, const ReadOptions& opts = {});

// Whether `text` is one well-formed JSON value under the reader's rules,
// without building it.
bool validate(std::string_view text, size_t max_depth = 127);

// Short description of a value's type and content for "invalid type" errors,
// e.g. "integer `5`", "string \"x\"", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map".
std::string describe_unexpected(const Value& v);

}  // namespace velkora::json

#endif  // VELKORA_UTIL_JSON_H_
