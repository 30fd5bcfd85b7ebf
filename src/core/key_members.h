// The members of each collection that a look-up by node key does not find
// for a `_key` equality.
//
// A member is plain when its node key is "<collection>/<k>" and its
// document's `_key` member is the string k: the key names it. Every other
// member of the collection (stored under another key, or whose `_key`
// differs or is no string) is odd, and is listed here under its `_key`
// string, when it has one. The members whose `_key` is k are then the node
// "<collection>/<k>" when it is plain, and the odd members listed under k.
//
// A collection's list is made by the first look-up that needs it, which
// classifies every member, and is kept current by the write points of
// CoreDB, which hold the database exclusively: a member that joins, or
// whose `_key` may have changed, is queued to be classified again by the
// next look-up; a member that leaves is dropped; a wholesale change drops
// the lists. Look-ups share the database, so they classify behind a mutex.
#ifndef VELKORA_CORE_KEY_MEMBERS_H_
#define VELKORA_CORE_KEY_MEMBERS_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace velkora::core {

class KeyMembers {
 public:
  // The odd members of one collection, and the members to classify again.
  struct List {
    // Records the classification of member `id`: odd or not, and its
    // `_key` string when it has one. Replaces an earlier one.
    void classify(uint64_t id, bool odd, std::optional<std::string> key);
    void drop(uint64_t id);
    bool is_odd(uint64_t id) const { return odd.contains(id); }
    // The odd members whose `_key` is `key`; null when none.
    const std::vector<uint64_t>* odd_with(std::string_view key) const;

    absl::flat_hash_map<uint64_t, std::optional<std::string>> odd;
    absl::flat_hash_map<std::string, std::vector<uint64_t>> by_key;
    absl::flat_hash_set<uint64_t> queued;
  };

  // ---- Look-ups (shared use of the database); the caller holds mutex().
  std::mutex& mutex() const { return mu_; }
  // The collection's list; null when none is made.
  List* find_locked(uint64_t coll);
  // A new empty list for the collection, replacing any.
  List& make_locked(uint64_t coll);
  void forget_locked(uint64_t coll) { lists_.erase(coll); }

  // ---- Writers (exclusive use): the write points of CoreDB.
  // Member `id` joined the collection or its document changed.
  void touched(uint64_t coll, uint64_t id);
  void left(uint64_t coll, uint64_t id);
  void clear() { lists_.clear(); }

 private:
  mutable std::mutex mu_;
  absl::flat_hash_map<uint64_t, List> lists_;
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_KEY_MEMBERS_H_
