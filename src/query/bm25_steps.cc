// The BM25 arms of the step executor: the relevance filter and the BM25
// score tables of SortByExpr. Both score every document of the query, so a
// candidate's score never depends on how many other documents rank above it.
#include <algorithm>
#include <optional>
#include <queue>
#include <limits>
#include <utility>

#include "bm25/index.h"
#include "query/executor_arms.h"

namespace velkora::query {

void bm25_filter(const core::CoreDB& db, const Step::Bm25Filter& step, bool seeded, std::vector<uint64_t>* cands,
                 Bm25Carry* carry) {
  carry->step = &step;
  carry->scores.clear();
  const bm25::Bm25Index* index = bm25_index(db, step.field);
  if (index == nullptr) {
    cands->clear();
    return;
  }
  if (!seeded) {
    // Every node is a candidate: the passing documents, best first.
    std::vector<bm25::Bm25Hit> hits = index->search(step.query, bm25::kNoLimit);
    std::erase_if(hits, [&step](const bm25::Bm25Hit& h) { return !(h.score > step.min_score); });
    cands->clear();
    cands->reserve(hits.size());
    carry->scores.reserve(hits.size());
    for (const bm25::Bm25Hit& h : hits) {
      cands->push_back(h.id);
      carry->scores.push_back(h.score);
    }
    return;
  }
  // Compacts in place: position `kept` never passes the one being read.
  std::vector<uint64_t>& list = *cands;
  size_t kept = 0;
  index->score_each(step.query, list, [&](size_t i, double score) {
    if (!(score > step.min_score)) return;
    list[kept++] = list[i];
    carry->scores.push_back(score);
  });
  list.resize(kept);
}

bool bm25_seed_collection(const core::CoreDB& db, const Step::Bm25Filter& step, const core::MemberList& members,
                          std::optional<uint64_t> top, std::vector<uint64_t>* cands, Bm25Carry* carry) {
  // A minimum below zero (or NaN) would pass members the index has no
  // score for; those need the walk over every member.
  if (!(step.min_score >= 0.0)) return false;
  const bm25::Bm25Index* index = bm25_index(db, step.field);
  if (index == nullptr) return false;
  struct Scored {
    uint32_t slot;
    uint64_t id;
    double score;
  };
  std::vector<bm25::Bm25Hit> hits = index->score_all(step.query);
  std::erase_if(hits, [&step](const bm25::Bm25Hit& h) { return !(h.score > step.min_score); });
  auto member_slot = [&](uint64_t id) -> std::optional<uint32_t> {
    const core::NodeData* d = db.node_data(id);
    if (d == nullptr || !members.holds_at(d->member_slot, id)) return std::nullopt;
    return d->member_slot;
  };
  // With a top count, only members scoring at least the top-th best member
  // score can be ordered into the result: the others are not looked up.
  double floor = -std::numeric_limits<double>::infinity();
  if (top && *top > 0 && *top < hits.size()) {
    std::priority_queue<double, std::vector<double>, std::greater<double>> best;
    for (const bm25::Bm25Hit& h : hits) {
      if (best.size() == *top && h.score <= best.top()) continue;
      if (!member_slot(h.id)) continue;
      best.push(h.score);
      if (best.size() > *top) best.pop();
    }
    if (best.size() == *top) floor = best.top();
  }
  std::vector<Scored> kept;
  for (const bm25::Bm25Hit& h : hits) {
    if (h.score < floor) continue;
    if (std::optional<uint32_t> slot = member_slot(h.id)) kept.push_back({*slot, h.id, h.score});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.slot < b.slot; });
  kept.erase(std::unique(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.slot == b.slot; }),
             kept.end());
  carry->step = &step;
  carry->scores.clear();
  carry->scores.reserve(kept.size());
  cands->clear();
  cands->reserve(kept.size());
  for (const Scored& k : kept) {
    cands->push_back(k.id);
    carry->scores.push_back(k.score);
  }
  return true;
}

const bm25::Bm25Index* bm25_index(const core::CoreDB& db, const std::string& field) {
  auto it = db.bm25_indexes.find(field);
  return it == db.bm25_indexes.end() ? nullptr : it->second.get();
}

Bm25Tables bm25_tables(const core::CoreDB& db, const Bm25Keys& keys, size_t limit) {
  Bm25Tables tables;
  for (const Bm25Key& key : keys) {
    const bm25::Bm25Index* index = bm25_index(db, key.first);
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
