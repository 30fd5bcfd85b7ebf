#include "storage/vlbin.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "absl/container/inlined_vector.h"

#include "storage/compression.h"
#include "util/coding.h"
#include "util/crc32.h"
#include "util/utf8.h"

namespace velkora::storage::vlbin {

namespace {

enum Tag : uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kInt = 3,
  kFloat = 4,
  kBigUint = 5,
  kString = 6,
  kArray = 7,
  kObject = 8,
  kZString = 11,
};

// Arrays reserve at most this many elements up front; a count beyond it
// grows the array as elements actually decode.
constexpr uint64_t kMaxArrayReserve = 4096;

// ---- Encoding ------------------------------------------------------------

void enc_string(std::string_view s, bool compress, std::string* out) {
  if (compress && s.size() >= kCompressMinLen) {
    if (auto z = zstd_compress(s, 3)) {
      const size_t cost = 1 + varint_length(s.size()) + varint_length(z->size()) + z->size();
      if (cost < s.size() + 1) {
        out->push_back(static_cast<char>(kZString));
        put_varint(out, s.size());
        put_varint(out, z->size());
        out->append(*z);
        return;
      }
    }
  }
  out->push_back(static_cast<char>(kString));
  put_varint(out, s.size());
  out->append(s);
}

// ---- Decoding ------------------------------------------------------------

// Cursor over the input; every read checks the end.
struct In {
  const uint8_t* p;
  const uint8_t* end;

  size_t left() const { return static_cast<size_t>(end - p); }

  bool uv(uint64_t* out) {
    const char* next =
        get_varint_ptr(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end), out);
    if (next == nullptr) return false;
    p = reinterpret_cast<const uint8_t*>(next);
    return true;
  }

  bool bytes(uint64_t n, std::string_view* out) {
    if (n > left()) return false;
    *out = std::string_view(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
  }
};

In make_in(std::string_view in, size_t pos) {
  const auto* base = reinterpret_cast<const uint8_t*>(in.data());
  return In{base + pos, base + in.size()};
}

size_t pos_of(std::string_view in, const In& r) {
  return static_cast<size_t>(r.p - reinterpret_cast<const uint8_t*>(in.data()));
}

class Decoder {
 public:
  Decoder(In in, const FieldTable& table) : in_(in), names_(table.names) {}

  bool value(json::Value* out, int depth) {
    if (in_.p == in_.end) return false;
    const uint8_t tag = *in_.p++;
    uint64_t n;
    std::string_view s;
    switch (tag) {
      case kNull:
        *out = nullptr;
        return true;
      case kFalse:
        *out = false;
        return true;
      case kTrue:
        *out = true;
        return true;
      case kInt:
        if (!in_.uv(&n)) return false;
        if ((n & 1) == 0) {
          *out = static_cast<uint64_t>(n >> 1);
        } else {
          *out = zigzag_decode(n);
        }
        return true;
      case kFloat: {
        if (in_.left() < 8) return false;
        const double d = load_f64(in_.p);
        in_.p += 8;
        if (!std::isfinite(d)) return false;
        *out = d;
        return true;
      }
      case kBigUint:
        if (!in_.uv(&n)) return false;
        *out = n;
        return true;
      case kString:
        if (!in_.uv(&n) || !in_.bytes(n, &s) || !utf8_valid(s)) return false;
        *out = json::Value::string_t(s);
        return true;
      case kArray:
        return array(out, depth);
      case kObject:
        return object(out, depth);
      case kZString: {
        uint64_t text_len;
        if (!in_.uv(&text_len) || !in_.uv(&n) || !in_.bytes(n, &s)) return false;
        auto text = zstd_decompress_bounded(s, text_len);
        if (!text || !utf8_valid(*text)) return false;
        *out = std::move(*text);
        return true;
      }
      default:
        return false;
    }
  }

  const In& in() const { return in_; }

 private:
  bool array(json::Value* out, int depth) {
    uint64_t count;
    // Each element takes at least one byte.
    if (!in_.uv(&count) || count > in_.left() || depth >= kMaxDepth) return false;
    *out = json::Value::array();
    auto& arr = out->get_ref<json::Value::array_t&>();
    arr.reserve(std::min(count, kMaxArrayReserve));
    for (uint64_t i = 0; i < count; ++i) {
      arr.emplace_back();
      if (!value(&arr.back(), depth + 1)) return false;
    }
    return true;
  }

