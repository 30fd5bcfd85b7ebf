/*
 * Turns one stored payload, JSON text or binary record, into compact JSON text without building
 * the document. Canonical walks JSON text with one cursor: value() picks the handler by the first
 * byte, array() writes as it reads, and object() collects its members with skip() before writing
 * them in key order. BinaryText walks tagged bytes in one pass and needs the keys to be in order
 * already. Both append while still checking, so a false result can leave part of the text in the
 * output. Refusal does not prove bad input: a string with an escape is valid JSON and still
 * refused.
 */
#include "query/stored_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "storage/vlbin.h"
#include "util/coding.h"
#include "util/json.h"
#include "util/utf8.h"

namespace velkora::query {
namespace {

// Bounds the recursion of value() and skip(). The outermost value has depth 0, so one at depth 128
// is still taken and one at 129 is refused.
constexpr int kMaxDepth = 128;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Canonical {
 public:
  Canonical(std::string_view t, std::string* out) : p_(t.data()), end_(t.data() + t.size()), out_(out) {}

  bool whole() {
    blanks();
    if (!value(0)) return false;
    blanks();
    // Blanks may surround the value, but anything else left after it refuses the text, as in "1
    // 2".
    return p_ == end_;
  }

 private:
  // Plain data, so that the inline array below costs nothing to set up.
  struct Member {
    // Points into the input text, as the value pointers do, so collecting and sorting members
    // copies no string.
    const char* key;
    size_t key_len;
    const char* value;
    const char* end;  // where skipping the value stopped
    std::string_view name() const { return std::string_view(key, key_len); }
  };

  void blanks() {
    while (p_ < end_ && is_blank(*p_)) ++p_;
  }

  // A string without escapes: its bytes between the quotes.
  bool plain_string(std::string_view* s) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    // The first quote found may be an escaped one. Then the backslash before it lies inside the
    // span checked below and the string is refused, so the search need not look at escapes itself.
    const void* q = std::memchr(start, '"', static_cast<size_t>(end_ - start));
    if (q == nullptr) return false;
    const char* close = static_cast<const char*>(q);
    // One pass the compiler vectorises: any backslash or control byte.
    const auto* b = reinterpret_cast<const unsigned char*>(start);
    const size_t len = static_cast<size_t>(close - start);
    unsigned bad = 0;
    for (size_t i = 0; i < len; ++i) bad |= static_cast<unsigned>(b[i] == '\\') | static_cast<unsigned>(b[i] < 0x20);
    if (bad != 0) return false;
    *s = std::string_view(start, static_cast<size_t>(close - start));
    p_ = close + 1;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    out_->append(word);
    return true;
  }

  bool number() {
    const char* start = p_;
    const bool neg = p_ < end_ && *p_ == '-';
    if (neg) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    // A leading zero stands alone. In "01" the number ends after the 0, and the caller refuses the
    // text when it meets the 1 where a comma, a bracket or the end should be.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (!is_float) {
      // The literal is the integer's text whatever its kind in the reader
      // (it has no leading zeros); one beyond the float range is refused
      // there.
      if (p_ - start >= 300) return false;
      out_->append(start, static_cast<size_t>(p_ - start));
      return true;
    }
    double d = 0;
    // Floats are read and written anew so that equal values get equal text: 1.50 and 15e-1 both
    // become the same double. One too large for a double, such as 1e999, is refused.
    auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return false;
    json::write_f64(d, out_);
    return true;
  }

