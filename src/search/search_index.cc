/*
 * Builds a full-text index over documents, keeps it current and answers and scores queries on it.
 * Every document gets an ordinal; a term map leads from each term to an offset in the postings,
 * where a bitmap of ordinals lies, and separate entries hold bitmaps per field and per position
 * bucket. Later additions collect in hash maps beside these stored parts and removals in a bitmap
 * of ordinals, and lookups combine the three. Folding merges the additions into new stored parts,
 * after which the boundaries between stored and added ordinals move up. A recording started before
 * a batch of changes lets it be undone, even across a fold.
 */
#include "search/search_index.h"

#include <algorithm>
#include <limits>
#include <set>

#include "absl/container/flat_hash_set.h"
#include "bm25/tokenizer.h"
#include "search/levenshtein.h"
#include "search/term_map.h"
#include "util/utf8.h"
#include "util/interrupt.h"
#include "util/release_later.h"
#include "util/stoppable_sort.h"

namespace velkora::search {
namespace {

absl::string_view av(std::string_view s) { return {s.data(), s.size()}; }

// Build-time sets of one term, as ascending ordinal lists.
struct TermAcc {
  std::vector<uint32_t> docs;
  std::vector<std::pair<uint8_t, std::vector<uint32_t>>> fields;
  std::vector<std::pair<uint16_t, std::vector<uint32_t>>> buckets;  // ascending by bucket
};

// Appends `ordinal` unless it is already the last entry (ordinals only grow).
void push_ordinal(std::vector<uint32_t>* list, uint32_t ordinal) {
  // A token repeated within a document arrives with the same ordinal again: 3, 3, 5 is kept as 3,
  // 5.
  if (list->empty() || list->back() != ordinal) list->push_back(ordinal);
}

// The list of `key`, put empty into its sorted place when absent. The reference holds only until
// another key is inserted, so callers use it at once.
template <class Key>
std::vector<uint32_t>& slot(std::vector<std::pair<Key, std::vector<uint32_t>>>* v, Key key) {
  auto it = std::lower_bound(v->begin(), v->end(), key, [](const auto& e, Key k) { return e.first < k; });
  if (it == v->end() || it->first != key) it = v->emplace(it, key, std::vector<uint32_t>{});
  return it->second;
}

// Smallest |a - b| over a in x, b in y (both ascending, not empty).
uint32_t min_gap(const std::vector<uint16_t>& x, const std::vector<uint16_t>& y) {
  uint32_t best = std::numeric_limits<uint32_t>::max();
  size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    // Only the smaller side moves on, as moving the larger one could not narrow the gap. For 2, 9
    // and 5, 8 the differences are 3, 4 and 1, so the result is 1. The subtraction is signed,
    // since either side may be larger.
    const int d = int{x[i]} - int{y[j]};
    best = std::min(best, static_cast<uint32_t>(d < 0 ? -d : d));
    if (d < 0) {
      ++i;
    } else {
      ++j;
    }
  }
  return best;
}

// Calls fn(token, field index, position bucket) for every token of one
// document's field texts that the index keeps, and returns the token count
// of each field.
template <class Fn>
std::vector<uint16_t> for_each_doc_token(std::span<const std::string> texts, Fn&& fn) {
  std::vector<uint16_t> lengths;
  lengths.reserve(texts.size());
  // Runs on across the fields of a document, so position buckets do not restart with each text.
  uint64_t counter = 0;
  uint8_t field = 0;
  for (const std::string& text : texts) {
    uint64_t n = 0;
    bm25::for_each_token(text, [&](std::string_view tok) {
      ++n;
      // Eight tokens share a bucket: tokens 0 to 7 fall in bucket 0, token 8 in bucket 1. From
      // token 524280 on they all land in 65535.
      const auto bucket = static_cast<uint16_t>(std::min<uint64_t>(counter++ / 8, 65535));
      // Term lengths are stored as u16. An overlong token is left out of the index but still
      // counts towards positions and the field's length.
      if (tok.size() > kMaxSearchNameBytes) return;
      fn(tok, field, bucket);
    });
    // The count stops at 65535 and does not wrap, since lengths are stored as u16.
    lengths.push_back(static_cast<uint16_t>(std::min<uint64_t>(n, 65535)));
    ++field;  // wraps after 256 fields
  }
  return lengths;
}

// The bitmap of `key` in a list kept ascending by key, created when absent.
template <class Key>
RoaringBitmap& bitmap_slot(std::vector<std::pair<Key, RoaringBitmap>>* v, Key key) {
  auto it = std::lower_bound(v->begin(), v->end(), key, [](const auto& e, Key k) { return e.first < k; });
  if (it == v->end() || it->first != key) it = v->emplace(it, key, RoaringBitmap());
  return it->second;
}

// Takes the ordinals from `from` on out of every bitmap of the list and
// drops the bitmaps left empty.
template <class Key>
void truncate_list(std::vector<std::pair<Key, RoaringBitmap>>* v, uint32_t from) {
  for (auto& [key, bm] : *v) bm.remove_from(from);
  std::erase_if(*v, [](const auto& e) { return e.second.empty(); });
}

// Added documents are folded into the term map once they pass this share
// of the documents (in hundredths), removed ones built away past theirs;
// never below kMinFold of them.
constexpr uint64_t kFoldPercent = 3;
constexpr uint64_t kRebuildPercent = 25;
constexpr uint64_t kMinFold = 32;

// Terms and documents past this count are freed on the release worker.
constexpr size_t kReleaseLater = 65536;

}  // namespace

