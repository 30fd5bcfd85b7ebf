#include "query/tail_members.h"

#include <cstring>

#include "query/raw_json.h"

namespace velkora::query {
namespace {

constexpr size_t npos = std::string_view::npos;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the quote at `q` delimits a string (an even number of backslashes
// before it). None when the backslashes run back to the start of the bytes,
// where an earlier byte could change the count.
std::optional<bool> quote_delimits(std::string_view t, size_t q) {
  size_t k = 0;
  while (k < q && t[q - 1 - k] == '\\') ++k;
  if (k == q) return std::nullopt;
  return k % 2 == 0;
}

// The opening quote of the string whose closing quote is at `close`; none
// when it lies before the bytes or cannot be told.
std::optional<size_t> string_start(std::string_view t, size_t close) {
  size_t end = close;
  while (end > 0) {
    const void* p = memrchr(t.data(), '"', end);
    if (p == nullptr) return std::nullopt;
    const size_t q = static_cast<size_t>(static_cast<const char*>(p) - t.data());
    const std::optional<bool> d = quote_delimits(t, q);
    if (!d) return std::nullopt;
    if (*d) return q;
    end = q;
  }
  return std::nullopt;
}

// The index of the name that the key string t[open..close] spells, or npos.
// Keys with escapes are decoded first.
std::optional<size_t> match_key(std::string_view t, size_t open, size_t close,
                                std::span<const std::string> names) {
  std::string_view key = t.substr(open + 1, close - open - 1);
  std::string decoded;
  if (key.find('\\') != npos) {
    auto parsed = json::parse(t.substr(open, close - open + 1));
    if (!parsed.ok() || !parsed.value().is_string()) return std::nullopt;
    decoded = parsed.value().get<std::string>();
    key = decoded;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  return npos;
}

}  // namespace

bool read_tail_members(std::string_view t, std::span<const std::string> names,
                       std::vector<std::optional<json::Value>>* values) {
  values->assign(names.size(), std::nullopt);
  size_t remaining = names.size();
  size_t i = t.size();
  while (i > 0 && is_blank(t[i - 1])) --i;
  if (i == 0 || t[i - 1] != '}') return false;
  --i;
  int depth = 1;         // inside the top-level object
  size_t colon = npos;   // a top-level ':' whose key comes next
  while (remaining > 0) {
    if (i == 0) return false;
    const char c = t[--i];
    switch (c) {
      case '"': {
        const std::optional<bool> d = quote_delimits(t, i);
        if (!d || !*d) return false;
        const std::optional<size_t> open = string_start(t, i);
        if (!open) return false;
        if (depth == 1 && colon != npos) {
          const std::optional<size_t> idx = match_key(t, *open, i, names);
          if (!idx) return false;
          if (*idx != npos && !(*values)[*idx]) {
            size_t v = colon + 1;
            while (v < t.size() && is_blank(t[v])) ++v;
            const std::optional<size_t> len = json_value_extent(t, v);
            if (!len) return false;
            auto parsed = json::parse(t.substr(v, *len));
            if (!parsed.ok()) return false;
            (*values)[*idx] = std::move(parsed).value();
            --remaining;
          }
          colon = npos;
        }
        i = *open;
        break;
      }
      case ':':
        if (depth == 1) colon = i;
        break;
      case '}':
      case ']':
        ++depth;
        break;
      case '{':
      case '[':
        // Back at the object's opening brace: the whole object was seen.
        if (--depth == 0) return c == '{';
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace velkora::query
