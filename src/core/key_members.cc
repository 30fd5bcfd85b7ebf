#include "core/key_members.h"

#include <algorithm>
#include <utility>

#include "absl/strings/string_view.h"

namespace velkora::core {

void KeyMembers::List::classify(uint64_t id, bool is_odd_member, std::optional<std::string> key) {
  drop(id);
  if (!is_odd_member) return;
  if (key) by_key[*key].push_back(id);
  odd.emplace(id, std::move(key));
}

void KeyMembers::List::drop(uint64_t id) {
  auto it = odd.find(id);
  if (it == odd.end()) return;
  if (it->second) {
    auto k = by_key.find(*it->second);
    if (k != by_key.end()) {
      std::erase(k->second, id);
      if (k->second.empty()) by_key.erase(k);
    }
  }
  odd.erase(it);
}

const std::vector<uint64_t>* KeyMembers::List::odd_with(std::string_view key) const {
  auto it = by_key.find(absl::string_view(key.data(), key.size()));
  return it == by_key.end() ? nullptr : &it->second;
}

KeyMembers::List* KeyMembers::find_locked(uint64_t coll) {
  auto it = lists_.find(coll);
  return it == lists_.end() ? nullptr : &it->second;
}

KeyMembers::List& KeyMembers::make_locked(uint64_t coll) {
  List& list = lists_[coll];
  list = List();
  return list;
}

void KeyMembers::touched(uint64_t coll, uint64_t id) {
  if (List* list = find_locked(coll)) list->queued.insert(id);
}

void KeyMembers::left(uint64_t coll, uint64_t id) {
  List* list = find_locked(coll);
  if (list == nullptr) return;
  list->drop(id);
  list->queued.erase(id);
}

}  // namespace velkora::core
