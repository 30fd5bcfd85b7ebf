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
    return p_ == end_;
  }

 private:
  struct Member {
    std::string_view key;
    const char* value;
  };

  void blanks() {
    while (p_ < end_ && is_blank(*p_)) ++p_;
  }

  // A string without escapes: its bytes between the quotes.
  bool plain_string(std::string_view* s) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        *s = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      ++p_;
    }
    return false;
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
    char buf[32];
    if (!is_float) {
      // Integers in the reader's ranges; -0 and the rest are floats there.
      if (!neg) {
        uint64_t u = 0;
        auto r = std::from_chars(start, p_, u);
        if (r.ec == std::errc() && r.ptr == p_) {
          out_->append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof(buf), u).ptr - buf));
          return true;
        }
      } else {
        int64_t i = 0;
        auto r = std::from_chars(start, p_, i);
        if (r.ec == std::errc() && r.ptr == p_ && i != 0) {
          out_->append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof(buf), i).ptr - buf));
          return true;
        }
      }
    }
    double d = 0;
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

  // Skips one value, checking only its outline: its text is written when
  // its member comes in key order.
  bool skip(int depth) {
    const size_t mark = out_->size();
    const bool ok = value(depth);
    out_->resize(mark);
    return ok;
  }

  bool object(int depth) {
    ++p_;
    std::vector<Member> members;
    blanks();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out_->append("{}");
      return true;
    }
    for (;;) {
      blanks();
      Member m;
      if (!plain_string(&m.key)) return false;
      blanks();
      if (p_ == end_ || *p_++ != ':') return false;
      blanks();
      m.value = p_;
      if (!skip(depth + 1)) return false;
      members.push_back(m);
      blanks();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (*p_++ != ',') return false;
    }
    const char* after = p_;
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    out_->push_back('{');
    for (size_t i = 0; i < members.size(); ++i) {
      // A repeated key: which one the reader keeps is its business.
      if (i > 0 && members[i].key == members[i - 1].key) return false;
      if (i > 0) out_->push_back(',');
      out_->push_back('"');
      out_->append(members[i].key);
      out_->append("\":");
      p_ = members[i].value;
      if (!value(depth + 1)) return false;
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
        char* end = (*n & 1) == 0 ? std::to_chars(buf, buf + sizeof(buf), *n >> 1).ptr
                                  : std::to_chars(buf, buf + sizeof(buf), zigzag_decode(*n)).ptr;
        out_->append(buf, static_cast<size_t>(end - buf));
        return true;
      }
      case 4: {
        if (in_.size() - pos_ < 8) return false;
        const double d = load_f64(in_.data() + pos_);
        pos_ += 8;
        if (!std::isfinite(d)) return false;
        json::write_f64(d, out_);
        return true;
      }
      case 5: {
        auto n = storage::vlbin::get_uv(in_, &pos_);
        if (!n) return false;
        out_->append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof(buf), *n).ptr - buf));
        return true;
      }
      case 6: {
        auto n = storage::vlbin::get_uv(in_, &pos_);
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
    if (!count || *count > (in_.size() - pos_) / 2 || depth >= storage::vlbin::kMaxDepth) return false;
    out_->push_back('{');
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

bool canonical_json_text(std::string_view text, std::string* out) { return Canonical(text, out).whole(); }

bool canonical_binary_text(std::string_view record, const storage::FieldTable& table, std::string* out) {
  const std::optional<std::string_view> body = storage::vlbin::record_body(record);
  return body && BinaryText(*body, table.names, out).value(0);
}

}  // namespace velkora::query
