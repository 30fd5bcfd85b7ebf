// The score arms of the step executor: VectorNear and SortByVector (through
// the field's vector graph, or exactly over the candidates) and SortByExpr.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "absl/container/flat_hash_set.h"
#include "bm25/index.h"
#include "query/executor_arms.h"
#include "query/member_reader.h"
#include "query/score_eval.h"
#include "vector/distance.h"
#include "vector/hnsw_graph.h"
#include "util/interrupt.h"

namespace velkora::query {
namespace {

// A candidate without a stored vector sorts after every scored one.
constexpr float kNoVector = std::numeric_limits<float>::max();

struct Scored {
  float score;
  uint64_t key;  // node id (VectorNear) or position (SortByVector)
};

// Ascending score; equal scores by key, so the order is the same every run.
bool by_score(const Scored& a, const Scored& b) {
  return a.score < b.score || (a.score == b.score && a.key < b.key);
}

// Whether all eight scores are above the bound (a NaN is not).
bool all_above(const float* scores, float bound) {
#if defined(__SSE2__)
  const __m128 b = _mm_set1_ps(bound);
  const __m128 lo = _mm_cmpgt_ps(_mm_loadu_ps(scores), b);
  const __m128 hi = _mm_cmpgt_ps(_mm_loadu_ps(scores + 4), b);
  return _mm_movemask_ps(_mm_and_ps(lo, hi)) == 0xF;
#else
  bool above = true;
  for (size_t j = 0; j < 8; ++j) above &= scores[j] > bound;
  return above;
#endif
}

// The k smallest (distance, id) pairs offered, in a bounded max-heap.
// With `dedupe`, an id offered again is not taken twice.
class NearestK {
 public:
  NearestK(size_t k, bool dedupe) : k_(k), dedupe_(dedupe) { heap_.reserve(std::min<size_t>(k, 1 << 16) + 1); }

  // Most offers of a long scan lose to the furthest kept: that test is
  // inline, the rest is not.
  void offer(float dist, uint64_t id) {
    if (heap_.size() == k_ && !by_score(Scored{dist, id}, heap_.front())) return;
    take(dist, id);
  }

  // offer(scores[i], key(pos[i])) for i < n, in order; eights that all lose
  // to the furthest kept are passed over at once. No score may be NaN.
  template <class Key>
  void offer_block(const size_t* pos, const float* scores, size_t n, const Key& key) {
    for (size_t i = 0; i < n; ++i) {
      if (heap_.size() == k_) {
        const float bound = heap_.front().score;
        while (i + 8 <= n && all_above(scores + i, bound)) i += 8;
        if (i == n) return;
      }
      offer(scores[i], key(pos[i]));
    }
  }

  // The ids, nearest first.
  std::vector<uint64_t> take_sorted() {
    std::sort_heap(heap_.begin(), heap_.end(), by_score);
    std::vector<uint64_t> ids;
    ids.reserve(heap_.size());
    for (const Scored& s : heap_) ids.push_back(s.key);
    return ids;
  }

 private:
  __attribute__((noinline)) void take(float dist, uint64_t id) {
    const Scored s{dist, id};
    if (heap_.size() < k_) {
      if (dedupe_ && !members_.insert(id).second) return;
      heap_.push_back(s);
      std::push_heap(heap_.begin(), heap_.end(), by_score);
      return;
    }
    if (!by_score(s, heap_.front())) return;
    if (dedupe_) {
      if (!members_.insert(id).second) return;
      members_.erase(heap_.front().key);
    }
    std::pop_heap(heap_.begin(), heap_.end(), by_score);
    heap_.back() = s;
    std::push_heap(heap_.begin(), heap_.end(), by_score);
  }

