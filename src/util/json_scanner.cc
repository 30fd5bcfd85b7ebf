/*
 * Turns raw JSON bytes into values, or only checks them, in one forward pass over a text the
 * scanner does not own. value() looks at the first byte after white space and hands over to
 * string(), number() or ident(), or calls itself for the contents of an array or object; string()
 * in turn relies on skip_plain(), utf8_sequence(), hex4() and append_utf8(). They share the
 * position p_, and a failure stores err and returns false up through the callers. describe() runs
 * the same scalar parsers and then rewinds, wording its result with describe_str() and
 * describe_f64().
 */
#include "util/json_scanner.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace velkora::json::internal {

namespace {

// Bytes that end a run of plain string content: '"', '\\', control
// characters and the lead bytes of multi-byte UTF-8 sequences.
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  // Continuation bytes are marked as well, so a stray one also stops the run and reaches
  // utf8_sequence(), which rejects it.
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// The first byte at or after `p` that ends a run of plain string content,
// or `end`. Eight bytes are tested at a time; a word with no stop byte has
// no byte below 0x20 or above 0x7F and none equal to '"' or '\\'.
const char* skip_plain(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // XOR turns a matching byte into zero, and (x - 1) & ~x then sets the high bit of a zero byte.
    // Subtracting 0x20 does the same for control bytes: 0x1F - 0x20 wraps to 0xFF.
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t slash = w ^ (kOnes * '\\');
    const uint64_t stop =
        (w | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20)) & kHighs;
    // A borrow starts only at a real stop byte but may also mark bytes above it. The mask
    // therefore tells whether the word has a stop, not where; the byte loop below finds the exact
    // place.
    if (stop != 0) break;
    p += 8;
  }
  while (p < end && !kStringStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), 0 if invalid.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  size_t avail = static_cast<size_t>(end - p);
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // yields 0 and nothing past `end` is touched.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  // C0 and C1 are left out because they could only start overlong forms of ASCII. The narrowed
  // second bytes below serve similar ends: E0 and F0 exclude overlong forms, ED excludes
  // surrogates, and F4 excludes values above U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Expects a code point that is not a surrogate and is at most 0x10FFFF; string() joins pairs
// before calling. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(uint32_t cp, std::string* out) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out->append(buf, n);
}

// Whether a number text that the float conversion found out of range is too
// large (rather than too small): the decimal exponent of its first
// significant digit is not negative.
bool overflows(std::string_view num) {
  // Works on the text alone and expects a complete, well-formed, non-zero number. For 0.001e5 two
  // zeros follow the point, so e10 starts at -3 and the exponent lifts it to 2: too large. For
  // 1e-400 it ends at -400: too small.
  size_t i = 0;
  if (i < num.size() && num[i] == '-') ++i;
  int64_t e10 = -1;
  bool found = false;
  int64_t int_digits = 0;
  for (; i < num.size() && is_digit(num[i]); ++i) {
    // Leading zeros do not count, but zeros after the first significant digit do, so 100 has three
    // digits and an exponent of 2.
    if (found || num[i] != '0') {
      found = true;
      ++int_digits;
    }
  }
  if (found) {
    e10 = int_digits - 1;
  } else if (i < num.size() && num[i] == '.') {
    int64_t zeros = 0;
    for (++i; i < num.size() && num[i] == '0'; ++i) ++zeros;
    e10 = -(zeros + 1);
  }
  while (i < num.size() && num[i] != 'e' && num[i] != 'E') ++i;
  if (i < num.size()) {
    ++i;
    bool neg = false;
    if (i < num.size() && (num[i] == '+' || num[i] == '-')) neg = num[i++] == '-';
    int64_t exp = 0;
    for (; i < num.size(); ++i) {
      // Stops accumulating once the exponent has reached a thousand million, so a long run of
      // exponent digits cannot overflow int64_t. The largest value reachable is 9,999,999,999.
      if (exp < 1'000'000'000) exp = exp * 10 + (num[i] - '0');
    }
    e10 += neg ? -exp : exp;
  }
  return e10 >= 0;
}

}  // namespace

