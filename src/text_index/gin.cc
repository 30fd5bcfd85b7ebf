/*
 * Keeps, for each trigram key, a bitmap of the documents whose text holds it, and intersects those
 * bitmaps to find documents that may match a pattern. Bitmaps hold ordinals, which are positions
 * in ids_; a removed document leaves its slot behind, marked in unused_, and readers skip it until
 * a renumbering closes the gaps. Changes go through add_key and remove_key, which log them while a
 * recording is on, so that undo_changes can play them backwards. Writing sorts and renumbers the
 * documents into a form independent of their history; reading takes ids and bitmaps as stored and
 * leaves the id-to-ordinal map to the first change.
 */
#include "text_index/gin.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "text_index/trigram.h"
#include "util/utf8.h"
#include "util/interrupt.h"
#include "util/release_later.h"
#include "util/stoppable_sort.h"

namespace velkora::text_index {
namespace {

// One error for a stream that ends early, whichever part of it is missing.
Error cut_short() { return Error(ErrorKind::kUnexpectedEof, "failed to fill whole buffer"); }

// Appends ids in order, each once, until `limit` are listed.
class IdCollector {
 public:
  // Without a limit the collector is never full; with a limit of 0 it is full from the start. add
  // does not check the limit itself, so callers test full() before each id.
  explicit IdCollector(std::optional<size_t> limit) : limit_(limit) {}
  bool full() const { return limit_ && out_.size() >= *limit_; }
  void add(uint64_t id) {
    if (seen_.insert(id).second) out_.push_back(id);
  }
  std::vector<uint64_t> take() { return std::move(out_); }

