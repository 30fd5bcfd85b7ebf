// The JSON layer: one value model for free JSON values, the compact writer
// every printed JSON text goes through, and the strict reader.
//
// Objects keep their members in ascending bytewise key order (std::map with
// std::string keys); numbers keep their kind (unsigned, signed, float).
#ifndef VELKORA_UTIL_JSON_H_
#define VELKORA_UTIL_JSON_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/status.h"

namespace velkora::json {

using Value = nlohmann::json;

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
// written as null.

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
// integer beyond 64 bits, and any number with a fraction or exponent, is a
// float; so are -0 and integers below the signed 64-bit range. Floats are
// correctly rounded; one beyond the finite range is "number out of range".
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