// Field numbers are stored in one byte and name lengths in two, which is where the limits come
// from. Nothing here changes the index, so callers can test names before building.
Status check_search_fields(std::span<const std::string> fields) {
  if (fields.size() > kMaxSearchFields) {
    return Error::invalid_input("a search index takes at most 256 fields, got " + std::to_string(fields.size()));
  }
  for (const std::string& f : fields) {
    if (f.size() > kMaxSearchNameBytes) return Error::invalid_input("search index field name longer than 65535 bytes");
  }
  return {};
}

// Keeps the order of first occurrence, which score() needs to pair neighbouring query words: red,
// blue, red gives red, blue.
std::vector<std::string> deduplicate_tokens(std::string_view text) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string> seen;
  bm25::for_each_token(text, [&](std::string_view tok) {
    if (seen.emplace(av(tok)).second) out.emplace_back(tok);
  });
  return out;
}

// Counted in bytes, not characters: up to 4 bytes allow no typo, 5 to 8 allow one, 9 or more allow
// two. A letter that takes two bytes in UTF-8 counts twice.
uint32_t typo_budget(std::string_view token) { return token.size() < 5 ? 0 : token.size() < 9 ? 1 : 2; }

// Works in two passes: the documents are gathered into ordinal lists per term, then the terms are
// sorted and written out, since the term map takes its keys in ascending order only.
SearchIndex SearchIndex::build(std::vector<std::string> fields, std::span<const SearchDoc> docs) {
  SearchIndex ix;
  ix.fields_ = std::move(fields);
  ix.doc_ids_.reserve(docs.size());
  ix.doc_index_.reserve(docs.size());
  std::string lengths;  // u16 per document and field
  lengths.reserve(docs.size() * ix.fields_.size() * 2);
  absl::flat_hash_map<std::string, TermAcc> terms;
  for (const SearchDoc& doc : docs) {
    if (interrupt::poll(64)) break;
    const auto ordinal = static_cast<uint32_t>(ix.doc_ids_.size());
    ix.doc_ids_.push_back(doc.node_id);
    ix.doc_index_[doc.node_id] = ordinal;
    const std::vector<uint16_t> counts = for_each_doc_token(doc.texts, [&](std::string_view tok, uint8_t field, uint16_t bucket) {
      // Looked up by view first, so a string is allocated only for a term not seen before.
      auto it = terms.find(av(tok));
      if (it == terms.end()) it = terms.try_emplace(std::string(tok)).first;
      TermAcc& acc = it->second;
      push_ordinal(&acc.docs, ordinal);
      push_ordinal(&slot(&acc.fields, field), ordinal);
      push_ordinal(&slot(&acc.buckets, bucket), ordinal);
    });
    // Each document adds exactly one value per field, 0 where it has no text, because length_at
    // finds a row by multiplication.
    for (size_t f = 0; f < ix.fields_.size(); ++f) put_u16(&lengths, f < counts.size() ? counts[f] : 0);
  }
  // A stopped build is never installed; what it built is freed away from
  // the call.
  auto given_up = [&] {
    interrupt::release_later(std::move(terms));
    interrupt::release_later(std::exchange(ix, SearchIndex()));
    // The exchange has left `ix` empty, so a stopped build returns an index without documents.
    // Callers have to ask for the interrupt, as the result alone does not show it.
    return std::move(ix);
  };
  if (interrupt::stopping()) return given_up();
  // Views of the keys inside `terms`, which therefore must not be changed or released before the
  // last use of `sorted`.
  std::vector<std::string_view> sorted;
  sorted.reserve(terms.size());
  for (const auto& [term, acc] : terms) {
    if (interrupt::poll()) break;
    sorted.push_back(term);
  }
  stoppable_stable_sort(sorted.begin(), sorted.end(), std::less<std::string_view>());
  // A sort that was stopped may leave the terms out of order, and the builder below treats that as
  // fatal.
  if (interrupt::stopping()) return given_up();
  TermMapBuilder builder;
  std::string postings;
  TermEntries::Writer field_entries(1);
  TermEntries::Writer position_entries(2);
  for (std::string_view term : sorted) {
    if (interrupt::poll(64)) return given_up();
    TermAcc& acc = terms.find(av(term))->second;
    if (!builder.insert(term, postings.size()).ok()) fatal("velkora: search index terms out of order");
    // An entry is a u32 length and the portable bitmap, the layout that postings_entry and
    // check_terms read.
    const RoaringBitmap bm(acc.docs);
    put_u32(&postings, static_cast<uint32_t>(bm.portable_size()));
    bm.serialize_to(&postings);
    for (auto& [f, list] : acc.fields) field_entries.add(term, f, RoaringBitmap(list));
    for (auto& [b, list] : acc.buckets) position_entries.add(term, b, RoaringBitmap(list));
  }
  ix.term_map_ = own(builder.finish());
  ix.postings_ = own(std::move(postings));
  ix.field_entries_ = field_entries.finish();
  ix.position_entries_ = position_entries.finish();
  // Freeing a million terms' lists takes longer than a stop may.
  if (terms.size() > kReleaseLater) interrupt::release_later(std::move(terms));
  ix.doc_count_ = static_cast<uint32_t>(ix.doc_ids_.size());
  // Nothing is pending after a build, so every boundary between stored and added ordinals equals
  // the document count.
  ix.mapped_docs_ = ix.doc_count_;
  ix.entries_docs_ = ix.doc_count_;
  ix.lengths_docs_ = ix.doc_count_;
  ix.lengths_ = own(std::move(lengths));
  ix.map_valid_ = true;
  return ix;
}

