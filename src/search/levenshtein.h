// A deterministic Levenshtein automaton over Unicode characters: it accepts
// exactly the strings within a given edit distance of a query (insertion,
// deletion and substitution of one character cost 1 each).
//
// States are sets of (query position, edits used) pairs with subsumed pairs
// removed, built eagerly by subset construction. From a state only the
// query characters at its positions lead somewhere special; every other
// character takes the state's shared "other" edge.
#ifndef VELKORA_SEARCH_LEVENSHTEIN_H_
#define VELKORA_SEARCH_LEVENSHTEIN_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace velkora::search {

class LevenshteinAutomaton {
 public:
  static constexpr uint32_t kDead = UINT32_MAX;
  static constexpr size_t kMaxStates = 10000;

  // The automaton of `query` (UTF-8; a byte outside a valid sequence is one
  // character of its own) and `distance`; none when it would need more than
  // `max_states` states.
  static std::optional<LevenshteinAutomaton> build(std::string_view query, uint32_t distance,
                                                   size_t max_states = kMaxStates);

  // Code point of a byte that is not part of a valid UTF-8 sequence: above
  // the Unicode range, so it equals only the same invalid byte.
  static constexpr uint32_t invalid_byte_char(uint8_t b) { return 0x110000u + b; }

  uint32_t start() const { return 0; }
  // The state after reading `c` in `state` (not kDead); kDead when no
  // continuation can be accepted any more.
  uint32_t step(uint32_t state, uint32_t c) const {
    const State& s = states_[state];
    for (uint32_t k = s.first_edge; k < s.first_edge + s.edge_count; ++k) {
      if (edges_[k].first == c) return edges_[k].second;
    }
    return s.other;
  }
  bool accepts(uint32_t state) const { return states_[state].accepting; }
  size_t state_count() const { return states_.size(); }

 private:
  struct State {
    uint32_t first_edge = 0;
    uint32_t edge_count = 0;
    uint32_t other = kDead;
    bool accepting = false;
  };
  std::vector<State> states_;
  std::vector<std::pair<uint32_t, uint32_t>> edges_;  // (character, target)
};

}  // namespace velkora::search

#endif  // VELKORA_SEARCH_LEVENSHTEIN_H_
