// One order of all edges that keeps both adjacency orders of a graph.
//
// A graph's edges are listed twice: per source (outgoing lists) and per
// target (incoming lists), each list in the order its edges were added.
// Adding the edges again one by one in the order `interleave_edges` gives
// rebuilds both kinds of lists exactly: the order is a merge of all lists
// in which every edge comes after the one before it in its outgoing list
// and after the one before it in its incoming list (the order they were
// first added is one such merge).
#ifndef VELKORA_STORAGE_EDGE_ORDER_H_
#define VELKORA_STORAGE_EDGE_ORDER_H_

#include <cstdint>
#include <span>
#include <vector>

#include "storage/topology.h"

namespace velkora::storage {

// The lists of owners 0 .. n - 1 back to back: owner i's entries are
// entries[offsets[i], offsets[i + 1]). An entry names the other end (the
// target in an outgoing list, the source in an incoming one), the edge type
// and the meta index; an edge is the same in both lists when these agree.
struct OwnedLists {
  std::vector<uint64_t> offsets{0};
  std::vector<EdgeRec> entries;

  uint64_t owners() const { return offsets.size() - 1; }
  // Appends the next owner's list.
  void add(std::span<const EdgeRec> list);
};

// One outgoing entry: its owner (the source) and its index in `entries`.
struct EdgeAt {
  uint64_t source;
  uint64_t entry;
};

// Every entry of `out` once, in an order that keeps each list of `out` and
// of `in` in order. Entries that no such order can place (lists that do not
// describe the same edges) follow at the end, by owner and list order.
// Linear in the number of entries. Polls the interrupt: a stopped call gets
// an empty order.
std::vector<EdgeAt> interleave_edges(const OwnedLists& out, const OwnedLists& in);

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_EDGE_ORDER_H_
