// The arms of the step executor that live outside executor.cc: field
// conditions, ordering by fields, the vector and the spatial steps. Each
// works on the candidate list of one execute call; none fails.
#ifndef VELKORA_QUERY_EXECUTOR_ARMS_H_
#define VELKORA_QUERY_EXECUTOR_ARMS_H_

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "bm25/index.h"
#include "core/core_db.h"
#include "plan/step.h"
#include "query/score_eval.h"
#include "storage/vector_access.h"

namespace velkora::query {

// What a spatial step that draws its own candidates may take over from the
// steps after it: the collection check that follows it, and the number of
// leading rows the plan keeps, when nothing after it asks for all rows (any
// rows of the answer serve: a grid walk ends once it has found them).
struct SpatialCut {
  const std::string* collection = nullptr;  // only members of it pass
  std::optional<uint64_t> limit;            // none: every row
  bool any_order = false;                   // the rows may come in any order
  // Filled, when the step leaves final candidates, with where each one's
  // record may sit in the node map (Candidates::records); else cleared.
  std::vector<uint32_t>* records = nullptr;
};

// The BM25 scores a filter step found for the candidates it kept, one per
// candidate; a following step may use them while the list is unchanged.
struct Bm25Carry {
  const Step::Bm25Filter* step = nullptr;  // null: nothing carried
  std::vector<double> scores;
};

// Keeps the candidates that satisfy the condition step (WhereEq .. Like,
// WhereIsNull, WhereNot, WhereOr), in order. With `limit`, only the first
// `limit` that pass are needed (a later Take cuts the rest): the scan stops
// there.
void filter_by_condition(const core::CoreDB& db, const Step& step, std::vector<uint64_t>* cands,
                         std::optional<uint64_t> limit = std::nullopt);

// The trigram index that narrows a Like step's candidates, if any: the
// field's GIN index, else its GiST index, when the pattern has trigrams to
// look up (a pattern without them could miss matches through an index).
enum class TextIndexKind : uint8_t { kGin, kGist };
std::optional<TextIndexKind> like_text_index(const core::CoreDB& db, const Step::Like& like);

// The Like step. Seeded: keeps the candidates that match, narrowed first by
// the field's GIN or GiST index when one serves the pattern. Not seeded: the
// matching nodes of any collection, from the index's candidates or from all
// nodes, in that order, stopping after `limit` matches.
void filter_like(const core::CoreDB& db, const Step& step, bool seeded, std::optional<uint64_t> limit,
                 std::vector<uint64_t>* cands);

// The members of a collection as a following step `next` needs them: for a
// Like that a text index serves, only the members the index offers (in
// member order), since the Like keeps no other; otherwise all of them.
std::vector<uint64_t> collection_before_like(const core::CoreDB& db, const core::MemberList& members,
                                             const Step& next);

// Stable sort by the keys' values (cmp_values; descending keys reversed,
// absent values first in ascending order). With `limit`, only the first
// `limit` positions need to be in order: the rest is cut by a later Take.
// A key naming one of `grouped` (the group fields of a grouped plan) reads
// an absent member as null, the value of its group.
void sort_by_fields(const core::CoreDB& db, const Step::Sort& sort, std::optional<uint64_t> limit,
                    std::vector<uint64_t>* cands, std::span<const std::string> grouped = {});

// Whether the field's HNSW graph answers a search for the `k` nearest by
// `metric` (none: the cosine distance of VectorNear) among `candidates` of
// the stored vectors: the field has a graph and a store, the metric is one
// the graph ranks by, and the walk is expected to cost less than measuring
// every candidate (a beam of ef = max(3k, 50), four times that for the dot
// product, reaches about 30 ef / s nodes when a share s of the graph's nodes
// are candidates).
bool graph_answers(const core::CoreDB& db, const std::string& field, std::optional<VecMetric> metric, size_t k,
                   size_t candidates);

// The `k` nearest of the candidates (the stored ids that `keep` accepts, of
// which there are `candidates`) by the field's graph, nearest first; none
// when the graph does not answer (graph_answers), when its walk grows past
// twice the cost of measuring the candidates, or when it reaches fewer than
// min(k, candidates) of them. When nearly all of the graph's nodes are
// candidates, the beam of an unfiltered search is tried first and only its
// nodes are tested. Approximate: declaring the index asks for it.
std::optional<std::vector<uint64_t>> graph_nearest(const core::CoreDB& db, const std::string& field,
                                                   vector::VectorView query, std::optional<VecMetric> metric,
                                                   size_t k, size_t candidates,
                                                   absl::FunctionRef<bool(uint64_t)> keep);

// The k nearest stored vectors of the field by cosine distance: among the
// candidates when `seeded` (through the field's graph when graph_nearest
// answers, else exactly), else among every stored vector (through the graph
// when there is one).
void vector_near(const core::CoreDB& db, const Step::VectorNear& step, bool seeded,
                 std::vector<uint64_t>* cands);

// Reorders the candidates by the distance of their stored vectors to the
// query (no vector: last); no store for the field leaves them as they are.
// With `limit` (a later Take cuts the rest) the list becomes only its head:
// the `limit` nearest, by the graph when graph_nearest answers for them.
// A count of the plan (a k, a limit) as a size, saturating.
inline size_t clamp_count(uint64_t n) {
  return static_cast<size_t>(std::min<uint64_t>(n, std::numeric_limits<size_t>::max()));
}

// What vector_near (seeded) or sort_by_vector with `limit` leaves of a
// repeat-free candidate list, `members`, when the field's graph does not
// answer: measured exactly over the list in place. None for another step,
// or when the step would order every candidate.
std::optional<std::vector<uint64_t>> exact_nearest(const core::CoreDB& db, const Step& step,
                                                   std::optional<uint64_t> limit,
                                                   std::span<const uint64_t> members);

void sort_by_vector(const core::CoreDB& db, const Step::SortByVector& step, std::optional<uint64_t> limit,
                    std::vector<uint64_t>* cands);

// Stable sort of the candidates by the value of a score expression, in the
// step's direction; NaN scores last. With `limit`, only the first `limit`
// are kept (a later Take cuts the rest). A bare BM25 term takes its scores
// from `carry` when they are for its field and query.
void sort_by_expr(const core::CoreDB& db, const Step::SortByExpr& step, std::optional<uint64_t> limit,
                  const Bm25Carry& carry, std::vector<uint64_t>* cands);

// Keeps the candidates whose BM25 score for the step's query is above its
// minimum, in order; unless `seeded`, every node is a candidate and the
// passing ones come best first. No index for the field keeps nothing.
// Their scores go to `carry`.
void bm25_filter(const core::CoreDB& db, const Step::Bm25Filter& step, bool seeded, std::vector<uint64_t>* cands,
                 Bm25Carry* carry);

// The Bm25Filter right after a collection scan, over all of `members`:
// the members the index scores above the minimum, in member order (by
// member slot, not by a walk over the list), their scores carried. With
// `top` (the list is next ordered by this score, best first, and cut to
// `top`), only the members that reach that cut, ties at it going to the
// earlier member. False (nothing changed) without an index or for a
// minimum below zero.
bool bm25_seed_collection(const core::CoreDB& db, const Step::Bm25Filter& step, const core::MemberList& members,
                          std::optional<uint64_t> top, std::vector<uint64_t>* cands, Bm25Carry* carry);

// The first `top` members of the collection ordered by the BM25 score
// `expr`, best first and equal scores in member order, as the ordering of
// all members would give them: the members holding a query word, then the
// others in member order. False (nothing changed) without an index.
bool bm25_top_members(const core::CoreDB& db, const ScoreExpr::Bm25& expr, const core::MemberList& members,
                      uint64_t top, std::vector<uint64_t>* cands);

// The BM25 index of the field, or null.
const bm25::Bm25Index* bm25_index(const core::CoreDB& db, const std::string& field);

// The BM25 score tables of the (field, query) pairs whose field has an
// index: the best `limit` documents of each (bm25::kNoLimit: all).
Bm25Tables bm25_tables(const core::CoreDB& db, const Bm25Keys& keys, size_t limit);

// The spatial steps (StDWithin .. StArea): each keeps the candidates that
// satisfy it, in order, and draws its own when the list is empty: from the
// spatial grid when the database has one, else from every node. True when
// the candidates it drew are final: in member order, or under the cut's
// limit no more than it in the walk's order, or in any order where the cut
// allows it; else they come in the order it found them.
bool spatial_filter(const core::CoreDB& db, const Step& step, std::vector<uint64_t>* cands,
                    const SpatialCut& cut = {});
// Whether the step, drawing its own candidates, takes a SpatialCut: then
// only members of its collection pass.
bool spatial_cuts(const core::CoreDB& db, const Step& step);

// Keeps the candidates (all nodes when there are none) that the keyword
// search index of the scope's collection matches, in order; no scope or no
// index leaves nothing.
void search_filter(const core::CoreDB& db, const Step::SearchFilter& step, std::optional<uint64_t> scope,
                   std::vector<uint64_t>* cands);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_EXECUTOR_ARMS_H_
