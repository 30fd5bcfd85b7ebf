/*
 * Scores nodes against an expression tree in three steps. The gather functions walk the tree and
 * collect the distinct BM25 and vector keys, build_score_maps turns these into tables from node id
 * to score, and eval_score computes the tree for one node from the tables and its payload. The key
 * gathered for a term must equal the one eval_score looks up, or the term falls back to its fixed
 * missing score. Search scores and geographic distances have no table and are worked out per node.
 */
#include "query/score_eval.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "absl/hash/hash.h"
#include "bm25/index.h"
#include "core/core_db.h"
#include "geo/measures.h"
#include "query/executor_arms.h"
#include "search/search_index.h"
#include "util/overloaded.h"
#include "vector/distance.h"

namespace velkora::query {
namespace {

// Matches a vector term of whatever metric, so generic code can handle them in one branch and read
// the metric from T::kMetric.
template <class T>
struct IsVectorTerm : std::false_type {};
template <VecMetric M>
struct IsVectorTerm<ScoreExpr::Vector<M>> : std::true_type {};

template <class T>
struct IsBinaryTerm : std::false_type {};
template <ScoreExpr::Op O>
struct IsBinaryTerm<ScoreExpr::Binary<O>> : std::true_type {};

// Calls `f` on every node of the tree, left operand before right.
template <class F>
void walk(const ScoreExpr& e, F& f) {
  f(e);
  std::visit(
      [&f](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        // Other types count as leaves. A new term type with operands needs a branch here, or the
        // keys and members below it would not be gathered.
        if constexpr (IsBinaryTerm<T>::value) {
          walk(t.left.get(), f);
          walk(t.right.get(), f);
        } else if constexpr (std::is_same_v<T, ScoreExpr::Neg>) {
          walk(t.operand.get(), f);
        }
      },
      e.variant());
}

}  // namespace

// Takes the borrowed form; an owned VectorKey converts to it, so both hash alike and look-ups need
// no copy of the query vector.
size_t VectorKeyHash::operator()(const VectorKeyRef& k) const {
  const std::string_view bits(reinterpret_cast<const char*>(k.query.data()), k.query.size_bytes());
  return absl::HashOf(static_cast<int>(k.metric), k.field, bits);
}

bool VectorKeyEq::operator()(const VectorKeyRef& a, const VectorKeyRef& b) const {
  // Comparing bits agrees with the hash: a NaN equals the same NaN, while 0.0 and -0.0 are
  // different keys. The size is checked before memcmp, and an empty query skips it, as its data
  // pointer may be null.
  return a.metric == b.metric && a.field == b.field && a.query.size() == b.query.size() &&
         (a.query.empty() || std::memcmp(a.query.data(), b.query.data(), a.query.size_bytes()) == 0);
}

double missing_vector_score(VecMetric metric) {
  const bool distance = metric == VecMetric::L2 || metric == VecMetric::L1;
  // The largest float, not the largest double, so the number stays within the range of the stored
  // 32-bit scores.
  return distance ? static_cast<double>(std::numeric_limits<float>::max()) : 0.0;
}

float vector_score(VecMetric m, vector::VectorView q, vector::VectorView v) {
  switch (m) {
    case VecMetric::Cosine:
      return 1.0f - vector::cosine_distance(q, v);
    case VecMetric::L2:
      // No square root is taken: the distance between (0, 0) and (3, 4) is 25, not 5.
      return vector::l2_squared(q, v);
    case VecMetric::Dot:
      return vector::dot_product(q, v);
    case VecMetric::L1:
      return vector::l1_distance(q, v);
  }
  return 0.0f;
}

void gather_bm25_keys(const ScoreExpr& expr, Bm25Keys* keys) {
  auto f = [keys](const ScoreExpr& e) {
    if (const auto* b = e.get_if<ScoreExpr::Bm25>()) {
      // Bm25 and Bm25Norm terms with the same field and query share one key, as the constant k is
      // applied later in eval_score.
      keys->emplace(b->field, b->query);
    } else if (const auto* n = e.get_if<ScoreExpr::Bm25Norm>()) {
      keys->emplace(n->field, n->query);
    }
  };
  walk(expr, f);
}

void gather_vector_keys(const ScoreExpr& expr, VectorKeys* keys) {
  auto f = [keys](const ScoreExpr& e) {
    std::visit(
        [keys](const auto& t) {
          using T = std::decay_t<decltype(t)>;
          if constexpr (IsVectorTerm<T>::value) {
            // The check uses a borrowed key, so the field and query vector are copied just when
            // the key is new.
            if (!keys->contains(VectorKeyRef(T::kMetric, t.field, t.query))) {
              keys->insert(VectorKey{T::kMetric, t.field, t.query});
            }
          }
        },
        e.variant());
  };
  walk(expr, f);
}

ScoreTables build_score_maps(const core::CoreDB& db, VectorKeys vector_keys, Bm25Keys bm25_keys) {
  ScoreTables out;
  // Every document of the query has its score, as the filter and the order
  // read it: a selected score always agrees with them.
  out.bm25 = bm25_tables(db, bm25_keys, bm25::kNoLimit);
  for (const VectorKey& key : vector_keys) {
    auto it = db.vector_stores.find(key.field);
    // Without a table, eval_score gives the term its missing score for all nodes.
    if (it == db.vector_stores.end() || it->second == nullptr) continue;
    const storage::VectorStore& store = *it->second;
    absl::flat_hash_map<uint64_t, float> table;
    table.reserve(store.size());
    const vector::VectorView q(key.query);
// GCC cannot see that the store iterator's unused absl iterator is set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    if (key.metric == VecMetric::Cosine) {
      // The query's norm once for the whole pass; the same values.
      const vector::CosineQuery distance(q);
      // Must give the same result as the Cosine case of vector_score; a change to one formula has
      // to be made in both.
      for (const auto& [id, vec] : store.iter()) table.insert_or_assign(id, 1.0f - distance(vec));
    } else {
      for (const auto& [id, vec] : store.iter()) table.insert_or_assign(id, vector_score(key.metric, q, vec));
    }
#pragma GCC diagnostic pop
    out.vectors.emplace(key, std::move(table));
  }
  return out;
}

