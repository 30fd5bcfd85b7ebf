// The pull reader over JSON text.

#include "util/json_cursor.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "util/json_scanner.h"

namespace velkora::json {

using internal::Number;
using internal::Scanner;

// Steps shared by the Cursor methods and the record and variant readers below. They scan with a
// local Scanner, and moving it does not move the cursor: pos_ has to be set from its offset, or
// stepped, once a token is accepted.
class CursorImpl {
 public:
  // A scanner at the cursor's next value, white space skipped; `c` is the
  // next byte or -1.
  static Scanner at_value(Cursor& cur, int* c) {
    Scanner s(cur.text_, cur.pos_);
    *c = s.skip_ws();
    // Skipped white space is committed even when the read then fails. Callers rely on pos_ being
    // at the value's first byte: raw_value takes its start from it, and single-byte tokens are
    // consumed with a plain ++pos_.
    cur.pos_ = s.offset();
    return s;
  }

  // "invalid type: {found}, expected {expected}" for the value at `s`, or
  // the syntax error of a malformed scalar there. Does not move the cursor.
  static JsonError invalid_type(Scanner& s, std::string_view expected) {
    std::string desc;
    size_t index;
    if (!s.describe(&desc, &index)) return std::move(s.err);
    return s.data_error_at(index, "invalid type: " + desc + ", expected " + std::string(expected));
  }

  // A number, or the error for a value of another type.
  static JResult<Number> number(Cursor& cur, std::string_view expected, Scanner* out) {
    int c;
    Scanner s = at_value(cur, &c);
    if (c == -1) return s.peek_error("EOF while parsing a value");
    if (c != '-' && (c < '0' || c > '9')) return invalid_type(s, expected);
    Number n;
    if (!s.number(&n)) return std::move(s.err);
    *out = s;
    // pos_ still stands at the number's first byte. The caller commits the scanner's offset after
    // its own range check, so a refused number is left unread.
    return n;
  }

  // Only for integer kinds: a float would be printed from n.u, so callers send it to float_type.
  static JsonError invalid_value(const Scanner& s, const Number& n, std::string_view expected) {
    std::string v = n.kind == Number::Kind::kSigned ? std::to_string(n.i) : std::to_string(n.u);
    return s.data_error_at(n.end, "invalid value: integer `" + v + "`, expected " + std::string(expected));
  }

  static JsonError float_type(const Scanner& s, const Number& n, std::string_view expected) {
    return s.data_error_at(n.end, "invalid type: floating point `" + internal::describe_f64(n.d) +
                                      "`, expected " + std::string(expected));
  }

  // One bit for each open container, at index depth minus one: depth 70 uses bit 5 of word 1 (69 /
  // 64 = 1, 69 % 64 = 5). At least one container must be open, or the subtraction wraps around.
  static bool first(const Cursor& cur) {
    size_t b = cur.depth_ - 1;
    return (cur.first_stack_[b / 64] >> (b % 64)) & 1;
  }
  static void set_first(Cursor& cur, bool v) {
    size_t b = cur.depth_ - 1;
    uint64_t bit = uint64_t{1} << (b % 64);
    if (v) {
      cur.first_stack_[b / 64] |= bit;
    } else {
      cur.first_stack_[b / 64] &= ~bit;
    }
  }

  // Opens the container whose opening byte `open` is next.
  static JStatus open(Cursor& cur, char open, std::string_view expected) {
    int c;
    Scanner s = at_value(cur, &c);
    if (c == -1) return s.peek_error("EOF while parsing a value");
    if (c != open) return invalid_type(s, expected);
    // Checked before the increment, so depth_ never passes max_depth_ and the bit index stays
    // below it.
    if (cur.depth_ >= cur.max_depth_) return s.peek_error("recursion limit exceeded");
    ++cur.pos_;
    ++cur.depth_;
    // The bit may still be cleared from an earlier container at the same depth, so each opening
    // sets it anew.
    set_first(cur, true);
    return {};
  }

