#include "storage/edge_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace velkora::storage {
namespace {

using Lists = std::vector<std::vector<EdgeRec>>;

OwnedLists owned(const Lists& lists) {
  OwnedLists out;
  for (const auto& l : lists) out.add(l);
  return out;
}

// The outgoing and incoming lists that adding the edges of `out` in `order`
// one by one gives.
std::pair<Lists, Lists> relink(const OwnedLists& out, const std::vector<EdgeAt>& order, size_t n) {
  Lists fwd(n), rev(n);
  for (const EdgeAt& at : order) {
    const EdgeRec& e = out.entries[at.entry];
    fwd[at.source].push_back(e);
    rev[e.target].push_back({at.source, e.type_idx, e.meta_idx});
  }
  return {fwd, rev};
}

// Lists as an edge store builds them: links (parallel ones too, with and
// without a meta index), unlinks of every edge of a (source, target, type)
// and removals of a node's edges, in random order.
std::pair<Lists, Lists> random_lists(std::mt19937_64& rng, size_t n) {
  Lists fwd(n), rev(n);
  uint32_t meta = 0;
  for (int step = 0; step < 400; ++step) {
    const uint64_t a = rng() % n, b = rng() % n;
    const auto type = static_cast<uint32_t>(rng() % 3);
    const uint32_t kind = rng() % 10;
    if (kind < 7) {
      const uint32_t m = rng() % 2 ? meta++ : kNoIndex;
      fwd[a].push_back({b, type, m});
      rev[b].push_back({a, type, m});
    } else if (kind < 9) {
      std::erase_if(fwd[a], [&](const EdgeRec& e) { return e.target == b && e.type_idx == type; });
      std::erase_if(rev[b], [&](const EdgeRec& e) { return e.target == a && e.type_idx == type; });
    } else {
      for (const EdgeRec& e : fwd[a]) std::erase_if(rev[e.target], [&](const EdgeRec& x) { return x.target == a; });
      for (const EdgeRec& e : rev[a]) std::erase_if(fwd[e.target], [&](const EdgeRec& x) { return x.target == a; });
      fwd[a].clear();
      rev[a].clear();
    }
  }
  return {fwd, rev};
}

TEST(EdgeOrder, RelinkingGivesBackBothListsOfRandomGraphs) {
  std::mt19937_64 rng(7);
  for (int graph = 0; graph < 200; ++graph) {
    const size_t n = 1 + rng() % 12;
    const auto [fwd, rev] = random_lists(rng, n);
    const OwnedLists out = owned(fwd);
    const std::vector<EdgeAt> order = interleave_edges(out, owned(rev));
    ASSERT_EQ(order.size(), out.entries.size());
    const auto [fwd2, rev2] = relink(out, order, n);
    ASSERT_EQ(fwd2, fwd) << "graph " << graph;
    ASSERT_EQ(rev2, rev) << "graph " << graph;
  }
}

// Lists of earlier files are sorted by neighbour; they still merge.
TEST(EdgeOrder, SortedListsMerge) {
  std::mt19937_64 rng(8);
  auto by_target = [](const EdgeRec& x, const EdgeRec& y) { return x.target < y.target; };
  for (int graph = 0; graph < 50; ++graph) {
    const size_t n = 1 + rng() % 12;
    auto [fwd, rev] = random_lists(rng, n);
    for (auto& l : fwd) std::stable_sort(l.begin(), l.end(), by_target);
    for (auto& l : rev) std::stable_sort(l.begin(), l.end(), by_target);
    const OwnedLists out = owned(fwd);
    const auto [fwd2, rev2] = relink(out, interleave_edges(out, owned(rev)), n);
    ASSERT_EQ(fwd2, fwd);
    ASSERT_EQ(rev2, rev);
  }
}

// Incoming lists that do not match (damaged, missing, or naming owners out
// of range): every outgoing entry still comes once, each source's in order.
TEST(EdgeOrder, MismatchedListsKeepEveryEntryOnce) {
  const Lists fwd = {{{1, 0, kNoIndex}, {2, 0, 5}, {9, 1, kNoIndex}}, {{0, 0, kNoIndex}}, {}};
  for (const Lists& rev : {Lists{}, Lists{{}, {{0, 0, kNoIndex}}, {}}, Lists{{{7, 0, 0}}, {{0, 1, 5}}, {{0, 0, 5}}},
                           Lists{{{1, 0, kNoIndex}}, {}, {}}}) {
    const OwnedLists out = owned(fwd);
    const std::vector<EdgeAt> order = interleave_edges(out, owned(rev));
    ASSERT_EQ(order.size(), 4u);
    const auto [fwd2, rev2] = relink(out, order, 10);
    EXPECT_EQ(fwd2[0], fwd[0]);
    EXPECT_EQ(fwd2[1], fwd[1]);
  }
  EXPECT_TRUE(interleave_edges(OwnedLists{}, OwnedLists{}).empty());
}

}  // namespace
}  // namespace velkora::storage