  bool object(json::Value* out, int depth) {
    uint64_t count;
    // Each pair takes at least two bytes: an id and a tag.
    if (!in_.uv(&count) || count > in_.left() / 2 || depth >= kMaxDepth) return false;
    *out = json::Value::object();
    auto& obj = out->get_ref<json::Value::object_t&>();
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t id;
      if (!in_.uv(&id)) return false;
      const auto id32 = static_cast<uint32_t>(id);
      if (id32 >= names_.size()) return false;
      // Pairs come in ascending key order, so the end is the right hint; a
      // repeated key decodes over the earlier value.
      auto it = obj.emplace_hint(obj.end(), names_[id32], nullptr);
      if (!value(&it->second, depth + 1)) return false;
    }
    return true;
  }

  In in_;
  const std::vector<std::string>& names_;
};

bool skip(In* in, int depth) {
  if (in->p == in->end) return false;
  const uint8_t tag = *in->p++;
  uint64_t n;
  std::string_view s;
  switch (tag) {
    case kNull:
    case kFalse:
    case kTrue:
      return true;
    case kInt:
    case kBigUint:
      return in->uv(&n);
    case kFloat:
      return in->bytes(8, &s);
    case kString:
      return in->uv(&n) && in->bytes(n, &s);
    case kArray:
      if (!in->uv(&n) || n > in->left() || depth >= kMaxDepth) return false;
      for (uint64_t i = 0; i < n; ++i) {
        if (!skip(in, depth + 1)) return false;
      }
      return true;
    case kObject:
      if (!in->uv(&n) || n > in->left() / 2 || depth >= kMaxDepth) return false;
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t id;
        if (!in->uv(&id) || !skip(in, depth + 1)) return false;
      }
      return true;
    case kZString:
      return in->uv(&n) && in->uv(&n) && in->bytes(n, &s);
    default:
      return false;
  }
}

}  // namespace

bool encodable(const json::Value& v) {
  if (v.is_binary()) return false;
  if (v.is_array()) {
    for (const json::Value& e : v.get_ref<const json::Value::array_t&>()) {
      if (!encodable(e)) return false;
    }
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.get_ref<const json::Value::object_t&>()) {
      if (!encodable(e)) return false;
    }
  }
  return true;
}

void enc_value(const json::Value& v, FieldTable* table, bool compress_strings, std::string* out) {
  using T = json::Value::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out->push_back(static_cast<char>(kNull));
      return;
    case T::binary: {
      // An integer held as text has no exact form here (see encodable()):
      // its nearest float.
      const double d = json::as_f64(v);
      if (!json::is_integer_text(v) || !std::isfinite(d)) {
        out->push_back(static_cast<char>(kNull));
        return;
      }
      out->push_back(static_cast<char>(kFloat));
      put_f64(out, d);
      return;
    }
    case T::boolean:
      out->push_back(static_cast<char>(v.get_ref<const json::Value::boolean_t&>() ? kTrue : kFalse));
      return;
    case T::number_integer:
      out->push_back(static_cast<char>(kInt));
      put_varint(out, zigzag_encode(v.get_ref<const json::Value::number_integer_t&>()));
      return;
    case T::number_unsigned: {
      const uint64_t u = v.get_ref<const json::Value::number_unsigned_t&>();
      if (u < (uint64_t{1} << 63)) {
        out->push_back(static_cast<char>(kInt));
        put_varint(out, u << 1);
      } else {
        out->push_back(static_cast<char>(kBigUint));
        put_varint(out, u);
      }
      return;
    }
    case T::number_float: {
      const double d = v.get_ref<const json::Value::number_float_t&>();
      if (!std::isfinite(d)) {
        out->push_back(static_cast<char>(kNull));
        return;
      }
      out->push_back(static_cast<char>(kFloat));
      put_f64(out, d);
      return;
    }
    case T::string:
      enc_string(v.get_ref<const json::Value::string_t&>(), compress_strings, out);
      return;
    case T::array: {
      const auto& arr = v.get_ref<const json::Value::array_t&>();
      out->push_back(static_cast<char>(kArray));
      put_varint(out, arr.size());
      for (const auto& e : arr) enc_value(e, table, compress_strings, out);
      return;
    }
    case T::object: {
      const auto& obj = v.get_ref<const json::Value::object_t&>();
      out->push_back(static_cast<char>(kObject));
      put_varint(out, obj.size());
      // The key gets its id before its value is encoded: ids are handed out
      // depth first, keys ascending.
      for (const auto& [key, val] : obj) {
        put_varint(out, table->intern(key));
        enc_value(val, table, compress_strings, out);
      }
      return;
    }
  }
}

