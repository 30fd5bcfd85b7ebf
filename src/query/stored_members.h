// Reading stored payload records for result rows: the records of many nodes
// (borrowed where the payload store holds them in memory or in its file
// map, the others read in one batch in offset order), and the selected
// top-level members of one record, read in one pass without building the
// rest of the document.
//
// Member values are what reading the whole payload gives: only members of
// the top-level object count, a repeated key keeps its last value, and
// escaped keys are decoded. A JSON text record is walked member by member,
// a binary record pair by pair, a compressed record decompressed first.
#ifndef VELKORA_QUERY_STORED_MEMBERS_H_
#define VELKORA_QUERY_STORED_MEMBERS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/core_db.h"
#include "util/json.h"

namespace velkora::query {

// The records of a list of nodes.
class RecordSource {
 public:
  // `nodes[i]` is the NodeData of `ids[i]` (null: none). Records the store
  // cannot lend are read together now when there are at least two.
  RecordSource(const core::CoreDB& db, std::span<const uint64_t> ids,
               std::span<const core::NodeData* const> nodes);
  RecordSource(const RecordSource&) = delete;
  RecordSource& operator=(const RecordSource&) = delete;

  // The stored bytes of node `id` (whose NodeData is `nd`), valid until the
  // next call; none when they cannot be read.
  std::optional<std::string_view> record(uint64_t id, const core::NodeData& nd);

 private:
  const core::CoreDB& db_;
  absl::flat_hash_map<uint64_t, std::string> batch_;
  std::string scratch_;
};

// The bytes of a record the payload store holds in memory or in its file
// map, borrowed; none otherwise.
std::optional<std::string_view> lend_record(const core::CoreDB& db, const core::NodeData& nd);

// The members `names` of records.
class StoredMembers {
 public:
  // `names` (distinct) must outlive the reader.
  StoredMembers(const core::CoreDB& db, std::span<const std::string> names);
  StoredMembers(const StoredMembers&) = delete;
  StoredMembers& operator=(const StoredMembers&) = delete;

  // Reads one stored record. False when it does not read as a payload (all
  // values are then absent); a payload that is no object has no members.
  bool read(std::string_view record);

  // The value of names[i] in the last record read; empty when absent. May
  // be moved from.
  std::optional<json::Value>& value(size_t i) { return values_[i]; }

 private:
  bool read_text(std::string_view text);
  bool read_binary(std::string_view record);
  // The index of the name a raw key spells, or npos; none when an escaped
  // key does not decode. `may_escape`: the key may hold a backslash.
  std::optional<size_t> match(std::string_view raw_key, bool may_escape) const;

  const core::CoreDB& db_;
  std::span<const std::string> names_;
  absl::flat_hash_map<std::string_view, size_t> by_name_;  // many names only
  absl::flat_hash_map<uint64_t, size_t> by_field_id_;       // binary records
  std::vector<std::optional<json::Value>> values_;
  std::string text_;  // a decompressed record
};

}  // namespace velkora::query

#endif  // VELKORA_QUERY_STORED_MEMBERS_H_
