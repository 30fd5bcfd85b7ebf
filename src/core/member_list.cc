#include "core/member_list.h"

#include <algorithm>

namespace velkora::core {
namespace {

// Tombstones below this many are never squeezed away.
constexpr size_t kMinSqueeze = 64;

}  // namespace

void MemberList::push_back(uint64_t id) {
  pos_.insert_or_assign(id, ids_.size());
  ids_.push_back(id);
  dead_.push_back(false);
}

bool MemberList::erase(uint64_t id) {
  auto it = pos_.find(id);
  if (it == pos_.end()) return false;
  const size_t slot = it->second;
  pos_.erase(it);
  if (slot + 1 == ids_.size()) {
    ids_.pop_back();
    dead_.pop_back();
    // Tombstones now at the end go too.
    while (!dead_.empty() && dead_.back()) {
      ids_.pop_back();
      dead_.pop_back();
    }
    return true;
  }
  dead_[slot] = true;
  const size_t dead = ids_.size() - pos_.size();
  if (dead >= kMinSqueeze && dead > pos_.size()) squeeze();
  return true;
}

std::vector<uint64_t> MemberList::to_vector() const {
  if (ids_.size() == pos_.size()) return ids_;
  std::vector<uint64_t> out;
  out.reserve(pos_.size());
  for (uint64_t id : *this) out.push_back(id);
  return out;
}

void MemberList::shrink_to_fit() {
  if (ids_.size() != pos_.size()) squeeze();
  ids_.shrink_to_fit();
  dead_.shrink_to_fit();
  pos_.rehash(0);
}

void MemberList::squeeze() {
  size_t out = 0;
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (dead_[i]) continue;
    ids_[out] = ids_[i];
    pos_[ids_[out]] = out;
    ++out;
  }
  ids_.resize(out);
  dead_.assign(out, false);
}

bool operator==(const MemberList& a, const std::vector<uint64_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace velkora::core
