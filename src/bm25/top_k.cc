// The best k documents of a query, document at a time over the query
// terms' lists. The lists are cut into windows at their runs' ends; within
// a window each term's score is bounded by its run's summary. A window
// whose bounds together cannot reach the k-th best score is passed over
// unread; in the others the terms whose bounds together cannot reach it
// are only looked up for documents that the other terms bring, and a
// document is dropped as soon as its bound falls short.
#include <algorithm>
#include <span>
#include <vector>

#include "bm25/index.h"
#include "bm25/postings.h"
#include "bm25/score.h"
#include "util/coding.h"
#include "util/interrupt.h"

namespace velkora::bm25 {
namespace {

constexpr uint32_t kEnd = UINT32_MAX;
// Bounds are widened by this much: a score summed in another order may
// round up past a bound summed in this one.
constexpr double kSlack = 1.0 + 1e-9;

// Reads one term's list run by run; a run can be passed over unread.
class RunCursor {
 public:
  RunCursor(std::string_view list, std::span<const PostingBlock> runs, const PostingBlock& tail, double idf)
      : begin_(list.data()), end_(list.data() + list.size()), runs_(runs), tail_(tail), idf_(idf) {
    enter(0);
    if (doc_ != kEnd) read();
  }

  uint32_t doc() const { return doc_; }
  uint32_t tf() const { return tf_; }
  double idf() const { return idf_; }
  const PostingBlock& run() const { return block(run_); }

  // The bound of the current run's scores.
  double run_bound(double avgdl) {
    if (bound_run_ != run_) {
      const PostingBlock& b = block(run_);
      bound_ = term_score(b.max_tf, b.min_len, idf_, avgdl) * kSlack;
      bound_run_ = run_;
    }
    return bound_;
  }

  void next() {
    if (left_ == 0) {
      enter(run_ + 1);
      if (doc_ == kEnd) return;
    }
    read();
  }

  // Moves to the first posting at or past `target`, passing over whole
  // runs that end before it.
  void advance(uint32_t target) {
    if (doc_ >= target) return;
    size_t r = run_;
    while (r < run_count() && block(r).last_doc < target) ++r;
    if (r != run_) {
      enter(r);
      if (doc_ == kEnd) return;
      read();
    }
    while (doc_ < target) {
      next();
      if (doc_ == kEnd) return;
    }
  }

 private:
  size_t run_count() const { return runs_.size() + (tail_.count != 0 ? 1 : 0); }
  const PostingBlock& block(size_t r) const { return r < runs_.size() ? runs_[r] : tail_; }

  void enter(size_t r) {
    run_ = r;
    if (r >= run_count()) {
      doc_ = kEnd;
      left_ = 0;
      return;
    }
    const PostingBlock& b = block(r);
    p_ = begin_ + b.offset;
    left_ = b.count;
    doc_ = b.base_doc;
  }

  // The next posting of the current run. REQUIRES: left_ > 0.
  void read() {
    uint64_t delta;
    uint64_t tf;
    const char* q = get_varint_ptr(p_, end_, &delta);
    if (q != nullptr) q = get_varint_ptr(q, end_, &tf);
    if (q == nullptr) {
      enter(run_count());
      return;
    }
    p_ = q;
    --left_;
    doc_ += static_cast<uint32_t>(delta);
    tf_ = static_cast<uint32_t>(tf);
  }

  const char* begin_;
  const char* end_;
  std::span<const PostingBlock> runs_;
  PostingBlock tail_;
  double idf_;
  size_t run_ = 0;
  const char* p_ = nullptr;
  uint32_t left_ = 0;
  uint32_t doc_ = kEnd;
  uint32_t tf_ = 0;
  size_t bound_run_ = SIZE_MAX;
  double bound_ = 0.0;
};

// The best k hits so far; the worst of them on top.
class Best {
 public:
  Best(size_t k, double min_score) : k_(k), min_score_(min_score) { heap_.reserve(std::min<size_t>(k, 1024)); }

  // Whether a document scoring up to `bound` could still enter.
  bool reachable(double bound) const {
    return heap_.size() < k_ ? bound > min_score_ : bound >= heap_.front().score;
  }
  // Whether (score, rank) enters, before the rank is known.
  bool may_enter(double score) const { return reachable(score); }

