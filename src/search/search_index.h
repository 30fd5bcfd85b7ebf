// The fuzzy keyword index of one collection over a list of fields.
//
// Documents are numbered by dense u32 ordinals in build order; every bitmap
// holds ordinals and `doc_ids` maps them back to node ids. The term
// dictionary is a term map (term -> offset of the term's entry in
// `postings`); each postings entry is a u32 length and the portable bytes of
// the term's document bitmap. Per (term, field index) and (term, position
// bucket of 8 tokens) bitmaps feed the ranking.
//
// Kept current one document at a time beside the immutable term map: a
// stored document takes a new ordinal whose terms go into a small change
// set (term -> added ordinals, the term map's own terms and new ones), and
// a replaced or removed document's ordinal joins the set of removed
// ordinals. Look-ups read the term map and the change set together and
// leave removed ordinals out, so every answer and score is that of an index
// built afresh from the documents it holds. Once the added documents pass
// a few percent of the index, fold_added() merges their terms into a new
// term map and their bitmaps into the entries beside it (the cost of the
// terms, not of the documents); removed ordinals
// stay set aside until the owner builds the index again, which
// wants_rebuild() asks for once they pass a quarter of it. An index with
// changes is not written.
//
// While recording, what changes is kept so that undo_changes() can take the
// index back to where recording began.
//
// The term map, postings, token counts and per-term bitmaps are read in
// place from one buffer (a loaded record's container, or the index's own),
// so that loading an index and dropping it cost no work per term: the
// bitmaps per (term, field) and (term, bucket) are entries looked up by
// term (term_entries.h) and tested without decoding; those of documents
// added since lie in small maps beside them until a fold.
//
// Look-ups never fail: a damaged term map or postings entry matches nothing.
#ifndef VELKORA_SEARCH_SEARCH_INDEX_H_
#define VELKORA_SEARCH_SEARCH_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "search/term_entries.h"
#include "storage/roaring_bitmap.h"
#include "util/coding.h"
#include "util/part_sink.h"
#include "util/status.h"

namespace velkora::search {

using storage::RoaringBitmap;

// Most fields one index declaration may name: field indexes are one byte.
inline constexpr size_t kMaxSearchFields = 256;
// Longest field name or term the record can hold (u16 lengths).
inline constexpr size_t kMaxSearchNameBytes = 65535;

// Invalid input when a declaration names more than 256 fields or a field
// name longer than 65,535 bytes.
Status check_search_fields(std::span<const std::string> fields);

// The distinct tokens of a query text, in order of first occurrence.
std::vector<std::string> deduplicate_tokens(std::string_view text);

// Typo budget of a query token by byte length: 0 below 5, 1 up to 8, else 2.
uint32_t typo_budget(std::string_view token);

// One document to index: a text per field (in field order) and its node id.
struct SearchDoc {
  std::vector<std::string> texts;
  uint64_t node_id = 0;
};

class SearchIndex {
 public:
  // Field bitmaps of one term, ascending by field index; position bitmaps
  // of one term, ascending by bucket.
  using FieldBitmaps = std::vector<std::pair<uint8_t, RoaringBitmap>>;
  using PositionBitmaps = std::vector<std::pair<uint16_t, RoaringBitmap>>;

  SearchIndex() = default;

  // Indexes `docs` in order. Tokens longer than 65,535 bytes count towards
  // lengths and positions but are not indexed (the record cannot hold them).
  static SearchIndex build(std::vector<std::string> fields, std::span<const SearchDoc> docs);

