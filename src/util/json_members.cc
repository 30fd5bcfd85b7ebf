#include "util/json_members.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/json_scanner.h"

namespace velkora::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

const char* skip_ws(const char* p, const char* end) {
  while (p < end && is_ws(*p)) ++p;
  return p;
}

// The first '"' in [p, end), or end. Eight bytes at a time: memchr costs
// more than it saves on the short strings of most documents.
const char* find_quote(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  constexpr uint64_t kQuotes = kOnes * '"';
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t x = w ^ kQuotes;
      // The lowest marked byte is the first quote; marks above it may be false.
      const uint64_t found = (x - kOnes) & ~x & kHigh;
      if (found != 0) return p + std::countr_zero(found) / 8;
      p += 8;
    }
  }
  while (p < end && *p != '"') ++p;
  return p;
}

// Past the closing quote of the string whose body starts at `p`; null when
// it does not end.
const char* skip_string(const char* p, const char* end) {
  for (;;) {
    const char* quote = find_quote(p, end);
    if (quote == end) return nullptr;
    const char* b = quote;
    while (b > p && b[-1] == '\\') --b;
    if ((quote - b) % 2 == 0) return quote + 1;
    p = quote + 1;
  }
}

// A plain loop: keys are short, and a call to memchr costs more.
bool has_backslash(std::string_view s) {
  for (char c : s) {
    if (c == '\\') return true;
  }
  return false;
}

// Past the value starting at `p` (not white space), its contents unchecked
// beyond what delimits it; null when it does not delimit.
const char* skip_value(const char* p, const char* end) {
  if (p >= end) return nullptr;
  switch (*p) {
    case '"':
      return skip_string(p + 1, end);
    case '{':
    case '[': {
      size_t depth = 0;
      while (p < end) {
        const char c = *p++;
        if (c == '"') {
          p = skip_string(p, end);
          if (p == nullptr) return nullptr;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) return p;
        }
      }
      return nullptr;
    }
    case 't':
      return end - p >= 4 && std::memcmp(p, "true", 4) == 0 ? p + 4 : nullptr;
    case 'f':
      return end - p >= 5 && std::memcmp(p, "false", 5) == 0 ? p + 5 : nullptr;
    case 'n':
      return end - p >= 4 && std::memcmp(p, "null", 4) == 0 ? p + 4 : nullptr;
    default: {
      const char* start = p;
      while (p < end && ((*p >= '0' && *p <= '9') || *p == '-' || *p == '+' || *p == '.' || *p == 'e' ||
                         *p == 'E')) {
        ++p;
      }
      return p == start ? nullptr : p;
    }
  }
}

}  // namespace

namespace {

// read_top_members, listing the members in `all` when it is given.
bool read_members(std::string_view text, absl::FunctionRef<size_t(std::string_view)> slot_of,
                  std::span<std::optional<Value>> values, bool* is_object, StoredMembers* all) {
  constexpr size_t kMaxDepth = ReadOptions{}.max_depth;
  internal::Scanner s(text, 0);
  int c = s.skip_ws();
  *is_object = c == '{';
  if (!*is_object) return s.value<false>(nullptr, 0, kMaxDepth, false) && s.skip_ws() == -1;
  s.advance();
  c = s.skip_ws();
  if (c == '}') {
    s.advance();
    return s.skip_ws() == -1;
  }
  std::string decoded;
  for (;;) {
    if (c != '"') return false;
    s.advance();
    // A name without escapes is its own text.
    const size_t key_at = s.offset();
    if (!s.string(nullptr)) return false;
    std::string_view key = text.substr(key_at, s.offset() - 1 - key_at);
    if (has_backslash(key)) {
      internal::Scanner ks(text, key_at);
      decoded.clear();
      if (!ks.string(&decoded)) return false;
      key = decoded;
    }
    if (s.skip_ws() != ':') return false;
    s.advance();
    // Members sit one level inside the top-level object.
    const size_t slot = slot_of(key);
    s.skip_ws();
    const size_t value_at = s.offset();
    if (slot < values.size()) {
      std::optional<Value>& v = values[slot];
      v.emplace();
      if (!s.value<true>(&*v, 1, kMaxDepth, false)) return false;
    } else if (!s.value<false>(nullptr, 1, kMaxDepth, false)) {
      return false;
    }
    if (all != nullptr) all->add(text, key, text.substr(value_at, s.offset() - value_at));
    c = s.skip_ws();
    if (c == '}') {
      s.advance();
      return s.skip_ws() == -1;
    }
    if (c != ',') return false;
    s.advance();
    c = s.skip_ws();
  }
}

}  // namespace