void SearchIndex::put_doc(uint64_t id, std::span<const std::string> texts) {
  // A replaced document is not edited in place: its old ordinal is marked removed and the new text
  // gets the next one. With 10 ordinals in use, the document at ordinal 3 moves to 10.
  remove_doc(id);
  const auto ordinal = static_cast<uint32_t>(doc_ids_.size());
  doc_ids_.push_back(id);
  doc_index_[id] = ordinal;
  std::optional<TermMap> map;
  if (map_valid_) {
    // The checksum would cost a pass over the whole map for each document put.
    if (auto m = TermMap::open(term_map_.view, /*verify_checksum=*/false); m.ok()) map = std::move(m).value();
  }
  const std::vector<uint16_t> counts = for_each_doc_token(texts, [&](std::string_view tok, uint8_t field, uint16_t bucket) {
    auto it = added_.find(av(tok));
    if (it == added_.end()) {
      it = added_.try_emplace(std::string(tok)).first;
      // Settled when the term is first added. Terms the map lacks are also kept in new_terms_,
      // because walks over the map would never meet them.
      it->second.in_map = map && map->get(tok).has_value();
      if (!it->second.in_map) new_terms_.emplace(tok);
    }
    it->second.docs.add(ordinal);
    bitmap_slot(&field_bitmaps_[av(tok)], field).add(ordinal);
    bitmap_slot(&position_bitmaps_[av(tok)], bucket).add(ordinal);
    // Noting the touched terms lets undo_changes visit just these instead of every added term.
    if (recording_) recording_->terms.emplace(tok);
  });
  // Same row layout as the stored lengths, one value per field.
  for (size_t f = 0; f < fields_.size(); ++f) added_lengths_.push_back(f < counts.size() ? counts[f] : 0);
  ++doc_count_;
}

bool SearchIndex::remove_doc(uint64_t id) {
  auto it = doc_index_.find(id);
  if (it == doc_index_.end()) return false;
  const uint32_t ordinal = it->second;
  doc_index_.erase(it);
  // The ordinal is only marked. Postings and entries still contain it, doc_ids_ keeps its slot so
  // that other ordinals do not shift, and with_changes takes it out of results.
  removed_.add(ordinal);
  --doc_count_;
  if (recording_) recording_->removed.emplace_back(ordinal, id);
  return true;
}

bool SearchIndex::wants_fold() const {
  const uint64_t added = added_docs();
  // Both limits must be met. With 1000 live documents 31 additions are too few and 32 are enough;
  // with 2000 the share decides and it takes 61.
  return added >= kMinFold && added * 100 > kFoldPercent * doc_count_;
}

bool SearchIndex::wants_rebuild() const {
  const uint64_t removed = removed_docs();
  // With 1000 live documents this takes 251 removals. With 100 the share is passed at 26, but the
  // minimum of 32 still holds it back.
  return removed >= kMinFold && removed * 100 > kRebuildPercent * doc_count_;
}

// Calls `put` once per term in ascending order, with its stored entry, its added ordinals, or
// both. False means that the map could not be opened or walked to the end, and some calls may
// already have been made by then.
bool SearchIndex::walk_merged(MergedTerm put) const {
  auto map = TermMap::open(term_map_.view, /*verify_checksum=*/false);
  if (!map.ok()) return false;
  const std::string_view postings = postings_.view;
  // New terms come from an unordered collection, so they are sorted before being threaded between
  // the map's keys.
  std::vector<std::string_view> fresh(new_terms_.begin(), new_terms_.end());
  std::sort(fresh.begin(), fresh.end());
  auto one = [&](std::string_view term, std::optional<uint64_t> offset) {
    auto a = added_.find(av(term));
    std::string_view entry;
    // The entry is used only if its length prefix and all its bytes lie inside the postings;
    // otherwise it stays empty.
    if (offset && *offset <= postings.size() && postings.size() - *offset >= 4) {
      const uint32_t len = load_u32(postings.data() + *offset);
      if (postings.size() - *offset - 4 >= len) entry = postings.substr(*offset, 4 + len);
    }
    if (a == added_.end() && entry.empty()) return;  // unreadable, as before
    put(term, entry, a == added_.end() ? nullptr : &a->second.docs);
  };
  size_t next = 0;
  // New terms below the current key go first. With ant and cat new and bee and cow in the map, the
  // calls are ant, bee, cat, cow.
  const bool walked = map->for_each([&](std::string_view key, uint64_t offset) {
    while (next < fresh.size() && fresh[next] < key) one(fresh[next++], std::nullopt);
    one(key, offset);
  });
  if (!walked) return false;
  while (next < fresh.size()) one(fresh[next++], std::nullopt);
  return true;
}

