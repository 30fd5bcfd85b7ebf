#include "search/levenshtein.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "util/utf8.h"

namespace velkora::search {
namespace {

// One NFA position: query characters consumed and edits spent.
struct Pos {
  uint32_t i;
  uint32_t e;
  bool operator==(const Pos&) const = default;
  bool operator<(const Pos& o) const { return i != o.i ? i < o.i : e < o.e; }
};

class Builder {
 public:
  Builder(std::vector<uint32_t> q, uint32_t d) : q_(std::move(q)), n_(static_cast<uint32_t>(q_.size())), d_(d) {}

  // Adds the deletions of query characters reachable without input.
  std::vector<Pos> closure(std::vector<Pos> set) const {
    const size_t base = set.size();
    for (size_t k = 0; k < base; ++k) {
      Pos p = set[k];
      while (p.i < n_ && p.e < d_) {
        ++p.i;
        ++p.e;
        set.push_back(p);
      }
    }
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return set;
  }

  // The canonical form of a state: its closure without the positions
  // another one subsumes (whose language the other's contains).
  std::vector<Pos> reduce(const std::vector<Pos>& closed) const {
    std::vector<Pos> out;
    out.reserve(closed.size());
    for (const Pos& p : closed) {
      bool subsumed = false;
      for (const Pos& o : closed) {
        if (o.e >= p.e) continue;
        const uint32_t gap = o.i > p.i ? o.i - p.i : p.i - o.i;
        if (gap <= p.e - o.e) {
          subsumed = true;
          break;
        }
      }
      if (!subsumed) out.push_back(p);
    }
    return out;
  }

  // Where the closed set `set` goes on `c` (canonical form); with `other`,
  // on a character that is no query character at any of its positions.
  std::vector<Pos> next(const std::vector<Pos>& set, uint32_t c, bool other) const {
    std::vector<Pos> out;
    for (const Pos& p : set) {
      if (!other && p.i < n_ && q_[p.i] == c) out.push_back({p.i + 1, p.e});
      if (p.e < d_) {
        out.push_back({p.i, p.e + 1});                      // extra character
        if (p.i < n_) out.push_back({p.i + 1, p.e + 1});    // substitution
      }
    }
    return reduce(closure(std::move(out)));
  }

  bool accepting(const std::vector<Pos>& set) const {
    for (const Pos& p : set) {
      if ((n_ - p.i) + p.e <= d_) return true;
    }
    return false;
  }

  const std::vector<uint32_t>& query() const { return q_; }
  uint32_t size() const { return n_; }

 private:
  std::vector<uint32_t> q_;
  uint32_t n_;
  uint32_t d_;
};

std::string key_of(const std::vector<Pos>& set) {
  std::string k(set.size() * sizeof(Pos), '\0');
  std::memcpy(k.data(), set.data(), k.size());
  return k;
}

std::vector<uint32_t> decode_chars(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    int32_t cp;
    const size_t len = next_code_point(s, &cp);
    if (cp < 0) {
      for (size_t k = 0; k < len; ++k) out.push_back(LevenshteinAutomaton::invalid_byte_char(s[k]));
    } else {
      out.push_back(static_cast<uint32_t>(cp));
    }
    s.remove_prefix(len);
  }
  return out;
}

}  // namespace

std::optional<LevenshteinAutomaton> LevenshteinAutomaton::build(std::string_view query, uint32_t distance,
                                                                size_t max_states) {
  Builder b(decode_chars(query), distance);
  LevenshteinAutomaton aut;
  std::vector<std::vector<Pos>> sets;
  absl::flat_hash_map<std::string, uint32_t> ids;
  auto intern = [&](std::vector<Pos> set) -> std::optional<uint32_t> {
    if (set.empty()) return kDead;
    auto [it, fresh] = ids.try_emplace(key_of(set), static_cast<uint32_t>(sets.size()));
    if (fresh) {
      if (sets.size() >= max_states) return std::nullopt;
      sets.push_back(std::move(set));
    }
    return it->second;
  };
  if (!intern(b.reduce(b.closure({{0, 0}})))) return std::nullopt;
  std::vector<uint32_t> chars;
  for (size_t s = 0; s < sets.size(); ++s) {
    const std::vector<Pos> closed = b.closure(sets[s]);
    chars.clear();
    for (const Pos& p : closed) {
      if (p.i < b.size()) chars.push_back(b.query()[p.i]);
    }
    std::sort(chars.begin(), chars.end());
    chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
    State st;
    st.accepting = b.accepting(closed);
    st.first_edge = static_cast<uint32_t>(aut.edges_.size());
    for (uint32_t c : chars) {
      auto to = intern(b.next(closed, c, false));
      if (!to) return std::nullopt;
      aut.edges_.emplace_back(c, *to);
    }
    st.edge_count = static_cast<uint32_t>(aut.edges_.size()) - st.first_edge;
    auto other = intern(b.next(closed, 0, true));
    if (!other) return std::nullopt;
    st.other = *other;
    aut.states_.push_back(st);
  }
  return aut;
}

}  // namespace velkora::search
