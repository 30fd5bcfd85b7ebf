// The member list of one collection: node ids in the order they joined, with
// removal in amortised constant time. A removed id leaves a tombstone that
// iteration skips; the list is squeezed once tombstones outnumber members.
#ifndef VELKORA_CORE_MEMBER_LIST_H_
#define VELKORA_CORE_MEMBER_LIST_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace velkora::core {

class MemberList {
 public:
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

  // Appends `id`. REQUIRES: `id` is not listed.
  void push_back(uint64_t id);
  // Takes `id` out, keeping the order of the others; false when not listed.
  bool erase(uint64_t id);
  bool contains(uint64_t id) const { return pos_.contains(id); }

  size_t size() const { return pos_.size(); }
  bool empty() const { return pos_.empty(); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, ids_.size()); }
  std::vector<uint64_t> to_vector() const;
  void shrink_to_fit();

  friend bool operator==(const MemberList& a, const std::vector<uint64_t>& b);

 private:
  // Drops the tombstones and renumbers the positions.
  void squeeze();

  std::vector<uint64_t> ids_;  // members and tombstones
  std::vector<bool> dead_;     // per slot of ids_: a tombstone
  absl::flat_hash_map<uint64_t, size_t> pos_;  // live id -> its slot
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_MEMBER_LIST_H_