  // Indexes `texts` (one per field, in field order) as the document of node
  // `id`, replacing the node's earlier document.
  void put_doc(uint64_t id, std::span<const std::string> texts);
  // Forgets the document of node `id`; false when it has none.
  bool remove_doc(uint64_t id);
  // Documents added since the term map was built, and documents removed
  // since the index was built.
  size_t added_docs() const { return doc_ids_.size() - mapped_docs_; }
  size_t removed_docs() const { return removed_.cardinality(); }
  size_t pending_changes() const { return added_docs() + removed_docs(); }
  // Whether the added documents have outgrown their share: fold_added()
  // is due.
  bool wants_fold() const;
  // Merges the terms of the added documents into a new term map and
  // postings; answers stay the same. Nothing when the term map is damaged.
  void fold_added();
  // Whether write_binary() takes the index: no removed documents, and a
  // term map that reads when documents were added (their terms are merged
  // as the record is written, as fold_added() would).
  bool writable() const { return removed_docs() == 0 && ((!has_changes() && added_docs() == 0) || map_valid_); }
  // Whether the removed documents have outgrown their share: a build over
  // the same documents should take the index's place.
  bool wants_rebuild() const;

  // Recording of changes for undo; recording again while recording does
  // nothing. undo_changes() and forget_changes() end the recording.
  void record_changes();
  bool recording() const { return recording_.has_value(); }
  void undo_changes();
  void forget_changes() { recording_.reset(); }

  // The term's document bitmap; none when absent or unreadable.
  std::optional<RoaringBitmap> get_bitmap(std::string_view term) const;
  // Documents of every term within `distance` characters of `term`, and
  // those terms (valid UTF-8 ones) in ascending byte order.
  std::pair<RoaringBitmap, std::vector<std::string>> search_fuzzy_with_terms(std::string_view term,
                                                                              uint32_t distance) const;
  // Documents matching every distinct query token, each exactly or, when
  // the exact token is not indexed, within its typo budget.
  RoaringBitmap search(std::string_view query) const;
  // Relevance of document `ordinal` for `query`; 0 when nothing matches.
  double score(std::string_view query, uint32_t ordinal) const;

  // Appends one record. Invalid input, with nothing appended, when a field
  // name or term is too long for its length field, there are more than
  // 65,535 fields, or changes are not folded yet.
  Status write_binary(std::string* out) const;
  // The same record handed to `sink` in parts, never held whole; what it
  // refuses, it refuses before the first part. Added documents are taken
  // as a fold would take them (writable()), without folding: the new term
  // map is held, the postings are written as they are merged.
  Status write_binary(PartSink sink) const;
  // Reads one record and advances `in` past it. Besides the record's own
  // fields, the term map's checksum and every postings entry are checked,
  // so a damaged record fails here (and is rebuilt by the caller). The
  // index reads the record's bytes in place: `owner` keeps them (without
  // it, the record is copied).
  static Result<SearchIndex> read_binary(ByteReader* in, std::shared_ptr<const void> owner);
  static Result<SearchIndex> read_binary(ByteReader* in);

  const std::vector<std::string>& fields() const { return fields_; }
  // Node id per ordinal; removed ordinals keep theirs and never match.
  const std::vector<uint64_t>& doc_ids() const { return doc_ids_; }
  const absl::flat_hash_map<uint64_t, uint32_t>& doc_index() const { return doc_index_; }
  // The token counts of one document, one per field (none past the last
  // ordinal); of every document.
  std::vector<uint16_t> lengths_of(uint32_t ordinal) const;
  std::vector<std::vector<uint16_t>> field_lengths() const;
  std::string_view term_map() const { return term_map_.view; }
  std::string_view postings() const { return postings_.view; }
  // The field and position bitmaps of one term (empty: none).
  FieldBitmaps field_bitmaps_of(std::string_view term) const;
  PositionBitmaps position_bitmaps_of(std::string_view term) const;
  uint32_t doc_count() const { return doc_count_; }
  // Whether the term map is usable: true for built and loaded indexes,
  // false for a default-constructed one.
  bool term_map_valid() const { return map_valid_; }

  friend bool operator==(const SearchIndex& a, const SearchIndex& b);