std::string encode(const json::Value& v, FieldTable* table, bool compress_strings) {
  std::string rec;
  rec.reserve(256);
  rec.push_back(static_cast<char>(kRecordKind));
  rec.append(4, '\0');  // checksum, filled in below
  enc_value(v, table, compress_strings, &rec);
  const uint32_t crc = crc32(std::string_view(rec).substr(kRecordHeadSize));
  std::memcpy(rec.data() + 1, &crc, 4);
  return rec;
}

std::string encode(const json::Value& v, FieldTable* table, bool compress_strings, std::string_view key) {
  std::string rec;
  rec.reserve(256);
  rec.push_back(static_cast<char>(kRecordKind));
  rec.append(4, '\0');  // checksum, filled in below
  enc_value(v, table, compress_strings, &rec);
  put_varint(&rec, key.size());
  rec.append(key);
  const uint32_t crc = crc32(std::string_view(rec).substr(kRecordHeadSize));
  std::memcpy(rec.data() + 1, &crc, 4);
  return rec;
}

namespace {

// Nesting the text transcoder follows; deeper texts go through parsing.
constexpr int kTextDepth = 48;

// Bytes made by the text transcoder, in a buffer of this thread that only
// grows: each piece makes room for the most it can take, then is written
// through a cursor without further checks.
class TextSink {
 public:
  // The most bytes a scalar that is not a string takes: a tag and ten
  // bytes of LEB128.
  static constexpr size_t kScalarRoom = 11;

  size_t size() const { return static_cast<size_t>(p_ - base_); }
  const char* data() const { return base_; }
  // Drops the bytes from `size` on.
  void cut(size_t size) { p_ = base_ + size; }
  void need(size_t n) {
    if (static_cast<size_t>(lim_ - p_) < n) grow(n);
  }
  // Gives the buffer back when a large record left it past `keep` bytes.
  void shrink(size_t keep) {
    if (buf_.size() <= keep) return;
    std::vector<char>().swap(buf_);
    base_ = p_ = lim_ = nullptr;
  }

  // The writers below need room made for them first.
  void byte(uint8_t b) { *p_++ = static_cast<char>(b); }
  void uv(uint64_t v) {
    while (v >= 0x80) {
      *p_++ = static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<char>(v);
  }
  void bytes(const char* s, size_t n) {
    std::memcpy(p_, s, n);
    p_ += n;
  }
  void f64(double d) { bytes(reinterpret_cast<const char*>(&d), 8); }

  // Makes the byte at `at` the LEB128 of `count` (the count of a container
  // whose elements follow it), moving the elements for a longer one.
  void set_count(size_t at, uint64_t count) {
    if (count < 0x80) {
      base_[at] = static_cast<char>(count);
      return;
    }
    char n[10];
    size_t len = 0;
    for (uint64_t v = count; len == 0 || v != 0; v >>= 7) n[len++] = static_cast<char>((v & 0x7F) | 0x80);
    n[len - 1] = static_cast<char>(n[len - 1] & 0x7F);
    need(len - 1);
    std::memmove(base_ + at + len, base_ + at + 1, size() - at - 1);
    std::memcpy(base_ + at, n, len);
    p_ += len - 1;
  }

 private:
  void grow(size_t n) {
    const size_t used = size();
    buf_.resize(std::max(buf_.size() * 2, used + n + 1024));
    base_ = buf_.data();
    p_ = base_ + used;
    lim_ = base_ + buf_.size();
  }

  std::vector<char> buf_;
  char* base_ = nullptr;
  char* p_ = nullptr;
  char* lim_ = nullptr;
};

// The names a text interns, with a guess at each: records of one shape
// intern the same names in the same order, so the id the same place took in
// the record before is tried first (checked against the table, which is
// what decides).
// Without a table to grow, a name the table lacks is noted as missing.
class TextNames {
 public:
  explicit TextNames(FieldTable* table) : view_(table), table_(table) {}
  explicit TextNames(const FieldTable& table) : view_(&table) {}