  bool array(int depth) {
    ++p_;
    out_->push_back('[');
    blanks();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out_->push_back(']');
      return true;
    }
    for (bool first = true;; first = false) {
      if (!first) out_->push_back(',');
      blanks();
      // A trailing comma fails here: in "[1,]" value() meets the ']', hands it to number(), and
      // that wants a digit.
      if (!value(depth + 1)) return false;
      blanks();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        out_->push_back(']');
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  // Moves past one value, finding only its extent: the value is checked
  // when it is written, in key order.
  bool skip(int depth) {
    if (p_ == end_ || depth > kMaxDepth) return false;
    const char c = *p_;
    if (c == '"') {
      std::string_view s;
      return plain_string(&s);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++p_;
      blanks();
      if (p_ < end_ && *p_ == close) {
        ++p_;
        return true;
      }
      for (;;) {
        blanks();
        if (c == '{') {
          std::string_view key;
          if (!plain_string(&key)) return false;
          blanks();
          if (p_ == end_ || *p_++ != ':') return false;
          blanks();
        }
        if (!skip(depth + 1)) return false;
        blanks();
        if (p_ == end_) return false;
        if (*p_ == close) {
          ++p_;
          return true;
        }
        if (*p_++ != ',') return false;
      }
    }
    // Takes any run of bytes up to a delimiter, valid or not. For {"a":1x} it stops after the x,
    // while number() later stops after the 1, and object() refuses the text because the two ends
    // differ.
    const char* start = p_;
    while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && !is_blank(*p_)) ++p_;
    return p_ != start;
  }

  // Works in two passes. The first records each key and the extent of its value, keeping the list
  // sorted; the second moves the cursor back to each value and writes it, so {"b":1,"a":2} becomes
  // {"a":2,"b":1}. A nested value is thus skipped once for each object around it before it is
  // written.
  bool object(int depth) {
    ++p_;
    blanks();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out_->append("{}");
      return true;
    }
    // Few members, as a rule: kept inline and sorted by insertion.
    constexpr size_t kInline = 24;
    Member inline_members[kInline];
    std::vector<Member> more;
    size_t n = 0;
    auto at = [&](size_t i) -> Member& { return more.empty() ? inline_members[i] : more[i]; };
    for (;;) {
      blanks();
      Member m;
      std::string_view key;
      if (!plain_string(&key)) return false;
      m.key = key.data();
      m.key_len = key.size();
      blanks();
      if (p_ == end_ || *p_++ != ':') return false;
      blanks();
      m.value = p_;
      if (!skip(depth + 1)) return false;
      m.end = p_;
      // The 25th member moves the list to the heap. The first 24 must be copied before it is
      // added, because at() reads only the vector once that is not empty.
      if (n == kInline && more.empty()) more.assign(inline_members, inline_members + kInline);
      if (more.empty()) {
        inline_members[n] = m;
      } else {
        more.push_back(m);
      }
      // Stable: a key moves only past greater ones.
      size_t j = n++;
      // With b and d stored, a new a shifts both up one place and lands in slot 0. Names compare
      // byte by byte, and equal ones end up side by side, which the repeated-key check below
      // relies on.
      while (j > 0 && m.name() < at(j - 1).name()) {
        at(j) = at(j - 1);
        --j;
      }
      at(j) = m;
      blanks();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (*p_++ != ',') return false;
    }
    // Writing the values in key order moves the cursor about, so the place after the closing brace
    // is kept here and restored at the end.
    const char* after = p_;
    out_->push_back('{');
    for (size_t i = 0; i < n; ++i) {
      const Member& m = at(i);
      // A repeated key: which one the reader keeps is its business.
      if (i > 0 && m.name() == at(i - 1).name()) return false;
      if (i > 0) out_->push_back(',');
      out_->push_back('"');
      out_->append(m.name());
      out_->append("\":");
      p_ = m.value;
      if (!value(depth + 1) || p_ != m.end) return false;
    }
    out_->push_back('}');
    p_ = after;
    return true;
  }

  bool value(int depth) {
    if (p_ == end_ || depth > kMaxDepth) return false;
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        std::string_view s;
        if (!plain_string(&s)) return false;
        out_->push_back('"');
        out_->append(s);
        out_->push_back('"');
        return true;
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  const char* p_;
  const char* end_;
  std::string* out_;
};

// The compact text of binary-encoded values.
class BinaryText {
 public:
  BinaryText(std::string_view body, const std::vector<std::string>& names, std::string* out)
      : in_(body), names_(names), out_(out) {}

