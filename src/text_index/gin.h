// The GIN trigram index of one field: for every trigram key, the set of
// documents whose text holds a trigram with that key. It answers which
// nodes can match a LIKE/ILIKE pattern; callers confirm each candidate with
// the matcher (like.h).
//
// Documents are numbered by ordinal (0, 1, 2, ...) in the order they were
// added; the bitmaps hold ordinals and `ids` maps them back to node ids.
// `update_doc` keeps a node's document current in place: its ordinal leaves
// the bitmaps of the keys its old text held and the new one lacks, and joins
// those of the new text, so a write costs the keys of one document. A node
// whose text is gone leaves its ordinal behind unused; unused ordinals are
// dropped (the others renumbered in order) once they outnumber the used ones,
// and whenever the index is written.
//
// While recording, the changes are kept (up to a bound) so that
// undo_changes() can take the index back to where recording began.
//
// Not thread-safe: insert_doc, update_doc and the recording calls need
// exclusive use, the rest shared use.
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
#include "util/part_sink.h"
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

  // Brings the document of node `id` from `before` (the text the index
  // holds for it; none when it holds none) to `after` (none: the node has
  // no text in the field now): only the keys that differ change. Without a
  // `before`, every key of `after` is added (a node known under an ordinal
  // keeps any other keys: extra candidates, never a missed one). A node
  // without trigrams in `after` leaves the index.
  void update_doc(uint64_t id, std::optional<std::string_view> before, std::optional<std::string_view> after);

  // Recording of changes for undo; recording again while recording does
  // nothing. undo_changes() and forget_changes() end the recording. A
  // recording holds at most kMaxRecorded changes of keys (or the limit
  // set): past that it stops, and undo_changes() returns false (the owner
  // builds the index again instead).
  static constexpr size_t kMaxRecorded = size_t{1} << 22;
  void limit_recording(size_t max_key_changes) { record_limit_ = max_key_changes; }
  void record_changes();
  bool recording() const { return changes_.has_value(); }
  bool undo_changes();
  void forget_changes() { changes_.reset(); }

  // Candidate node ids for the pattern, in ordinal order, each id once, at
  // most `limit` of them: the documents holding every trigram of the
  // pattern, or every document when the pattern has no trigram.
  std::vector<uint64_t> ilike(std::string_view pattern, std::optional<size_t> limit) const;

  // The same for already computed keys (pattern_index_keys): the documents
  // holding every key, intersected in the order given.
  std::vector<uint64_t> candidates(std::span<const uint32_t> keys, std::optional<size_t> limit) const;

  // Appends one record: u16 name length, name, u32 version, u64 id count,
  // ids, u32 posting count, then per posting u32 key, u32 length and the
  // bitmap's portable Roaring bytes. The record is that of the index
  // renumbered in id order, unused ordinals left out: the same documents
  // give the same bytes, whatever order they came in. Refuses a field name
  // of 65,536 bytes or more.
  Status write_binary(std::string* out, uint32_t version) const;
  // The same record handed to `sink` in parts, never held whole.
  Status write_binary(PartSink sink, uint32_t version) const;

  // Reads one record at the reader's position and leaves it after the
  // record: (field name, index). Unexpected end of data when the record is
  // cut; invalid data for a name that is not UTF-8, a bitmap that does not
  // read, or a version other than `expected`.
  static Result<std::pair<std::string, GINIndex>> read_binary(ByteReader& in, uint32_t expected);

  const std::string& field() const { return field_; }
  // Node id per ordinal, unused ordinals included.
  const std::vector<uint64_t>& ids() const { return ids_; }
  size_t doc_count() const { return doc_count_; }
  // Ordinals no document uses any more.
  const storage::RoaringBitmap& unused() const { return unused_; }
  const absl::flat_hash_map<uint32_t, storage::RoaringBitmap>& postings() const { return postings_; }

 private:
  // A recording: ordinals joining or leaving keys (the ordinal's top bit
  // set when it joined), and node ids taking or giving up ordinals.
  struct KeyChange {
    uint32_t key;
    uint32_t ordinal;
  };
  struct IdChange {
    bool joined;
    uint32_t ordinal;
    uint32_t previous;  // joined: the id's earlier ordinal, or UINT32_MAX
    uint64_t id;
  };
  struct Recording {
    std::vector<KeyChange> keys;
    std::vector<IdChange> ids;
    bool overflowed = false;
  };
  static constexpr uint32_t kJoinedBit = uint32_t{1} << 31;

  std::vector<uint64_t> all_ids(std::optional<size_t> limit) const;
  bool used(uint32_t ordinal) const { return ordinal < ids_.size() && (unused_.empty() || !unused_.contains(ordinal)); }
  // Fills ordinal_of_ from ids_ when a loaded or spec-built index first
  // changes; with an id listed twice the later ordinal is the node's.
  void map_ordinals();
  void add_key(uint32_t key, uint32_t ordinal);
  void remove_key(uint32_t key, uint32_t ordinal);
  void log_key(uint32_t key, uint32_t ordinal, bool joined);
  void log_id(bool joined, uint32_t ordinal, uint32_t previous, uint64_t id) {
    if (changes_ && !changes_->overflowed) changes_->ids.push_back(IdChange{joined, ordinal, previous, id});
  }
  // The index without its unused ordinals, the rest renumbered in order.
  GINIndex renumbered() const;
  // The used ordinals in the order of their node ids; polls, and fails
  // once the call is stopped.
  Result<std::vector<uint32_t>> ordinals_by_id() const;

  std::vector<uint64_t> ids_;
  std::string field_;
  absl::flat_hash_map<uint32_t, storage::RoaringBitmap> postings_;
  size_t doc_count_ = 0;
  storage::RoaringBitmap unused_;
  absl::flat_hash_map<uint64_t, uint32_t> ordinal_of_;
  bool ordinals_mapped_ = false;
  std::optional<Recording> changes_;
  size_t record_limit_ = kMaxRecorded;
};

}  // namespace velkora::text_index

#endif  // VELKORA_TEXT_INDEX_GIN_H_