  size_t k_;
  bool dedupe_;
  std::vector<Scored> heap_;  // the furthest on top
  absl::flat_hash_set<uint64_t> members_;
};

sql::SqlStatus check_query_length(const core::CoreDB& db, const std::string& field, size_t n) {
  auto it = db.vector_stores.find(field);
  if (it == db.vector_stores.end() || it->second == nullptr || it->second->size() == 0) return {};
  const uint16_t dim = it->second->dim();
  if (dim == 0 || n == dim) return {};
  return sql::SqlError::invalid_value("vector has " + std::to_string(n) + " components; the field's vectors have " +
                                      std::to_string(dim));
}

// The graph's beam for k results: max(3k, 50), saturating.
size_t near_ef(size_t k) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  return k > kMax / 3 ? kMax : std::max<size_t>(3 * k, 50);
}

const storage::VectorStore* store_of(const core::CoreDB& db, const std::string& field) {
  auto it = db.vector_stores.find(field);
  return it == db.vector_stores.end() ? nullptr : it->second.get();
}

const vector::HnswGraph* graph_of(const core::CoreDB& db, const std::string& field) {
  auto it = db.hnsw_indexes.find(field);
  return it == db.hnsw_indexes.end() ? nullptr : it->second.get();
}

// The graph's measure for an ordering metric; none for L1.
std::optional<vector::SearchMetric> search_metric(VecMetric metric) {
  switch (metric) {
    case VecMetric::Cosine: return vector::SearchMetric::kCosine;
    case VecMetric::L2: return vector::SearchMetric::kL2;
    case VecMetric::Dot: return vector::SearchMetric::kDot;
    case VecMetric::L1: return std::nullopt;
  }
  return std::nullopt;
}

// A graph search whose beam admits only a share s of the nodes walks about
// this many nodes per beam slot, divided by s.
constexpr double kWalkPerBeamSlot = 30.0;

// Whether searching the graph for a beam of `ef` among `candidates` of its
// nodes is expected to cost less than measuring every candidate.
bool graph_pays(const vector::HnswGraph& g, size_t candidates, size_t ef) {
  const double n = static_cast<double>(g.size());
  if (!g.entry_point() || candidates == 0) return false;
  const double c = static_cast<double>(candidates);
  return c >= n || c * c >= kWalkPerBeamSlot * static_cast<double>(ef) * n;
}

// Measures candidates by one ordering metric, a block at a time: the
// vectors of a block are looked up (and, out of the store's order, fetched)
// while the block before is measured by one batch kernel. Each score is
// exactly the single measure's (CosineQuery, l2_squared, -dot_product,
// l1_distance).
class CandidateScores {
 public:
  CandidateScores(const storage::VectorStore& store, vector::VectorView query, VecMetric metric)
      : store_(store), query_(query), metric_(metric), len_(std::min<size_t>(query.size(), store.dim())) {
    // Cosine batches need the stored vectors at least as long as the query
    // (a shorter one compares a prefix of it); L1 has no batch.
    batch_ = metric != VecMetric::L1 && (metric != VecMetric::Cosine || store.dim() >= query.size());
    if (metric == VecMetric::Cosine) query_root_ = std::sqrt(vector::norm_sq(query));
  }

  // Calls emit(positions, scores, count) for the candidates with a vector,
  // a block at a time, positions ascending.
  template <class Emit>
  void run(std::span<const uint64_t> cands, const Emit& emit) {
    const size_t n = cands.size();
    Block blocks[2];
    resolve(cands, 0, &blocks[0]);
    for (size_t start = 0, b = 0; start < n; start += kBlock, b ^= 1) {
      if (start + kBlock < n) {
        resolve(cands, start + kBlock, &blocks[b ^ 1]);
        // The kernels fetch a few vectors ahead within their block; the
        // first few of the next block are asked for here.
        fetch_head(blocks[b ^ 1]);
      }
      measure(blocks[b]);
      if (blocks[b].filled > 0) emit(blocks[b].pos, a_, blocks[b].filled);
    }
  }

 private:
  static constexpr size_t kBlock = 256;
  struct Block {
    size_t filled = 0;
    const float* vecs[kBlock];
    size_t pos[kBlock];
  };

  void fetch_head(const Block& block) const {
    for (size_t i = 0; i < std::min<size_t>(block.filled, vector::kBatchAhead); ++i) {
      vector::fetch_vector(block.vecs[i], store_.dim());
    }
  }

  void resolve(std::span<const uint64_t> cands, size_t start, Block* block) {
    const size_t end = std::min(cands.size(), start + kBlock);
    // Out of order, the map entries of the block after this one are asked
    // for now.
    if (!in_order_) {
      for (size_t i = end; i < std::min(cands.size(), end + kBlock); ++i) store_.prefetch(cands[i]);
    }
    block->filled = 0;
    bool in_order = true;
    const size_t dim = store_.dim();
    for (size_t i = start; i < end;) {
      // Candidates in the store's order need no look-up, and their vectors
      // stream in without help.
      const size_t run = store_.run_from(cursor_, cands.subspan(i, end - i));
      if (run > 0) {
        const float* v = store_.at_place(cursor_);
        const size_t* const last = block->pos + block->filled + run;
        for (size_t* p = block->pos + block->filled; p != last; ++p) *p = i++;
        for (size_t j = 0; j < run; ++j) block->vecs[block->filled + j] = v + j * dim;
        block->filled += run;
        cursor_ += run;
        continue;
      }
      const std::optional<vector::VectorView> v = store_.get_next(cands[i], &cursor_);
      in_order = false;
      if (v) {
        vector::prefetch_vector_once(*v);
        block->vecs[block->filled] = v->data();
        block->pos[block->filled++] = i;
      }
      ++i;
    }
    in_order_ = in_order;
  }

