// The score arms of the step executor: VectorNear by brute force over the
// field's vector store, SortByVector and SortByExpr.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "bm25/index.h"
#include "query/executor_arms.h"
#include "query/member_reader.h"
#include "query/score_eval.h"
#include "vector/distance.h"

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

const storage::VectorStore* store_of(const core::CoreDB& db, const std::string& field) {
  auto it = db.vector_stores.find(field);
  return it == db.vector_stores.end() ? nullptr : it->second.get();
}

float measure(VecMetric metric, vector::VectorView q, vector::VectorView v) {
  switch (metric) {
    case VecMetric::Cosine: return vector::cosine_distance(q, v);
    case VecMetric::L2: return vector::l2_squared(q, v);
    case VecMetric::Dot: return -vector::dot_product(q, v);
    case VecMetric::L1: return vector::l1_distance(q, v);
  }
  return kNoVector;
}

// Calls `f` on every term of the expression, operands left to right.
template <class F>
void walk(const ScoreExpr& e, F& f) {
  f(e);
  std::visit(
      [&f](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (requires { t.left; }) {
          walk(t.left.get(), f);
          walk(t.right.get(), f);
        } else if constexpr (std::is_same_v<T, ScoreExpr::Neg>) {
          walk(t.operand.get(), f);
        }
      },
      e.variant());
}

float vector_score(VecMetric metric, vector::VectorView q, vector::VectorView v) {
  switch (metric) {
    case VecMetric::Cosine: return 1.0f - vector::cosine_distance(q, v);
    case VecMetric::L2: return vector::l2_squared(q, v);
    case VecMetric::Dot: return vector::dot_product(q, v);
    case VecMetric::L1: return vector::l1_distance(q, v);
  }
  return 0.0f;
}

// The vector scores of the candidates only, per (metric, field) whose field
// has a store; candidates without a vector get no entry (scored 0.0).
VectorTables candidate_vector_tables(const core::CoreDB& db, const ScoreExpr& expr,
                                     std::span<const uint64_t> cands) {
  VectorKeys keys;
  gather_vector_keys(expr, &keys);
  VectorTables tables;
  for (const auto& [key, query] : keys) {
    const storage::VectorStore* store = store_of(db, key.second);
    if (store == nullptr) continue;
    const vector::VectorView q(query);
    absl::flat_hash_map<uint64_t, float>& table = tables[key];
    table.reserve(cands.size());
    for (uint64_t id : cands) {
      if (auto v = store->get(id)) table.try_emplace(id, vector_score(key.first, q, *v));
    }
  }
  return tables;
}

}  // namespace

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
  auto add_fields = [&needs](const ScoreExpr& e) {
    if (const auto* f = e.get_if<ScoreExpr::Field>()) needs.add_member(f->field);
  };
  walk(step.expr, add_fields);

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
  std::vector<Scored> scored;
  if (!seeded) {
    scored.reserve(store->size());
    for (const auto& [id, v] : store->iter()) scored.push_back({vector::cosine_distance(query, v), id});
  } else if (cands->size() < store->size()) {
    absl::flat_hash_set<uint64_t> seen;
    seen.reserve(cands->size());
    scored.reserve(cands->size());
    for (uint64_t id : *cands) {
      if (!seen.insert(id).second) continue;
      if (auto v = store->get(id)) scored.push_back({vector::cosine_distance(query, *v), id});
    }
  } else {
    const absl::flat_hash_set<uint64_t> wanted(cands->begin(), cands->end());
    scored.reserve(wanted.size());
    for (const auto& [id, v] : store->iter()) {
      if (wanted.contains(id)) scored.push_back({vector::cosine_distance(query, v), id});
    }
  }
  // Cosine distances are never NaN, so the order is total.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(step.k, scored.size()));
  const auto head_end = scored.begin() + static_cast<std::ptrdiff_t>(keep);
  std::partial_sort(scored.begin(), head_end, scored.end(), by_score);
  cands->clear();
  cands->reserve(keep);
  for (size_t i = 0; i < keep; ++i) cands->push_back(scored[i].key);
}
#pragma GCC diagnostic pop

void sort_by_vector(const core::CoreDB& db, const Step::SortByVector& step, std::vector<uint64_t>* cands) {
  const storage::VectorStore* store = store_of(db, step.field);
  if (store == nullptr || cands->size() < 2) return;
  const vector::VectorView query(step.query);
  std::vector<Scored> scored;
  scored.reserve(cands->size());
  for (size_t i = 0; i < cands->size(); ++i) {
    auto v = store->get((*cands)[i]);
    scored.push_back({v ? measure(step.metric, query, *v) : kNoVector, i});
  }
  // A NaN score (L2 or Dot over NaN components) is never less than another:
  // those candidates go last, in their order.
  auto nan_begin = std::stable_partition(scored.begin(), scored.end(),
                                         [](const Scored& s) { return !std::isnan(s.score); });
  std::sort(scored.begin(), nan_begin, by_score);
  std::vector<uint64_t> sorted;
  sorted.reserve(scored.size());
  for (const Scored& s : scored) sorted.push_back((*cands)[s.key]);
  *cands = std::move(sorted);
}

}  // namespace velkora::query