  static JsonError outside(const Cursor& cur, const char* what) {
    Scanner s(cur.text_, cur.pos_);
    return s.data_error_at(cur.pos_, std::string(what) + " outside a container");
  }

  // The next member's key of the open object, or none at its '}' (consumed).
  // With `colon`, the ':' after the key is consumed too.
  static JResult<std::optional<std::string>> key(Cursor& cur, bool colon) {
    if (cur.depth_ == 0) return outside(cur, "next_key");
    int c;
    Scanner s = at_value(cur, &c);
    // Accepted here for an empty object and after a complete member. A '}' that follows a comma is
    // caught below as a trailing comma.
    if (c == '}') {
      ++cur.pos_;
      --cur.depth_;
      return std::optional<std::string>();
    }
    // The first member has no comma before it; later ones need one. In {"a":1,"b":2} the first
    // call sees the quote with the bit set, the second sees the comma.
    if (first(cur)) {
      set_first(cur, false);
      if (c == -1) return s.peek_error("EOF while parsing an object");
    } else if (c == ',') {
      s.advance();
      c = s.skip_ws();
      if (c == '}') return s.peek_error("trailing comma");
      if (c == -1) return s.peek_error("EOF while parsing a value");
    } else {
      return s.peek_error(c == -1 ? "EOF while parsing an object" : "expected `,` or `}`");
    }
    if (c != '"') return s.peek_error("key must be a string");
    s.advance();
    std::string k;
    if (!s.string(&k)) return std::move(s.err);
    // Comma and key are committed together, so after an error above pos_ is still before the
    // comma.
    cur.pos_ = s.offset();
    if (colon) VK_RETURN_IF_ERROR(object_colon(cur));
    return std::optional<std::string>(std::move(k));
  }

  static JStatus object_colon(Cursor& cur) {
    int c;
    Scanner s = at_value(cur, &c);
    if (c != ':') return s.peek_error(c == -1 ? "EOF while parsing an object" : "expected `:`");
    ++cur.pos_;
    return {};
  }

  // Closes an object opened for a variant's content.
  static JStatus close_variant(Cursor& cur) {
    // A variant's object holds exactly one member, so anything but '}' is refused, a comma
    // included. The depth given back here was taken by begin_object in begin_variant.
    int c;
    Scanner s = at_value(cur, &c);
    if (c == '}') {
      ++cur.pos_;
      --cur.depth_;
      return {};
    }
    return s.error(c == -1 ? "EOF while parsing an object" : "expected value");
  }

  static JsonError peek_error(const Cursor& cur, std::string msg) {
    return Scanner(cur.text_, cur.pos_).peek_error(std::move(msg));
  }
};

// The cap limits how many bits of first_stack_ can be used, whatever limit the caller asks for.
Cursor::Cursor(std::string_view text, size_t max_depth)
    : text_(text), max_depth_(std::min(max_depth, internal::kMaxDepthCap)) {}

// Decides by the first byte alone and consumes only white space. A malformed word such as "txt" is
// still reported as kBool; the read that follows finds the error.
JResult<Kind> Cursor::peek() {
  int c;
  Scanner s = CursorImpl::at_value(*this, &c);
  switch (c) {
    case -1: return s.peek_error("EOF while parsing a value");
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return Kind::kNumber;
      return s.peek_error("expected value");
  }
}

JResult<std::string> Cursor::read_string(std::string_view expected) {
  int c;
  Scanner s = CursorImpl::at_value(*this, &c);
  if (c == -1) return s.peek_error("EOF while parsing a value");
  if (c != '"') return CursorImpl::invalid_type(s, expected);
  s.advance();
  std::string out;
  if (!s.string(&out)) return std::move(s.err);
  pos_ = s.offset();
  return out;
}

JResult<bool> Cursor::read_bool(std::string_view expected) {
  int c;
  Scanner s = CursorImpl::at_value(*this, &c);
  if (c == -1) return s.peek_error("EOF while parsing a value");
  if (c != 't' && c != 'f') return CursorImpl::invalid_type(s, expected);
  s.advance();
  // The first letter is already consumed, so only the rest of the word is compared.
  if (!s.ident(c == 't' ? "rue" : "alse")) return std::move(s.err);
  pos_ = s.offset();
  return c == 't';
}

JResult<int64_t> Cursor::read_i64(std::string_view expected) {
  // Only a placeholder, as number() needs a scanner to overwrite; on success it stands just after
  // the number.
  Scanner s(text_, pos_);
  VK_ASSIGN_OR_RETURN(Number n, CursorImpl::number(*this, expected, &s));
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      // 9223372036854775807 is the last value accepted; 9223372036854775808 fits the unsigned kind
      // but is refused, as the cast would change it.
      if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return CursorImpl::invalid_value(s, n, expected);
      }
      pos_ = s.offset();
      return static_cast<int64_t>(n.u);
    case Number::Kind::kSigned:
      pos_ = s.offset();
      return n.i;
    case Number::Kind::kFloat:
      break;
  }
  // A float is refused even when its value is whole, such as 5.0, and pos_ stays before it.
  return CursorImpl::float_type(s, n, expected);
}