JsonError Scanner::error_at(size_t index, std::string msg) const {
  JsonError e;
  // The category hangs on the message's first nine characters, so rewording an "EOF while" message
  // changes what callers see. It must be read before the message is moved away.
  e.category = msg.compare(0, 9, "EOF while") == 0 ? JsonError::Category::kEof : JsonError::Category::kSyntax;
  e.message = std::move(msg);
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = index - line_start;
  return e;
}

JsonError Scanner::data_error_at(size_t index, std::string msg) const {
  JsonError e = error_at(index, std::move(msg));
  // Overrides the category error_at() derived from the message.
  e.category = JsonError::Category::kData;
  return e;
}

bool Scanner::hex4(uint32_t* v) {
  if (end_ - p_ < 4) {
    // Jumps to the end so that the reported position is the end of the text, not the start of the
    // short group.
    p_ = end_;
    return fail(error("EOF while parsing a string"));
  }
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p_[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      // The whole group is consumed even when its first digit is bad, so the error column is that
      // of the fourth character.
      p_ += 4;
      return fail(error("invalid escape"));
    }
    n = n * 16 + d;
  }
  p_ += 4;
  *v = n;
  return true;
}

// Starts just after the opening quote and leaves p_ just after the closing one. Text is appended
// without clearing `out`, and a failure leaves the part read so far in it, so a caller that reuses
// a buffer must clear it first.
bool Scanner::string(std::string* out) {
  bool bad_utf8 = false;  // reported once the string is complete
  for (;;) {
    const char* run = p_;
    p_ = skip_plain(p_, end_);
    if (out != nullptr) out->append(run, p_ - run);
    if (p_ == end_) return fail(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      if (bad_utf8) return fail(error("invalid unicode code point"));
      return true;
    }
    if (c >= 0x80) {
      size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                               reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        // Scanning goes on one byte further, so a later syntax error or a missing closing quote is
        // reported in preference to the bad encoding.
        bad_utf8 = true;
        n = 1;
      }
      if (out != nullptr) out->append(p_, n);
      p_ += n;
      continue;
    }
    if (c < 0x20) {
      // Consuming the byte first makes the error name its own column.
      ++p_;
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // A backslash escape.
    ++p_;
    if (p_ == end_) return fail(error("EOF while parsing a string"));
    char e = *p_++;
    char plain;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t n;
        if (!hex4(&n)) return false;
        // A trailing half cannot begin a pair, so it is refused before the pairing step below.
        if (n >= 0xDC00 && n <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
        if (n >= 0xD800 && n <= 0xDBFF) {
          // A leading surrogate must be followed by an escaped trailing one.
          for (char want : {'\\', 'u'}) {
            if (p_ == end_) return fail(error("EOF while parsing a string"));
            if (*p_++ != want) return fail(error("unexpected end of hex escape"));
          }
          uint32_t n2;
          if (!hex4(&n2)) return false;
          if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
          // Each half carries ten bits. D83D and DE00 leave 0x3D and 0x200, which join to 0xF600;
          // adding 0x10000 gives U+1F600.
          n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
        }
        if (out != nullptr) append_utf8(n, out);
        // The code point is already written, so this skips the push of `plain`, which this case
        // never sets.
        continue;
      }
      default:
        return fail(error("invalid escape"));
    }
    if (out != nullptr) out->push_back(plain);
  }
}