 private:
  std::optional<size_t> limit_;
  absl::flat_hash_set<uint64_t> seen_;
  std::vector<uint64_t> out_;
};

}  // namespace

// Documents without a trigram key get no ordinal and are not counted, so all_ids does not list
// them. An id that comes again keeps its first ordinal and its keys join the same postings.
GINIndex GINIndex::build(std::span<const std::pair<uint64_t, std::string>> docs, std::string field) {
  GINIndex index;
  index.field_ = std::move(field);
  absl::flat_hash_map<uint64_t, uint32_t> ordinal_of;
  // Ordinals per key, gathered first and turned into bitmaps once.
  absl::flat_hash_map<uint32_t, std::vector<uint32_t>> lists;
  for (const auto& [id, text] : docs) {
    // A stop ends the loop but not the function: the index returned then holds only the documents
    // reached, and nothing in it says so. The caller has to ask about the stop itself.
    if (interrupt::poll(64)) break;
    const std::vector<uint32_t> keys = trigram_keys(text);
    if (keys.empty()) continue;
    auto [it, added] = ordinal_of.try_emplace(id, static_cast<uint32_t>(index.ids_.size()));
    if (added) index.ids_.push_back(id);
    const uint32_t ord = it->second;
    for (uint32_t k : keys) {
      std::vector<uint32_t>& list = lists[k];
      // Catches a key repeated within one text: the ordinal just added is still the last of the
      // list.
      if (list.empty() || list.back() != ord) list.push_back(ord);
    }
    ++index.doc_count_;
  }
  index.postings_.reserve(lists.size());
  for (auto& [k, list] : lists) {
    storage::RoaringBitmap bm(list);
    bm.run_optimize();
    index.postings_.emplace(k, std::move(bm));
  }
  index.ordinal_of_ = std::move(ordinal_of);
  index.ordinals_mapped_ = true;
  return index;
}

// Fills the id-to-ordinal map on first need, so an index that is only read never pays for it.
// Going upwards with insert_or_assign lets the last slot of a repeated id win: ids 7, 9, 7 map 7
// to ordinal 2, the same slot insert_doc would have left current.
void GINIndex::map_ordinals() {
  if (ordinals_mapped_) return;
  ordinals_mapped_ = true;
  ordinal_of_.reserve(ids_.size());
  for (size_t o = 0; o < ids_.size(); ++o) {
    if (used(static_cast<uint32_t>(o))) ordinal_of_.insert_or_assign(ids_[o], static_cast<uint32_t>(o));
  }
}

void GINIndex::add_key(uint32_t key, uint32_t ordinal) {
  // Logged only when add_checked reports a change; otherwise undo would take out an ordinal that
  // was there before the recording.
  if (postings_[key].add_checked(ordinal)) log_key(key, ordinal, true);
}

void GINIndex::remove_key(uint32_t key, uint32_t ordinal) {
  auto it = postings_.find(key);
  if (it == postings_.end() || !it->second.remove_checked(ordinal)) return;
  log_key(key, ordinal, false);
  // A posting emptied here is dropped, so a later lookup of the key ends at once in candidates.
  if (it->second.empty()) postings_.erase(it);
}

// Takes a new ordinal even for an id already present. The older slot stays in use with its keys,
// and the id is then listed in ids_ twice, which IdCollector hides from searches. update_doc is
// the way to replace a text.
void GINIndex::insert_doc(uint64_t id, std::string_view text) {
  const std::vector<uint32_t> keys = trigram_keys(text);
  if (keys.empty()) return;
  map_ordinals();
  const auto ord = static_cast<uint32_t>(ids_.size());
  auto [it, fresh] = ordinal_of_.try_emplace(id, ord);
  // Logged before the map entry is overwritten, since undo needs the earlier ordinal; UINT32_MAX
  // stands for an id that had none.
  log_id(true, ord, fresh ? UINT32_MAX : it->second, id);
  it->second = ord;
  ids_.push_back(id);
  for (uint32_t k : keys) add_key(k, ord);
  ++doc_count_;
}

// Works on the difference of the two texts and keeps the document's ordinal. `before` must be the
// text the id is indexed with: keys found in both texts are not touched, so a wrong one leaves
// stale keys or misses new ones. An absent `after`, or one without keys, removes the document.
void GINIndex::update_doc(uint64_t id, std::optional<std::string_view> before, std::optional<std::string_view> after) {
  std::vector<uint32_t> old_keys = before ? trigram_keys(*before) : std::vector<uint32_t>();
  std::vector<uint32_t> new_keys = after ? trigram_keys(*after) : std::vector<uint32_t>();
  std::sort(old_keys.begin(), old_keys.end());
  old_keys.erase(std::unique(old_keys.begin(), old_keys.end()), old_keys.end());
  std::sort(new_keys.begin(), new_keys.end());
  new_keys.erase(std::unique(new_keys.begin(), new_keys.end()), new_keys.end());
  map_ordinals();
  uint32_t ord;
  if (auto it = ordinal_of_.find(id); it != ordinal_of_.end()) {
    ord = it->second;
  } else {
    // An unknown id with nothing to index takes no ordinal.
    if (new_keys.empty()) return;
    ord = static_cast<uint32_t>(ids_.size());
    ids_.push_back(id);
    ordinal_of_.emplace(id, ord);
    ++doc_count_;
    log_id(true, ord, UINT32_MAX, id);
  }
  // Keys of the old text the new one lacks leave, keys of the new text the
  // old one lacks join (both lists ascending). Without an old text every
  // key of the new one is made sure of.
  auto n = new_keys.begin();
  // With old keys 1, 3, 5 and new keys 3, 4, this loop removes 1 and 5 and the next one adds 4; 3
  // stays as it is.
  for (uint32_t k : old_keys) {
    while (n != new_keys.end() && *n < k) ++n;
    if (n == new_keys.end() || *n != k) remove_key(k, ord);
  }
  auto o = old_keys.begin();
  for (uint32_t k : new_keys) {
    while (o != old_keys.end() && *o < k) ++o;
    if (!before || o == old_keys.end() || *o != k) add_key(k, ord);
  }
  if (!new_keys.empty()) return;
  // The slot in ids_ stays, because erasing it would shift every later ordinal away from the
  // bitmaps that name it.
  ordinal_of_.erase(id);
  unused_.add(ord);
  --doc_count_;
  log_id(false, ord, 0, id);
  // Renumbered once unused ordinals outnumber the used ones, so the cost of
  // a renumbering is spread over as many removals as it keeps.
  constexpr uint64_t kMinUnusedToRenumber = 1024;
  const uint64_t unused = unused_.cardinality();
  // Never while recording, as the log names ordinals by number. With 1,500 unused slots, 1,400
  // documents left trigger a renumbering and 1,500 do not.
  if (!changes_ && unused >= kMinUnusedToRenumber && unused > doc_count_) *this = renumbered();
}

void GINIndex::log_key(uint32_t key, uint32_t ordinal, bool joined) {
  if (!changes_ || changes_->overflowed) return;
  // The top flag bit shares a word with the ordinal, so an ordinal that reaches into that bit
  // cannot be logged and ends the recording like a full log does.
  if (changes_->keys.size() >= record_limit_ || (ordinal & kJoinedBit) != 0) {
    // Too much to keep: the owner builds the index again on undo.
    changes_->overflowed = true;
    // Swapping with an empty vector gives the memory back, which clear() would not.
    std::vector<KeyChange>().swap(changes_->keys);
    std::vector<IdChange>().swap(changes_->ids);
    return;
  }
  changes_->keys.push_back(KeyChange{key, joined ? ordinal | kJoinedBit : ordinal});
}

void GINIndex::record_changes() {
  // A recording already running goes on, so undo returns to where the first call began.
  if (!changes_) changes_.emplace();
}

// Returns false when the log overflowed: the index then still holds the changes and must be built
// again. Without a recording there is nothing to undo and the result is true.
bool GINIndex::undo_changes() {
  if (!changes_) return true;
  Recording r = std::move(*changes_);
  // Ended before the replay, so that the remove_key calls below do not log themselves.
  changes_.reset();
  if (r.overflowed) return false;
  // Keys first, then ids: a key change names its ordinal by number, and an
  // ordinal is given back only after every change of its keys.
  for (auto c = r.keys.rbegin(); c != r.keys.rend(); ++c) {
    const uint32_t ordinal = c->ordinal & ~kJoinedBit;
    if ((c->ordinal & kJoinedBit) != 0) {
      remove_key(c->key, ordinal);
    } else {
      postings_[c->key].add(ordinal);
    }
  }
  for (auto c = r.ids.rbegin(); c != r.ids.rend(); ++c) {
    if (c->joined) {
      // Ordinals are taken last first, so this one is the last.
      ids_.pop_back();
      if (c->previous == UINT32_MAX) {
        ordinal_of_.erase(c->id);
      } else {
        // The id had an older slot before insert_doc moved it; the map points there again.
        ordinal_of_.insert_or_assign(c->id, c->previous);
      }
      --doc_count_;
    } else {
      unused_.remove(c->ordinal);
      ordinal_of_.insert_or_assign(c->id, c->ordinal);
      ++doc_count_;
    }
  }
  return true;
}

// Copies the index without its unused slots, keeping the order of the rest. Ids 10, 11, 12 with
// ordinal 1 unused give the table 0, UINT32_MAX, 1: id 12 moves from ordinal 2 to 1, and postings
// follow the same table.
GINIndex GINIndex::renumbered() const {
  GINIndex out;
  out.field_ = field_;
  std::vector<uint32_t> renumber(ids_.size(), UINT32_MAX);
  out.ids_.reserve(ids_.size() - unused_.cardinality());
  for (size_t o = 0; o < ids_.size(); ++o) {
    if (!used(static_cast<uint32_t>(o))) continue;
    renumber[o] = static_cast<uint32_t>(out.ids_.size());
    out.ids_.push_back(ids_[o]);
  }
  out.postings_.reserve(postings_.size());
  std::vector<uint32_t> list;
  for (const auto& [key, bm] : postings_) {
    list.clear();
    for (storage::RoaringBitmap::Iter it(bm); it.valid(); it.next()) {
      if (it.value() < renumber.size() && renumber[it.value()] != UINT32_MAX) list.push_back(renumber[it.value()]);
    }
    // A posting that held only unused ordinals is left out.
    if (list.empty()) continue;
    storage::RoaringBitmap fresh(list);
    fresh.run_optimize();
    out.postings_.emplace(key, std::move(fresh));
  }
  out.doc_count_ = doc_count_;
  if (ordinals_mapped_) {
    out.ordinal_of_.reserve(ordinal_of_.size());
    for (const auto& [id, o] : ordinal_of_) out.ordinal_of_.emplace(id, renumber[o]);
    out.ordinals_mapped_ = true;
  }
  return out;
}

std::vector<uint64_t> GINIndex::all_ids(std::optional<size_t> limit) const {
  IdCollector out(limit);
  for (size_t o = 0; o < ids_.size() && !out.full(); ++o) {
    if (used(static_cast<uint32_t>(o))) out.add(ids_[o]);
  }
  return out.take();
}

std::vector<uint64_t> GINIndex::ilike(std::string_view pattern, std::optional<size_t> limit) const {
  const std::vector<std::string> trigrams = dedup_trigrams(extract_pattern_trigrams(pattern));
  // A pattern that yields no trigram cannot narrow the search, so every document is a candidate.
  if (trigrams.empty()) return all_ids(limit);
  std::vector<uint32_t> keys;
  keys.reserve(trigrams.size());
  for (const std::string& t : trigrams) keys.push_back(trigram_key(t));
  return candidates(keys, limit);
}

// Returns ids whose documents hold all the keys, in ordinal order. Holding every trigram does not
// put them in the pattern's order, so the caller still has to compare the text. No keys means no
// restriction, while a key without a posting means no match.
std::vector<uint64_t> GINIndex::candidates(std::span<const uint32_t> keys, std::optional<size_t> limit) const {
  if (keys.empty()) return all_ids(limit);
  if (limit && *limit == 0) return {};
  auto first = postings_.find(keys[0]);
  if (first == postings_.end()) return {};
  // Stays empty for a single key, whose posting is then read in place without a copy. Postings 0,
  // 2, 5 and 2, 5 and 5, 7 leave 2, 5 after the first step and 5 after the second.
  std::optional<storage::RoaringBitmap> running;
  const storage::RoaringBitmap* set = &first->second;
  for (size_t i = 1; i < keys.size(); ++i) {
    auto it = postings_.find(keys[i]);
    if (it == postings_.end()) return {};
    if (!running) {
      running = *set & it->second;
    } else {
      *running &= it->second;
    }
    set = &*running;
    if (set->empty()) return {};
  }
  IdCollector out(limit);
  for (storage::RoaringBitmap::Iter it(*set); it.valid() && !out.full(); it.next()) {
    if (used(it.value())) out.add(ids_[it.value()]);
  }
  return out.take();
}

Result<std::vector<uint32_t>> GINIndex::ordinals_by_id() const {
  std::vector<std::pair<uint64_t, uint32_t>> by_id;
  by_id.reserve(ids_.size() - unused_.cardinality());
  for (size_t o = 0; o < ids_.size(); ++o) {
    if (interrupt::poll(1)) return interrupt::error();
    if (used(static_cast<uint32_t>(o))) by_id.emplace_back(ids_[o], static_cast<uint32_t>(o));
  }
  // Pairs compare by id, then by ordinal, so slots sharing an id also have a fixed order.
  stoppable_stable_sort(by_id.begin(), by_id.end(), std::less<>());
  // A stopped sort may leave the pairs out of order, so they must not be used.
  if (interrupt::stopping()) return interrupt::error();
  std::vector<uint32_t> kept;
  kept.reserve(by_id.size());
  for (const auto& [id, o] : by_id) kept.push_back(o);
  return kept;
}

Status GINIndex::write_binary(std::string* out, uint32_t version) const {
  return write_binary(
      [out](std::string_view part) {
        out->append(part);
        return Status();
      },
      version);
}

Status GINIndex::write_binary(PartSink sink, uint32_t version) const {
  if (field_.size() > UINT16_MAX) {
    return Error(ErrorKind::kInvalidInput, "GIN field name is longer than 65535 bytes");
  }
  // Documents in id order and postings in key order, each bitmap built
  // afresh: the same documents give the same bytes, whatever order they
  // came in, were changed in, or the process holds them in.
  constexpr size_t kSlice = size_t{1} << 16;
  VK_ASSIGN_OR_RETURN(const std::vector<uint32_t> kept, ordinals_by_id());
  // Maps old ordinals to places in id order: ids 30, 10, 20 give kept 1, 2, 0 and this table 2, 0,
  // 1.
  std::vector<uint32_t> renumber(ids_.size(), UINT32_MAX);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (interrupt::poll(1)) return interrupt::error();
    renumber[kept[i]] = static_cast<uint32_t>(i);
  }
  auto renumbered = [&](uint32_t ordinal) { return ordinal < renumber.size() && renumber[ordinal] != UINT32_MAX; };
  // The postings holding a document still used, counted before they are
  // written: the count comes first.
  std::vector<uint32_t> keys;
  keys.reserve(postings_.size());
  for (const auto& [key, bm] : postings_) {
    if (interrupt::poll(2)) return interrupt::error();
    for (storage::RoaringBitmap::Iter it(bm); it.valid(); it.next()) {
      if (renumbered(it.value())) {
        keys.push_back(key);
        break;
      }
    }
  }
  std::sort(keys.begin(), keys.end());
  PartBuffer part(sink);
  std::string* out = part.bytes();
  // Field order here must match read_binary. A 4-byte field name and 3 ids take 2 + 4 + 4 + 8 + 24
  // + 4 = 46 bytes before the first posting.
  put_u16(out, static_cast<uint16_t>(field_.size()));
  out->append(field_);
  put_u32(out, version);
  put_u64(out, kept.size());
  for (uint32_t o : kept) {
    if (interrupt::poll(1)) return interrupt::error();
    put_u64(out, ids_[o]);
    VK_RETURN_IF_ERROR(part.spill());
  }
  put_u32(out, static_cast<uint32_t>(keys.size()));
  std::vector<uint32_t> list;
  std::string bytes;
  for (uint32_t key : keys) {
    if (interrupt::poll(64)) return interrupt::error();
    // A key of many documents is renumbered in slices, polled between; the
    // set is the same in any order of adding.
    list = postings_.at(key).to_vector();
    storage::RoaringBitmap fresh;
    for (size_t at = 0; at < list.size(); at += kSlice) {
      if (interrupt::poll(kSlice / 4)) return interrupt::error();
      const size_t end = std::min(list.size(), at + kSlice);
      // Filters the slice in place: kept_here never passes i, so no ordinal is overwritten before
      // it is read.
      size_t kept_here = at;
      for (size_t i = at; i < end; ++i) {
        if (renumbered(list[i])) list[kept_here++] = renumber[list[i]];
      }
      fresh.add_many(std::span<const uint32_t>(list.data() + at, kept_here - at));
    }
    fresh.run_optimize();
    bytes.clear();
    fresh.serialize_to(&bytes);
    put_u32(out, key);
    // The length lets the reader cut out the bitmap's bytes before decoding them.
    put_u32(out, static_cast<uint32_t>(bytes.size()));
    out->append(bytes);
    VK_RETURN_IF_ERROR(part.spill());
  }
  return part.flush();
}