JResult<uint64_t> Cursor::read_u64(std::string_view expected) {
  Scanner s(text_, pos_);
  VK_ASSIGN_OR_RETURN(Number n, CursorImpl::number(*this, expected, &s));
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      pos_ = s.offset();
      return n.u;
    // Non-negative integers arrive as unsigned, so a signed one is negative and needs no range
    // check.
    case Number::Kind::kSigned:
      return CursorImpl::invalid_value(s, n, expected);
    case Number::Kind::kFloat:
      break;
  }
  return CursorImpl::float_type(s, n, expected);
}

JResult<uint32_t> Cursor::read_u32(std::string_view expected) {
  Scanner s(text_, pos_);
  VK_ASSIGN_OR_RETURN(Number n, CursorImpl::number(*this, expected, &s));
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      // 4294967295 passes, 4294967296 is refused before the cast could cut it to 0.
      if (n.u > std::numeric_limits<uint32_t>::max()) return CursorImpl::invalid_value(s, n, expected);
      pos_ = s.offset();
      return static_cast<uint32_t>(n.u);
    case Number::Kind::kSigned:
      return CursorImpl::invalid_value(s, n, expected);
    case Number::Kind::kFloat:
      break;
  }
  return CursorImpl::float_type(s, n, expected);
}

JResult<double> Cursor::read_f64(std::string_view expected) {
  Scanner s(text_, pos_);
  VK_ASSIGN_OR_RETURN(Number n, CursorImpl::number(*this, expected, &s));
  // Each number kind is acceptable here, so the position is committed before the switch. Integers
  // above 2^53 may round: 9007199254740993 becomes 9007199254740992.
  pos_ = s.offset();
  switch (n.kind) {
    case Number::Kind::kUnsigned: return static_cast<double>(n.u);
    case Number::Kind::kSigned: return static_cast<double>(n.i);
    case Number::Kind::kFloat: break;
  }
  return n.d;
}

JResult<float> Cursor::read_f32(std::string_view expected) {
  Scanner s(text_, pos_);
  VK_ASSIGN_OR_RETURN(Number n, CursorImpl::number(*this, expected, &s));
  pos_ = s.offset();
  // Reads the literal's own characters again instead of narrowing n.d: rounding first to 64 and
  // then to 32 bits can miss the nearest float.
  return internal::parse_f32(text_.substr(n.begin, n.end - n.begin));
}

JResult<bool> Cursor::read_null() {
  int c;
  Scanner s = CursorImpl::at_value(*this, &c);
  if (c == -1) return s.peek_error("EOF while parsing a value");
  // False means some other value is next and still unread, so the caller can go on to read it.
  // Once an 'n' is seen, anything but the full word is an error.
  if (c != 'n') return false;
  s.advance();
  if (!s.ident("ull")) return std::move(s.err);
  pos_ = s.offset();
  return true;
}

JResult<Value> Cursor::read_value() {
  Scanner s(text_, pos_);
  Value v;
  // Passing depth_ makes containers already open count towards the nesting limit of the value read
  // here.
  if (!s.value<true>(&v, depth_, max_depth_, false)) return std::move(s.err);
  pos_ = s.offset();
  return v;
}

