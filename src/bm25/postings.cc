/*
 * Encoding sends each posting through append_posting, so a list built at once has the same bytes
 * as one grown posting by posting.
 */
#include "bm25/postings.h"

#include <cstring>

namespace velkora::bm25 {

std::string encode_postings_to_file(std::span<const Posting> postings) {
  std::string out;
  out.reserve(4 + postings.size() * 4);
  uint64_t prev = 0;
  for (const Posting& p : postings) {
    append_posting(&out, prev, p);
    prev = p.doc_id;
  }
  // The count header is written with the first posting, so an empty input needs its zero count
  // here.
  if (out.empty()) put_u32(&out, 0);
  return out;
}

std::optional<std::pair<uint64_t, size_t>> decode_varint(std::string_view bytes) {
  uint64_t v;
  const char* end = get_varint_ptr(bytes.data(), bytes.data() + bytes.size(), &v);
  if (end == nullptr) return std::nullopt;
  return std::make_pair(v, static_cast<size_t>(end - bytes.data()));
}

std::vector<Posting> decode_postings(std::string_view list) {
  std::vector<Posting> out;
  if (list.size() < 4) return out;
  out.reserve(load_u32(list.data()));
  PostingCursor cursor(list);
  Posting p;
  while (cursor.next(&p)) out.push_back(p);
  return out;
}

void append_posting(std::string* list, uint64_t prev, const Posting& p) {
  if (list->empty()) put_u32(list, 0);
  const uint32_t count = load_u32(list->data()) + 1;
  std::memcpy(list->data(), &count, sizeof(count));
  // The subtraction is unsigned, so `prev` must not exceed the doc_id: documents 5 and 9 store
  // deltas 5 and 4.
  put_varint(list, p.doc_id - prev);
  put_varint(list, p.tf);
}

}  // namespace velkora::bm25