void SearchIndex::append_merged(std::string_view entry, const RoaringBitmap* added, std::string* out) {
  if (added == nullptr) {
    out->append(entry);
    return;
  }
  // Works on a copy, as `added` still belongs to the index. Stored ordinals 1 and 4 joined with an
  // added 9 give a fresh entry for 1, 4, 9 with a new length prefix.
  RoaringBitmap bm = *added;
  if (!entry.empty()) {
    // Skips the 4-byte length in front of the bitmap.
    if (auto old = RoaringBitmap::deserialize(entry.substr(4)); old.ok()) bm |= old.value();
  }
  put_u32(out, static_cast<uint32_t>(bm.portable_size()));
  bm.serialize_to(out);
}

// Builds the new map and postings beside the old ones and swaps them in at the end. Ordinals of
// removed documents are carried along, so removed_ stays in force after a fold.
void SearchIndex::fold_added() {
  if (!map_valid_ || added_.empty()) return;
  TermMapBuilder builder;
  std::string postings;
  postings.reserve(postings_.view.size() + postings_.view.size() / 16);
  // One term in ascending order: its entry copied as it is, or joined with
  // the ordinals it gained.
  const bool walked = walk_merged([&](std::string_view term, std::string_view entry, const RoaringBitmap* added) {
    if (!builder.insert(term, postings.size()).ok()) fatal("velkora: search index terms out of order");
    append_merged(entry, added, &postings);
  });
  // Nothing has been moved or cleared yet, so the index goes on as it was.
  if (!walked) return;
  std::string term_map = builder.finish();
  // Only the first fold of a recording is kept, since a later one would overwrite the state that
  // undo has to reach. Map, postings and added terms are moved because they are replaced below;
  // entries and bitmaps are copied because fold_entries still reads them.
  if (recording_ && !recording_->folded) {
    recording_->folded = FoldedAway{std::move(term_map_), std::move(postings_), std::move(added_),
                                    std::move(new_terms_), mapped_docs_, field_entries_, position_entries_,
                                    entries_docs_, field_bitmaps_, position_bitmaps_};
  }
  term_map_ = own(std::move(term_map));
  postings_ = own(std::move(postings));
  // Cleared even when moved from above, as a moved-from container has no guaranteed content.
  added_.clear();
  new_terms_.clear();
  mapped_docs_ = static_cast<uint32_t>(doc_ids_.size());
  fold_entries();
}

void SearchIndex::fold_entries() {
  TermEntries::Writer fields(1);
  merge_entries(field_entries_, field_bitmaps_,
                [&](std::string_view term, uint16_t key, std::string_view bm) { fields.add_bytes(term, key, bm); });
  TermEntries::Writer positions(2);
  merge_entries(position_entries_, position_bitmaps_,
                [&](std::string_view term, uint16_t key, std::string_view bm) { positions.add_bytes(term, key, bm); });
  // Assigned only after both merges, which read the old entries.
  field_entries_ = fields.finish();
  position_entries_ = positions.finish();
  // Has to rise together with the new entries: from here on first_field and buckets_of look these
  // ordinals up there and no longer in the maps.
  entries_docs_ = static_cast<uint32_t>(doc_ids_.size());
  if (field_bitmaps_.size() + position_bitmaps_.size() > kReleaseLater) {
    interrupt::release_later(std::move(field_bitmaps_));
    interrupt::release_later(std::move(position_bitmaps_));
  }
  // Also brings maps handed to the release worker back to a definite empty state.
  field_bitmaps_.clear();
  position_bitmaps_.clear();
}

