// The LIKE/ILIKE arm of the step executor: a GIN or GiST index narrows the
// candidates, the matcher decides. An index only ever saves work: every
// candidate it offers is checked against the stored field, and where an
// index could miss a match (a pattern without trigrams) none is used.
#include <algorithm>
#include "absl/container/flat_hash_set.h"
#include "query/executor_arms.h"
#include "query/projection.h"
#include "text_index/gist.h"
#include "text_index/trigram.h"

namespace velkora::query {
namespace {

// What a text index offers for the step: candidate ids, and the GiST index
// when its stored texts are the field's values (a plain member name; nested
// paths share names with dotted members), so it can check them itself.
struct Offer {
  std::vector<uint64_t> ids;
  const text_index::GiSTIndex* gist = nullptr;
};

// None when no index serves the step.
std::optional<Offer> index_candidates(const core::CoreDB& db, const Step::Like& like) {
  const std::optional<TextIndexKind> kind = like_text_index(db, like);
  if (!kind) return std::nullopt;
  if (*kind == TextIndexKind::kGin) return Offer{db.gin_ilike(like.field, like.pattern, std::nullopt)};
  auto ids = db.text_index_candidates_with_limit(like.field, like.pattern, std::nullopt);
  if (!ids) return std::nullopt;
  Offer offer{std::move(*ids)};
  if (like.field.find_first_of(".[") == std::string::npos) offer.gist = db.gist_indexes.at(like.field).get();
  return offer;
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

// Membership in the ids an index offered. A bit per id hash (ids are
// hashes) turns most other ids away before the set is probed.
class OfferedSet {
 public:
  explicit OfferedSet(const std::vector<uint64_t>& offered) : ids_(offered.begin(), offered.end()) {
    size_t bits = 4096;
    while (bits < offered.size() * 64 && bits < (size_t{1} << 24)) bits <<= 1;
    mask_ = bits - 1;
    filter_.resize(bits / 64);
    for (uint64_t id : offered) filter_[(id & mask_) >> 6] |= uint64_t{1} << (id & 63);
  }
  bool contains(uint64_t id) const {
    return ((filter_[(id & mask_) >> 6] >> (id & 63)) & 1) != 0 && ids_.contains(id);
  }

 private:
  absl::flat_hash_set<uint64_t> ids_;
  std::vector<uint64_t> filter_;
  uint64_t mask_ = 0;
};

// Keeps the candidates that are among `offered`, in order.
void keep_offered(const std::vector<uint64_t>& offered, std::vector<uint64_t>* cands) {
  const OfferedSet set(offered);
  std::erase_if(*cands, [&set](uint64_t id) { return !set.contains(id); });
}

}  // namespace

std::optional<TextIndexKind> like_text_index(const core::CoreDB& db, const Step::Like& like) {
  if (!is_simple_field(like.field)) return std::nullopt;
  if (!text_index::pattern_index_keys(like.pattern, like.case_insensitive)) return std::nullopt;
  if (db.gin_indexes.contains(like.field)) return TextIndexKind::kGin;
  if (auto gist = db.gist_indexes.find(like.field); gist != db.gist_indexes.end() && gist->second != nullptr) {
    return TextIndexKind::kGist;
  }
  return std::nullopt;
}

void filter_like(const core::CoreDB& db, const Step& step, bool seeded, std::optional<uint64_t> limit,
                 std::vector<uint64_t>* cands) {
  const auto& like = *step.get_if<Step::Like>();
  std::optional<Offer> offer = index_candidates(db, like);
  if (!seeded) {
    // Not seeded yet: every node whose field matches.
    *cands = offer ? std::move(offer->ids) : db.all_hashes();
  } else if (offer) {
    keep_offered(offer->ids, cands);
  }
  if (offer && offer->gist != nullptr) {
    *cands = offer->gist->verify(*cands, like.pattern, like.case_insensitive, limit.value_or(SIZE_MAX));
    return;
  }
  keep_matching(db, step, limit, cands);
}

std::vector<uint64_t> collection_before_like(const core::CoreDB& db, const core::MemberList& members,
                                             const Step& next) {
  const Step::Like* like = next.get_if<Step::Like>();
  std::optional<Offer> offer = like != nullptr ? index_candidates(db, *like) : std::nullopt;
  if (!offer) return members.to_vector();
  // The offered members put in member order by their slots.
  std::vector<std::pair<uint32_t, uint64_t>> at;
  at.reserve(offer->ids.size());
  for (uint64_t id : offer->ids) {
    const core::NodeData* d = db.node_data(id);
    if (d != nullptr && members.holds_at(d->member_slot, id)) at.emplace_back(d->member_slot, id);
  }
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  std::vector<uint64_t> out;
  out.reserve(at.size());
  for (const auto& [slot, id] : at) out.push_back(id);
  return out;
}

}  // namespace velkora::query
