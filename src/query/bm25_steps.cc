// The BM25 arms of the step executor: the relevance filter and the BM25
// score tables of SortByExpr. Both score every document of the query, so a
// candidate's score never depends on how many other documents rank above it.
#include <algorithm>
#include <utility>

#include "bm25/index.h"
#include "query/executor_arms.h"

namespace velkora::query {
namespace {

const bm25::Bm25Index* index_of(const core::CoreDB& db, const std::string& field) {
  auto it = db.bm25_indexes.find(field);
  return it == db.bm25_indexes.end() ? nullptr : it->second.get();
}

}  // namespace

void bm25_filter(const core::CoreDB& db, const Step::Bm25Filter& step, bool seeded, std::vector<uint64_t>* cands) {
  const bm25::Bm25Index* index = index_of(db, step.field);
  if (index == nullptr) {
    cands->clear();
    return;
  }
  if (!seeded) {
    std::vector<bm25::Bm25Hit> hits = index->score_all(step.query);
    std::erase_if(hits, [&step](const bm25::Bm25Hit& h) { return !(h.score > step.min_score); });
    // Every node is a candidate: the passing documents, best first.
    std::sort(hits.begin(), hits.end(), [](const bm25::Bm25Hit& a, const bm25::Bm25Hit& b) {
      return a.score > b.score || (a.score == b.score && a.id < b.id);
    });
    cands->clear();
    cands->reserve(hits.size());
    for (const bm25::Bm25Hit& h : hits) cands->push_back(h.id);
    return;
  }
  std::vector<double> scores(cands->size());
  index->score_each(step.query, *cands, scores);
  size_t kept = 0;
  for (size_t i = 0; i < cands->size(); ++i) {
    if (scores[i] > step.min_score) (*cands)[kept++] = (*cands)[i];
  }
  cands->resize(kept);
}

void bm25_scores(const core::CoreDB& db, const ScoreExpr::Bm25& term, std::span<const uint64_t> ids,
                 std::span<double> out) {
  if (const bm25::Bm25Index* index = index_of(db, term.field)) {
    index->score_each(term.query, ids, out);
  } else {
    std::fill(out.begin(), out.end(), 0.0);
  }
}

Bm25Tables bm25_tables(const core::CoreDB& db, const Bm25Keys& keys, size_t limit) {
  Bm25Tables tables;
  for (const Bm25Key& key : keys) {
    const bm25::Bm25Index* index = index_of(db, key.first);
    if (index == nullptr) continue;
    const std::vector<bm25::Bm25Hit> hits =
        limit == bm25::kNoLimit ? index->score_all(key.second) : index->search(key.second, limit);
    absl::flat_hash_map<uint64_t, double>& table = tables[key];
    table.reserve(hits.size());
    for (const bm25::Bm25Hit& h : hits) table.emplace(h.id, h.score);
  }
  return tables;
}

}  // namespace velkora::query
