/*
 * Filters documents by a 96-bit summary of their trigram keys, then confirms the survivors against
 * the stored text. Ids, signatures and texts sit in parallel vectors sharing one slot number, and
 * a hash map leads from id to slot, so every change must keep all four in step. A search goes from
 * pattern to keys to one query signature that is compared with each slot in turn. Different keys
 * can share a bit, so its result is a superset until verify has run.
 */
#include "text_index/gist.h"

#include "text_index/like.h"
#include "text_index/trigram.h"
#include "util/interrupt.h"

namespace velkora::text_index {

Signature signature_of(std::span<const uint32_t> keys) {
  Signature sig{0, 0};
  for (uint32_t k : keys) {
    const uint32_t bit = k % 96;
    // Key 170 gives bit 74, which is bit 10 of the second word.
    sig[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  return sig;
}

GiSTIndex GiSTIndex::build(std::span<const std::pair<uint64_t, std::string>> docs, std::string field) {
  GiSTIndex index;
  index.field_ = std::move(field);
  index.ids_.reserve(docs.size());
  index.sigs_.reserve(docs.size());
  index.texts_.reserve(docs.size());
  index.slot_of_.reserve(docs.size());
  for (const auto& [id, text] : docs) {
    // Stopping here leaves an index of only the documents read so far.
    if (interrupt::poll(64)) break;
    const std::vector<uint32_t> keys = trigram_keys(text);
    if (keys.empty()) continue;
    index.put(id, text, signature_of(keys));
    ++index.doc_count_;
  }
  return index;
}

void GiSTIndex::put(uint64_t id, std::string_view text, const Signature& sig) {
  // The next free slot number is taken before the vectors grow, so it equals the index the pushes
  // below fill.
  auto [it, added] = slot_of_.try_emplace(id, ids_.size());
  if (added) {
    ids_.push_back(id);
    sigs_.push_back(sig);
    texts_.emplace_back(text);
    return;
  }
  Signature& slot = sigs_[it->second];
  // Bits of the earlier text stay set, which can add candidates but not lose one.
  slot[0] |= sig[0];
  slot[1] |= sig[1];
  texts_[it->second].assign(text);
}

void GiSTIndex::add(uint64_t id, std::string_view text) {
  const std::vector<uint32_t> keys = trigram_keys(text);
  if (!keys.empty()) put(id, text, signature_of(keys));
}

void GiSTIndex::remove(uint64_t id) {
  auto it = slot_of_.find(id);
  if (it == slot_of_.end()) return;
  const size_t slot = it->second;
  slot_of_.erase(it);
  const size_t last = ids_.size() - 1;
  // When the removed slot is the last, the move is skipped; it would put the erased id back into
  // the map.
  if (slot != last) {
    ids_[slot] = ids_[last];
    sigs_[slot] = sigs_[last];
    texts_[slot] = std::move(texts_[last]);
    slot_of_[ids_[slot]] = slot;
  }
  ids_.pop_back();
  sigs_.pop_back();
  texts_.pop_back();
}

std::vector<uint64_t> GiSTIndex::ilike_candidates(std::string_view pattern, std::optional<size_t> limit) const {
  const std::vector<std::string> trigrams = dedup_trigrams(extract_pattern_trigrams(pattern));
  std::vector<uint32_t> keys;
  keys.reserve(trigrams.size());
  for (const std::string& t : trigrams) keys.push_back(trigram_key(t));
  return candidates(keys, limit);
}

std::vector<uint64_t> GiSTIndex::candidates(std::span<const uint32_t> keys, std::optional<size_t> limit) const {
  const size_t cap = limit.value_or(SIZE_MAX);
  std::vector<uint64_t> out;
  // Needed because the loop below tests the cap only after adding an id.
  if (cap == 0) return out;
  if (keys.empty()) {
    out.assign(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(std::min(cap, ids_.size())));
    return out;
  }
  const Signature query = signature_of(keys);
  for (size_t i = 0; i < sigs_.size(); ++i) {
    if (covers(sigs_[i], query)) {
      out.push_back(ids_[i]);
      if (out.size() >= cap) break;
    }
  }
  return out;
}

std::vector<uint64_t> GiSTIndex::verify(std::span<const uint64_t> cands, std::string_view pattern,
                                        bool case_insensitive, std::optional<size_t> limit) const {
  const size_t cap = limit.value_or(kMaxVerified);
  std::vector<uint64_t> out;
  for (uint64_t id : cands) {
    if (out.size() >= cap) break;
    const std::string* text = text_of(id);
    if (text != nullptr && like_or_ilike(*text, pattern, case_insensitive)) out.push_back(id);
  }
  return out;
}

// The pointer leads into the text vector, so a later add or remove can invalidate it.
const std::string* GiSTIndex::text_of(uint64_t id) const {
  auto it = slot_of_.find(id);
  return it == slot_of_.end() ? nullptr : &texts_[it->second];
}

}  // namespace velkora::text_index
