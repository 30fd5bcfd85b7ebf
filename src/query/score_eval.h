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
// vectors, in 32-bit floats. The first query vector met for a (metric,
// field) pair is the one every term of that pair is scored with.
#ifndef VELKORA_QUERY_SCORE_EVAL_H_
#define VELKORA_QUERY_SCORE_EVAL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "query/expr.h"
#include "util/json.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

using Bm25Key = std::pair<std::string, std::string>;  // (field, query text)
using VectorKey = std::pair<VecMetric, std::string>;  // (metric, field)

using Bm25Keys = absl::flat_hash_set<Bm25Key>;
using VectorKeys = absl::flat_hash_map<VectorKey, std::vector<float>>;  // -> query vector

using Bm25Tables = absl::flat_hash_map<Bm25Key, absl::flat_hash_map<uint64_t, double>>;
using VectorTables = absl::flat_hash_map<VectorKey, absl::flat_hash_map<uint64_t, float>>;

struct ScoreTables {
  Bm25Tables bm25;
  VectorTables vectors;
};

// Adds the (field, query) pair of every Bm25 and Bm25Norm term.
void gather_bm25_keys(const ScoreExpr& expr, Bm25Keys* keys);
// Adds (metric, field) -> query of every vector term, unless the pair is
// already there.
void gather_vector_keys(const ScoreExpr& expr, VectorKeys* keys);

// The tables for the gathered keys: BM25 scores of the best 10,000
// documents of each pair whose field has a BM25 index; the score of every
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