  // The scores of the block into a_.
  void measure(const Block& block) {
    const size_t n = block.filled;
    const size_t dim = store_.dim();
    if (!batch_) {
      const vector::CosineQuery cosine(query_);
      for (size_t i = 0; i < n; ++i) {
        const vector::VectorView v(block.vecs[i], dim);
        a_[i] = metric_ == VecMetric::L1 ? vector::l1_distance(query_, v) : cosine(v);
      }
      return;
    }
    switch (metric_) {
      case VecMetric::Cosine:
        vector::dot_norm_batch(query_.data(), block.vecs, n, len_, a_, b_);
        vector::cosine_from_sums_batch(a_, b_, n, query_root_, len_, a_);
        return;
      case VecMetric::L2:
        vector::l2_batch(query_.data(), block.vecs, n, len_, a_);
        return;
      case VecMetric::Dot:
        vector::dot_batch(query_.data(), block.vecs, n, len_, a_);
        for (size_t i = 0; i < n; ++i) a_[i] = -a_[i];
        return;
      case VecMetric::L1: return;
    }
  }

  const storage::VectorStore& store_;
  vector::VectorView query_;
  VecMetric metric_;
  size_t len_;
  bool batch_ = true;
  float query_root_ = 0.0f;
  uint64_t cursor_ = 0;
  bool in_order_ = true;
  float a_[kBlock];
  float b_[kBlock];
};

// The vector scores of the candidates only, per vector term whose field has
// a store; candidates without a vector get no entry (missing_vector_score).
VectorTables candidate_vector_tables(const core::CoreDB& db, const ScoreExpr& expr,
                                     std::span<const uint64_t> cands) {
  VectorKeys keys;
  gather_vector_keys(expr, &keys);
  VectorTables tables;
  for (const VectorKey& key : keys) {
    const storage::VectorStore* store = store_of(db, key.field);
    if (store == nullptr) continue;
    const vector::VectorView q(key.query);
    absl::flat_hash_map<uint64_t, float>& table = tables[key];
    table.reserve(cands.size());
    for (uint64_t id : cands) {
      if (auto v = store->get(id)) table.try_emplace(id, vector_score(key.metric, q, *v));
    }
  }
  return tables;
}

// The beam for k results by `metric`. The largest dot products are found
// less surely than the nearest by the other measures with the same beam,
// even among vectors of about one length: it is twice as wide.
size_t graph_ef(std::optional<VecMetric> metric, size_t k) {
  const size_t ef = near_ef(k);
  if (metric != VecMetric::Dot) return ef;
  return ef > std::numeric_limits<size_t>::max() / 2 ? ef : 2 * ef;
}

// The k nearest of the candidates by cosine distance, measured exactly; a
// repeated candidate counts once.
std::vector<uint64_t> exact_near(const storage::VectorStore& store, vector::VectorView query, size_t k,
                                 std::span<const uint64_t> cands) {
  NearestK best(k, true);
  CandidateScores(store, query, VecMetric::Cosine).run(cands, [&](const size_t* pos, const float* d, size_t n) {
    best.offer_block(pos, d, n, [cands](size_t i) { return cands[i]; });
  });
  return best.take_sorted();
}

// The first `limit` candidates in the order of their distances by `metric`
// (ties by position; without a vector: kNoVector), measured exactly in one
// pass through a bounded heap. None when NaN scores leave no more than
// `limit` candidates that are numbers: then every candidate is ordered.
std::optional<std::vector<uint64_t>> exact_head(const storage::VectorStore& store, vector::VectorView query,
                                                VecMetric metric, size_t limit, std::span<const uint64_t> cands) {
  NearestK head(limit, false);
  size_t nans = 0;
  size_t next = 0;
  CandidateScores(store, query, metric).run(cands, [&](const size_t* pos, const float* d, size_t n) {
    size_t block_nans = 0;
    for (size_t i = 0; i < n; ++i) block_nans += std::isnan(d[i]);
    if (block_nans == 0 && pos[0] == next && pos[n - 1] == next + n - 1) {
      head.offer_block(pos, d, n, [](size_t i) { return uint64_t{i}; });
      next += n;
      return;
    }
    nans += block_nans;
    for (size_t i = 0; i < n; ++i) {
      for (; next < pos[i]; ++next) head.offer(kNoVector, next);
      next = pos[i] + 1;
      if (!std::isnan(d[i])) head.offer(d[i], pos[i]);
    }
  });
  for (; next < cands.size(); ++next) head.offer(kNoVector, next);
  if (limit >= cands.size() - nans) return std::nullopt;
  std::vector<uint64_t> order = head.take_sorted();
  for (uint64_t& i : order) i = cands[i];
  return order;
}

}  // namespace

