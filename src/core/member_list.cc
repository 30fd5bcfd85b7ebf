/*
 * Holds ids and tombstone flags in two parallel arrays, with `live_` counting the slots not dead.
 * Removal either tombstones and tidies at once (erase), or only tombstones (mark_erased) until
 * settle tidies. A squeeze renumbers slots and reports each move, so callers must update the slots
 * they keep.
 */
#include "core/member_list.h"

#include <algorithm>

namespace velkora::core {
namespace {

// Tombstones below this many are never squeezed away.
constexpr size_t kMinSqueeze = 64;

}  // namespace

size_t MemberList::push_back(uint64_t id) {
  ids_.push_back(id);
  dead_.push_back(false);
  ++live_;
  return ids_.size() - 1;
}

size_t MemberList::find_slot(uint64_t id, size_t hint) const {
  // A correct hint avoids the scan; a stale one, or an id not listed, costs a pass over every
  // slot.
  if (holds_at(hint, id)) return hint;
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i] == id && !dead_[i]) return i;
  }
  return ids_.size();
}

std::optional<size_t> MemberList::mark_erased(uint64_t id, size_t slot) {
  slot = find_slot(id, slot);
  if (slot == ids_.size()) return std::nullopt;
  dead_[slot] = true;
  --live_;
  return slot;
}

void MemberList::revive(size_t slot) {
  if (slot >= ids_.size() || !dead_[slot]) return;
  dead_[slot] = false;
  ++live_;
}

void MemberList::pop_back() {
  if (ids_.empty()) return;
  // A tombstone at the end was already taken off the count.
  if (!dead_.back()) --live_;
  ids_.pop_back();
  dead_.pop_back();
}

void MemberList::settle(MovedFn moved) {
  while (!dead_.empty() && dead_.back()) {
    ids_.pop_back();
    dead_.pop_back();
  }
  const size_t dead = ids_.size() - live_;
  // Both limits must be met: 60 dead and 40 live stay, 66 dead and 64 live are squeezed.
  if (dead >= kMinSqueeze && dead > live_) squeeze(moved);
}

std::optional<size_t> MemberList::erase(uint64_t id, size_t slot, MovedFn moved) {
  slot = find_slot(id, slot);
  if (slot == ids_.size()) return std::nullopt;
  --live_;
  if (slot + 1 == ids_.size()) {
    ids_.pop_back();
    dead_.pop_back();
    // Tombstones now at the end go too.
    while (!dead_.empty() && dead_.back()) {
      ids_.pop_back();
      dead_.pop_back();
    }
    return slot;
  }
  dead_[slot] = true;
  const size_t dead = ids_.size() - live_;
  if (dead >= kMinSqueeze && dead > live_) squeeze(moved);
  // This is the slot before any squeeze, so it may now hold another member.
  return slot;
}

std::vector<uint64_t> MemberList::to_vector() const {
  if (ids_.size() == live_) return std::vector<uint64_t>(ids_.begin(), ids_.end());
  std::vector<uint64_t> out;
  out.reserve(live_);
  for (uint64_t id : *this) out.push_back(id);
  return out;
}

void MemberList::shrink_to_fit(MovedFn moved) {
  if (ids_.size() != live_) squeeze(moved);
  ids_.shrink_to_fit();
  dead_.shrink_to_fit();
}

void MemberList::squeeze(MovedFn moved) {
  size_t out = 0;
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (dead_[i]) continue;
    ids_[out] = ids_[i];
    // `out` never passes `i`, so only slots already read are overwritten, and joining order is
    // kept.
    if (out != i) moved(ids_[out], out);
    ++out;
  }
  ids_.resize(out);
  dead_.assign(out, false);
}

bool operator==(const MemberList& a, const std::vector<uint64_t>& b) {
  // Sizes are compared first because std::equal checks only the end of `a` and could run past `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace velkora::core