  bool value(int depth) {
    if (pos_ >= in_.size()) return false;
    const uint8_t tag = static_cast<uint8_t>(in_[pos_++]);
    char buf[32];
    switch (tag) {
      case 0: out_->append("null"); return true;
      case 1: out_->append("false"); return true;
      case 2: out_->append("true"); return true;
      case 3: {  // zigzag integer
        auto n = storage::vlbin::get_uv(in_, &pos_);
        if (!n) return false;
        // An even code is a non-negative number, printed as its half, so 6 gives 3; an odd one is
        // negative, so 5 gives -3.
        char* end = (*n & 1) == 0 ? std::to_chars(buf, buf + sizeof(buf), *n >> 1).ptr
                                  : std::to_chars(buf, buf + sizeof(buf), zigzag_decode(*n)).ptr;
        out_->append(buf, static_cast<size_t>(end - buf));
        return true;
      }
      case 4: {
        if (in_.size() - pos_ < 8) return false;
        const double d = load_f64(in_.data() + pos_);
        pos_ += 8;
        // JSON has no form for NaN or infinity.
        if (!std::isfinite(d)) return false;
        json::write_f64(d, out_);
        return true;
      }
      case 5: {
        auto n = storage::vlbin::get_uv(in_, &pos_);
        if (!n) return false;
        // Here the code is the number itself, with no sign folded in: 6 gives 6, not 3 as under
        // tag 3.
        out_->append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof(buf), *n).ptr - buf));
        return true;
      }
      case 6: {
        auto n = storage::vlbin::get_uv(in_, &pos_);
        // Comparing the length with the bytes left, rather than adding it to the position, cannot
        // overflow for a huge length.
        if (!n || *n > in_.size() - pos_) return false;
        const std::string_view str = in_.substr(pos_, *n);
        pos_ += *n;
        if (!utf8_valid(str)) return false;
        json::write_string(str, out_);
        return true;
      }
      case 7: return array(depth);
      case 8: return object(depth);
      default:
        // Compressed strings and anything else: built as values.
        return false;
    }
  }

 private:
  bool array(int depth) {
    auto count = storage::vlbin::get_uv(in_, &pos_);
    // Each element takes at least its tag byte, so a count above the bytes left is refused before
    // anything is written.
    if (!count || *count > in_.size() - pos_ || depth >= storage::vlbin::kMaxDepth) return false;
    out_->push_back('[');
    for (uint64_t i = 0; i < *count; ++i) {
      if (i > 0) out_->push_back(',');
      if (!value(depth + 1)) return false;
    }
    out_->push_back(']');
    return true;
  }

  bool object(int depth) {
    auto count = storage::vlbin::get_uv(in_, &pos_);
    // A pair takes at least two bytes, one for the field id and one for the value's tag: with 5
    // bytes left, a count of 3 is refused.
    if (!count || *count > (in_.size() - pos_) / 2 || depth >= storage::vlbin::kMaxDepth) return false;
    out_->push_back('{');
    // The key written last. Nothing is sorted here, so keys must rise strictly: a, c passes, while
    // c, a and a, a are refused.
    const std::string* prev = nullptr;
    for (uint64_t i = 0; i < *count; ++i) {
      auto id = storage::vlbin::get_uv(in_, &pos_);
      if (!id || static_cast<uint32_t>(*id) >= names_.size()) return false;
      const std::string& key = names_[static_cast<uint32_t>(*id)];
      // The decoder orders keys itself and lets a repeated one win later.
      if (prev != nullptr && !(*prev < key)) return false;
      prev = &key;
      if (i > 0) out_->push_back(',');
      json::write_string(key, out_);
      out_->push_back(':');
      if (!value(depth + 1)) return false;
    }
    out_->push_back('}');
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  const std::vector<std::string>& names_;
  std::string* out_;
};

}  // namespace

// Text is appended to what the output already holds; on false the caller must drop whatever was
// added.
bool canonical_json_text(std::string_view text, std::string* out) { return Canonical(text, out).whole(); }

bool canonical_binary_text(std::string_view record, const storage::FieldTable& table, std::string* out) {
  const std::optional<std::string_view> body = storage::vlbin::record_body(record);
  // A record without a readable body leaves the output untouched, but a refusal inside the walk
  // may not.
  return body && BinaryText(*body, table.names, out).value(0);
}

}  // namespace velkora::query