// Merges two sorted sequences on two levels, terms and then the keys within a term, so `fn` sees
// each pair of term and key once and in order. Bytes passed to `fn` may lie in a scratch buffer
// that the next call overwrites.
template <class Map>
void SearchIndex::merge_entries(const TermEntries& entries, const Map& map,
                                absl::FunctionRef<void(std::string_view, uint16_t, std::string_view)> fn) {
  std::vector<std::string_view> added;
  added.reserve(map.size());
  for (const auto& [term, list] : map) added.push_back(term);
  std::sort(added.begin(), added.end());
  std::string scratch;
  auto emit = [&](std::string_view term, uint16_t key, const RoaringBitmap& bm) {
    scratch.clear();
    bm.serialize_to(&scratch);
    fn(term, key, scratch);
  };
  // One term of the entries (t, none: not there) joined with its list in
  // the map (null: none), keys ascending.
  auto one = [&](std::string_view term, std::optional<size_t> t, const typename Map::mapped_type* list) {
    size_t next = 0;
    // Emits the added keys that belong before `key`. With stored keys 2, 5 and added keys 1, 5, 7
    // the order is 1 added, 2 stored, 5 joined, 7 added.
    auto flush_below = [&](uint32_t key) {
      for (; list != nullptr && next < list->size() && (*list)[next].first < key; ++next) {
        emit(term, (*list)[next].first, (*list)[next].second);
      }
    };
    if (t) {
      entries.for_each_entry(*t, [&](uint16_t key, std::string_view bytes) {
        flush_below(key);
        if (list != nullptr && next < list->size() && (*list)[next].first == key) {
          RoaringBitmap bm = (*list)[next++].second;
          if (auto old = RoaringBitmap::deserialize(bytes); old.ok()) bm |= old.value();
          emit(term, key, bm);
        } else {
          fn(term, key, bytes);
        }
        // False keeps the walk going to the next key.
        return false;
      });
    }
    // Emits what is left. The limit is 32 bits wide because a 16-bit one could not lie above key
    // 65535.
    flush_below(UINT32_MAX);
  };
  size_t a = 0;
  for (size_t t = 0; t < entries.terms(); ++t) {
    const std::string_view term = entries.term(t);
    while (a < added.size() && added[a] < term) {
      one(added[a], std::nullopt, &map.find(av(added[a]))->second);
      ++a;
    }
    const typename Map::mapped_type* list = nullptr;
    if (a < added.size() && added[a] == term) list = &map.find(av(added[a++]))->second;
    one(term, t, list);
  }
  for (; a < added.size(); ++a) one(added[a], std::nullopt, &map.find(av(added[a]))->second);
}

void SearchIndex::record_changes() {
  // A second call keeps the first starting point.
  if (recording_) return;
  recording_.emplace();
  // Ordinals from this number on belong to the recorded changes; undo cuts everything back to it.
  recording_->docs = static_cast<uint32_t>(doc_ids_.size());
  recording_->doc_count = doc_count_;
}

void SearchIndex::undo_changes() {
  if (!recording_) return;
  Recording r = std::move(*recording_);
  // The recording is taken out first, so none is active once the old state is back.
  recording_.reset();
  // The parts from before the fold must return first, because the additions to be cut below lie in
  // those maps and not in the folded data.
  if (r.folded) {
    term_map_ = std::move(r.folded->term_map);
    postings_ = std::move(r.folded->postings);
    added_ = std::move(r.folded->added);
    new_terms_ = std::move(r.folded->new_terms);
    mapped_docs_ = r.folded->mapped_docs;
    field_entries_ = std::move(r.folded->field_entries);
    position_entries_ = std::move(r.folded->position_entries);
    entries_docs_ = r.folded->entries_docs;
    field_bitmaps_ = std::move(r.folded->field_bitmaps);
    position_bitmaps_ = std::move(r.folded->position_bitmaps);
  }
  for (const std::string& term : r.terms) {
    if (auto a = added_.find(term); a != added_.end()) {
      // With 100 documents at the start, ordinals 97 and 103 shrink to 97 and the term stays,
      // while a term with only 103 goes.
      a->second.docs.remove_from(r.docs);
      if (a->second.docs.empty()) {
        // A term the map holds was never listed as new, so there is nothing to take out for it.
        if (!a->second.in_map) new_terms_.erase(term);
        added_.erase(a);
      }
    }
    if (auto f = field_bitmaps_.find(term); f != field_bitmaps_.end()) {
      truncate_list(&f->second, r.docs);
      if (f->second.empty()) field_bitmaps_.erase(f);
    }
    if (auto p = position_bitmaps_.find(term); p != position_bitmaps_.end()) {
      truncate_list(&p->second, r.docs);
      if (p->second.empty()) position_bitmaps_.erase(p);
    }
  }
  // Has to run before doc_ids_ is cut, as the ids of the dropped ordinals are read from it.
  for (size_t o = r.docs; o < doc_ids_.size(); ++o) {
    auto it = doc_index_.find(doc_ids_[o]);
    // An id put twice during the recording points at its last ordinal, so an earlier one must
    // leave the index entry alone.
    if (it != doc_index_.end() && it->second == o) doc_index_.erase(it);
  }
  removed_.remove_from(r.docs);
  for (auto it = r.removed.rbegin(); it != r.removed.rend(); ++it) {
    // A document both added and removed during the recording has no earlier state to return to.
    if (it->first >= r.docs) continue;
    removed_.remove(it->first);
    // If id 7 moved from ordinal 3 to 100, ordinal 100 has been dropped above, and here 3 becomes
    // live and id 7 leads to it again.
    doc_index_.insert_or_assign(it->second, it->first);
  }
  doc_ids_.resize(r.docs);
  // A fold leaves lengths_docs_ alone, so this holds with or without one. With 120 documents at
  // the start, 100 of them stored, and 3 fields, 60 values remain. The min keeps the unsigned
  // difference from wrapping.
  added_lengths_.resize((r.docs - std::min(r.docs, lengths_docs_)) * fields_.size());
  doc_count_ = r.doc_count;
}

std::optional<RoaringBitmap> SearchIndex::with_changes(std::string_view term,
                                                       std::optional<RoaringBitmap> mapped) const {
  // Additions are joined before removals are taken out, since a document added and later removed
  // still has its ordinal in the added set.
  if (auto a = added_.find(av(term)); a != added_.end()) {
    if (mapped) {
      *mapped |= a->second.docs;
    } else {
      mapped = a->second.docs;
    }
  }
  if (mapped && !removed_.empty()) {
    *mapped -= removed_;
    // A term left without live documents counts as absent.
    if (mapped->empty()) return std::nullopt;
  }
  return mapped;
}

