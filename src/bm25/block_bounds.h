// Summaries of the BM25 posting lists in runs of 128 postings, for the
// top-k search: where each run starts, its last document, and its largest
// term frequency and shortest document length. A term's score in a
// document grows with the frequency and shrinks with the length, so these
// two bound every score of the run, whatever the document count and the
// average length are when the search runs.
//
// Lists only grow at their end (until the index renumbers its documents)
// and a document's length never changes, so the summaries of a list are
// made once and extended as it grows; postings past the last full run are
// summarised again by each search.
#ifndef VELKORA_BM25_BLOCK_BOUNDS_H_
#define VELKORA_BM25_BLOCK_BOUNDS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velkora::bm25 {

inline constexpr uint32_t kPostingRun = 128;

// One run of a list's postings.
struct PostingBlock {
  uint64_t offset = 0;    // byte offset of the run's first posting
  uint32_t base_doc = 0;  // the document before the run: the first delta's base
  uint32_t last_doc = 0;  // the document of the run's last posting
  uint32_t count = 0;     // postings in the run
  uint32_t max_tf = 0;
  uint32_t min_len = UINT32_MAX;
};

class BlockBounds {
 public:
  // Forgets every summary (the documents were renumbered).
  void clear() { terms_.clear(); }

  // The full runs of `list`, the encoded list of term `term`, extended to
  // its current end; `tail` gets the postings after them (count 0: none).
  // `lengths` are the document lengths by document number.
  std::span<const PostingBlock> runs(uint32_t term, std::string_view list, std::span<const uint32_t> lengths,
                                     PostingBlock* tail);

  // Bytes held, roughly.
  size_t bytes() const;

 private:
  struct Term {
    std::vector<PostingBlock> runs;
    uint64_t covered = 0;  // bytes of the list the runs cover (0: none yet)
  };
  std::vector<Term> terms_;
};

}  // namespace velkora::bm25

#endif  // VELKORA_BM25_BLOCK_BOUNDS_H_
