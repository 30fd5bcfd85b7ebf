// The LIKE/ILIKE arm of the step executor: a GIN or GiST index narrows the
// candidates, the matcher decides. An index only ever saves work: every
// candidate it offers is checked against the stored field, and where an
// index could miss a match (a pattern without trigrams) none is used.
#include "absl/container/flat_hash_set.h"
#include "query/executor_arms.h"
#include "query/projection.h"
#include "text_index/trigram.h"

namespace velkora::query {
namespace {

// The ids a text index offers for the step; none when no index serves it.
std::optional<std::vector<uint64_t>> index_candidates(const core::CoreDB& db, const Step::Like& like) {
  if (!is_simple_field(like.field)) return std::nullopt;
  if (!text_index::pattern_index_keys(like.pattern, like.case_insensitive)) return std::nullopt;
  if (db.gin_indexes.contains(like.field)) return db.gin_ilike(like.field, like.pattern, std::nullopt);
  return db.text_index_candidates_with_limit(like.field, like.pattern, std::nullopt);
}

// Keeps the matching ids in order, stopping once `limit` are kept.
void keep_matching(const core::CoreDB& db, const Step& step, std::optional<uint64_t> limit,
                   std::vector<uint64_t>* ids) {
  if (!limit || *limit >= ids->size()) {
    filter_by_condition(db, step, ids);
    return;
  }
  std::vector<uint64_t> kept;
  const size_t chunk = std::max<size_t>(64, static_cast<size_t>(*limit));
  for (size_t pos = 0; pos < ids->size() && kept.size() < *limit; pos += chunk) {
    const size_t end = std::min(ids->size(), pos + chunk);
    std::vector<uint64_t> part(ids->begin() + static_cast<std::ptrdiff_t>(pos),
                               ids->begin() + static_cast<std::ptrdiff_t>(end));
    filter_by_condition(db, step, &part);
    kept.insert(kept.end(), part.begin(), part.end());
  }
  *ids = std::move(kept);
}

}  // namespace

void filter_like(const core::CoreDB& db, const Step& step, bool seeded, std::optional<uint64_t> limit,
                 std::vector<uint64_t>* cands) {
  const auto& like = *step.get_if<Step::Like>();
  std::optional<std::vector<uint64_t>> offered = index_candidates(db, like);
  if (seeded) {
    if (offered) {
      const absl::flat_hash_set<uint64_t> in_index(offered->begin(), offered->end());
      std::erase_if(*cands, [&in_index](uint64_t id) { return !in_index.contains(id); });
    }
    filter_by_condition(db, step, cands);
    return;
  }
  // Not seeded yet: every node whose field matches.
  *cands = offered ? std::move(*offered) : db.all_hashes();
  keep_matching(db, step, limit, cands);
}

}  // namespace velkora::query