std::optional<RoaringBitmap> SearchIndex::postings_entry(uint64_t offset) const {
  const std::string_view postings = postings_.view;
  // The first test keeps the subtraction from wrapping. An offset or length that leads outside the
  // postings gives no bitmap.
  if (offset > postings.size() || postings.size() - offset < 4) return std::nullopt;
  const uint32_t len = load_u32(postings.data() + offset);
  if (postings.size() - offset - 4 < len) return std::nullopt;
  auto bm = RoaringBitmap::deserialize(postings.substr(offset + 4, len));
  if (!bm.ok()) return std::nullopt;
  return std::move(bm).value();
}

std::optional<RoaringBitmap> SearchIndex::get_bitmap(std::string_view term) const {
  if (!map_valid_) return std::nullopt;
  auto map = TermMap::open(term_map_.view, /*verify_checksum=*/false);
  if (!map.ok()) return std::nullopt;
  auto offset = map->get(term);
  // Without pending changes the stored bitmap is the whole answer.
  if (!has_changes()) {
    if (!offset) return std::nullopt;
    return postings_entry(*offset);
  }
  // A missing offset is not the end, as the term may occur in added documents only.
  return with_changes(term, offset ? postings_entry(*offset) : std::nullopt);
}

std::pair<RoaringBitmap, std::vector<std::string>> SearchIndex::search_fuzzy_with_terms(std::string_view term,
                                                                                         uint32_t distance) const {
  std::pair<RoaringBitmap, std::vector<std::string>> out;
  auto exact = [&] {
    if (auto bm = get_bitmap(term)) {
      out.first = std::move(*bm);
      out.second.emplace_back(term);
    }
    return std::move(out);
  };
  if (distance == 0) return exact();
  if (!map_valid_) return out;
  auto map = TermMap::open(term_map_.view, /*verify_checksum=*/false);
  if (!map.ok()) return out;
  // Without an automaton for this term and distance the search falls back to the exact term.
  auto aut = LevenshteinAutomaton::build(term, distance);
  if (!aut) return exact();
  if (!has_changes()) {
    (void)map->stream_fuzzy(*aut, [&](std::string_view key, uint64_t offset) {
      if (auto bm = postings_entry(offset)) out.first |= *bm;
      // A key that is not UTF-8 still contributes its documents but is not listed.
      if (utf8_valid(key)) out.second.emplace_back(key);
    });
    return out;
  }
  // A term no live document holds any more is no match, as in a build.
  (void)map->stream_fuzzy(*aut, [&](std::string_view key, uint64_t offset) {
    std::optional<RoaringBitmap> bm = with_changes(key, postings_entry(offset));
    if (!bm) return;
    out.first |= *bm;
    if (utf8_valid(key)) out.second.emplace_back(key);
  });
  const size_t mapped_terms = out.second.size();
  for (const std::string& key : new_terms_) {
    // The stream runs over the term map only, so new terms are tested one by one.
    if (!fuzzy_accepts(*aut, key)) continue;
    std::optional<RoaringBitmap> bm = with_changes(key, std::nullopt);
    if (!bm) continue;
    out.first |= *bm;
    if (utf8_valid(key)) out.second.push_back(key);
  }
  // New terms were appended behind the mapped ones, so the list needs sorting only if some
  // matched.
  if (out.second.size() > mapped_terms) std::sort(out.second.begin(), out.second.end());
  return out;
}

RoaringBitmap SearchIndex::search(std::string_view query) const {
  const std::vector<std::string> tokens = deduplicate_tokens(query);
  RoaringBitmap result;
  // Tells the first token from the later ones, as an empty result could also mean that no token
  // was handled yet. A query without tokens returns the empty bitmap.
  bool first = true;
  for (const std::string& tok : tokens) {
    std::optional<RoaringBitmap> bm = get_bitmap(tok);
    // Typos are tolerated only for a token without an exact match.
    if (!bm || bm->empty()) {
      bm = search_fuzzy_with_terms(tok, typo_budget(tok)).first;
      // A document must match all the tokens, so one token without matches settles the query.
      if (bm->empty()) return RoaringBitmap();
    }
    if (first) {
      result = std::move(*bm);
      first = false;
    } else {
      result &= *bm;
    }
  }
  return result;
}

std::optional<uint8_t> SearchIndex::first_field(std::string_view term, uint32_t ordinal) const {
  std::optional<uint8_t> found;
  // Each ordinal is looked up in one place: below entries_docs_ in the stored entries, from there
  // on in the maps.
  if (ordinal < entries_docs_) {
    if (const std::optional<size_t> t = field_entries_.find(term)) {
      field_entries_.for_each_entry(*t, [&](uint16_t field, std::string_view bm) {
        if (storage::portable_contains(bm, ordinal)) found = static_cast<uint8_t>(field);
        // Keys come in ascending order, so stopping at the first hit gives the lowest field.
        return found.has_value();
      });
    }
    return found;
  }
  auto it = field_bitmaps_.find(av(term));
  if (it == field_bitmaps_.end()) return std::nullopt;
  for (const auto& [field, bm] : it->second) {
    if (bm.contains(ordinal)) return field;
  }
  return std::nullopt;
}

