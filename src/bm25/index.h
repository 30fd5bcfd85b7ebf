// The BM25 full-text index of one field: Okapi BM25 with k1 = 1.2 and
// b = 0.75 over the tokens of each document's text.
//
// The index is kept current one document at a time: `put` adds or replaces
// a document, `remove` forgets one. Every statistic a score uses (document
// count, document frequencies, total and per-document lengths) counts the
// documents currently indexed, so an index built from some documents and
// then changed scores exactly like one built afresh from the documents it
// holds.
//
// Documents are numbered in the order they are added; each term keeps an
// encoded posting list (see postings.h) over those numbers, so an added
// document only appends. Removed documents leave dead postings behind until
// they outnumber the live documents, when the lists are rewritten without
// them.
//
// While recording (record_changes), undo_changes() takes the index back to
// where recording began: added documents and their postings are cut off,
// removed ones come back, at a cost in the documents changed (no text is
// read again). The rewrite of the lists waits until recording ends.
//
// Not thread-safe: `search` uses a scratch buffer of the index.
#ifndef VELKORA_BM25_INDEX_H_
#define VELKORA_BM25_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "bm25/block_bounds.h"

namespace velkora::bm25 {

struct Bm25Hit {
  uint64_t id;  // node id
  double score;
};

struct Bm25Doc {
  uint64_t id;  // node id
  std::string_view text;
};

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// A hit of top_k: its score and the rank the caller gave it.
struct RankedHit {
  uint64_t id;  // node id
  double score;
  uint64_t rank;
};

// The rank of a node among equal scores (lower first); none leaves it out.
using RankOf = absl::FunctionRef<std::optional<uint64_t>(uint64_t id)>;

class Bm25Index {
 public:
  explicit Bm25Index(std::string field);

  // An index over `docs`; a node id given twice keeps its later text.
  static Bm25Index build(std::string field, std::span<const Bm25Doc> docs);

  // Indexes `text` as the document of node `id`, replacing its earlier one.
  void put(uint64_t id, std::string_view text);
  // Forgets the document of node `id`; false when it was not indexed.
  bool remove(uint64_t id);

  // The best `limit` documents for `query`, best first; equal scores in
  // ascending node id. A document scores only through the query's terms it
  // contains; a term repeated in the query counts once.
  std::vector<Bm25Hit> search(std::string_view query, size_t limit) const;
  // Every document with a score for `query`, in no particular order.
  std::vector<Bm25Hit> score_all(std::string_view query) const;
  // The best `k` documents for `query` that score above `min_score` and
  // that `rank_of` ranks: by score descending, equal scores by rank. The
  // scores are those of score_all. Documents that cannot reach the best `k`
  // are passed over unscored, whole runs of postings at a time, and
  // `rank_of` is asked only for documents that would enter them.
  std::vector<RankedHit> top_k(std::string_view query, size_t k, double min_score, RankOf rank_of) const;
  // Calls `fn(i, score)` with the score for `query` of each node ids[i], in
  // order: 0.0 for a node without one.
  template <typename Fn>
  void score_each(std::string_view query, std::span<const uint64_t> ids, Fn&& fn) const;

  // Recording of changes for undo; recording again while recording does
  // nothing. undo_changes() and forget_changes() end the recording.
  void record_changes();
  bool recording() const { return recording_.has_value(); }
  void undo_changes();
  void forget_changes();

  const std::string& field() const { return field_; }
  uint64_t doc_count() const { return doc_count_; }
  uint64_t total_tokens() const { return total_tokens_; }
  bool contains(uint64_t id) const { return doc_index_.contains(id); }
  // The number of indexed documents holding `term` (a token).
  uint32_t doc_frequency(std::string_view term) const;

 private:
  struct Term {
    std::string list;       // encoded postings over document numbers
    uint32_t df = 0;        // live documents holding the term
    uint32_t last_doc = 0;  // number of the list's last posting
  };

  uint32_t intern(std::string_view token);
  // The query's distinct indexed terms (live documents hold them), in query
  // order: the order in which their score parts are added.
  std::vector<uint32_t> query_terms(std::string_view query) const;
  // Adds the score of every scored document to scratch_ and lists the
  // document numbers it touched; the caller reads and re-zeroes them.
  void accumulate(std::string_view query, std::vector<uint32_t>* touched) const;
  // Rewrites the lists, the term table and the document numbers without the
  // removed documents.
  void compact();

  std::string field_;
  absl::flat_hash_map<std::string, uint32_t> term_ids_;
  std::vector<Term> terms_;
  // Per document number; a removed document keeps its slots until compact().
  std::vector<uint64_t> doc_ids_;
  std::vector<uint32_t> doc_lengths_;
  std::vector<bool> live_;
  // The distinct term ids of each document, ascending, as LEB128 deltas:
  // what a removal takes out of the document frequencies.
  std::string doc_terms_;
  std::vector<uint64_t> doc_terms_end_;
  absl::flat_hash_map<uint64_t, uint32_t> doc_index_;  // node id -> document number
  uint64_t doc_count_ = 0;
  uint64_t total_tokens_ = 0;
  uint64_t dead_ = 0;

  // Where recording began, and what changed since that undo cannot find
  // from the documents added after it.
  struct Recording {
    uint64_t docs = 0;       // documents numbered
    uint64_t doc_terms = 0;  // bytes of doc_terms_
    uint32_t terms = 0;      // terms numbered
    uint64_t doc_count = 0;
    uint64_t total_tokens = 0;
    uint64_t dead = 0;
    // Documents numbered before it and removed since.
    std::vector<uint32_t> removed;
    // Terms numbered before it, as their lists were when first appended to.
    struct List {
      uint32_t term;
      uint32_t last_doc;
      size_t bytes;
    };
    std::vector<List> lists;
    // Terms numbered since.
    std::vector<std::string> added_terms;
  };
  std::optional<Recording> recording_;

  // Per-document score accumulator of search(), all zero between calls.
  mutable std::vector<double> scratch_;
  // Run summaries of the lists top_k has read.
  mutable BlockBounds bounds_;
};

template <typename Fn>
void Bm25Index::score_each(std::string_view query, std::span<const uint64_t> ids, Fn&& fn) const {
  std::vector<uint32_t> touched;
  accumulate(query, &touched);
  if (touched.empty()) {
    for (size_t i = 0; i < ids.size(); ++i) fn(i, 0.0);
    return;
  }
  if (touched.size() * 8 < ids.size()) {
    // Few scored documents among many ids: look the ids up in a table of
    // the scored ones, small enough to stay in cache.
    absl::flat_hash_map<uint64_t, double> scored;
    scored.reserve(touched.size());
    for (uint32_t doc : touched) {
      scored.emplace(doc_ids_[doc], scratch_[doc]);
      scratch_[doc] = 0.0;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      auto it = scored.find(ids[i]);
      fn(i, it == scored.end() ? 0.0 : it->second);
    }
    return;
  }
  // Look-ups of random ids miss the cache: fetch a few ahead.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) doc_index_.prefetch(ids[i + kAhead]);
    auto it = doc_index_.find(ids[i]);
    fn(i, it == doc_index_.end() ? 0.0 : scratch_[it->second]);
  }
  for (uint32_t doc : touched) scratch_[doc] = 0.0;
}

}  // namespace velkora::bm25

#endif  // VELKORA_BM25_INDEX_H_