  uint32_t intern(std::string_view name) {
    const size_t at = next_++;
    if (at >= kGuesses) return id(name);
    const uint32_t guess = guesses_[at];
    if (guess < view_->names.size() && view_->names[guess] == name) return guess;
    const uint32_t found = id(name);
    guesses_[at] = found;
    return found;
  }
  bool missing() const { return missing_; }

 private:
  uint32_t id(std::string_view name) {
    if (table_ != nullptr) return table_->intern(name);
    const std::optional<uint32_t> found = view_->id_of(name);
    if (!found) missing_ = true;
    return found.value_or(0);
  }

  static constexpr size_t kGuesses = 64;
  static thread_local std::array<uint32_t, kGuesses> thread_guesses_;
  // This thread's guesses, looked up once per text.
  std::array<uint32_t, kGuesses>& guesses_ = thread_guesses_;
  const FieldTable* view_;
  FieldTable* table_ = nullptr;
  size_t next_ = 0;
  bool missing_ = false;
};

thread_local std::array<uint32_t, TextNames::kGuesses> TextNames::thread_guesses_{};

const char* skip_ws(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  return p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The string at `p` (just past its opening quote) without escapes or
// control characters, in valid UTF-8; `p` moves past the closing quote.
std::optional<std::string_view> text_string(const char*& p, const char* end) {
  const char* start = p;
  bool high = false;
  // Eight bytes at a time while none is a quote, a backslash, a control
  // character or past ASCII.
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    const uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
    const uint64_t stop = (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20) | w) & kHighs;
    if (stop != 0) {
      // The lowest flagged byte is the first that stops the scan (a borrow
      // only flags bytes above one that stops it).
      p += std::countr_zero(stop) / 8;
      break;
    }
    p += 8;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c == '\\' || c < 0x20) return std::nullopt;
    high = high || c >= 0x80;
  }
  if (p == end) return std::nullopt;
  const std::string_view s(start, static_cast<size_t>(p - start));
  ++p;
  if (high && !utf8_valid(s)) return std::nullopt;
  return s;
}

// Moves `p` past the number at `p` and encodes it as the JSON reader and
// encode() would: integers of 64 bits as integers, others as floats.
bool text_number(const char*& p, const char* end, TextSink* out) {
  out->need(TextSink::kScalarRoom);
  const char* start = p;
  const bool neg = *p == '-';
  if (neg) ++p;
  if (p == end || !is_digit(*p)) return false;
  uint64_t sig = 0;
  bool wide = false;
  if (*p == '0') {
    ++p;
    if (p < end && is_digit(*p)) return false;
  } else {
    // Nineteen digits always fit in 64 bits.
    for (const char* fits = p + std::min<ptrdiff_t>(end - p, 19); p < fits && is_digit(*p); ++p) {
      sig = sig * 10 + static_cast<uint64_t>(*p - '0');
    }
    for (; p < end && is_digit(*p); ++p) {
      const auto d = static_cast<uint64_t>(*p - '0');
      if (sig > (UINT64_MAX - d) / 10) {
        wide = true;
      } else if (!wide) {
        sig = sig * 10 + d;
      }
    }
  }
  bool is_float = false;
  // The digits of a short decimal fraction: all of them as one integer
  // below 2^53 and the count behind the point.
  uint64_t digits = sig;
  int scale = 0;
  bool exact = !wide && sig < (uint64_t{1} << 53);
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return false;
    for (; p < end && is_digit(*p); ++p) {
      if (exact) {
        digits = digits * 10 + static_cast<uint64_t>(*p - '0');
        exact = digits < (uint64_t{1} << 53) && ++scale <= 22;
      }
    }
    is_float = true;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p < end && is_digit(*p)) ++p;
    is_float = true;
    exact = false;
  }
  if (!is_float) {
    // -0 and integers past 64 bits are kept as text.
    if (wide || (neg && (sig == 0 || sig > (uint64_t{1} << 63)))) return false;
    if (neg) {
      out->byte(kInt);
      out->uv(zigzag_encode(static_cast<int64_t>(0 - sig)));
    } else if (sig < (uint64_t{1} << 63)) {
      out->byte(kInt);
      out->uv(sig << 1);
    } else {
      out->byte(kBigUint);
      out->uv(sig);
    }
    return true;
  }
  double d = 0;
  if (exact) {
    // Both exact as doubles, so the quotient is the correctly rounded
    // value the text names, as from_chars gives it.
    static constexpr double kTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    d = static_cast<double>(digits) / kTens[scale];
    if (neg) d = -d;
  } else {
    const auto r = std::from_chars(start, p, d);
    if (r.ec != std::errc() || r.ptr != p || !std::isfinite(d)) return false;
  }
  out->byte(kFloat);
  out->f64(d);
  return true;
}