// Appends without clearing, which lets score() gather the buckets of several terms in one list.
// They may then be unsorted.
void SearchIndex::buckets_of(std::string_view term, uint32_t ordinal, std::vector<uint16_t>* out) const {
  if (ordinal < entries_docs_) {
    if (const std::optional<size_t> t = position_entries_.find(term)) {
      position_entries_.for_each_entry(*t, [&](uint16_t bucket, std::string_view bm) {
        if (storage::portable_contains(bm, ordinal)) out->push_back(bucket);
        return false;
      });
    }
    return;
  }
  auto it = position_bitmaps_.find(av(term));
  if (it == position_bitmaps_.end()) return;
  for (const auto& [bucket, bm] : it->second) {
    if (bm.contains(ordinal)) out->push_back(bucket);
  }
}

// Adds parts of very different size so that the larger one decides first: share of matched tokens
// up to 1e12, few typos up to 1e9, closeness up to 1e6, field up to 1000, exactness up to 1.
double SearchIndex::score(std::string_view query, uint32_t ordinal) const {
  const std::vector<std::string> tokens = deduplicate_tokens(query);
  const size_t n = tokens.size();
  if (n == 0) return 0.0;
  // One past the last field stands for no field found.
  size_t best = fields_.size();
  double typos = 0, matched = 0;
  std::vector<std::vector<std::string>> matched_terms(n);
  for (size_t t = 0; t < n; ++t) {
    const std::string& tok = tokens[t];
    auto exact = get_bitmap(tok);
    if (exact && exact->contains(ordinal)) {
      matched_terms[t] = {tok};
      if (auto f = first_field(tok, ordinal)) best = std::min<size_t>(best, *f);
      matched += 1;
      continue;
    }
    // Distance 1 is tried before 2, so a token is charged the smaller count. The length limits
    // match typo_budget.
    for (uint32_t d : {1u, 2u}) {
      if (tok.size() < (d == 1 ? 5u : 9u)) break;
      auto [bm, terms] = search_fuzzy_with_terms(tok, d);
      if (!bm.contains(ordinal)) continue;
      for (const std::string& term : terms) {
        if (best == 0) break;
        if (auto f = first_field(term, ordinal)) best = std::min<size_t>(best, *f);
      }
      // The list may include terms this document lacks; buckets_of adds nothing for those.
      matched_terms[t] = std::move(terms);
      typos += d;
      matched += 1;
      break;
    }
  }
  if (matched == 0) return 0.0;

  // A single token has no neighbour to be far from and gets the full value.
  double proximity = 1'000'000;
  if (n >= 2) {
    double sum = 0;
    size_t pairs = 0;
    std::vector<uint16_t> left, right;
    for (size_t t = 0; t + 1 < n; ++t) {
      if (matched_terms[t].empty() || matched_terms[t + 1].empty()) continue;
      left.clear();
      right.clear();
      for (const std::string& term : matched_terms[t]) buckets_of(term, ordinal, &left);
      for (const std::string& term : matched_terms[t + 1]) buckets_of(term, ordinal, &right);
      if (left.empty() || right.empty()) continue;
      // The buckets of several terms may interleave, and min_gap expects ascending input.
      std::sort(left.begin(), left.end());
      std::sort(right.begin(), right.end());
      // The same bucket gives 1, the next one 0.5. Pairs with gaps 0 and 3 average (1 + 0.25) / 2,
      // which makes 625,000.
      sum += 1.0 / (static_cast<double>(min_gap(left, right)) + 1.0);
      ++pairs;
    }
    proximity = pairs > 0 ? sum / static_cast<double>(pairs) * 1'000'000 : 500'000;
  }

  // With three fields the first gives 1000, the second 500 and the last 0. One field alone, or
  // none found, leaves 1000.
  double field_rank = 1000;
  if (fields_.size() >= 2 && best < fields_.size()) {
    field_rank = (1.0 - static_cast<double>(best) / static_cast<double>(fields_.size() - 1)) * 1000;
  }

  double exactness = 0;
  if (ordinal < doc_ids_.size()) {
    const std::vector<uint16_t> lengths = lengths_of(ordinal);
    const auto n16 = static_cast<uint16_t>(n);
    // Compares the number of distinct query tokens with the full token count of each field. If
    // none is equal, the shortest field with text sets the ratio: 2 tokens against lengths 5, 8
    // and 0 give 0.4.
    if (std::find(lengths.begin(), lengths.end(), n16) != lengths.end()) {
      exactness = 1;
    } else {
      uint16_t shortest = 0;
      for (uint16_t len : lengths) {
        if (len != 0 && (shortest == 0 || len < shortest)) shortest = len;
      }
      if (shortest != 0 && n < shortest) exactness = static_cast<double>(n) / shortest;
    }
  }

  const double nd = static_cast<double>(n);
  // A matched token costs at most 2 typos, so the factor stays between 0 and 1. Two matched tokens
  // with one typo between them give 0.75. `matched` is not zero here because of the return above.
  double score = (1.0 - typos / (2.0 * matched)) * 1e9;
  score += (matched / nd) * 1e12;
  score += proximity;
  score += field_rank;
  score += exactness;
  return score;
}

