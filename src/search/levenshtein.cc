/*
 * Builds the automaton's tables by subset construction over packed NFA positions. The query is
 * decoded into characters, and the closed and reduced start set becomes state 0. Each stored set
 * is then expanded into one state with its edges, and target sets not met before join the end of
 * the same list until none are left. Sets are stored reduced, which makes them usable as lookup
 * keys, and are closed again before expansion.
 */
#include "search/levenshtein.h"

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "util/utf8.h"

namespace velkora::search {
namespace {

// One NFA position packed as (query characters consumed << 8) | edits spent;
// ascending order of the packed value is ascending (i, e).
using Pos = uint32_t;
constexpr Pos pack(uint32_t i, uint32_t e) { return (i << 8) | e; }
constexpr uint32_t pos_i(Pos p) { return p >> 8; }
constexpr uint32_t pos_e(Pos p) { return p & 0xFF; }

using PosSet = absl::InlinedVector<Pos, 16>;

class Builder {
 public:
  Builder(std::vector<uint32_t> q, uint32_t d) : q_(std::move(q)), n_(static_cast<uint32_t>(q_.size())), d_(d) {}

  // Adds the deletions of query characters reachable without input, sorted
  // and without repeats.
  void close(PosSet* set) const {
    const size_t base = set->size();
    // Only the original entries need a visit, since the inner loop follows each deletion chain to
    // its end: with d_ 2 and a query of three characters, (0,0) adds (1,1) and (2,2).
    for (size_t k = 0; k < base; ++k) {
      uint32_t i = pos_i((*set)[k]), e = pos_e((*set)[k]);
      while (i < n_ && e < d_) set->push_back(pack(++i, ++e));
    }
    std::sort(set->begin(), set->end());
    set->erase(std::unique(set->begin(), set->end()), set->end());
  }

  // The canonical form of a closed state: without the positions another
  // one subsumes (whose language the other's contains).
  PosSet reduce(const PosSet& closed) const {
    PosSet out;
    for (Pos p : closed) {
      bool subsumed = false;
      for (Pos o : closed) {
        // Only a position with strictly fewer edits can subsume, so two positions never remove
        // each other. (0,0) removes (1,1), as the gap 1 is within the 1 edit saved, but leaves
        // (2,1).
        if (pos_e(o) >= pos_e(p)) continue;
        const uint32_t gap = pos_i(o) > pos_i(p) ? pos_i(o) - pos_i(p) : pos_i(p) - pos_i(o);
        if (gap <= pos_e(p) - pos_e(o)) {
          subsumed = true;
          break;
        }
      }
      if (!subsumed) out.push_back(p);
    }
    return out;
  }

  // Where the closed set goes on `c` (canonical form); with `other`, on a
  // character that is no query character at any of its positions.
  PosSet next(const PosSet& closed, uint32_t c, bool other) const {
    PosSet out;
    for (Pos p : closed) {
      const uint32_t i = pos_i(p), e = pos_e(p);
      if (!other && i < n_ && q_[i] == c) out.push_back(pack(i + 1, e));
      if (e < d_) {
        out.push_back(pack(i, e + 1));                  // extra character
        if (i < n_) out.push_back(pack(i + 1, e + 1));  // substitution
      }
    }
    close(&out);
    return reduce(out);
  }

  bool accepting(const PosSet& closed) const {
    for (Pos p : closed) {
      // Each unread query character costs one deletion. With three characters and distance 1,
      // (2,0) accepts and (1,0) does not.
      if ((n_ - pos_i(p)) + pos_e(p) <= d_) return true;
    }
    return false;
  }

  uint32_t char_at(uint32_t i) const { return q_[i]; }
  uint32_t size() const { return n_; }

 private:
  // Must stay declared before n_: members are initialized in declaration order, and n_ is taken
  // from q_.size().
  std::vector<uint32_t> q_;
  uint32_t n_;
  uint32_t d_;
};

std::vector<uint32_t> decode_chars(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    int32_t cp;
    const size_t len = next_code_point(s, &cp);
    if (cp < 0) {
      for (size_t k = 0; k < len; ++k) {
        out.push_back(LevenshteinAutomaton::invalid_byte_char(static_cast<uint8_t>(s[k])));
      }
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
  // Edits have the low 8 bits of a Pos and the query position the upper 24; this limit and the one
  // on the query size keep both in range.
  if (distance > 255) return std::nullopt;
  Builder b(decode_chars(query), distance);
  if (b.size() >= (1u << 24) - 1) return std::nullopt;
  LevenshteinAutomaton aut;
  std::vector<PosSet> sets;
  absl::flat_hash_map<PosSet, uint32_t> ids;
  auto intern = [&](PosSet set) -> std::optional<uint32_t> {
    // The empty set gets no id, so the dead state does not count toward max_states.
    if (set.empty()) return kDead;
    auto it = ids.find(set);
    if (it != ids.end()) return it->second;
    if (sets.size() >= max_states) return std::nullopt;
    const auto id = static_cast<uint32_t>(sets.size());
    ids.emplace(set, id);
    sets.push_back(std::move(set));
    return id;
  };
  PosSet start{pack(0, 0)};
  b.close(&start);
  if (!intern(b.reduce(start))) return std::nullopt;
  absl::InlinedVector<uint32_t, 16> chars;
  // intern appends to sets during this loop, hence the index and the copy of the current set. One
  // state is pushed per pass, so a state's index equals its set's id.
  for (size_t s = 0; s < sets.size(); ++s) {
    PosSet closed = sets[s];
    b.close(&closed);
    chars.clear();
    for (Pos p : closed) {
      if (pos_i(p) < b.size()) chars.push_back(b.char_at(pos_i(p)));
    }
    std::sort(chars.begin(), chars.end());
    chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
    State st;
    st.accepting = b.accepting(closed);
    // Edges are appended only for the current state, so they form the contiguous range that step
    // scans.
    st.first_edge = static_cast<uint32_t>(aut.edges_.size());
    for (uint32_t c : chars) {
      auto to = intern(b.next(closed, c, false));
      if (!to) return std::nullopt;
      aut.edges_.emplace_back(c, *to);
    }
    st.edge_count = static_cast<uint32_t>(aut.edges_.size()) - st.first_edge;
    // The flag makes next ignore its character argument, so the 0 does not match a U+0000 in the
    // query.
    auto other = intern(b.next(closed, 0, true));
    if (!other) return std::nullopt;
    st.other = *other;
    aut.states_.push_back(st);
  }
  return aut;
}

}  // namespace velkora::search