bool graph_answers(const core::CoreDB& db, const std::string& field, std::optional<VecMetric> metric, size_t k,
                   size_t candidates) {
  if (metric && !search_metric(*metric)) return false;
  const vector::HnswGraph* g = graph_of(db, field);
  return g != nullptr && store_of(db, field) != nullptr && graph_pays(*g, candidates, graph_ef(metric, k));
}

std::optional<std::vector<uint64_t>> graph_nearest(const core::CoreDB& db, const std::string& field,
                                                   vector::VectorView query, std::optional<VecMetric> metric,
                                                   size_t k, size_t candidates,
                                                   absl::FunctionRef<bool(uint64_t)> keep) {
  if (!graph_answers(db, field, metric, k, candidates)) return std::nullopt;
  const vector::SearchMetric by = metric ? *search_metric(*metric) : vector::SearchMetric::kCosine;
  const vector::HnswGraph& g = *graph_of(db, field);
  const storage::VectorStore& store = *store_of(db, field);
  const size_t ef = graph_ef(metric, k);
  const size_t want = std::min(k, candidates);
  std::vector<uint64_t> ids;
  ids.reserve(want);
  constexpr size_t kNoBudget = std::numeric_limits<size_t>::max();
  // When nearly every node is a candidate, the beam of a search that keeps
  // every node holds k candidates too, and only its head is tested: as many
  // as are asked for and nodes that may be no candidate.
  if (candidates >= g.size() - g.size() / 8) {
    const size_t others = g.size() > candidates ? g.size() - candidates : 0;
    const size_t asked = others > ef || want > ef - others ? ef : want + others;
    for (const vector::Cand& c : g.search_by(query, store, asked, ef, by)) {
      if (ids.size() == want) break;
      if (keep(c.id)) ids.push_back(c.id);
    }
    if (ids.size() == want) return ids;
    ids.clear();
  }
  // Past twice the exact scan's cost the scan is cheaper after all.
  const size_t budget = candidates > kNoBudget / 4 ? candidates : 2 * candidates + 1024;
  std::optional<std::vector<vector::Cand>> found = g.search_where(query, store, k, ef, by, keep, budget);
  // Fewer than asked: the candidates the graph reaches are too few.
  if (!found || found->size() < want) return std::nullopt;
  for (const vector::Cand& c : *found) ids.push_back(c.id);
  return ids;
}

