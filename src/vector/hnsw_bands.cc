/*
 * Answers vector searches from several graphs, each holding the nodes whose norms fall in one
 * range. Building sorts the ids by norm and cuts that order into runs; later insertions are routed
 * by the lower limits set then and raise the upper ones. A search goes from the first band to the
 * last, merges the answers into one list of k and charges the bands to one budget. While changes
 * are recorded, each graph keeps its own log and only the upper limits are saved here.
 */
#include "vector/hnsw_bands.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "vector/distance.h"

namespace velkora::vector {
namespace {

// A NaN norm sorts below every other.
float band_key(float norm) { return std::isnan(norm) ? -std::numeric_limits<float>::infinity() : norm; }

// Nearest first; equal distances keep their order.
void keep_best(std::vector<Cand>* best, size_t k) {
  std::stable_sort(best->begin(), best->end(), [](const Cand& a, const Cand& b) { return a.dist < b.dist; });
  if (best->size() > k) best->resize(k);
}

}  // namespace

size_t NormBands::bands_for(size_t nodes) { return std::clamp(nodes / kNodesPerBand, kMinBands, kMaxBands); }

NormBands NormBands::build(size_t m, const VectorAccess& vectors, std::span<const uint64_t> ids, size_t bands) {
  std::vector<std::pair<float, uint64_t>> by_norm;
  by_norm.reserve(ids.size());
  for (uint64_t id : ids) {
    if (auto v = vectors.get(id)) by_norm.emplace_back(band_key(std::sqrt(norm_sq(*v))), id);
  }
  // Longest first, equal norms by id.
  std::sort(by_norm.begin(), by_norm.end(), [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  });
  const size_t n = by_norm.size();
  // One band comes out even for no ids; band_of needs it to name a last band.
  bands = std::clamp<size_t>(bands, 1, std::max<size_t>(n, 1));
  NormBands out;
  out.graphs_.reserve(bands);
  std::vector<uint64_t> members;
  for (size_t b = 0; b < bands; ++b) {
    // The cuts spread the remainder: 10 nodes in 4 bands are cut at 0, 2, 5, 7 and 10, so the
    // counts differ by at most one.
    const size_t from = n * b / bands;
    const size_t to = n * (b + 1) / bands;
    members.clear();
    for (size_t i = from; i < to; ++i) members.push_back(by_norm[i].second);
    std::sort(members.begin(), members.end());
    out.graphs_.push_back(HnswGraph::build(m, kLiftedEfConstruction, vectors, members, LinkMeasure::kLifted));
    out.high_.push_back(from < to ? std::max(by_norm[from].first, 0.0f) : 0.0f);
    out.low_.push_back(from < to ? by_norm[to - 1].first : 0.0f);
  }
  return out;
}

size_t NormBands::size() const {
  size_t n = 0;
  for (const HnswGraph& g : graphs_) n += g.size();
  return n;
}

size_t NormBands::band_of(float norm) const {
  for (size_t b = 0; b < low_.size(); ++b) {
    // With lower limits 5, 2 and 1, norm 3 joins band 1 and norm 0.5 the last. NaN fails every
    // comparison and falls through to the last band too.
    if (norm >= low_[b]) return b;
  }
  return low_.size() - 1;
}

void NormBands::insert_node(uint64_t id, const VectorAccess& vectors, bool tidy) {
  const std::optional<VectorView> v = vectors.get(id);
  if (!v) return;
  const float norm = std::sqrt(norm_sq(*v));
  const size_t at = band_of(norm);
  for (size_t b = 0; b < graphs_.size(); ++b) {
    // The vector may have another norm than before, so the node must leave the other bands or a
    // search could return it twice.
    if (b != at) graphs_[b].remove(id, &vectors, tidy);
  }
  graphs_[at].insert_node(id, vectors, kLiftedEfConstruction, tidy);
  if (norm > high_[at]) high_[at] = norm;
}

void NormBands::remove(uint64_t id, const VectorAccess* vectors, bool tidy) {
  for (HnswGraph& g : graphs_) g.remove(id, vectors, tidy);
}

bool NormBands::tidy_due() const {
  return std::any_of(graphs_.begin(), graphs_.end(), [](const HnswGraph& g) { return g.tidy_due(); });
}

void NormBands::tidy_when_due(const VectorAccess& vectors) {
  for (HnswGraph& g : graphs_) g.tidy_when_due(vectors);
}

std::optional<std::vector<Cand>> NormBands::search(VectorView query, const VectorAccess& vectors, size_t k,
                                                   size_t ef, SearchMetric metric,
                                                   absl::FunctionRef<bool(uint64_t)> keep, size_t budget) const {
  if (graphs_.size() == 1) return graphs_[0].search_where(query, vectors, k, ef, metric, keep, budget);
  // Computed dot products may pass the product of the computed norms by a
  // few units in the last place: a band is passed over only with room.
  const double query_norm = std::sqrt(static_cast<double>(norm_sq(query)));
  constexpr double kRoom = 1.0 + 1e-4;
  std::vector<Cand> best;
  size_t spent = 0;
  for (size_t b = 0; b < graphs_.size(); ++b) {
    // The distance is the negated dot product. With a k-th product of 12 and a query of norm 2, a
    // band of longest norm 5 reaches about 10 and is skipped; one of 7 reaches about 14 and is
    // searched.
    if (metric == SearchMetric::kDot && best.size() >= k && k > 0 &&
        -static_cast<double>(best[k - 1].dist) > query_norm * high_[b] * kRoom) {
      continue;
    }
    // The budget left is unsigned and would wrap round if more were already spent.
    if (spent > budget) return std::nullopt;
    std::optional<std::vector<Cand>> found =
        graphs_[b].search_counted(query, vectors, k, ef, metric, keep, budget - spent, &spent);
    if (!found) return std::nullopt;
    best.insert(best.end(), found->begin(), found->end());
    keep_best(&best, k);
  }
  return best;
}

void NormBands::record_changes() {
  if (saved_high_) return;
  // The lower limits need no copy, since nothing changes them after build.
  saved_high_ = high_;
  for (HnswGraph& g : graphs_) g.record_changes();
}

void NormBands::undo_changes() {
  if (!saved_high_) return;
  high_ = std::move(*saved_high_);
  saved_high_.reset();
  for (HnswGraph& g : graphs_) g.undo_changes();
}

void NormBands::forget_changes() {
  saved_high_.reset();
  for (HnswGraph& g : graphs_) g.forget_changes();
}

}  // namespace velkora::vector
