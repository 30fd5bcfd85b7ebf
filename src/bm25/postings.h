// Encoded posting lists of the BM25 index.
//
// A list is a 4-byte little-endian count followed, per posting, by the LEB128
// delta of the document number from the previous posting's (the first
// posting's delta is its number itself) and the LEB128 term frequency.
// Documents are listed in ascending order, so every delta is non-negative.
#ifndef VELKORA_BM25_POSTINGS_H_
#define VELKORA_BM25_POSTINGS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/coding.h"

namespace velkora::bm25 {

struct Posting {
  uint64_t doc_id;
  uint32_t tf;  // occurrences of the term in the document
};

// The encoded bytes of `postings` (sorted by doc_id ascending).
std::string encode_postings_to_file(std::span<const Posting> postings);

// One LEB128 value at the start of `bytes` and the number of bytes it took;
// none when the input ends inside it or its tenth byte has the high bit.
std::optional<std::pair<uint64_t, size_t>> decode_varint(std::string_view bytes);

// Every posting of an encoded list, in stored order. Decoding stops at the
// first damaged value; a list shorter than its count header gives nothing.
std::vector<Posting> decode_postings(std::string_view list);

// Appends `p` to the encoded `list` (empty, or starting with its count),
// whose last posting is for document `prev` (0 for an empty list).
void append_posting(std::string* list, uint64_t prev, const Posting& p);

// Reads the postings of an encoded list one at a time.
class PostingCursor {
 public:
  explicit PostingCursor(std::string_view list)
      : p_(list.size() >= 4 ? list.data() + 4 : list.data() + list.size()), end_(list.data() + list.size()) {}

  // The next posting into `*out`; false at the end or at damaged bytes.
  bool next(Posting* out) {
    uint64_t delta;
    uint64_t tf;
    const char* q = get_varint_ptr(p_, end_, &delta);
    if (q == nullptr) return false;
    q = get_varint_ptr(q, end_, &tf);
    if (q == nullptr) return false;
    p_ = q;
    doc_ += delta;
    out->doc_id = doc_;
    out->tf = static_cast<uint32_t>(tf);
    return true;
  }

 private:
  const char* p_;
  const char* end_;
  uint64_t doc_ = 0;
};

}  // namespace velkora::bm25

#endif  // VELKORA_BM25_POSTINGS_H_