SearchIndex::Bytes SearchIndex::own(std::string bytes) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  // The view is taken from the string in its final place; one taken before the move could dangle,
  // since short strings keep their bytes inside the object.
  return Bytes{owned, *owned};
}

// Expects an ordinal below the document count and a field below the field count. With 3 fields,
// ordinal 4 and field 1 is value 13, at byte 26; added rows are counted from lengths_docs_.
uint16_t SearchIndex::length_at(uint32_t ordinal, size_t field) const {
  const size_t n = fields_.size();
  if (ordinal < lengths_docs_) return load_u16(lengths_.view.data() + (size_t{ordinal} * n + field) * 2);
  return added_lengths_[(ordinal - lengths_docs_) * n + field];
}

std::vector<uint16_t> SearchIndex::lengths_of(uint32_t ordinal) const {
  std::vector<uint16_t> out;
  // An unknown ordinal gives an empty list, while a document without text gives one zero per
  // field.
  if (ordinal >= doc_ids_.size()) return out;
  out.reserve(fields_.size());
  for (size_t f = 0; f < fields_.size(); ++f) out.push_back(length_at(ordinal, f));
  return out;
}

std::vector<std::vector<uint16_t>> SearchIndex::field_lengths() const {
  std::vector<std::vector<uint16_t>> out;
  out.reserve(doc_ids_.size());
  for (uint32_t o = 0; o < doc_ids_.size(); ++o) out.push_back(lengths_of(o));
  return out;
}

namespace {

// The bitmaps of one term of one kind, from its entries and its list in
// the map, each key once.
template <class Key, class Map>
std::vector<std::pair<Key, RoaringBitmap>> bitmaps_of(const TermEntries& entries, const Map& map,
                                                      std::string_view term) {
  std::vector<std::pair<Key, RoaringBitmap>> out;
  if (const std::optional<size_t> t = entries.find(term)) {
    entries.for_each_entry(*t, [&](uint16_t key, std::string_view bytes) {
      // Stored keys arrive ascending, so appending keeps the order that the binary search in
      // bitmap_slot needs below.
      if (auto bm = RoaringBitmap::deserialize(bytes); bm.ok()) out.emplace_back(static_cast<Key>(key), std::move(bm).value());
      return false;
    });
  }
  if (auto it = map.find(av(term)); it != map.end()) {
    for (const auto& [key, bm] : it->second) bitmap_slot(&out, key) |= bm;
  }
  return out;
}

}  // namespace

SearchIndex::FieldBitmaps SearchIndex::field_bitmaps_of(std::string_view term) const {
  return bitmaps_of<uint8_t>(field_entries_, field_bitmaps_, term);
}

SearchIndex::PositionBitmaps SearchIndex::position_bitmaps_of(std::string_view term) const {
  return bitmaps_of<uint16_t>(position_entries_, position_bitmaps_, term);
}

// Field and position bitmaps are compared by their joined content, wherever they are held. Term
// map, postings and added terms are compared as stored, so an index with additions pending differs
// from the same index after folding them.
bool operator==(const SearchIndex& a, const SearchIndex& b) {
  auto same_added = [&] {
    // With equal sizes, finding every term of one side in the other is enough.
    if (a.added_.size() != b.added_.size()) return false;
    for (const auto& [term, added] : a.added_) {
      auto it = b.added_.find(term);
      if (it == b.added_.end() || !(it->second.docs == added.docs) || it->second.in_map != added.in_map) return false;
    }
    return true;
  };
  // The terms holding field or position bitmaps in either.
  auto terms_of = [](const SearchIndex& x) {
    std::set<std::string> out;
    for (const TermEntries* e : {&x.field_entries_, &x.position_entries_}) {
      for (size_t t = 0; t < e->terms(); ++t) out.emplace(e->term(t));
    }
    for (const auto& [term, list] : x.field_bitmaps_) out.insert(term);
    for (const auto& [term, list] : x.position_bitmaps_) out.insert(term);
    return out;
  };
  auto same_bitmaps = [&] {
    const std::set<std::string> terms = terms_of(a);
    if (terms != terms_of(b)) return false;
    for (const std::string& term : terms) {
      if (a.field_bitmaps_of(term) != b.field_bitmaps_of(term)) return false;
      if (a.position_bitmaps_of(term) != b.position_bitmaps_of(term)) return false;
    }
    return true;
  };
  return a.fields_ == b.fields_ && a.doc_ids_ == b.doc_ids_ && a.doc_index_ == b.doc_index_ &&
         a.field_lengths() == b.field_lengths() && a.term_map() == b.term_map() && a.postings() == b.postings() &&
         same_bitmaps() && a.doc_count_ == b.doc_count_ && a.mapped_docs_ == b.mapped_docs_ &&
         a.removed_ == b.removed_ && same_added();
}

}  // namespace velkora::search