 private:
  // A term's documents since the term map was built.
  struct Added {
    RoaringBitmap docs;
    bool in_map = false;  // the term map holds the term too
  };
  // Bytes read in place, and what keeps them.
  struct Bytes {
    std::shared_ptr<const void> owner;
    std::string_view view;
  };
  static Bytes own(std::string bytes);
  // What the first fold_added() while recording replaced.
  struct FoldedAway {
    Bytes term_map;
    Bytes postings;
    absl::flat_hash_map<std::string, Added> added;
    absl::flat_hash_set<std::string> new_terms;
    uint32_t mapped_docs = 0;
    TermEntries field_entries;
    TermEntries position_entries;
    uint32_t entries_docs = 0;
    absl::flat_hash_map<std::string, FieldBitmaps> field_bitmaps;
    absl::flat_hash_map<std::string, PositionBitmaps> position_bitmaps;
  };
  struct Recording {
    uint32_t docs = 0;  // ordinals when recording began
    uint32_t doc_count = 0;
    std::vector<std::pair<uint32_t, uint64_t>> removed;  // (ordinal, node id), in order
    absl::flat_hash_set<std::string> terms;              // terms that gained ordinals
    std::optional<FoldedAway> folded;
  };

  std::optional<RoaringBitmap> postings_entry(uint64_t offset) const;
  // The terms of the term map and of the change set in ascending order,
  // each handed to `put` with its postings entry (empty: none) and the
  // ordinals it gained (null: none); a term with neither readable is left
  // out. False when the term map does not read.
  using MergedTerm = absl::FunctionRef<void(std::string_view term, std::string_view entry, const RoaringBitmap* added)>;
  bool walk_merged(MergedTerm put) const;
  // The postings entry of a term walk_merged() hands on, appended to `out`.
  static void append_merged(std::string_view entry, const RoaringBitmap* added, std::string* out);
  // `mapped` (the term map's bitmap of `term`, if any) with the change set
  // applied; none when no live document holds the term.
  std::optional<RoaringBitmap> with_changes(std::string_view term, std::optional<RoaringBitmap> mapped) const;
  bool has_changes() const { return !added_.empty() || !removed_.empty(); }
  // Invalid data unless the term map passes its checks and every term's
  // postings entry holds a well-formed bitmap.
  Status check_terms() const;
  // The first field index whose bitmap of `term` holds `ordinal`.
  std::optional<uint8_t> first_field(std::string_view term, uint32_t ordinal) const;
  // Adds the buckets in which `term` occurs in `ordinal` to `out`.
  void buckets_of(std::string_view term, uint32_t ordinal, std::vector<uint16_t>* out) const;
  // The entries and the maps of one kind merged, in term order, each
  // (term, key) once: fn(term, key, portable bitmap bytes).
  template <class Map>
  static void merge_entries(const TermEntries& entries, const Map& map,
                            absl::FunctionRef<void(std::string_view, uint16_t, std::string_view)> fn);
  // Folds the maps of added documents' bitmaps into new entries.
  void fold_entries();
  uint16_t length_at(uint32_t ordinal, size_t field) const;

  std::vector<std::string> fields_;
  std::vector<uint64_t> doc_ids_;
  absl::flat_hash_map<uint64_t, uint32_t> doc_index_;
  // Token counts: u16 per field of the first lengths_docs_ ordinals in
  // place, then those of later ones.
  Bytes lengths_;
  uint32_t lengths_docs_ = 0;
  std::vector<uint16_t> added_lengths_;
  Bytes term_map_;
  Bytes postings_;
  // Field and position bitmaps: of ordinals below entries_docs_ in the
  // entries, of later ones in the maps (terms of added documents).
  TermEntries field_entries_{1};
  TermEntries position_entries_{2};
  uint32_t entries_docs_ = 0;
  absl::flat_hash_map<std::string, FieldBitmaps> field_bitmaps_;
  absl::flat_hash_map<std::string, PositionBitmaps> position_bitmaps_;
  uint32_t doc_count_ = 0;
  bool map_valid_ = false;

  // The change set: ordinals from mapped_docs_ on are not in the term map;
  // removed ordinals may still be.
  uint32_t mapped_docs_ = 0;
  absl::flat_hash_map<std::string, Added> added_;
  absl::flat_hash_set<std::string> new_terms_;  // terms of added_ the term map lacks
  RoaringBitmap removed_;
  std::optional<Recording> recording_;
};

}  // namespace velkora::search

#endif  // VELKORA_SEARCH_SEARCH_INDEX_H_
