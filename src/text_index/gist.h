// The GiST trigram signature index of one field path: per document a 96-bit
// signature of its trigram keys (bit key % 96) and the document's text. A
// search keeps the documents whose signature has every bit of the pattern's
// signature, then confirms them with the matcher over the stored texts.
//
// The index is never saved; the database builds it from the stored
// documents and keeps it current on every node write and removal.
//
// Not thread-safe: upsert and remove need exclusive use, the rest shared use.
#ifndef VELKORA_TEXT_INDEX_GIST_H_
#define VELKORA_TEXT_INDEX_GIST_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace velkora::text_index {

// Bits 0-63 in the first word, bits 64-95 in the low half of the second.
using Signature = std::array<uint64_t, 2>;

// The signature with bit (key % 96) set for every key.
Signature signature_of(std::span<const uint32_t> keys);

// Whether every bit of `query` is set in `doc`.
inline bool covers(const Signature& doc, const Signature& query) {
  return (query[0] & ~doc[0]) == 0 && (query[1] & ~doc[1]) == 0;
}

class GiSTIndex {
 public:
  // verify lists at most this many documents when no limit is given.
  static constexpr size_t kMaxVerified = 10000;

  GiSTIndex() = default;

  // Indexes the documents in order; a text with no trigram is left out. A
  // node id given twice keeps the union of both signatures and the later
  // text.
  static GiSTIndex build(std::span<const std::pair<uint64_t, std::string>> docs, std::string field);

  // Adds a text to the document of `id`: a new document, or one more text
  // whose trigram bits join the signature (and which becomes the stored
  // text). A text with no trigram changes nothing.
  void add(uint64_t id, std::string_view text);
  void remove(uint64_t id);

  // The documents whose signature covers the pattern's, at most `limit`;
  // every document when the pattern has no trigram. No other bound: callers
  // bound what they keep after verify.
  std::vector<uint64_t> ilike_candidates(std::string_view pattern, std::optional<size_t> limit) const;

  // The same for already computed keys (pattern_index_keys).
  std::vector<uint64_t> candidates(std::span<const uint32_t> keys, std::optional<size_t> limit) const;

  // The candidates whose stored text matches the pattern (ilike_matches
  // when `case_insensitive`, else like_matches), in the given order; ids the
  // index does not hold are dropped. Stops after `limit` documents, or after
  // kMaxVerified when no limit is given.
  std::vector<uint64_t> verify(std::span<const uint64_t> cands, std::string_view pattern, bool case_insensitive,
                               std::optional<size_t> limit) const;

  const std::string& field() const { return field_; }
  size_t size() const { return ids_.size(); }
  size_t doc_count() const { return doc_count_; }
  // The stored text of `id`, or none.
  const std::string* text_of(uint64_t id) const;

 private:
  void put(uint64_t id, std::string_view text, const Signature& sig);

  std::string field_;
  // One slot per document; removal moves the last slot into the gap.
  std::vector<uint64_t> ids_;
  std::vector<Signature> sigs_;
  std::vector<std::string> texts_;
  absl::flat_hash_map<uint64_t, size_t> slot_of_;
  size_t doc_count_ = 0;
};

}  // namespace velkora::text_index

#endif  // VELKORA_TEXT_INDEX_GIST_H_
