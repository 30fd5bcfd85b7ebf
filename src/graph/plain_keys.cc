/*
 * Decides from node keys alone, with no payload read here, whether the `_key` members of a set of
 * nodes are distinct. Nodes are added one at a time and grouped by key prefix; one that cannot be
 * judged this way makes the answer false for good, and later ones are ignored.
 */
#include "graph/plain_keys.h"

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "core/core_db.h"
#include "util/interrupt.h"

namespace velkora::query {

void PlainKeys::add(const core::NodeData& d, bool object) {
  if (!plain_) return;
  if (!object || !d.plain_key) {
    plain_ = false;
    return;
  }
  const std::string_view key(d.slug);
  const std::string_view text = d.key_part();
  // A view into the node's own slug: slug `a/7` with key part `7` gives `a/`.
  const std::string_view prefix = key.substr(0, key.size() - text.size());
  size_t p = 0;
  while (p < prefixes_.size() && prefixes_[p] != prefix) ++p;
  if (p == prefixes_.size()) {
    // A ninth prefix gives up, which also keeps `p` within uint8_t.
    if (p == kMaxPrefixes) {
      plain_ = false;
      return;
    }
    prefixes_.push_back(prefix);
    counts_.push_back(0);
  }
  ++counts_[p];
  prefix_of_.push_back(static_cast<uint8_t>(p));
  nodes_.push_back(&d);
}

void PlainKeys::reserve(size_t nodes) {
  prefix_of_.reserve(nodes);
  nodes_.reserve(nodes);
}

bool PlainKeys::distinct() const {
  if (!plain_) return false;
  // Also true when no node was added.
  if (prefixes_.size() <= 1) return true;
  // The texts under the other prefixes are compared with those under the
  // largest one and among themselves, by hash: equal hashes count as equal.
  const auto largest = static_cast<uint8_t>(std::max_element(counts_.begin(), counts_.end()) - counts_.begin());
  auto hash = [&](size_t i) { return absl::HashOf(nodes_[i]->key_part()); };
  absl::flat_hash_set<uint64_t> others;
  // Only the smaller groups are stored: counts 1000, 3 and 2 need room for 5 hashes.
  others.reserve(nodes_.size() - counts_[largest]);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (interrupt::poll(16)) return false;
    if (prefix_of_[i] != largest && !others.insert(hash(i)).second) return false;
  }
  // The largest group is only looked up, since its texts already differ from one another.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (interrupt::poll(16)) return false;
    if (prefix_of_[i] == largest && others.contains(hash(i))) return false;
  }
  return true;
}

}  // namespace velkora::query