bool text_value(const char*& p, const char* end, TextNames* names, TextSink* out, int depth);

// Moves `p` past one value without encoding it. A number or a word is only
// told apart from what follows it: its form is checked when it is encoded.
bool text_skip(const char*& p, const char* end, int depth) {
  p = skip_ws(p, end);
  if (p == end || depth > kTextDepth) return false;
  switch (*p) {
    case '"':
      ++p;
      return text_string(p, end).has_value();
    case '{':
    case '[': {
      const char close = *p == '{' ? '}' : ']';
      const bool object = close == '}';
      p = skip_ws(p + 1, end);
      if (p < end && *p == close) {
        ++p;
        return true;
      }
      for (;;) {
        if (object) {
          p = skip_ws(p, end);
          if (p == end || *p != '"') return false;
          ++p;
          if (!text_string(p, end)) return false;
          p = skip_ws(p, end);
          if (p == end || *p != ':') return false;
          ++p;
        }
        if (!text_skip(p, end, depth + 1)) return false;
        p = skip_ws(p, end);
        if (p == end) return false;
        if (*p == close) {
          ++p;
          return true;
        }
        if (*p != ',') return false;
        ++p;
      }
    }
    default: {
      const char* start = p;
      while (p < end && (is_digit(*p) || (*p >= 'a' && *p <= 'z') || *p == '-' || *p == '+' || *p == '.' ||
                         *p == 'E')) {
        ++p;
      }
      return p > start;
    }
  }
}

