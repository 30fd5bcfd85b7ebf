#include "storage/edge_order.h"

namespace velkora::storage {

void OwnedLists::add(std::span<const EdgeRec> list) {
  entries.insert(entries.end(), list.begin(), list.end());
  offsets.push_back(entries.size());
}

std::vector<EdgeAt> interleave_edges(const OwnedLists& out, const OwnedLists& in) {
  const uint64_t sources = out.owners();
  const uint64_t targets = in.owners();
  // The next entry of each list not yet placed.
  std::vector<uint64_t> next_out(out.offsets.begin(), out.offsets.end() - 1);
  std::vector<uint64_t> next_in(in.offsets.begin(), in.offsets.end() - 1);

  // Whether the head of source s's list also heads its target's list.
  auto ready = [&](uint64_t s) {
    if (next_out[s] == out.offsets[s + 1]) return false;
    const EdgeRec& e = out.entries[next_out[s]];
    if (e.target >= targets || next_in[e.target] == in.offsets[e.target + 1]) return false;
    const EdgeRec& back = in.entries[next_in[e.target]];
    return back.target == s && back.type_idx == e.type_idx && back.meta_idx == e.meta_idx;
  };

  std::vector<EdgeAt> order;
  order.reserve(out.entries.size());
  std::vector<uint64_t> stack;
  for (uint64_t s = 0; s < sources; ++s) {
    if (ready(s)) stack.push_back(s);
  }
  // Placing a head uncovers at most two new heads: the source's next entry
  // and the target's next entry (whose source is then checked). A source
  // may stand on the stack twice; a stale one is skipped.
  while (!stack.empty()) {
    const uint64_t s = stack.back();
    stack.pop_back();
    if (!ready(s)) continue;
    const uint64_t t = out.entries[next_out[s]].target;
    order.push_back({s, next_out[s]++});
    ++next_in[t];
    if (ready(s)) stack.push_back(s);
    if (next_in[t] != in.offsets[t + 1]) {
      const uint64_t other = in.entries[next_in[t]].target;
      if (other != s && other < sources && ready(other)) stack.push_back(other);
    }
  }
  if (order.size() != out.entries.size()) {
    for (uint64_t s = 0; s < sources; ++s) {
      for (uint64_t i = next_out[s]; i < out.offsets[s + 1]; ++i) order.push_back({s, i});
    }
  }
  return order;
}

}  // namespace velkora::storage
