/*
 * Walks an encoded posting list and condenses it into runs, remembering per term how many bytes
 * they cover so that the next call decodes only what follows. The unfinished run goes to the
 * caller and is not stored.
 */
#include "bm25/block_bounds.h"

#include <algorithm>

#include "util/coding.h"

namespace velkora::bm25 {

// The returned span points into the term's own vector, so it holds until that term gains a run or
// clear() is called.
std::span<const PostingBlock> BlockBounds::runs(uint32_t term, std::string_view list,
                                                std::span<const uint32_t> lengths, PostingBlock* tail) {
  if (term >= terms_.size()) terms_.resize(static_cast<size_t>(term) + 1);
  Term& t = terms_[term];
  // Postings start after the list's 4-byte count.
  const uint64_t start = std::min<uint64_t>(std::max<uint64_t>(t.covered, 4), list.size());
  uint32_t doc = t.runs.empty() ? 0 : t.runs.back().last_doc;
  PostingBlock run{start, doc};
  const char* p = list.data() + start;
  const char* const end = list.data() + list.size();
  while (p < end) {
    uint64_t delta;
    uint64_t tf;
    const char* q = get_varint_ptr(p, end, &delta);
    if (q != nullptr) q = get_varint_ptr(q, end, &tf);
    if (q == nullptr) break;  // damaged: the runs end before it
    p = q;
    doc += static_cast<uint32_t>(delta);
    ++run.count;
    run.last_doc = doc;
    run.max_tf = std::max(run.max_tf, static_cast<uint32_t>(std::min<uint64_t>(tf, UINT32_MAX)));
    // An unknown length bounds nothing: take the shortest.
    run.min_len = std::min(run.min_len, doc < lengths.size() ? lengths[doc] : 0u);
    // A list of 300 postings yields two stored runs and a tail of 44, which the next call decodes
    // again from `covered`.
    if (run.count == kPostingRun) {
      t.runs.push_back(run);
      t.covered = static_cast<uint64_t>(p - list.data());
      run = PostingBlock{t.covered, doc};
    }
  }
  *tail = run;
  return t.runs;
}

size_t BlockBounds::bytes() const {
  size_t n = terms_.capacity() * sizeof(Term);
  for (const Term& t : terms_) n += t.runs.capacity() * sizeof(PostingBlock);
  return n;
}

}  // namespace velkora::bm25