bool read_top_members(std::string_view text, absl::FunctionRef<size_t(std::string_view)> slot_of,
                      std::span<std::optional<Value>> values, bool* is_object) {
  return read_members(text, slot_of, values, is_object, nullptr);
}

bool read_top_members_listed(std::string_view text, absl::FunctionRef<size_t(std::string_view)> slot_of,
                             std::span<std::optional<Value>> values, bool* is_object, StoredMembers* all) {
  all->clear();
  return read_members(text, slot_of, values, is_object, all);
}

namespace {

// The loop of the stored readers: `read(slot, p)` reads the value of a
// wanted member at `p` and gives the position past it (null: it does not
// read); `other(key, value)` gets the others with their value texts.
template <class Read, class Other>
bool walk_stored(std::string_view text, absl::FunctionRef<size_t(std::string_view)> slot_of, size_t slots,
                 bool* is_object, Read&& read, Other&& other) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = skip_ws(begin, end);
  *is_object = false;
  if (p == end || *p != '{') return false;
  p = skip_ws(p + 1, end);
  if (p < end && *p == '}') {
    *is_object = skip_ws(p + 1, end) == end;
    return *is_object;
  }
  std::string decoded;
  for (;;) {
    if (p >= end || *p != '"') return false;
    const char* key_end = skip_string(p + 1, end);
    if (key_end == nullptr) return false;
    std::string_view key(p + 1, static_cast<size_t>(key_end - p - 2));
    if (has_backslash(key)) {
      internal::Scanner ks(text, static_cast<size_t>(p + 1 - begin));
      decoded.clear();
      if (!ks.string(&decoded)) return false;
      key = decoded;
    }
    p = skip_ws(key_end, end);
    if (p >= end || *p != ':') return false;
    p = skip_ws(p + 1, end);
    const size_t slot = slot_of(key);
    if (slot < slots) {
      p = read(slot, p);
    } else {
      const char* value = p;
      p = skip_value(p, end);
      if (p != nullptr) other(key, std::string_view(value, static_cast<size_t>(p - value)));
    }
    if (p == nullptr) return false;
    p = skip_ws(p, end);
    if (p < end && *p == '}') {
      *is_object = skip_ws(p + 1, end) == end;
      return *is_object;
    }
    if (p >= end || *p != ',') return false;
    p = skip_ws(p + 1, end);
  }
}

}  // namespace

bool read_top_members_stored(std::string_view text, absl::FunctionRef<size_t(std::string_view)> slot_of,
                             std::span<std::optional<Value>> values, bool* is_object) {
  return read_top_members_and_rest_stored(text, slot_of, values, is_object,
                                          [](std::string_view, std::string_view) {});
}

bool read_top_members_and_rest_stored(std::string_view text, absl::FunctionRef<size_t(std::string_view)> slot_of,
                                      std::span<std::optional<Value>> values, bool* is_object,
                                      absl::FunctionRef<void(std::string_view, std::string_view)> rest) {
  constexpr size_t kMaxDepth = ReadOptions{}.max_depth;
  const char* const begin = text.data();
  return walk_stored(
      text, slot_of, values.size(), is_object,
      [&](size_t slot, const char* p) -> const char* {
        // Read as the validating reader reads it.
        internal::Scanner s(text, static_cast<size_t>(p - begin));
        std::optional<Value>& v = values[slot];
        v.emplace();
        if (!s.value<true>(&*v, 1, kMaxDepth, false)) return nullptr;
        return begin + s.offset();
      },
      rest);
}

