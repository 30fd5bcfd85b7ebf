// The members of each collection that a look-up by node key does not find
// for a `_key` equality.
//
// A member is named by its key when its node key is "<collection>/<k>" and
// its document's `_key` member is the string k. Every other member of the
// collection (stored under another key, or whose `_key` differs or is no
// string) is odd, and is listed here under its `_key` string, when it has
// one. The members whose `_key` is k are then the node "<collection>/<k>"
// when it is not listed, and the odd members listed under k.
//
// The write that stores a member holds both its key and its `_key`, and
// records here whether it is odd; a member that leaves is dropped. No
// look-up reads a record to find out, except on a list that is not settled:
// loading a directory's files leaves the lists of the loaded collections
// unsettled until the opening has read their members' records, and one that
// stays so (a database opened from an object store) is made by the first
// look-up that needs it, from every member's record. Look-ups share the
// database, so they make lists behind a mutex.
#ifndef VELKORA_CORE_KEY_MEMBERS_H_
#define VELKORA_CORE_KEY_MEMBERS_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/node_map.h"
#include "util/json.h"

namespace velkora::core {

// Whether the member of `coll` stored under the node key `slug` whose `_key`
// member is the string `key` is named by its key: `slug` is "<coll>/<key>".
bool named_by_key(std::string_view coll, std::string_view slug, std::string_view key);

// Whether `key`, a document's `_key` member as read (null: none), is the
// part of its node key `slug` after the first "/" (NodeData::plain_key).
bool is_plain_key(std::string_view slug, const json::Value* key);

class KeyMembers {
 public:
  // What a list holds of one member: nothing (named by its key, or no
  // member), or that it is odd, with its `_key` string when it has one.
  struct Entry {
    bool odd = false;
    std::optional<std::string> key;
    bool operator==(const Entry&) const = default;
  };

  // The odd members of one collection.
  struct List {
    // Sets the entry of member `id`; the one it replaces.
    Entry set(uint64_t id, Entry entry);
    bool is_odd(uint64_t id) const { return odd.contains(id); }
    // The odd members whose `_key` is `key`; null when none.
    const std::vector<uint64_t>* odd_with(std::string_view key) const;

    // An odd member's `_key` string, and where it sits among the members
    // listed under it.
    struct Odd {
      std::optional<std::string> key;
      size_t at = 0;
    };
    absl::flat_hash_map<uint64_t, Odd> odd;
    // The odd members under each `_key` string, in no particular order.
    absl::flat_hash_map<std::string, std::vector<uint64_t>> by_key;
    // Every member's entry is set. A list that is not holds the entries
    // set since, and is made again before it answers.
    bool settled = true;
  };

  // ---- Look-ups (shared use of the database); the caller holds mutex().
  std::mutex& mutex() const { return mu_; }
  // The collection's list; null when none is made (no member is odd).
  List* find_locked(uint64_t coll);
  // An empty list for the collection, in place of its list.
  List& remake_locked(uint64_t coll);

  // ---- Writers (exclusive use): the write points of CoreDB and loading.
  // Sets the entry of member `id` of `coll`; the one it replaces.
  Entry set(uint64_t coll, uint64_t id, Entry entry);
  // Records that the members of `coll` may have entries not set.
  void unsettle(uint64_t coll) { lists_[coll].settled = false; }
  // Records that every member of `coll` has its entry set.
  void settle(uint64_t coll);
  bool settled(uint64_t coll) const;
  // The collections whose lists are not settled.
  std::vector<uint64_t> unsettled() const;

  // The entry of the member of `coll` stored under the node key `slug`
  // whose `_key` member is `key` (null: none).
  static Entry entry_of(std::string_view coll, std::string_view slug, const json::Value* key);

 private:
  mutable std::mutex mu_;
  absl::flat_hash_map<uint64_t, List> lists_;
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_KEY_MEMBERS_H_
