// The member list of one collection: node ids in the order they joined, with
// removal in amortised constant time. The caller keeps each member's slot
// (push_back gives it; squeezes report new ones). A removed id leaves a
// tombstone that iteration skips; the list is squeezed once tombstones
// outnumber members.
#ifndef VELKORA_CORE_MEMBER_LIST_H_
#define VELKORA_CORE_MEMBER_LIST_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "absl/functional/function_ref.h"
#include "util/remap_vector.h"

namespace velkora::core {

class MemberList {
 public:
  // Told the new slot of every member a squeeze moves.
  using MovedFn = absl::FunctionRef<void(uint64_t id, size_t slot)>;

  // Forward iteration over the live ids, in joining order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const uint64_t*;
    using reference = const uint64_t&;

    const_iterator() = default;
    reference operator*() const { return list_->ids_[i_]; }
    const_iterator& operator++() {
      ++i_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    friend class MemberList;
    const_iterator(const MemberList* list, size_t i) : list_(list), i_(i) { skip(); }
    void skip() {
      while (i_ < list_->ids_.size() && list_->dead_[i_]) ++i_;
    }
    const MemberList* list_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;
  using value_type = uint64_t;

  // Appends `id` and returns its slot. REQUIRES: `id` is not listed.
  size_t push_back(uint64_t id);
  // Room for `n` slots in all.
  void reserve(size_t n) {
    ids_.reserve(n);
    dead_.reserve(n);
  }
  // Takes `id` out, keeping the order of the others; `slot` is where it was
  // put (searched for when it does not hold `id`). The slot it was taken
  // from; none when not listed.
  std::optional<size_t> erase(uint64_t id, size_t slot, MovedFn moved);

  // Undoable changes: mark_erased only tombstones (no squeeze, no trim), so
  // the slots stay where they are until settle(); revive and pop_back undo
  // mark_erased and push_back, latest first.
  // The slot `id` was taken out of; none when not listed.
  std::optional<size_t> mark_erased(uint64_t id, size_t slot);
  void revive(size_t slot);
  void pop_back();
  // Trims trailing tombstones and squeezes as erase would.
  void settle(MovedFn moved);

  // Whether `slot` holds the member `id`.
  bool holds_at(size_t slot, uint64_t id) const { return slot < ids_.size() && ids_[slot] == id && !dead_[slot]; }
  // Starts loading the id at `slot` (a hint; no effect on results).
  [[gnu::always_inline]] void prefetch_slot(size_t slot) const {
    if (slot < ids_.size()) __builtin_prefetch(&ids_[slot]);
  }

  // Slots, members and tombstones alike; the id at a slot and whether a
  // member (not a tombstone) holds it.
  size_t slot_count() const { return ids_.size(); }
  uint64_t id_at(size_t slot) const { return ids_[slot]; }
  bool live_at(size_t slot) const { return !dead_[slot]; }
  // The id of every slot, tombstones included.
  std::span<const uint64_t> slot_ids() const { return {ids_.data(), ids_.size()}; }

  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, ids_.size()); }
  std::vector<uint64_t> to_vector() const;
  void shrink_to_fit(MovedFn moved);

  friend bool operator==(const MemberList& a, const std::vector<uint64_t>& b);

 private:
  // The slot holding the live member `id`; ids_.size() when none.
  size_t find_slot(uint64_t id, size_t hint) const;
  // Drops the tombstones, reporting the members' new slots.
  void squeeze(MovedFn moved);

  // Members and tombstones; a list of millions grows without copying them.
  RemapVector<uint64_t> ids_;
  std::vector<bool> dead_;  // per slot of ids_: a tombstone
  size_t live_ = 0;
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_MEMBER_LIST_H_
