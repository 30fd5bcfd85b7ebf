/*
 * Keeps two maps per collection in step: `odd` leads from a member id to its `_key` text and
 * position, `by_key` from that text to the ids listed under it. entry_of turns a node key and a
 * `_key` into an entry; set swaps it in and hands back the one it replaced. A collection without a
 * list counts as settled with no odd members.
 */
#include "core/key_members.h"

#include <algorithm>
#include <utility>

#include "absl/strings/string_view.h"

namespace velkora::core {

bool named_by_key(std::string_view coll, std::string_view slug, std::string_view key) {
  // The length test comes first, so the index of the "/" is in range and prefix and suffix cannot
  // overlap: "users/a/b" is named by "a/b" in "users".
  return slug.size() == coll.size() + 1 + key.size() && slug[coll.size()] == '/' && slug.starts_with(coll) &&
         slug.ends_with(key);
}

bool is_plain_key(std::string_view slug, const json::Value* key) {
  return key != nullptr && key->is_string() && key->get_ref<const std::string&>() == key_part(slug);
}

KeyMembers::Entry KeyMembers::entry_of(std::string_view coll, std::string_view slug, const json::Value* key) {
  // Odd without a text, so odd_with cannot return this member.
  if (key == nullptr || !key->is_string()) return Entry{true, std::nullopt};
  const std::string& k = key->get_ref<const std::string&>();
  return named_by_key(coll, slug, k) ? Entry() : Entry{true, k};
}

KeyMembers::Entry KeyMembers::List::set(uint64_t id, Entry entry) {
  Entry before;
  if (auto it = odd.find(id); it != odd.end()) {
    if (entry.odd && it->second.key == entry.key) return entry;
    const size_t at = it->second.at;
    // The text is moved out before the erase, as it is still needed to find the ids in `by_key`.
    before = Entry{true, std::move(it->second.key)};
    odd.erase(it);
    if (before.key) {
      // The last one listed under the text takes the place.
      auto k = by_key.find(*before.key);
      std::vector<uint64_t>& ids = k->second;
      // Constant time at the cost of order: taking position 0 from [7, 8, 9] leaves [9, 8], and
      // the `at` of 9 becomes 0.
      ids[at] = ids.back();
      ids.pop_back();
      if (at < ids.size()) odd.find(ids[at])->second.at = at;
      if (ids.empty()) by_key.erase(k);
    }
  }
  if (entry.odd) {
    size_t at = 0;
    if (entry.key) {
      std::vector<uint64_t>& ids = by_key[*entry.key];
      at = ids.size();
      ids.push_back(id);
    }
    odd.emplace(id, Odd{std::move(entry.key), at});
  }
  return before;
}

const std::vector<uint64_t>* KeyMembers::List::odd_with(std::string_view key) const {
  auto it = by_key.find(absl::string_view(key.data(), key.size()));
  return it == by_key.end() ? nullptr : &it->second;
}

KeyMembers::List* KeyMembers::find_locked(uint64_t coll) {
  auto it = lists_.find(coll);
  return it == lists_.end() ? nullptr : &it->second;
}

KeyMembers::List& KeyMembers::remake_locked(uint64_t coll) {
  List& list = lists_[coll];
  // The new list reads as settled while still empty, so the caller must fill it and set the flag
  // before releasing the mutex.
  list = List();
  return list;
}

KeyMembers::Entry KeyMembers::set(uint64_t coll, uint64_t id, Entry entry) {
  // A collection without odd members needs no list.
  if (!entry.odd) {
    auto it = lists_.find(coll);
    return it == lists_.end() ? Entry() : it->second.set(id, std::move(entry));
  }
  return lists_[coll].set(id, std::move(entry));
}

void KeyMembers::settle(uint64_t coll) {
  if (auto it = lists_.find(coll); it != lists_.end()) it->second.settled = true;
}

bool KeyMembers::settled(uint64_t coll) const {
  auto it = lists_.find(coll);
  return it == lists_.end() || it->second.settled;
}

std::vector<uint64_t> KeyMembers::unsettled() const {
  std::vector<uint64_t> out;
  for (const auto& [coll, list] : lists_) {
    if (!list.settled) out.push_back(coll);
  }
  return out;
}

}  // namespace velkora::core
