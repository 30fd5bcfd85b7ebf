#include "core/node_map.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "util/status.h"

namespace velkora::core {

NodeData& NodeMap::at(NodeId id) {
  const uint32_t pos = find_pos(id);
  if (pos == kNone) fatal("velkora: node " + std::to_string(id) + " is not stored");
  return entries_[pos].second;
}

const NodeData& NodeMap::at(NodeId id) const {
  const uint32_t pos = find_pos(id);
  if (pos == kNone) fatal("velkora: node " + std::to_string(id) + " is not stored");
  return entries_[pos].second;
}

std::pair<NodeMap::iterator, bool> NodeMap::insert_or_assign(NodeId id, NodeData data) {
  const uint32_t pos = find_pos(id);
  if (pos != kNone) {
    entries_[pos].second = std::move(data);
    return {entries_.data() + pos, false};
  }
  return {insert_new(id, std::move(data)), true};
}

NodeMap::iterator NodeMap::insert_new(NodeId id, NodeData data) {
  if (entries_.size() >= kNone) fatal("velkora: too many nodes");
  const auto pos = static_cast<uint32_t>(entries_.size());
  entries_.push_back(Entry{id, std::move(data)});
  index_insert(pos);
  return entries_.data() + pos;
}

NodeData& NodeMap::append_new(NodeId id) {
  if (entries_.size() >= kNone) fatal("velkora: too many nodes");
  const auto pos = static_cast<uint32_t>(entries_.size());
  entries_.emplace_back().first = id;
  index_insert(pos);
  return entries_.back().second;
}

void NodeMap::append_blanks(size_t n) {
  if (entries_.size() + n >= kNone) fatal("velkora: too many nodes");
  reserve(entries_.size() + n);
  for (size_t i = 0; i < n; ++i) entries_.emplace_back();
}

NodeData& NodeMap::place(uint32_t pos, NodeId id) {
  entries_[pos].first = id;
  index_insert(pos);
  return entries_[pos].second;
}

void NodeMap::erase(iterator it) {
  const auto pos = static_cast<uint32_t>(it - entries_.data());
  const auto last = static_cast<uint32_t>(entries_.size() - 1);
  index_erase(pos);
  if (pos != last) {
    // The last record fills the hole; its index entry names the new place.
    index_erase(last);
    entries_[pos] = std::move(entries_[last]);
    index_insert(pos);
  }
  entries_.pop_back();
}

size_t NodeMap::erase(NodeId id) {
  const uint32_t pos = find_pos(id);
  if (pos == kNone) return 0;
  erase(entries_.data() + pos);
  return 1;
}

NodeMap::Extracted NodeMap::extract(iterator it) {
  Extracted out{std::move(it->second)};
  erase(it);
  return out;
}

void NodeMap::clear() {
  index_.clear();
  old_ = empty_index();
  entries_.clear();
}

void NodeMap::reserve(size_t n) {
  entries_.reserve(n);
  // A large index grows step by step instead.
  if (index_.capacity() < stepped_capacity_) index_.reserve(n);
}

void NodeMap::index_insert(uint32_t pos) {
  if (!old_.empty()) {
    if (++inserts_since_move_ == kInsertsPerMove) move_some();
  } else if (const size_t cap = index_.capacity(); cap >= stepped_capacity_ && index_.size() >= cap - cap / 8) {
    // Full: the next insert would rehash every entry at once.
    old_ = std::move(index_);
    index_ = empty_index();
    index_.reserve(old_.size() + 1);
    next_old_ = old_.begin();
    inserts_since_move_ = 0;
  }
  index_.insert(pos);
}

void NodeMap::move_some() {
  inserts_since_move_ = 0;
  // Taken out of the old index first; their records, then their new slots,
  // are loaded before any is inserted.
  uint32_t moved[kMoved];
  size_t n = 0;
  for (; n < kMoved && next_old_ != old_.end(); ++n) {
    const auto at = next_old_++;
    moved[n] = *at;
    old_.erase(at);
    __builtin_prefetch(&entries_[moved[n]].first);
  }
  for (size_t i = 0; i < n; ++i) index_.prefetch(IdKey{entries_[moved[i]].first});
  for (size_t i = 0; i < n; ++i) index_.insert(moved[i]);
  if (old_.empty()) old_ = empty_index();
}

void NodeMap::index_erase(uint32_t pos) {
  if (index_.erase(pos) != 0 || old_.empty()) return;
  const auto at = old_.find(pos);
  if (at == old_.end()) return;
  if (at == next_old_) ++next_old_;
  old_.erase(at);
  if (old_.empty()) old_ = empty_index();
}

void NodeMap::finish_growing() {
  if (old_.empty()) return;
  for (; next_old_ != old_.end(); ++next_old_) index_.insert(*next_old_);
  old_ = empty_index();
}

void NodeMap::shrink_to_fit() {
  // The pages behind the last record are given back where they lie: moving
  // the array to a smaller one would hold both copies at once.
  if (entries_.capacity() > entries_.size()) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<uintptr_t>(entries_.data() + entries_.size());
    const auto to = reinterpret_cast<uintptr_t>(entries_.data() + entries_.capacity());
    const uintptr_t first = (from + page - 1) / page * page;
    const uintptr_t last = to / page * page;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
  // The index is rebuilt only when it is far larger than its records need.
  finish_growing();
  if (index_.capacity() > 2 * (index_.size() + index_.size() / 7 + 16)) index_.rehash(0);
}

}  // namespace velkora::core
