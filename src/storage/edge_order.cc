#include "storage/edge_order.h"

#include "util/interrupt.h"

namespace velkora::storage {

void OwnedLists::add(std::span<const EdgeRec> list) {
  entries.insert(entries.end(), list.begin(), list.end());
  offsets.push_back(entries.size());
}

std::vector<EdgeAt> interleave_edges(const OwnedLists& out, const OwnedLists& in) {
  const uint64_t sources = out.owners();
  const uint64_t targets = in.owners();
  // Per list: its next entry not yet placed and its end, side by side (the
  // incoming ones are met in random order).
  struct Cursor {
    uint64_t next;
    uint64_t end;
  };
  std::vector<Cursor> out_at(sources), in_at(targets);
  for (uint64_t s = 0; s < sources; ++s) out_at[s] = {out.offsets[s], out.offsets[s + 1]};
  for (uint64_t t = 0; t < targets; ++t) in_at[t] = {in.offsets[t], in.offsets[t + 1]};

  // Whether the head of source s's list also heads its target's list.
  auto ready = [&](uint64_t s) {
    const Cursor& o = out_at[s];
    if (o.next == o.end) return false;
    const EdgeRec& e = out.entries[o.next];
    if (e.target >= targets) return false;
    const Cursor& i = in_at[e.target];
    if (i.next == i.end) return false;
    const EdgeRec& back = in.entries[i.next];
    return back.target == s && back.type_idx == e.type_idx && back.meta_idx == e.meta_idx;
  };

  std::vector<EdgeAt> order;
  order.reserve(out.entries.size());
  // Sources whose head is ready. Placing a head uncovers at most two new
  // ones: the source's next entry, placed at once while ready, and the
  // target's next entry, whose source goes on the stack when it is ready
  // (otherwise its own list reaches the entry later, and places it then).
  std::vector<uint64_t> stack;
  auto drain = [&](uint64_t s) {
    while (ready(s)) {
      Cursor& o = out_at[s];
      Cursor& i = in_at[out.entries[o.next].target];
      order.push_back({s, o.next++});
      if (++i.next != i.end) {
        const uint64_t other = in.entries[i.next].target;
        if (other != s && other < sources && ready(other)) stack.push_back(other);
      }
    }
  };
  for (uint64_t s = 0; s < sources; ++s) {
    if (interrupt::poll(8)) return {};
    drain(s);
    while (!stack.empty()) {
      const uint64_t next = stack.back();
      stack.pop_back();
      drain(next);
    }
  }
  if (order.size() != out.entries.size()) {
    for (uint64_t s = 0; s < sources; ++s) {
      for (uint64_t i = out_at[s].next; i < out_at[s].end; ++i) order.push_back({s, i});
    }
  }
  return order;
}

}  // namespace velkora::storage