// Whether `a` sorts before `b` as the object's keys do (bytes unsigned);
// the names are short, so byte by byte without a call.
inline bool name_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// A scalar that is not a string (a number or a word) encoded as
// text_value encodes it; `p` moves past it.
bool text_scalar(const char*& p, const char* end, TextSink* out) {
  auto literal = [&](std::string_view word, Tag tag) {
    if (static_cast<size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
    p += word.size();
    out->need(1);
    out->byte(tag);
    return true;
  };
  switch (*p) {
    case 'n': return literal("null", kNull);
    case 't': return literal("true", kTrue);
    case 'f': return literal("false", kFalse);
    default:
      if (*p == '-' || is_digit(*p)) return text_number(p, end, out);
      return false;
  }
}

void put_text_string(std::string_view s, TextSink* out) {
  out->need(1 + 10 + s.size());
  out->byte(kString);
  out->uv(s.size());
  out->bytes(s.data(), s.size());
}

bool text_object(const char*& p, const char* end, TextNames* names, TextSink* out, int depth);

// Encodes the value at `p` as enc_value encodes its parsed form; `p`
// moves past it. Object members are sorted and their names interned
// before their values, as enc_value does.
bool text_value(const char*& p, const char* end, TextNames* names, TextSink* out, int depth) {
  p = skip_ws(p, end);
  if (p == end || depth > kTextDepth) return false;
  switch (*p) {
    case '"': {
      ++p;
      const std::optional<std::string_view> s = text_string(p, end);
      if (!s) return false;
      put_text_string(*s, out);
      return true;
    }
    case '[': {
      // The elements go straight behind one byte kept for the count.
      out->need(2);
      out->byte(kArray);
      const size_t at = out->size();
      out->byte(0);
      uint64_t count = 0;
      p = skip_ws(p + 1, end);
      if (p < end && *p == ']') {
        ++p;
      } else {
        for (;;) {
          if (!text_value(p, end, names, out, depth + 1)) return false;
          ++count;
          p = skip_ws(p, end);
          if (p == end) return false;
          if (*p == ']') {
            ++p;
            break;
          }
          if (*p != ',') return false;
          ++p;
        }
      }
      out->set_count(at, count);
      return true;
    }
    case '{':
      return text_object(p, end, names, out, depth);
    default:
      return text_scalar(p, end, out);
  }
}

// The scalars of the objects being transcoded on this thread, encoded while
// their members are found; each object takes the bytes behind those of the
// objects around it and gives them back when it ends.
thread_local TextSink text_scalars;

// text_value for the object at `p`.
bool text_object(const char*& p, const char* end, TextNames* names, TextSink* out, int depth) {
  // The members are found first: a string or a scalar value is read and
  // encoded then, a container passed over. Then each value is written once
  // its name is interned, in sorted order; a container is encoded then and
  // must end where it was found to end.
  enum class Form : uint8_t { kString, kScalar, kContainer };
  struct Member {
    std::string_view name;
    // A string's bytes (no escape, control character or invalid UTF-8 in
    // them), or a container's text.
    const char* from;
    const char* to;
    // A scalar's encoded bytes in text_scalars.
    uint32_t scalar_at;
    uint32_t scalar_len;
    Form form;
  };
  TextSink& scalars = text_scalars;
  struct GiveBack {
    TextSink& s;
    size_t size;
    ~GiveBack() { s.cut(size); }
  } give_back{scalars, scalars.size()};
  absl::InlinedVector<Member, 16> members;
  // Whether the names come strictly ascending, as every text the store
  // writes has them.
  bool ascending = true;
  p = skip_ws(p + 1, end);
  if (p < end && *p == '}') {
    ++p;
  } else {
    for (;;) {
      p = skip_ws(p, end);
      if (p == end || *p != '"') return false;
      ++p;
      const std::optional<std::string_view> name = text_string(p, end);
      if (!name) return false;
      p = skip_ws(p, end);
      if (p == end || *p != ':') return false;
      ++p;
      p = skip_ws(p, end);
      if (p == end) return false;
      if (ascending && !members.empty() && !name_less(members.back().name, *name)) ascending = false;
      // Filled in place: a copy of a member just written is slow to read.
      Member& m = members.emplace_back();
      m.name = *name;
      if (*p == '"') {
        ++p;
        const std::optional<std::string_view> text = text_string(p, end);
        if (!text) return false;
        m.form = Form::kString;
        m.from = text->data();
        m.to = text->data() + text->size();
      } else if (*p == '{' || *p == '[') {
        m.form = Form::kContainer;
        m.from = p;
        if (!text_skip(p, end, depth + 1)) return false;
        m.to = p;
      } else {
        m.form = Form::kScalar;
        const size_t at = scalars.size();
        if (depth + 1 > kTextDepth || !text_scalar(p, end, &scalars)) return false;
        m.scalar_at = static_cast<uint32_t>(at);
        m.scalar_len = static_cast<uint32_t>(scalars.size() - at);
      }
      p = skip_ws(p, end);
      if (p == end) return false;
      if (*p == '}') {
        ++p;
        break;
      }
      if (*p != ',') return false;
      ++p;
    }
  }
  const size_t count = members.size();
  auto put_member = [&](const Member& m) {
    out->need(5 + TextSink::kScalarRoom);
    out->uv(names->intern(m.name));
    switch (m.form) {
      case Form::kString:
        put_text_string(std::string_view(m.from, static_cast<size_t>(m.to - m.from)), out);
        return true;
      case Form::kScalar:
        out->bytes(scalars.data() + m.scalar_at, m.scalar_len);
        return true;
      case Form::kContainer: {
        const char* at = m.from;
        return text_value(at, end, names, out, depth + 1) && at == m.to;
      }
    }
    return false;
  };
  out->need(1 + 10);
  out->byte(kObject);
  out->uv(count);
  if (ascending) {
    for (const Member& m : members) {
      if (!put_member(m)) return false;
    }
    return true;
  }
  // The members by name, strictly ascending (a repeated name is left to
  // the reader). Objects of one shape come in one order: the order of the
  // object before is tried first.
  thread_local absl::InlinedVector<uint32_t, 16> last_order;
  auto ascends = [&](const auto& order) {
    for (size_t i = 1; i < count; ++i) {
      if (!name_less(members[order[i - 1]].name, members[order[i]].name)) return false;
    }
    return true;
  };
  absl::InlinedVector<uint32_t, 16> order;
  if (last_order.size() == count && ascends(last_order)) {
    order = last_order;
  } else {
    order.resize(count);
    for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return name_less(members[a].name, members[b].name); });
    for (size_t i = 1; i < count; ++i) {
      if (members[order[i]].name == members[order[i - 1]].name) return false;
    }
    last_order = order;
  }
  for (const uint32_t k : order) {
    if (!put_member(members[k])) return false;
  }
  return true;
}