void sort_by_expr(const core::CoreDB& db, const Step::SortByExpr& step, std::optional<uint64_t> limit,
                  const Bm25Carry& carry, std::vector<uint64_t>* cands) {
  const size_t n = cands->size();
  if (n < 2) return;
  const VectorTables vectors = candidate_vector_tables(db, step.expr, *cands);
  // A bare BM25 term is scored straight from its index, without a table.
  const auto* bare = step.expr.get_if<ScoreExpr::Bm25>();
  Bm25Tables bm25;
  if (bare == nullptr) {
    Bm25Keys bm25_keys;
    gather_bm25_keys(step.expr, &bm25_keys);
    bm25 = bm25_tables(db, bm25_keys, bm25::kNoLimit);
  }

  MemberNeeds needs;
  std::vector<std::string> members;
  score_expr_members(step.expr, &members);
  for (const std::string& name : members) needs.add_member(name);

  struct Keyed {
    double score;
    uint64_t id;
  };
  std::vector<Keyed> scored;
  scored.reserve(n);
  const json::Value no_payload;
  if (bare != nullptr) {
    const bool carried = carry.step != nullptr && carry.step->field == bare->field &&
                         carry.step->query == bare->query && carry.scores.size() == n;
    for (size_t i = 0; i < n; ++i) scored.push_back({carried ? carry.scores[i] : 0.0, (*cands)[i]});
    const bm25::Bm25Index* index = carried ? nullptr : bm25_index(db, bare->field);
    if (index != nullptr) index->score_each(bare->query, *cands, [&](size_t i, double s) { scored[i].score = s; });
  } else if (needs.names().empty()) {
    for (uint64_t id : *cands) {
      scored.push_back({eval_score(step.expr, id, no_payload, db, bm25, vectors), id});
    }
  } else {
    MemberReader rows(db, *cands, needs);
    for (size_t i = 0; i < n; ++i) {
      if (interrupt::poll(interrupt::kDoc)) return;
      const uint64_t id = (*cands)[i];
      const json::Value* row = rows.row(i);
      scored.push_back({eval_score(step.expr, id, row ? *row : no_payload, db, bm25, vectors), id});
    }
  }

  // NaN is never less than another score: those candidates go last, in
  // their order, and equal scores keep theirs.
  auto nan_begin = std::stable_partition(scored.begin(), scored.end(),
                                         [](const Keyed& k) { return !std::isnan(k.score); });
  const bool ascending = step.ascending;
  const size_t numbers = static_cast<size_t>(nan_begin - scored.begin());
  if (limit && *limit < numbers) {
    // Only the head can reach the result: a partial sort that breaks ties
    // by list position gives the head of the stable sort.
    std::vector<size_t> order(numbers);
    for (size_t i = 0; i < numbers; ++i) order[i] = i;
    const auto head = order.begin() + static_cast<std::ptrdiff_t>(*limit);
    std::partial_sort(order.begin(), head, order.end(), [ascending, &scored](size_t a, size_t b) {
      const double x = scored[a].score;
      const double y = scored[b].score;
      if (x != y) return ascending ? x < y : y < x;
      return a < b;
    });
    cands->resize(*limit);
    for (size_t i = 0; i < *limit; ++i) (*cands)[i] = scored[order[i]].id;
    return;
  }
  std::stable_sort(scored.begin(), nan_begin, [ascending](const Keyed& a, const Keyed& b) {
    return ascending ? a.score < b.score : b.score < a.score;
  });
  for (size_t i = 0; i < n; ++i) (*cands)[i] = scored[i].id;
}

// GCC takes the store iterators' absl members for uninitialized when copied.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void vector_near(const core::CoreDB& db, const Step::VectorNear& step, bool seeded,
                 std::vector<uint64_t>* cands) {
  const storage::VectorStore* store = store_of(db, step.field);
  if (store == nullptr || step.k == 0) {
    cands->clear();
    return;
  }
  const vector::VectorView query(step.query);
  const size_t k = clamp_count(step.k);
  if (!seeded) {
    if (auto g = db.hnsw_indexes.find(step.field); g != db.hnsw_indexes.end() && g->second != nullptr) {
      *cands = g->second->search(query, *store, k, near_ef(k));
      return;
    }
    NearestK best(k, false);
    const vector::CosineQuery distance(query);
    for (const auto& [id, v] : store->iter()) best.offer(distance(v), id);
    *cands = best.take_sorted();
    return;
  }
  if (graph_answers(db, step.field, std::nullopt, k, cands->size())) {
    const absl::flat_hash_set<uint64_t> members(cands->begin(), cands->end());
    auto found = graph_nearest(db, step.field, query, std::nullopt, k, members.size(),
                               [&members](uint64_t id) { return members.contains(id); });
    if (found) {
      *cands = std::move(*found);
      return;
    }
  }
  *cands = exact_near(*store, query, k, *cands);
}
#pragma GCC diagnostic pop