JResult<std::string_view> Cursor::raw_value() {
  int c;
  Scanner s = CursorImpl::at_value(*this, &c);
  // Taken after at_value, so the result has no leading white space. It is a view into the cursor's
  // text and lives only as long as that text.
  size_t start = pos_;
  if (!s.value<false>(nullptr, depth_, max_depth_, false)) return std::move(s.err);
  pos_ = s.offset();
  return text_.substr(start, pos_ - start);
}

JStatus Cursor::skip_value() {
  Scanner s(text_, pos_);
  // The value is scanned without being built, but malformed content still fails.
  if (!s.value<false>(nullptr, depth_, max_depth_, false)) return std::move(s.err);
  pos_ = s.offset();
  return {};
}

JStatus Cursor::begin_array(std::string_view expected) { return CursorImpl::open(*this, '[', expected); }

// True leaves the cursor at an element, which the caller must read before the next call. For [1,2]
// the first call stops at 1, the second passes the comma and stops at 2, the third consumes the
// bracket and returns false.
JResult<bool> Cursor::next_element() {
  if (depth_ == 0) return CursorImpl::outside(*this, "next_element");
  int c;
  Scanner s = CursorImpl::at_value(*this, &c);
  if (c == -1) return s.peek_error("EOF while parsing a list");
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (CursorImpl::first(*this)) {
    CursorImpl::set_first(*this, false);
    return true;
  }
  if (c != ',') return s.peek_error("expected `,` or `]`");
  s.advance();
  c = s.skip_ws();
  // Unlike in key(), the comma is committed before the checks, as no token is read here that could
  // be committed with it.
  pos_ = s.offset();
  if (c == ']') return s.peek_error("trailing comma");
  if (c == -1) return s.peek_error("EOF while parsing a value");
  return true;
}

// Closes an array whose wanted elements have all been read; any further element is an error.
JStatus Cursor::end_array() {
  if (depth_ == 0) return CursorImpl::outside(*this, "end_array");
  int c;
  Scanner s = CursorImpl::at_value(*this, &c);
  if (c == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  if (c == -1) return s.peek_error("EOF while parsing a list");
  if (c == ',') {
    s.advance();
    // Looks past the comma only to choose the message: with one element read, [1,] is a trailing
    // comma and [1,2] has trailing characters.
    if (s.skip_ws() == ']') return s.peek_error("trailing comma");
  }
  return s.peek_error("trailing characters");
}

JStatus Cursor::begin_object(std::string_view expected) { return CursorImpl::open(*this, '{', expected); }

JResult<std::optional<std::string>> Cursor::next_key() { return CursorImpl::key(*this, true); }

JStatus Cursor::finish() {
  Scanner s(text_, pos_);
  if (s.skip_ws() != -1) return s.peek_error("trailing characters");
  pos_ = s.offset();
  return {};
}

// The position is where the last accepted token ended, or the start of the next value if white
// space was skipped since.
JsonError Cursor::error(std::string message) const {
  Scanner s(text_, 0);
  return s.data_error_at(pos_, std::move(message));
}

// ---- Typed records --------------------------------------------------------

namespace {

// Which fields were seen; inline for the usual small records.
class SeenSet {
 public:
  // Up to 64 fields live in the bits of small_. Beyond that big_ is sized, and its not being empty
  // is what test and set go by, so a shift never reaches 64.
  explicit SeenSet(size_t n) {
    if (n > 64) big_.resize(n);
  }
  bool test(size_t i) const { return big_.empty() ? (small_ >> i) & 1 : big_[i]; }
  void set(size_t i) {
    if (big_.empty()) {
      small_ |= uint64_t{1} << i;
    } else {
      big_[i] = true;
    }
  }

 private:
  uint64_t small_ = 0;
  std::vector<bool> big_;
};

JStatus read_record_object(Cursor& c, std::span<const FieldReader> fields) {
  SeenSet seen(fields.size());
  for (;;) {
    // The colon is left unread so that a duplicate field is reported right after its key.
    VK_ASSIGN_OR_RETURN(std::optional<std::string> key, CursorImpl::key(c, false));
    if (!key) break;
    size_t i = 0;
    while (i < fields.size() && fields[i].name != *key) ++i;
    if (i < fields.size() && seen.test(i)) return c.error("duplicate field `" + *key + "`");
    VK_RETURN_IF_ERROR(CursorImpl::object_colon(c));
    // Unknown fields are skipped and not recorded, so repeating one is no error.
    if (i == fields.size()) {
      VK_RETURN_IF_ERROR(c.skip_value());
      continue;
    }
    seen.set(i);
    // The reader must consume exactly one value, since the next key() call expects a comma or '}'
    // there.
    VK_RETURN_IF_ERROR(fields[i].read(c));
  }
  // Runs once the '}' is consumed; the first missing field in table order is the one reported.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen.test(i)) {
      return c.error("missing field `" + std::string(fields[i].name) + "`");
    }
  }
  return {};
}

