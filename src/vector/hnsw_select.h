// Neighbour selection by the heuristic, shared by insertion and by the
// lists chosen again after removals. Included by the graph's sources only.
#ifndef VELKORA_VECTOR_HNSW_SELECT_H_
#define VELKORA_VECTOR_HNSW_SELECT_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "vector/distance.h"
#include "vector/hnsw_graph.h"

namespace velkora::vector {

// A candidate of neighbour selection: a node id or a slot, its distance to
// the base, its vector once read, and the root of its squared norm and its
// added component (kLifted) once taken (negative: not yet).
struct Item {
  uint64_t key;
  float dist;
  bool read = false;
  std::optional<VectorView> vec;
  float root = -1.0f;
  float lift = -1.0f;
};

inline float item_root(Item& it) {
  if (it.root < 0.0f) it.root = std::sqrt(norm_sq(*it.vec));
  return it.root;
}

// cosine_distance of two read items, each norm taken at most once.
inline float item_cosine(Item& a, Item& b) {
  if (a.vec->size() != b.vec->size()) return cosine_distance(*a.vec, *b.vec);
  return cosine_from_roots(dot_product(*a.vec, *b.vec), item_root(a), item_root(b), a.vec->size());
}

// The added component of a read item under kLifted with P = `top`.
inline float item_lift(Item& it, float top) {
  if (it.lift < 0.0f) it.lift = std::sqrt(std::max(0.0f, top - norm_sq(*it.vec)));
  return it.lift;
}

// Two vectors this near by cosine distance count as the same: equal
// vectors measure a little above 0 through their rounded norms.
constexpr float kSameCosine = 1e-6f;

// The linking distance of two read items.
struct ItemsApart {
  LinkMeasure link;
  float top;
  // The distance at or below which two items are the same vector.
  float same() const { return link == LinkMeasure::kCosine ? kSameCosine : 0.0f; }
  float operator()(Item& a, Item& b) const {
    switch (link) {
      case LinkMeasure::kCosine: return item_cosine(a, b);
      case LinkMeasure::kLifted: {
        const float gap = item_lift(a, top) - item_lift(b, top);
        return l2_squared(*a.vec, *b.vec) + gap * gap;
      }
    }
    return 0.0f;
  }
};

// The heuristic over `items`: its first `settled` items are kept as they
// are, the rest (ascending by distance) join while fewer than `cap` are
// kept. An item joins unless it has no vector (`load(item)` reads it when
// first needed) or a kept item is nearer to it than the base is, or is the
// same vector (at or below `same` by `apart`, which measures two read
// items). A list holds one of many equal vectors: links to the others
// would add no way anywhere, and lists full of them would hold searches
// among them. The keys kept, in order, go to `selected`.
template <class Load, class Apart>
void select_items(std::vector<Item>& items, size_t cap, size_t settled, const Load& load, const Apart& apart,
                  float same, std::vector<uint64_t>* selected) {
  thread_local std::vector<Item*> kept;
  kept.clear();
  selected->clear();
  for (size_t i = 0; i < items.size() && kept.size() < cap; ++i) {
    Item& c = items[i];
    if (!c.read) {
      load(c);
      c.read = true;
    }
    if (!c.vec) continue;
    bool keep = true;
    for (size_t j = 0; j < kept.size() && i >= settled; ++j) {
      const float d = apart(c, *kept[j]);
      if (d < c.dist || d <= same) {
        keep = false;
        break;
      }
    }
    if (keep) {
      kept.push_back(&c);
      selected->push_back(c.key);
    }
  }
}

}  // namespace velkora::vector

#endif  // VELKORA_VECTOR_HNSW_SELECT_H_
