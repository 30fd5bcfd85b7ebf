// The BM25 arms of the step executor: the relevance filter and the BM25
// score tables of SortByExpr. Both score every document of the query, so a
// candidate's score never depends on how many other documents rank above it.
#include <algorithm>
#include <optional>
#include <limits>
#include <utility>

#include "absl/container/flat_hash_set.h"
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

namespace {

// The member slot of `id` in `members`; none when it is no member.
std::optional<uint64_t> member_rank(const core::CoreDB& db, const core::MemberList& members, uint64_t id) {
  const core::NodeData* d = db.node_data(id);
  if (d == nullptr || !members.holds_at(d->member_slot, id)) return std::nullopt;
  return d->member_slot;
}

}  // namespace

bool bm25_seed_collection(const core::CoreDB& db, const Step::Bm25Filter& step, const core::MemberList& members,
                          std::optional<uint64_t> top, std::vector<uint64_t>* cands, Bm25Carry* carry) {
  // A minimum below zero (or NaN) would pass members the index has no
  // score for; those need the walk over every member.
  if (!(step.min_score >= 0.0)) return false;
  const bm25::Bm25Index* index = bm25_index(db, step.field);
  if (index == nullptr) return false;
  struct Scored {
    uint64_t slot;
    uint64_t id;
    double score;
  };
  std::vector<Scored> kept;
  if (top && *top < members.size()) {
    // Only the members that can reach the cut.
    const std::vector<bm25::RankedHit> hits =
        index->top_k(step.query, static_cast<size_t>(*top), step.min_score,
                     [&](uint64_t id) { return member_rank(db, members, id); });
    kept.reserve(hits.size());
    for (const bm25::RankedHit& h : hits) kept.push_back({h.rank, h.id, h.score});
  } else {
    std::vector<bm25::Bm25Hit> hits = index->score_all(step.query);
    for (const bm25::Bm25Hit& h : hits) {
      if (!(h.score > step.min_score)) continue;
      if (std::optional<uint64_t> slot = member_rank(db, members, h.id)) kept.push_back({*slot, h.id, h.score});
    }
  }
  std::sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.slot < b.slot; });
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

bool bm25_top_members(const core::CoreDB& db, const ScoreExpr::Bm25& expr, const core::MemberList& members,
                      uint64_t top, std::vector<uint64_t>* cands) {
  const bm25::Bm25Index* index = bm25_index(db, expr.field);
  if (index == nullptr) return false;
  const size_t k = static_cast<size_t>(std::min<uint64_t>(top, members.size()));
  const std::vector<bm25::RankedHit> hits =
      index->top_k(expr.query, k, 0.0, [&](uint64_t id) { return member_rank(db, members, id); });
  cands->clear();
  cands->reserve(k);
  for (const bm25::RankedHit& h : hits) cands->push_back(h.id);
  if (hits.size() == k) return true;
  // Fewer members hold a query word: the others score 0 and follow in
  // member order.
  absl::flat_hash_set<uint64_t> scored;
  scored.reserve(hits.size());
  for (const bm25::RankedHit& h : hits) scored.insert(h.rank);
  for (size_t slot = 0; slot < members.slot_count() && cands->size() < k; ++slot) {
    if (members.live_at(slot) && !scored.contains(slot)) cands->push_back(members.id_at(slot));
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
