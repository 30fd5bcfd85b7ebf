// The GIN trigram index of one field: for every trigram key, the set of
// documents whose text holds a trigram with that key. It answers which
// nodes can match a LIKE/ILIKE pattern; callers confirm each candidate with
// the matcher (like.h).
//
// Documents are numbered by ordinal (0, 1, 2, ...) in the order they were
// added; the bitmaps hold ordinals and `ids` maps them back to node ids.
// An index only grows: documents that change or disappear keep their old
// ordinals until the next build, so candidates may name stale or removed
// nodes, never miss a document that was added.
//
// Not thread-safe: insert_doc needs exclusive use, the rest shared use.
#ifndef VELKORA_TEXT_INDEX_GIN_H_
#define VELKORA_TEXT_INDEX_GIN_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "storage/roaring_bitmap.h"
#include "util/coding.h"
#include "util/status.h"

namespace velkora::text_index {

// The record version the database writes and expects in gin.bin.
inline constexpr uint32_t kGinRecordVersion = 2;

class GINIndex {
 public:
  GINIndex() = default;

  // Indexes the documents in order. A text with no trigram gets no ordinal;
  // a node id given twice keeps its first ordinal, which then holds the
  // trigrams of both texts (and counts two documents).
  static GINIndex build(std::span<const std::pair<uint64_t, std::string>> docs, std::string field);

  // Adds one document under a new ordinal (an id already present gets a
  // second one); a text with no trigram changes nothing.
  void insert_doc(uint64_t id, std::string_view text);

  // Candidate node ids for the pattern, in ordinal order, each id once, at
  // most `limit` of them: the documents holding every trigram of the
  // pattern, or every document when the pattern has no trigram.
  std::vector<uint64_t> ilike(std::string_view pattern, std::optional<size_t> limit) const;

  // The same for already computed keys (pattern_index_keys): the documents
  // holding every key, intersected in the order given.
  std::vector<uint64_t> candidates(std::span<const uint32_t> keys, std::optional<size_t> limit) const;

  // Appends one record: u16 name length, name, u32 version, u64 id count,
  // ids, u32 posting count, then per posting u32 key, u32 length and the
  // bitmap's portable Roaring bytes. Refuses a field name of 65,536 bytes or
  // more.
  Status write_binary(std::string* out, uint32_t version) const;

  // Reads one record at the reader's position and leaves it after the
  // record: (field name, index). Unexpected end of data when the record is
  // cut; invalid data for a name that is not UTF-8, a bitmap that does not
  // read, or a version other than `expected`.
  static Result<std::pair<std::string, GINIndex>> read_binary(ByteReader& in, uint32_t expected);

  const std::string& field() const { return field_; }
  const std::vector<uint64_t>& ids() const { return ids_; }
  size_t doc_count() const { return doc_count_; }
  const absl::flat_hash_map<uint32_t, storage::RoaringBitmap>& postings() const { return postings_; }

 private:
  std::vector<uint64_t> all_ids(std::optional<size_t> limit) const;

  std::vector<uint64_t> ids_;
  std::string field_;
  absl::flat_hash_map<uint32_t, storage::RoaringBitmap> postings_;
  size_t doc_count_ = 0;
};

}  // namespace velkora::text_index

#endif  // VELKORA_TEXT_INDEX_GIN_H_
