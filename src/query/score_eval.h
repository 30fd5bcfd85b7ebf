// Evaluation of score expressions over nodes.
//
// Index work is done once per statement: the BM25 (field, query) pairs and
// vector (metric, field) pairs an expression needs are gathered first, the
// score tables are built from them (one BM25 search per pair, one pass over
// the field's vector store per pair), and each node is then scored from the
// tables and its payload. Nothing fails: a missing index, store, table,
// node, field or geometry gives a fixed number (0.0; the largest finite
// double for a distance); a division by zero gives 0.0.
//
// Vector scores: cosine similarity (1 - cosine distance), squared L2
// distance, dot product and L1 distance, over the common prefix of the two
// vectors, in 32-bit floats. Each vector term is keyed by its metric, field
// and query vector, so two terms that differ only in their query vectors
// get their own scores. A node without a vector scores 0.0 for the
// similarities (cosine, dot) and the largest finite float for the distances
// (L2, L1), so it never sorts as nearest.
#ifndef VELKORA_QUERY_SCORE_EVAL_H_
#define VELKORA_QUERY_SCORE_EVAL_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "plan/expr.h"
#include "util/json.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

using Bm25Key = std::pair<std::string, std::string>;  // (field, query text)

// One vector term: (metric, field, query vector). Query vectors compare by
// their bits.
struct VectorKey {
  VecMetric metric;
  std::string field;
  std::vector<float> query;
};

// A borrowed VectorKey, for look-ups without copying.
struct VectorKeyRef {
  VecMetric metric;
  std::string_view field;
  std::span<const float> query;

  VectorKeyRef(VecMetric m, std::string_view f, std::span<const float> q) : metric(m), field(f), query(q) {}
  VectorKeyRef(const VectorKey& k) : metric(k.metric), field(k.field), query(k.query) {}  // NOLINT
};

struct VectorKeyHash {
  using is_transparent = void;
  size_t operator()(const VectorKeyRef& k) const;
};
struct VectorKeyEq {
  using is_transparent = void;
  bool operator()(const VectorKeyRef& a, const VectorKeyRef& b) const;
};

// The score of a vector term of `metric` between query `q` and vector `v`.
float vector_score(VecMetric metric, std::span<const float> q, std::span<const float> v);

// The score the vector terms of `metric` give a node without a vector.
double missing_vector_score(VecMetric metric);

using Bm25Keys = absl::flat_hash_set<Bm25Key>;
using VectorKeys = absl::flat_hash_set<VectorKey, VectorKeyHash, VectorKeyEq>;

using Bm25Tables = absl::flat_hash_map<Bm25Key, absl::flat_hash_map<uint64_t, double>>;
using VectorTables =
    absl::flat_hash_map<VectorKey, absl::flat_hash_map<uint64_t, float>, VectorKeyHash, VectorKeyEq>;

struct ScoreTables {
  Bm25Tables bm25;
  VectorTables vectors;
};

// Adds the (field, query) pair of every Bm25 and Bm25Norm term.
void gather_bm25_keys(const ScoreExpr& expr, Bm25Keys* keys);
// Adds the (metric, field, query) key of every vector term.
void gather_vector_keys(const ScoreExpr& expr, VectorKeys* keys);

// The tables for the gathered keys: BM25 scores of every document of each
// pair whose field has a BM25 index (however many); the score of every
// vector stored for each pair's field. Pairs without an index or store get
// no table.
ScoreTables build_score_maps(const core::CoreDB& db, VectorKeys vector_keys, Bm25Keys bm25_keys);

// The score of node `id` whose payload is `payload` (null when it has none).
double eval_score(const ScoreExpr& expr, uint64_t id, const json::Value& payload, const core::CoreDB& db,
                  const Bm25Tables& bm25, const VectorTables& vectors);

// Appends the payload members the expression reads, by their exact names:
// those of its Field and StDistance terms, left operand first.
void score_expr_members(const ScoreExpr& expr, std::vector<std::string>* names);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_SCORE_EVAL_H_