// The record being made on this thread.
thread_local TextSink text_record;
// The room the sinks of a thread keep between records.
constexpr size_t kKeepRoom = size_t{1} << 20;

}  // namespace

std::optional<std::string> encode_text(std::string_view text, FieldTable* table, std::string_view key) {
  std::string rec;
  if (!encode_text_into(text, table, key, &rec)) return std::nullopt;
  return rec;
}

namespace {

// The record of `text` appended to `out` (false, `out` as it was, for a
// text left to parsing or a name `names` lacks).
bool encode_text_with(std::string_view text, TextNames* names, std::string_view key, std::string* out) {
  TextSink& rec = text_record;
  rec.cut(0);
  rec.need(kRecordHeadSize);
  rec.byte(kRecordKind);
  rec.bytes("\0\0\0\0", 4);  // checksum, filled in below
  // A large record does not leave its room to the thread.
  struct Shrink {
    TextSink& rec;
    ~Shrink() {
      rec.shrink(kKeepRoom);
      text_scalars.shrink(kKeepRoom);
    }
  } shrink{rec};
  const char* p = text.data();
  const char* const end = p + text.size();
  if (!text_value(p, end, names, &rec, 0) || skip_ws(p, end) != end || names->missing()) return false;
  rec.need(10 + key.size());
  rec.uv(key.size());
  rec.bytes(key.data(), key.size());
  const std::string_view made(rec.data(), rec.size());
  const uint32_t crc = crc32(made.substr(kRecordHeadSize));
  const size_t start = out->size();
  out->append(made);
  std::memcpy(out->data() + start + 1, &crc, 4);
  return true;
}

}  // namespace

bool encode_text_into(std::string_view text, FieldTable* table, std::string_view key, std::string* out) {
  const size_t known = table->names.size();
  TextNames names(table);
  if (encode_text_with(text, &names, key, out)) return true;
  // Names interned before the text failed are given back.
  while (table->names.size() > known) {
    table->ids.erase(table->names.back());
    table->names.pop_back();
  }
  return false;
}

bool encode_text_known(std::string_view text, const FieldTable& table, std::string_view key, std::string* out) {
  TextNames names(table);
  return encode_text_with(text, &names, key, out);
}

std::optional<json::Value> dec_value(std::string_view in, size_t* pos, const FieldTable& table) {
  if (*pos > in.size()) return std::nullopt;
  Decoder dec(make_in(in, *pos), table);
  json::Value v;
  if (!dec.value(&v, 0)) return std::nullopt;
  *pos = pos_of(in, dec.in());
  return v;
}

bool skip_value(std::string_view in, size_t* pos) {
  if (*pos > in.size()) return false;
  In r = make_in(in, *pos);
  if (!skip(&r, 0)) return false;
  *pos = pos_of(in, r);
  return true;
}

std::optional<std::string_view> record_body(std::string_view record) {
  if (record.size() < kRecordHeadSize || static_cast<uint8_t>(record[0]) != kRecordKind) return std::nullopt;
  std::string_view body = record.substr(kRecordHeadSize);
  if (crc32(body) != load_u32(record.data() + 1)) return std::nullopt;
  return body;
}

std::optional<json::Value> decode_record(std::string_view record, const FieldTable& table) {
  auto body = record_body(record);
  if (!body) return std::nullopt;
  size_t pos = 0;
  return dec_value(*body, &pos, table);
}

void append_record_key(std::string* record, std::string_view key) {
  put_varint(record, key.size());
  record->append(key);
  const uint32_t crc = crc32(std::string_view(*record).substr(kRecordHeadSize));
  std::memcpy(record->data() + 1, &crc, 4);
}

std::optional<std::string_view> record_key(std::string_view record) {
  const std::optional<std::string_view> body = record_body(record);
  if (!body) return std::nullopt;
  size_t pos = 0;
  if (!skip_value(*body, &pos) || pos == body->size()) return std::nullopt;
  const std::optional<uint64_t> len = get_uv(*body, &pos);
  if (!len || *len != body->size() - pos) return std::nullopt;
  return body->substr(pos);
}

}  // namespace velkora::storage::vlbin