  void offer(const RankedHit& h) {
    if (heap_.size() < k_) {
      heap_.push_back(h);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(h, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = h;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }

  std::vector<RankedHit> take_sorted() {
    std::sort(heap_.begin(), heap_.end(), better);
    return std::move(heap_);
  }

 private:
  static bool better(const RankedHit& a, const RankedHit& b) {
    return a.score > b.score || (a.score == b.score && a.rank < b.rank);
  }
  size_t k_;
  double min_score_;
  std::vector<RankedHit> heap_;
};

}  // namespace

std::vector<RankedHit> Bm25Index::top_k(std::string_view query, size_t k, double min_score,
                                        RankOf rank_of) const {
  if (k == 0 || doc_count_ == 0) return {};
  const double avgdl = static_cast<double>(total_tokens_) / static_cast<double>(doc_count_);
  std::vector<RunCursor> cur;
  for (uint32_t id : query_terms(query)) {
    const Term& t = terms_[id];
    PostingBlock tail;
    std::span<const PostingBlock> runs = bounds_.runs(id, t.list, doc_lengths_, &tail);
    cur.emplace_back(t.list, runs, tail, idf(doc_count_, t.df));
  }
  const size_t m = cur.size();
  if (m == 0) return {};

  Best best(k, min_score);
  std::vector<size_t> order(m);        // terms by their window bound, ascending
  std::vector<double> bound(m);        // per term: its bound in the window
  std::vector<double> below(m + 1);    // below[j]: the bounds of order[0, j) summed
  std::vector<double> part(m);         // per term: its part of the document's score
  std::vector<uint8_t> has(m);
  while (true) {
    // A stopped call answers nothing: what is returned then is dropped.
    if (interrupt::poll(static_cast<int64_t>(m))) return {};
    uint32_t start = kEnd;
    for (const RunCursor& c : cur) start = std::min(start, c.doc());
    if (start == kEnd) break;
    // The window ends with the first run to end; a term whose next posting
    // lies past it scores nothing there.
    uint32_t end = kEnd;
    for (const RunCursor& c : cur) {
      if (c.doc() != kEnd) end = std::min(end, c.run().last_doc);
    }
    for (size_t i = 0; i < m; ++i) bound[i] = cur[i].doc() <= end ? cur[i].run_bound(avgdl) : 0.0;
    for (size_t i = 0; i < m; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bound[a] < bound[b]; });
    below[0] = 0.0;
    for (size_t j = 0; j < m; ++j) below[j + 1] = below[j] + bound[order[j]];

    if (best.reachable(below[m])) {
      // order[0, lead) together cannot reach the best k: they are looked
      // up only for the documents the others bring.
      size_t lead = 0;
      while (lead < m && !best.reachable(below[lead + 1])) ++lead;
      while (true) {
        if (interrupt::poll(static_cast<int64_t>(m))) return {};
        uint32_t d = kEnd;
        for (size_t j = lead; j < m; ++j) d = std::min(d, cur[order[j]].doc());
        if (d > end) break;
        std::fill(has.begin(), has.end(), 0);
        double reach = below[lead];
        for (size_t j = lead; j < m; ++j) {
          const size_t i = order[j];
          if (cur[i].doc() != d) continue;
          part[i] = term_score(cur[i].tf(), doc_lengths_[d], cur[i].idf(), avgdl);
          has[i] = 1;
          reach += part[i];
        }
        bool open = live_[d] && best.reachable(reach * kSlack);
        for (size_t j = lead; open && j-- > 0;) {
          const size_t i = order[j];
          reach -= bound[i];
          cur[i].advance(d);
          if (cur[i].doc() == d) {
            part[i] = term_score(cur[i].tf(), doc_lengths_[d], cur[i].idf(), avgdl);
            has[i] = 1;
            reach += part[i];
          }
          open = best.reachable(reach * kSlack);
        }
        if (open) {
          double score = 0.0;
          for (size_t i = 0; i < m; ++i) {
            if (has[i]) score += part[i];
          }
          if (best.may_enter(score)) {
            const uint64_t id = doc_ids_[d];
            if (std::optional<uint64_t> rank = rank_of(id)) best.offer(RankedHit{id, score, *rank});
          }
        }
        for (size_t j = lead; j < m; ++j) {
          if (cur[order[j]].doc() == d) cur[order[j]].next();
        }
        while (lead < m && !best.reachable(below[lead + 1])) ++lead;
      }
    }
    if (end == kEnd) break;
    for (RunCursor& c : cur) c.advance(end + 1);
  }
  return best.take_sorted();
}

}  // namespace velkora::bm25