// Requires p_ to be at '-' or a digit, since the first byte is read without an end check. The
// grammar is walked by hand while the integer value builds up in `sig`; only numbers that do not
// fit a 64-bit kind go on to the float conversion.
bool Scanner::number(Number* n, bool want_value) {
  const char* start = p_;
  bool neg = *p_ == '-';
  if (neg) ++p_;
  if (p_ == end_) return fail(error("EOF while parsing a value"));
  char c = *p_++;
  uint64_t sig = 0;
  bool is_float = false;  // a fraction, an exponent, or beyond 64 bits
  if (c == '0') {
    // JSON forbids leading zeros, so 01 fails at the second digit, while 0, 0.5 and 0e1 go on.
    if (p_ < end_ && is_digit(*p_)) return fail(peek_error("invalid number"));
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    while (p_ < end_ && is_digit(*p_)) {
      uint64_t d = static_cast<uint64_t>(*p_ - '0');
      if (!is_float) {
        // Tests before multiplying, so `sig` never wraps. With sig at 1844674407370955161 a next
        // digit of 5 still fits, giving the largest uint64_t, while 6 switches to float. Later
        // digits are then consumed but no longer added.
        if (sig > (std::numeric_limits<uint64_t>::max() - d) / 10) {
          is_float = true;
        } else {
          sig = sig * 10 + d;
        }
      }
      ++p_;
    }
  } else {
    return fail(error("invalid number"));
  }
  const bool has_fraction = p_ < end_ && *p_ == '.';
  if (has_fraction) {
    ++p_;
    if (p_ == end_) return fail(peek_error("EOF while parsing a value"));
    if (!is_digit(*p_)) return fail(peek_error("invalid number"));
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  const bool has_exponent = p_ < end_ && (*p_ == 'e' || *p_ == 'E');
  if (has_exponent) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail(error("EOF while parsing a value"));
    // The byte is consumed before the test, so the error names the column of the character that
    // should have been a digit.
    if (!is_digit(*p_++)) return fail(error("invalid number"));
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  n->begin = static_cast<size_t>(start - begin_);
  n->end = offset();
  if (!is_float) {
    if (!neg) {
      n->kind = Number::Kind::kUnsigned;
      n->u = sig;
      return true;
    }
    // The magnitude may be 2^63 itself, one more than the largest positive int64_t. Negating while
    // still unsigned avoids signed overflow, so -9223372036854775808 comes out exactly.
    if (sig != 0 && sig <= (uint64_t{1} << 63)) {
      n->kind = Number::Kind::kSigned;
      n->i = static_cast<int64_t>(0 - sig);
      return true;
    }
    // -0 and integers below the signed range are held as text.
  }
  n->kind = Number::Kind::kFloat;
  // Tells value() to keep the digits, since a double would round a long integer. The conversion
  // below still applies, so an integer of 400 digits is refused as out of range.
  n->integer_text = !has_fraction && !has_exponent;
  // Without an exponent fewer than 300 digits cannot leave the finite
  // range: a value not wanted needs no conversion.
  if (!want_value && !has_exponent && p_ - start < 300) return true;
  double d = 0;
  auto r = std::from_chars(start, p_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports the same code for too large and too small and leaves `d` unset, so the
    // text has to decide. 1e400 is an error, whereas -1e-400 is accepted as -0.0.
    if (overflows(std::string_view(start, p_ - start))) return fail(error("number out of range"));
    d = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) {
    return fail(error("number out of range"));
  }
  n->d = d;
  return true;
}

// Does not look past the literal: for nullx it succeeds, and the caller then meets the x where it
// expects a separator or the end.
bool Scanner::ident(std::string_view rest) {
  for (char want : rest) {
    if (p_ == end_) return fail(error("EOF while parsing a value"));
    if (*p_++ != want) return fail(error("expected ident"));
  }
  return true;
}

// Recurses once per open container, so `max_depth` also bounds stack use. With kBuild `out` must
// not be null, and after a failure it may hold a partly built value. The flag is fixed at compile
// time, so the checking form contains no building code.
template <bool kBuild>
bool Scanner::value(Value* out, size_t depth, size_t max_depth, bool reject_duplicate_keys) {
  int c = skip_ws();
  switch (c) {
    case -1:
      return fail(peek_error("EOF while parsing a value"));
    case 'n':
      ++p_;
      if (!ident("ull")) return false;
      if constexpr (kBuild) *out = nullptr;
      return true;
    case 't':
      ++p_;
      if (!ident("rue")) return false;
      if constexpr (kBuild) *out = true;
      return true;
    case 'f':
      ++p_;
      if (!ident("alse")) return false;
      if constexpr (kBuild) *out = false;
      return true;
    case '"':
      ++p_;
      if constexpr (kBuild) {
        *out = Value::string_t();
        return string(&out->get_ref<Value::string_t&>());
      } else {
        return string(nullptr);
      }
    case '[': {
      // Checked before the bracket is consumed, so the error names it. With a limit of 1, [1]
      // passes at depth 0 but the inner bracket of [[1]] fails at depth 1; a limit of 0 still
      // admits scalars.
      if (depth >= max_depth) return fail(peek_error("recursion limit exceeded"));
      ++p_;
      Value::array_t* arr = nullptr;
      if constexpr (kBuild) {
        *out = Value::array();
        arr = &out->get_ref<Value::array_t&>();
      }
      c = skip_ws();
      if (c == -1) return fail(peek_error("EOF while parsing a list"));
      if (c == ']') {
        ++p_;
        return true;
      }
      for (;;) {
        Value* slot = nullptr;
        // The slot is taken anew for each element and is not used after the next one is added, so
        // growth of the array cannot leave it dangling.
        if constexpr (kBuild) slot = &arr->emplace_back();
        if (!value<kBuild>(slot, depth + 1, max_depth, reject_duplicate_keys)) return false;
        c = skip_ws();
        if (c == ']') {
          ++p_;
          return true;
        }
        if (c == ',') {
          ++p_;
          c = skip_ws();
          // Caught here because the next value() call would report the bracket as "expected
          // value".
          if (c == ']') return fail(peek_error("trailing comma"));
          if (c == -1) return fail(peek_error("EOF while parsing a value"));
          continue;
        }
        if (c == -1) return fail(peek_error("EOF while parsing a list"));
        return fail(peek_error("expected `,` or `]`"));
      }
    }
    case '{': {
      if (depth >= max_depth) return fail(peek_error("recursion limit exceeded"));
      ++p_;
      Value::object_t* obj = nullptr;
      if constexpr (kBuild) {
        *out = Value::object();
        obj = &out->get_ref<Value::object_t&>();
      }
      c = skip_ws();
      if (c == -1) return fail(peek_error("EOF while parsing an object"));
      if (c == '}') {
        ++p_;
        return true;
      }
      std::string key;
      for (;;) {
        // Relies on `c` being the byte at p_ on each pass: it is set by the skip_ws() before the
        // loop and again after each comma.
        if (c != '"') return fail(peek_error("key must be a string"));
        ++p_;
        Value* slot = nullptr;
        if constexpr (kBuild) {
          // string() appends, and the previous key was moved from, so the buffer must be emptied
          // before reuse.
          key.clear();
          if (!string(&key)) return false;
          auto [it, inserted] = obj->try_emplace(std::move(key));
          if (!inserted) {
            // Raised as soon as the repeated key has been read, before its colon and value are
            // looked at. The message takes the key from the map entry.
            if (reject_duplicate_keys) return fail(data_error_at(offset(), "duplicate key `" + it->first + "`"));
            // Without rejection the last value wins: {"a":1,"a":2} gives 2.
            it->second = nullptr;
          }
          slot = &it->second;
        } else {
          if (!string(nullptr)) return false;
        }
        c = skip_ws();
        if (c != ':') return fail(peek_error(c == -1 ? "EOF while parsing an object" : "expected `:`"));
        ++p_;
        if (!value<kBuild>(slot, depth + 1, max_depth, reject_duplicate_keys)) return false;
        c = skip_ws();
        if (c == '}') {
          ++p_;
          return true;
        }
        if (c == ',') {
          ++p_;
          c = skip_ws();
          if (c == '}') return fail(peek_error("trailing comma"));
          if (c == -1) return fail(peek_error("EOF while parsing a value"));
          continue;
        }
        if (c == -1) return fail(peek_error("EOF while parsing an object"));
        return fail(peek_error("expected `,` or `}`"));
      }
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        // When only checking, kBuild is false and number() may skip the conversion.
        if (!number(&n, kBuild)) return false;
        if constexpr (kBuild) {
          switch (n.kind) {
            case Number::Kind::kUnsigned: *out = n.u; break;
            case Number::Kind::kSigned: *out = n.i; break;
            case Number::Kind::kFloat:
              if (n.integer_text) {
                *out = integer_text(std::string_view(begin_ + n.begin, n.end - n.begin));
              } else {
                *out = n.d;
              }
              break;
          }
        }
        return true;
      }
      return fail(peek_error("expected value"));
  }
}

// The template body is visible only in this source file, so both forms are instantiated here for
// the callers that link to them.
template bool Scanner::value<true>(Value*, size_t, size_t, bool);
template bool Scanner::value<false>(Value*, size_t, size_t, bool);

bool Scanner::describe(std::string* desc, size_t* err_index) {
  const char* start = p_;
  // The error index must be taken before the rewind, since it lies after the scalar.
  auto done = [&](std::string d) {
    *desc = std::move(d);
    *err_index = offset();
    p_ = start;
    return true;
  };
  int c = skip_ws();
  // Taken again after the white space, so the rewind lands on the value's first byte.
  start = p_;
  switch (c) {
    case 'n':
      ++p_;
      if (!ident("ull")) return false;
      return done("null");
    case 't':
      ++p_;
      if (!ident("rue")) return false;
      return done("boolean `true`");
    case 'f':
      ++p_;
      if (!ident("alse")) return false;
      return done("boolean `false`");
    case '"': {
      ++p_;
      std::string s;
      if (!string(&s)) return false;
      return done("string " + describe_str(s));
    }
    case '[':
    case '{':
      *desc = c == '[' ? "sequence" : "map";
      *err_index = offset();
      // Contents are not examined, so a malformed array is still called a sequence and the index
      // stays at its bracket.
      return true;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!number(&n)) return false;
        switch (n.kind) {
          case Number::Kind::kUnsigned: return done("integer `" + std::to_string(n.u) + "`");
          case Number::Kind::kSigned: return done("integer `" + std::to_string(n.i) + "`");
          // Integers beyond 64 bits and -0 also come here and are shown as floats:
          // 18446744073709551616 reads as 1.8446744073709552e19.
          case Number::Kind::kFloat: return done("floating point `" + describe_f64(n.d) + "`");
        }
      }
      return fail(c == -1 ? peek_error("EOF while parsing a value") : peek_error("expected value"));
  }
}

