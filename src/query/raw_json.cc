#include "query/raw_json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"

#include "util/json_scanner.h"

namespace velkora::query {
namespace {

constexpr size_t npos = std::string_view::npos;

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_blanks(std::string_view t, size_t i) {
  while (i < t.size() && is_blank(t[i])) ++i;
  return i;
}

// The first '"' in t[j, end), or npos. The first bytes eight at a time:
// most strings are short, and a call to memchr costs more than it saves on
// them; it takes the rest of a long one. Under 8 bytes are read one by one.
size_t find_quote(std::string_view t, size_t j) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  constexpr uint64_t kQuotes = kOnes * '"';
  constexpr size_t kWords = 4;
  const size_t n = t.size();
  if constexpr (std::endian::native == std::endian::little) {
    for (size_t k = 0; k < kWords && n - j >= 8; ++k, j += 8) {
      uint64_t w;
      std::memcpy(&w, t.data() + j, 8);
      const uint64_t x = w ^ kQuotes;
      // The lowest marked byte is the first quote; marks above it may be false.
      const uint64_t found = (x - kOnes) & ~x & kHigh;
      if (found != 0) return j + static_cast<size_t>(std::countr_zero(found) / 8);
    }
  }
  if (n - j >= 8) {
    const char* p = static_cast<const char*>(std::memchr(t.data() + j, '"', n - j));
    return p == nullptr ? npos : static_cast<size_t>(p - t.data());
  }
  for (; j < n; ++j) {
    if (t[j] == '"') return j;
  }
  return npos;
}

// End of the string whose opening quote is at `i`: the position of its
// closing quote, or npos.
size_t string_end(std::string_view t, size_t i) {
  size_t j = i + 1;
  const size_t n = t.size();
  while (j < n) {
    const size_t q = find_quote(t, j);
    if (q == npos) return npos;
    // A quote preceded by an odd number of backslashes is escaped.
    size_t bs = 0;
    while (q - bs > j && t[q - bs - 1] == '\\') ++bs;
    if (bs % 2 == 0) return q;
    j = q + 1;
  }
  return npos;
}

// The escaped form of `key` as the writer prints it, without quotes.
std::string escaped_key(std::string_view key) {
  std::string quoted;
  json::write_string(key, &quoted);
  return quoted.substr(1, quoted.size() - 2);
}

// Whether the key whose body is t[begin, end) names `key`. A body without
// escapes is the name itself; one with escapes ("\u00f1" for "ñ") is
// decoded first, so each name has one member however it was written.
bool key_names(std::string_view t, size_t begin, size_t end, std::string_view key, std::string* scratch) {
  const std::string_view body = t.substr(begin, end - begin);
  if (body.find('\\') == std::string_view::npos) return body == key;
  json::internal::Scanner s(t, begin);
  scratch->clear();
  return s.string(scratch) && *scratch == key;
}

// A plain loop: names are short, and a call to memchr costs more.
bool has_backslash(std::string_view s) {
  for (const char c : s) {
    if (c == '\\') return true;
  }
  return false;
}

// The bytes at which scan_members looks: quotes, brackets and commas.
constexpr auto kScanStops = [] {
  std::array<bool, 256> stops{};
  for (const char c : std::string_view("\"{}[],")) stops[static_cast<unsigned char>(c)] = true;
  return stops;
}();

// The bytes that end a number: blanks, commas and closing brackets.
constexpr auto kNumberEnds = [] {
  std::array<bool, 256> ends{};
  for (const char c : std::string_view(" \t\n\r,]}")) ends[static_cast<unsigned char>(c)] = true;
  return ends;
}();

// Calls on_member(begin, end, after) for each top-level member of the
// object `t`, in text order: its name's body is t[begin, end), its value
// follows the colon before `after`. The position of the object's closing
// brace, or npos when the text is no object or does not end one.
template <class OnMember>
size_t scan_members(std::string_view t, OnMember on_member) {
  size_t i = skip_blanks(t, 0);
  if (i >= t.size() || t[i] != '{') return npos;
  ++i;
  int depth = 1;
  bool expect_key = true;
  const size_t n = t.size();
  while (i < n) {
    // Numbers, literals, blanks and colons change nothing here.
    while (i < n && !kScanStops[static_cast<unsigned char>(t[i])]) ++i;
    if (i == n) break;
    const char c = t[i];
    if (c == '"') {
      const size_t e = string_end(t, i);
      if (e == npos) return npos;
      if (depth == 1 && expect_key) {
        const size_t k = skip_blanks(t, e + 1);
        if (k < n && t[k] == ':') {
          on_member(i + 1, e, k + 1);
          expect_key = false;
          i = k + 1;
          continue;
        }
      }
      i = e + 1;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i;
    } else if (c == ',' && depth == 1) {
      expect_key = true;
    }
    ++i;
  }
  return npos;
}

// For each of `keys`, the position just after the colon of the last
// top-level member of that name (npos: none), in one scan of the text.
void find_members(std::string_view t, std::span<const std::string_view> keys, std::span<size_t> found) {
  std::fill(found.begin(), found.end(), npos);
  std::string scratch;
  scan_members(t, [&](size_t begin, size_t end, size_t after) {
    for (size_t j = 0; j < keys.size(); ++j) {
      if (key_names(t, begin, end, keys[j], &scratch)) found[j] = after;
    }
  });
}

// Position just after the colon of the last top-level member named `key`,
// or npos.
size_t find_member(std::string_view t, std::string_view key) {
  size_t found = npos;
  find_members(t, std::span<const std::string_view>(&key, 1), std::span<size_t>(&found, 1));
  return found;
}

bool literal_at(std::string_view t, size_t pos, std::string_view lit) {
  return t.size() - pos >= lit.size() && t.compare(pos, lit.size(), lit) == 0;
}

// Bracket scan of a value's extent: only the opener's kind counts.
std::optional<size_t> bracket_extent(std::string_view t, size_t pos) {
  const char open = t[pos];
  const char close = open == '[' ? ']' : '}';
  int depth = 0;
  bool in_str = false;
  size_t i = pos;
  const size_t n = t.size();
  while (i < n) {
    const char c = t[i];
    if (in_str) {
      if (c == '\\') {
        i += 2;
        while (i < n && t[i] == '\\') i += 2;
        if (i < n && t[i] == '"') in_str = false;
        ++i;
        continue;
      }
      if (c == '"') in_str = false;
    } else if (c == '"') {
      in_str = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      if (--depth == 0) return i + 1 - pos;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> json_value_extent(std::string_view t, size_t pos) {
  if (pos >= t.size()) return std::nullopt;
  const char c = t[pos];
  switch (c) {
    case '"': {
      const size_t e = string_end(t, pos);
      if (e == npos) return std::nullopt;
      return e + 1 - pos;
    }
    case '[':
    case '{':
      return bracket_extent(t, pos);
    case 't':
      return literal_at(t, pos, "true") ? std::optional<size_t>(4) : std::nullopt;
    case 'f':
      return literal_at(t, pos, "false") ? std::optional<size_t>(5) : std::nullopt;
    case 'n':
      return literal_at(t, pos, "null") ? std::optional<size_t>(4) : std::nullopt;
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    size_t i = pos;
    while (i < t.size() && !kNumberEnds[static_cast<unsigned char>(t[i])]) ++i;
    return i - pos;
  }
  return std::nullopt;
}

std::optional<std::string> splice_json_field(std::string_view text, std::string_view key,
                                             std::string_view value) {
  const size_t at = find_member(text, key);
  if (at != npos) {
    const size_t vpos = skip_blanks(text, at);
    if (vpos >= text.size()) return std::nullopt;
    const auto len = json_value_extent(text, vpos);
    if (!len) return std::nullopt;
    std::string out;
    out.reserve(text.size() - *len + value.size());
    out.append(text.substr(0, vpos));
    out.append(value);
    out.append(text.substr(vpos + *len));
    return out;
  }
  const size_t close = text.rfind('}');
  if (close == npos) return std::nullopt;
  bool empty = true;
  for (size_t i = 0; i < close; ++i) {
    if (!is_blank(text[i]) && text[i] != '{') {
      empty = false;
      break;
    }
  }
  const std::string ekey = escaped_key(key);
  std::string out;
  out.reserve(text.size() + ekey.size() + value.size() + 4);
  out.append(text.substr(0, close));
  if (!empty) out.push_back(',');
  out.push_back('"');
  out.append(ekey);
  out.append("\":");
  out.append(value);
  out.append(text.substr(close));
  return out;
}

bool splice_json_fields(std::string_view text, std::span<const std::pair<std::string_view, std::string_view>> members,
                        std::string* out) {
  return MemberSplices(members).apply(text, out);
}

namespace {

uint64_t length_bit(size_t size) { return uint64_t{1} << std::min<size_t>(size, 63); }

}  // namespace

MemberSplices::MemberSplices(std::span<const std::pair<std::string_view, std::string_view>> members) {
  // Looked up in a hash map once they are many.
  constexpr size_t kScanned = 8;
  keys_.reserve(members.size());
  values_.reserve(members.size());
  for (const auto& [key, value] : members) {
    const size_t at = index_of(key);
    if (at != npos) {
      values_[at] = value;
      continue;
    }
    keys_.push_back(key);
    values_.push_back(value);
    lengths_ |= length_bit(key.size());
    if (!index_.empty()) {
      index_.emplace(key, keys_.size() - 1);
    } else if (keys_.size() > kScanned) {
      index_.reserve(members.size());
      for (size_t j = 0; j < keys_.size(); ++j) index_.emplace(keys_[j], j);
    }
  }
  // The escaped forms (room kept for all: they are viewed).
  escaped_.reserve(keys_.size());
  escapes_.reserve(keys_.size());
  for (const std::string_view key : keys_) {
    const bool plain = std::none_of(key.begin(), key.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
    });
    escaped_.push_back(plain ? key : std::string_view(escapes_.emplace_back(escaped_key(key))));
  }
}

size_t MemberSplices::index_of(std::string_view key) const {
  // Most members of a text have a length no name has.
  if ((lengths_ & length_bit(key.size())) == 0) return npos;
  if (!index_.empty()) {
    auto it = index_.find(key);
    return it == index_.end() ? npos : it->second;
  }
  const auto at = std::find(keys_.begin(), keys_.end(), key);
  return at == keys_.end() ? npos : static_cast<size_t>(at - keys_.begin());
}

bool MemberSplices::apply(std::string_view text, std::string* out) const {
  // The top-level members named, in text order (the last of each name
  // counts), and where the object closes.
  absl::InlinedVector<std::pair<size_t, size_t>, 8> met;  // (after the colon, name)
  absl::InlinedVector<size_t, 8> found(keys_.size(), npos);
  std::string scratch;
  // The name after the last one met: texts often hold the names in the
  // order they were first set.
  size_t next = 0;
  const size_t close = scan_members(text, [&](size_t begin, size_t end, size_t after) {
    const std::string_view body = text.substr(begin, end - begin);
    size_t at = npos;
    if (!has_backslash(body)) {
      at = next < keys_.size() && keys_[next] == body ? next : index_of(body);
    } else {
      json::internal::Scanner s(text, begin);
      scratch.clear();
      if (s.string(&scratch)) at = index_of(scratch);
    }
    if (at == npos) return;
    next = at + 1;
    found[at] = after;
    met.emplace_back(after, at);
  });
  // Members are added before the last closing brace, which must be the
  // object's own.
  if (close == npos || close != text.rfind('}')) return false;
  // The old values' places, in text order; a value that does not delimit
  // leaves the splices to be made one by one.
  struct Place {
    size_t pos;
    size_t len;
    std::string_view value;
  };
  absl::InlinedVector<Place, 8> places;
  places.reserve(met.size());
  for (const auto& [after, j] : met) {
    if (found[j] != after) continue;
    const size_t vpos = skip_blanks(text, after);
    if (vpos >= text.size()) return false;
    const std::optional<size_t> len = json_value_extent(text, vpos);
    if (!len) return false;
    places.push_back(Place{vpos, *len, values_[j]});
  }
  bool empty = true;
  for (size_t i = 0; i < close; ++i) {
    if (!is_blank(text[i]) && text[i] != '{') {
      empty = false;
      break;
    }
  }
  // The exact size, then one copy per piece.
  size_t size = text.size();
  for (const Place& p : places) size += p.value.size() - p.len;
  size_t added = 0;
  for (size_t j = 0; j < keys_.size(); ++j) {
    if (found[j] == npos) size += escaped_[j].size() + values_[j].size() + 3 + (added++ != 0 || !empty ? 1 : 0);
  }
  out->resize(size);
  char* w = out->data();
  auto copy = [&w](std::string_view piece) {
    std::memcpy(w, piece.data(), piece.size());
    w += piece.size();
  };
  size_t from = 0;
  for (const Place& p : places) {
    copy(text.substr(from, p.pos - from));
    copy(p.value);
    from = p.pos + p.len;
  }
  copy(text.substr(from, close - from));
  // Missing members are added at the end, in the order first named.
  for (size_t j = 0; j < keys_.size(); ++j) {
    if (found[j] != npos) continue;
    if (!empty) *w++ = ',';
    empty = false;
    *w++ = '"';
    copy(escaped_[j]);
    *w++ = '"';
    *w++ = ':';
    copy(values_[j]);
  }
  copy(text.substr(close));
  return true;
}

std::optional<json::Value> extract_field_by_search(std::string_view text, std::string_view name) {
  const size_t at = find_member(text, name);
  if (at == npos) return std::nullopt;
  const size_t vpos = skip_blanks(text, at);
  if (vpos >= text.size()) return std::nullopt;
  const char c = text[vpos];
  if (c == 't' || c == 'f' || c == 'n') {
    if (literal_at(text, vpos, "true")) return json::Value(true);
    if (literal_at(text, vpos, "false")) return json::Value(false);
    if (literal_at(text, vpos, "null")) return json::Value(nullptr);
    return std::nullopt;
  }
  const auto len = json_value_extent(text, vpos);
  if (!len) return std::nullopt;
  auto parsed = json::parse(text.substr(vpos, *len));
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

namespace {
template <class Names>
json::Value extract_all(std::string_view text, const Names& names) {
  json::Value out = json::Value::object();
  for (const auto& name : names) {
    auto v = extract_field_by_search(text, name);
    if (v) out[std::string(name)] = std::move(*v);
  }
  return out;
}
}  // namespace

json::Value extract_fields_by_search(std::string_view text, std::span<const std::string> names) {
  return extract_all(text, names);
}

json::Value extract_fields_by_search(std::string_view text, std::span<const std::string_view> names) {
  return extract_all(text, names);
}

}  // namespace velkora::query
