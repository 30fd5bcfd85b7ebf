// Internal to the JSON layer: the byte-level scanner shared by the reader
// (json::parse, json::validate) and the pull reader (json::Cursor).
//
// Errors follow one position convention: an error "at" byte index i reports
// line 1 + (line feeds before i) and column i - (start of i's line), so an
// error after consuming a byte names that byte's 1-based column, and a
// "peek" error names the 1-based column of the next, unconsumed byte.
#ifndef VELKORA_UTIL_JSON_SCANNER_H_
#define VELKORA_UTIL_JSON_SCANNER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

namespace velkora::json::internal {

// Nesting deeper than this is refused whatever limit a caller asks for.
inline constexpr size_t kMaxDepthCap = 256;

struct Number {
  enum class Kind : uint8_t { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  // kFloat only: an integer literal beyond the 64-bit kinds (or -0), whose
  // value is held as its text.
  bool integer_text = false;
  size_t begin = 0;  // the number's text span
  size_t end = 0;
};

class Scanner {
 public:
  Scanner(std::string_view text, size_t pos)
      : begin_(text.data()), p_(text.data() + pos), end_(text.data() + text.size()) {}

  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  void set_offset(size_t pos) { p_ = begin_ + pos; }
  size_t size() const { return static_cast<size_t>(end_ - begin_); }
  std::string_view text() const { return {begin_, size()}; }

  // Skips white space; the next byte (not consumed), or -1 at the end.
  int skip_ws() {
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++p_;
    }
    return -1;
  }
  void advance() { ++p_; }

  // The error at byte index `index`; the category follows from the message
  // ("EOF while ..." is kEof) unless given.
  JsonError error_at(size_t index, std::string msg) const;
  JsonError data_error_at(size_t index, std::string msg) const;
  // After the last consumed byte / at the next byte.
  JsonError error(std::string msg) const { return error_at(offset(), std::move(msg)); }
  JsonError peek_error(std::string msg) const {
    size_t i = offset() + 1;
    return error_at(i < size() ? i : size(), std::move(msg));
  }

  // The parsers set `err` and return false on failure.
  // A string's body after its opening quote; appended to `out` unless null.
  bool string(std::string* out);
  // A number at '-' or a digit. Without `want_value` a float's value is
  // left unset (still checked for range where it could leave it).
  bool number(Number* n, bool want_value = true);
  // The rest of a literal whose first letter was consumed ("ull" of null).
  bool ident(std::string_view rest);
  // One value (white space before it skipped) at nesting `depth` (the
  // number of containers already open), refusing to open more than
  // `max_depth`. Builds into `*out` when kBuild.
  template <bool kBuild>
  bool value(Value* out, size_t depth, size_t max_depth, bool reject_duplicate_keys);

  // Description of the value that starts here for "invalid type" errors,
  // and the index of the error position (after a scalar, at a container).
  // Does not move. False with `err` set when the scalar is malformed.
  bool describe(std::string* desc, size_t* err_index);

  JsonError err;

 private:
  bool fail(JsonError e) {
    err = std::move(e);
    return false;
  }
  bool hex4(uint32_t* v);

  const char* begin_;
  const char* p_;
  const char* end_;
};

// A float read from a number text span: the nearest value; overflow gives
// infinity, underflow zero (both with the sign).
float parse_f32(std::string_view text);

// A string in the form of the "invalid type" messages: double-quoted with
// quotes, backslashes and control characters escaped (string "a\nb").
std::string describe_str(std::string_view s);
// A float in the form of the "invalid type" messages (1.5, 1e16, 1e-7).
std::string describe_f64(double d);

}  // namespace velkora::json::internal

#endif  // VELKORA_UTIL_JSON_SCANNER_H_