void sort_by_vector(const core::CoreDB& db, const Step::SortByVector& step, std::optional<uint64_t> limit,
                    std::vector<uint64_t>* cands) {
  const storage::VectorStore* store = store_of(db, step.field);
  if (store == nullptr || cands->size() < 2) return;
  const vector::VectorView query(step.query);
  if (limit && *limit < cands->size()) {
    const size_t k = static_cast<size_t>(*limit);
    if (graph_answers(db, step.field, step.metric, k, cands->size())) {
      const absl::flat_hash_set<uint64_t> members(cands->begin(), cands->end());
      // Only a repeat-free list keeps its length when the graph answers.
      auto found = members.size() != cands->size()
                       ? std::nullopt
                       : graph_nearest(db, step.field, query, step.metric, k, members.size(),
                                       [&members](uint64_t id) { return members.contains(id); });
      if (found) {
        *cands = std::move(*found);
        return;
      }
    }
  }
  const size_t n = cands->size();
  if (limit && *limit < n) {
    // Only the head of the order reaches the result (a Take follows).
    if (auto head = exact_head(*store, query, step.metric, static_cast<size_t>(*limit), *cands)) {
      *cands = std::move(*head);
      return;
    }
  }
  std::vector<float> scores(n, kNoVector);
  CandidateScores(*store, query, step.metric).run(*cands, [&scores](const size_t* pos, const float* d, size_t n) {
    for (size_t i = 0; i < n; ++i) scores[pos[i]] = d[i];
  });
  std::vector<Scored> scored;
  scored.reserve(n);
  for (size_t i = 0; i < n; ++i) scored.push_back({scores[i], i});
  // A NaN score (L2 or Dot over NaN components) is never less than another:
  // those candidates go last, in their order. Ties are broken by position.
  auto nan_begin = std::stable_partition(scored.begin(), scored.end(),
                                         [](const Scored& s) { return !std::isnan(s.score); });
  std::sort(scored.begin(), nan_begin, by_score);
  std::vector<uint64_t> sorted;
  sorted.reserve(scored.size());
  for (const Scored& s : scored) sorted.push_back((*cands)[s.key]);
  *cands = std::move(sorted);
}

std::optional<std::vector<uint64_t>> exact_nearest(const core::CoreDB& db, const Step& step,
                                                   std::optional<uint64_t> limit,
                                                   std::span<const uint64_t> members) {
  if (const auto* near = step.get_if<Step::VectorNear>()) {
    const storage::VectorStore* store = store_of(db, near->field);
    if (store == nullptr || near->k == 0) return std::vector<uint64_t>{};
    return exact_near(*store, vector::VectorView(near->query), clamp_count(near->k), members);
  }
  if (const auto* sort = step.get_if<Step::SortByVector>()) {
    const storage::VectorStore* store = store_of(db, sort->field);
    if (store == nullptr || !limit || *limit >= members.size() || members.size() < 2) return std::nullopt;
    return exact_head(*store, vector::VectorView(sort->query), sort->metric, static_cast<size_t>(*limit), members);
  }
  return std::nullopt;
}

sql::SqlStatus check_query_vectors(const core::CoreDB& db, const ScoreExpr& expr) {
  VectorKeys keys;
  gather_vector_keys(expr, &keys);
  for (const VectorKey& k : keys) VK_RETURN_IF_ERROR(check_query_length(db, k.field, k.query.size()));
  return {};
}

sql::SqlStatus check_query_vectors(const core::CoreDB& db, std::span<const Step> steps) {
  for (const Step& step : steps) {
    sql::SqlStatus st = std::visit(
        [&db](const auto& s) -> sql::SqlStatus {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, Step::VectorNear> || std::is_same_v<T, Step::SortByVector>) {
            return check_query_length(db, s.field, s.query.size());
          } else if constexpr (std::is_same_v<T, Step::SortByExpr>) {
            return check_query_vectors(db, s.expr);
          } else if constexpr (std::is_same_v<T, Step::ScoreProject>) {
            for (const ScoreItem& item : s.items) VK_RETURN_IF_ERROR(check_query_vectors(db, item.expr));
            return {};
          } else if constexpr (std::is_same_v<T, Step::WhereNot>) {
            return check_query_vectors(db, std::span<const Step>(&*s.step, 1));
          } else if constexpr (std::is_same_v<T, Step::WhereOr>) {
            for (const auto& branch : s.branches) VK_RETURN_IF_ERROR(check_query_vectors(db, branch));
            return {};
          } else if constexpr (std::is_same_v<T, Step::Intersect> || std::is_same_v<T, Step::Union> ||
                               std::is_same_v<T, Step::Subtract> || std::is_same_v<T, Step::Having>) {
            return check_query_vectors(db, s.steps);
          } else {
            return {};
          }
        },
        step.variant());
    VK_RETURN_IF_ERROR(std::move(st));
  }
  return {};
}

}  // namespace velkora::query