JStatus read_record_array(Cursor& c, std::span<const FieldReader> fields, std::string_view what) {
  // Turns false when next_element consumes the ']'. It must not be called again after that: the
  // depth has dropped, and the call would act on the enclosing container.
  bool open = true;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (open) {
      VK_ASSIGN_OR_RETURN(open, c.next_element());
    }
    if (open) {
      VK_RETURN_IF_ERROR(fields[i].read(c));
    } else if (fields[i].required_in_array) {
      return c.error("invalid length " + std::to_string(i) + ", expected " + std::string(what) + " with " +
                     std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
    }
  }
  // Still open means that the fields ran out first, so the array must end here.
  if (open) return c.end_array();
  return {};
}

}  // namespace

JStatus read_record(Cursor& c, std::span<const FieldReader> fields, std::string_view what, bool allow_array) {
  VK_ASSIGN_OR_RETURN(Kind kind, c.peek());
  if (kind == Kind::kObject) {
    VK_RETURN_IF_ERROR(c.begin_object(what));
    return read_record_object(c, fields);
  }
  if (kind == Kind::kArray && allow_array) {
    VK_RETURN_IF_ERROR(c.begin_array(what));
    return read_record_array(c, fields, what);
  }
  // Refused with "invalid type" naming the record.
  return c.begin_object(what);
}

// ---- Externally tagged enumerations ----------------------------------------

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names) {
  std::string msg = "unknown variant `" + std::string(name) + "`, ";
  if (names.empty()) return msg + "there are no variants";
  msg += "expected ";
  if (names.size() == 2) return msg + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  // A single name gives "expected `a`", three give "expected one of `a`, `b`, `c`".
  if (names.size() > 2) msg += "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) msg += ", ";
    msg += "`";
    msg += names[i];
    msg += "`";
  }
  return msg;
}

// Accepts a bare string or an object with the name as its key. In the object form the cursor ends
// at the content, which the caller reads before calling end_variant with the same head.
JResult<VariantHead> begin_variant(Cursor& c, std::span<const std::string_view> names) {
  VK_ASSIGN_OR_RETURN(Kind kind, c.peek());
  VariantHead head;
  if (kind == Kind::kObject) {
    VK_RETURN_IF_ERROR(c.begin_object());
    head.has_content = true;
  } else if (kind != Kind::kString) {
    return CursorImpl::peek_error(c, "expected value");
  }
  VK_ASSIGN_OR_RETURN(std::string name, c.read_string("variant identifier"));
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return c.error(unknown_variant_message(name, names));
  // The index is the place in names, so the order of that list is part of the agreement with the
  // caller.
  head.index = static_cast<size_t>(it - names.begin());
  if (head.has_content) VK_RETURN_IF_ERROR(CursorImpl::object_colon(c));
  return head;
}

JStatus end_variant(Cursor& c, const VariantHead& head) {
  // A bare string opened no object, so there is nothing to close.
  if (!head.has_content) return {};
  return CursorImpl::close_variant(c);
}

}  // namespace velkora::json