float parse_f32(std::string_view text) {
  float f = 0;
  // Converting straight to float rounds once; going through the double from number() could round
  // twice.
  auto r = std::from_chars(text.data(), text.data() + text.size(), f);
  if (r.ec == std::errc::result_out_of_range) {
    bool neg = !text.empty() && text[0] == '-';
    // The float range is narrower than the one number() checks, so 1e39 passes there and becomes
    // infinity here.
    if (overflows(text)) return neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return neg ? -0.0f : 0.0f;
  }
  return f;
}

std::string describe_str(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\0': out.append("\\0"); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out.append("\\u{");
      if (c >= 16) out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      out.push_back('}');
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // C1 control characters U+0080..U+009F.
      unsigned char c2 = static_cast<unsigned char>(s[++i]);
      out.append("\\u{");
      out.push_back(kHex[(c2 >> 4) & 15]);
      out.push_back(kHex[c2 & 15]);
      out.push_back('}');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_f64(double d) {
  // Handled before write_f64(), which would turn these values into null.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  write_f64(d, &out);
  // The writer signs a positive exponent but this form does not, so 1e+16 becomes 1e16.
  size_t plus = out.find('+');
  if (plus != std::string::npos) out.erase(plus, 1);
  return out;
}

}  // namespace velkora::json::internal