// Reads what write_binary wrote and returns the field name beside the index. The version is
// checked before anything is reserved or decoded.
Result<std::pair<std::string, GINIndex>> GINIndex::read_binary(ByteReader& in, uint32_t expected) {
  auto name_len = in.u16();
  if (!name_len) return cut_short();
  auto name = in.bytes(*name_len);
  if (!name) return cut_short();
  if (!utf8_valid(*name)) return Error(ErrorKind::kInvalidData, "stream did not contain valid UTF-8");
  auto version = in.u32();
  if (!version) return cut_short();
  if (*version != expected) {
    return Error(ErrorKind::kInvalidData,
                 "gin.bin version " + std::to_string(*version) + " != expected " + std::to_string(expected));
  }
  auto count = in.u64();
  if (!count) return cut_short();
  // A count the remaining bytes cannot hold is refused before reserving.
  if (*count > in.remaining() / 8) return cut_short();
  // Declared before the release guard, so it still exists when the guard's destructor runs.
  GINIndex index;
  // Stopped, the postings read so far are freed away from the call.
  const interrupt::ReleaseIfStopped release_index(index);
  index.field_ = std::string(*name);
  index.ids_.reserve(*count);
  // Cannot run short: the check above made sure of 8 bytes for each id. With 80 bytes left, a
  // count of 11 has already been refused.
  for (uint64_t i = 0; i < *count; ++i) index.ids_.push_back(*in.u64());
  auto postings = in.u32();
  if (!postings) return cut_short();
  for (uint32_t i = 0; i < *postings; ++i) {
    if (interrupt::poll(64)) return interrupt::error();
    auto key = in.u32();
    // Each read depends on the one before, so a single test of `bytes` covers all three.
    auto len = key ? in.u32() : std::nullopt;
    auto bytes = len ? in.bytes(*len) : std::nullopt;
    if (!bytes) return cut_short();
    auto bm = storage::RoaringBitmap::deserialize(*bytes);
    if (!bm.ok()) return Error(ErrorKind::kInvalidData, std::move(bm).error().message);
    // A key stored twice keeps its last bitmap.
    index.postings_.insert_or_assign(*key, std::move(bm).value());
  }
  index.doc_count_ = index.ids_.size();
  std::string field = index.field_;
  return std::make_pair(std::move(field), std::move(index));
}

}  // namespace velkora::text_index