namespace {

// Whether a token ends at `q`.
bool token_ends(const char* q, const char* end) { return q == end || *q == ',' || *q == '}' || is_ws(*q); }

// Reads a plain scalar at `p` into `out`; past it, or null when the value
// there is of no plain form.
const char* plain_at(const char* p, const char* end, PlainScalar* out) {
  using Kind = PlainScalar::Kind;
  if (p == end) return nullptr;
  if (*p >= '0' && *p <= '9') {
    // A plain non-negative integer of up to 19 digits, as the reader gives
    // it: unsigned.
    const char* q = p;
    uint64_t u = 0;
    while (q < end && q - p < 19 && *q >= '0' && *q <= '9') u = u * 10 + static_cast<uint64_t>(*q++ - '0');
    if (token_ends(q, end) && (*p != '0' || q - p == 1)) {
      out->kind = Kind::kUnsigned;
      out->u = u;
      return q;
    }
  }
  if ((*p >= '0' && *p <= '9') || *p == '-') {
    // A plain decimal fraction (1.5, -0.25), converted as the reader
    // converts it.
    const char* q = p + (*p == '-' ? 1 : 0);
    const char* digits = q;
    while (q < end && *q >= '0' && *q <= '9') ++q;
    if (q > digits && q < end && *q == '.' && q - p < 300) {
      const char* fraction = ++q;
      while (q < end && *q >= '0' && *q <= '9') ++q;
      double d = 0;
      if (token_ends(q, end) && q > fraction && q - p < 300) {
        const auto r = std::from_chars(p, q, d);
        if (r.ec == std::errc() && r.ptr == q && std::isfinite(d)) {
          out->kind = Kind::kFloat;
          out->d = d;
          return q;
        }
      }
    }
    return nullptr;
  }
  if (*p == '"') {
    const char* close = skip_string(p + 1, end);
    if (close == nullptr) return nullptr;
    // A string of printable ASCII without escapes is its own text.
    const std::string_view body(p + 1, static_cast<size_t>(close - p - 2));
    bool plain = true;
    for (char c : body) plain = plain && c >= 0x20 && c != '\\' && c != 0x7F;
    if (!plain) return nullptr;
    out->kind = Kind::kString;
    out->str = body;
    return close;
  }
  struct Word {
    std::string_view text;
    Kind kind;
  };
  for (const Word w : {Word{"null", Kind::kNull}, Word{"true", Kind::kTrue}, Word{"false", Kind::kFalse}}) {
    if (*p != w.text[0]) continue;
    const char* q = p + w.text.size();
    if (static_cast<size_t>(end - p) < w.text.size() || std::memcmp(p, w.text.data(), w.text.size()) != 0 ||
        !token_ends(q, end)) {
      return nullptr;
    }
    out->kind = w.kind;
    return q;
  }
  return nullptr;
}

// Reads the value at `p` of `text` (a stored text) for read_scalar_stored.
const char* read_scalar_at(std::string_view text, const char* p, absl::FunctionRef<void(Value&&)> take,
                           absl::FunctionRef<void(std::string_view)> take_string) {
  constexpr size_t kMaxDepth = ReadOptions{}.max_depth;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  if (p == end) return nullptr;
  if (*p == '{' || *p == '[') {
    take(*p == '{' ? Value::object() : Value::array());
    return skip_value(p, end);
  }
  PlainScalar plain;
  if (const char* q = plain_at(p, end, &plain)) {
    switch (plain.kind) {
      case PlainScalar::Kind::kString: take_string(plain.str); break;
      case PlainScalar::Kind::kUnsigned: take(Value(plain.u)); break;
      case PlainScalar::Kind::kFloat: take(Value(plain.d)); break;
      case PlainScalar::Kind::kNull: take(Value(nullptr)); break;
      default: take(Value(plain.kind == PlainScalar::Kind::kTrue)); break;
    }
    return q;
  }
  internal::Scanner s(text, static_cast<size_t>(p - begin));
  Value v;
  if (!s.value<true>(&v, 1, kMaxDepth, false)) return nullptr;
  if (v.is_string()) {
    take_string(v.get_ref<const std::string&>());
  } else {
    take(std::move(v));
  }
  return begin + s.offset();
}

}  // namespace

bool read_scalar_stored(std::string_view value, absl::FunctionRef<void(Value&&)> take,
                        absl::FunctionRef<void(std::string_view)> take_string) {
  const char* const end = value.data() + value.size();
  const char* p = read_scalar_at(value, value.data(), take, take_string);
  return p != nullptr && skip_ws(p, end) == end;
}

PlainScalar read_plain_scalar(std::string_view value) {
  const char* const end = value.data() + value.size();
  PlainScalar out;
  const char* p = plain_at(value.data(), end, &out);
  if (p == nullptr || skip_ws(p, end) != end) return PlainScalar();
  return out;
}

void StoredMembers::clear() {
  members_.clear();
  escaped_.clear();
}

void StoredMembers::add(std::string_view text, std::string_view key, std::string_view value) {
  if (key.data() < text.data() || key.data() >= text.data() + text.size()) key = escaped_.emplace_back(key);
  members_.emplace_back(key, value);
}

bool StoredMembers::read(std::string_view text) {
  clear();
  bool is_object = false;
  const auto none = [](std::string_view) { return SIZE_MAX; };
  const bool read = read_top_members_and_rest_stored(
      text, none, {}, &is_object, [&](std::string_view key, std::string_view value) { add(text, key, value); });
  return read && is_object;
}

}  // namespace velkora::json