// Calls itself for operands, passing the same node, payload and tables. The tables must have been
// built from keys gathered from this expression.
double eval_score(const ScoreExpr& expr, uint64_t id, const json::Value& payload, const core::CoreDB& db,
                  const Bm25Tables& bm25, const VectorTables& vectors) {
  auto bm25_score = [&](const std::string& field, const std::string& query) -> double {
    // Saves building a key, which copies both strings, when there are no BM25 tables.
    if (bm25.empty()) return 0.0;
    auto t = bm25.find(Bm25Key(field, query));
    if (t == bm25.end()) return 0.0;
    auto s = t->second.find(id);
    return s == t->second.end() ? 0.0 : s->second;
  };
  auto eval = [&](const ScoreExpr& e) { return eval_score(e, id, payload, db, bm25, vectors); };

  return std::visit(
      Overloaded{
          [](const ScoreExpr::Lit& t) { return t.value; },
          [&](const ScoreExpr::Field& t) {
            if (!payload.is_object()) return 0.0;
            const auto& map = payload.get_ref<const json::Value::object_t&>();
            auto it = map.find(t.field);
            // A string such as "5" is not converted and counts as 0.0, like a missing member.
            if (it == map.end() || !json::is_number(it->second)) return 0.0;
            return json::as_f64(it->second);
          },
          [&](const ScoreExpr::Bm25& t) { return bm25_score(t.field, t.query); },
          [&](const ScoreExpr::Bm25Norm& t) {
            const double s = bm25_score(t.field, t.query);
            // Maps a positive score below 1 when k is positive: s = 3 and k = 1 give 0.75. The
            // test also avoids 0 / 0 when both are zero.
            return s > 0.0 ? s / (s + t.k) : 0.0;
          },
          [&](const ScoreExpr::SearchScore& t) {
            // A node belongs to one collection, so at most one index holds it.
            for (const auto& [name, index] : db.search_indexes) {
              auto it = index->doc_index().find(id);
              if (it != index->doc_index().end()) return index->score(t.query, it->second);
            }
            return 0.0;
          },
          [&](const ScoreExpr::StDistance& t) {
            if (!payload.is_object()) return std::numeric_limits<double>::max();
            const auto& map = payload.get_ref<const json::Value::object_t&>();
            auto it = map.find(t.field);
            if (it == map.end()) return std::numeric_limits<double>::max();
            // GeoJSON puts longitude before latitude; swapping them would measure to another
            // place.
            const json::Value point = {{"type", "Point"}, {"coordinates", {t.lon, t.lat}}};
            return geo::distance_km(it->second, point).value_or(std::numeric_limits<double>::max());
          },
          [&](const ScoreExpr::Neg& t) { return -eval(t.operand.get()); },
          [&](const ScoreExpr::Div& t) {
            const double r = eval(t.right.get());
            // The right side is computed first, and a zero, also -0.0, returns before the left
            // side is evaluated.
            if (r == 0.0) return 0.0;
            return eval(t.left.get()) / r;
          },
          [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (IsVectorTerm<T>::value) {
              auto table = vectors.find(VectorKeyRef(T::kMetric, t.field, t.query));
              if (table == vectors.end()) return missing_vector_score(T::kMetric);
              auto s = table->second.find(id);
              // A node without a vector in the store gets the same number as when the whole table
              // is missing.
              return s == table->second.end() ? missing_vector_score(T::kMetric) : static_cast<double>(s->second);
            } else {
              // A new term type without its own handler stops the build here instead of being
              // scored wrongly.
              static_assert(IsBinaryTerm<T>::value);
              const double l = eval(t.left.get());
              const double r = eval(t.right.get());
              if constexpr (T::kOp == ScoreExpr::Op::kAdd) return l + r;
              if constexpr (T::kOp == ScoreExpr::Op::kSub) return l - r;
              // Operators other than kAdd and kSub end in this product, so a new one needs its own
              // branch above. Div does not get here, as its own handler is the closer match.
              return l * r;
            }
          },
      },
      expr.variant());
}

void score_expr_members(const ScoreExpr& expr, std::vector<std::string>* names) {
  auto f = [names](const ScoreExpr& e) {
    if (const auto* t = e.get_if<ScoreExpr::Field>()) {
      // A name is appended once per term, so repeats are possible; RowProjector::need_member drops
      // them.
      names->push_back(t->field);
    } else if (const auto* d = e.get_if<ScoreExpr::StDistance>()) {
      names->push_back(d->field);
    }
  };
  walk(expr, f);
}

}  // namespace velkora::query
