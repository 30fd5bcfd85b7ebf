// Reading the top-level payload members a query needs from the stored
// records, without building the rest of the documents: the one reader of
// the step executor (filters, orderings), grouping and row projection.
//
//   PayloadMembers  the wanted members of one record at a time: a JSON text
//                   in one validating pass that builds only the wanted
//                   values, a compressed text decompressed first, a binary
//                   document checked once and walked pair by pair; or the
//                   members of a parsed payload; or those of a large text
//                   record's last bytes, where they settle every member
//   PayloadRecords  the stored bytes of a list of nodes: borrowed where the
//                   payload store holds them in memory or in its file map,
//                   the others read in one batch in offset order
//   MemberReader    for the step executor: per node, a row object holding
//                   the members that a set of operands reads (MemberNeeds)
//
// Member values are exactly what reading the whole payload gives: only
// members of the top-level object count, a repeated key keeps its last
// value, escaped keys are decoded, and a record that would not read whole
// (damaged text or binary, a failed decompression) does not read here
// either. A payload that is no object has no members.
#ifndef VELKORA_QUERY_MEMBER_READER_H_
#define VELKORA_QUERY_MEMBER_READER_H_

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "core/core_db.h"
#include "plan/step.h"
#include "storage/field_table.h"
#include "util/json.h"

namespace velkora::query {

// The top-level members a set of operands reads, or the whole payload.
class MemberNeeds {
 public:
  // An operand read as condition operands are (compare.h): a "__FUNC__" form
  // needs the whole payload, a JSON path its first member, any other text
  // the member of that name.
  void add_condition_operand(std::string_view text);
  // An operand read with json_path_get: a JSON path needs its first member,
  // any other text the member of that name.
  void add_path_operand(std::string_view text);
  // Every operand of a condition step, through WhereNot and WhereOr.
  void add_condition(const Step& step);
  // The member of exactly that name.
  void add_member(std::string_view name);
  void add_whole() { whole_ = true; }

  bool whole() const { return whole_; }
  // Distinct member names, in the order first added.
  std::span<const std::string> names() const { return names_; }

 private:
  std::vector<std::string> names_;
  // The names again, once they are many (thousands of ORDER BY keys).
  absl::flat_hash_set<std::string> seen_;
  bool whole_ = false;
};

// The members `names` (distinct; they must outlive the reader) of one
// payload at a time.
class PayloadMembers {
 public:
  // `table`: the field table binary records are written with; without one a
  // binary record does not read.
  PayloadMembers(std::span<const std::string> names, const storage::FieldTable* table);
  PayloadMembers(const PayloadMembers&) = delete;
  PayloadMembers& operator=(const PayloadMembers&) = delete;

  // Reads a stored record of any kind. False when it does not read as a
  // payload; every value is then absent.
  bool read(std::string_view record);
  // The same for a record of the payload store, whose texts were read whole
  // when stored: members not asked for are skipped unchecked. Same values
  // for any text that parses; damage elsewhere may go unnoticed.
  bool read_stored(std::string_view record);
  // The same for a JSON text.
  bool read_text(std::string_view text);
  // The members of a parsed payload.
  void read_value(const json::Value& payload);
  // The members of a JSON text record read from its last bytes `tail` alone
  // (or all of it): the last occurrence of each name, met walking back from
  // the closing brace. True when every name is settled: found, or known to
  // be absent because the tail holds the whole object. False leaves the rest
  // to a read of the whole record (the values found stay set); so does a
  // tail that cannot be told apart from the middle of a string.
  bool read_tail(std::string_view tail);

  // Whether the payload last read is an object.
  bool is_object() const { return is_object_; }
  size_t size() const { return names_.size(); }
  std::span<const std::string> names() const { return names_; }
  // The value of names[i] in the payload last read; null when absent.
  const json::Value* get(size_t i) const { return values_[i] ? &*values_[i] : nullptr; }
  // The same, to move from.
  std::optional<json::Value>& value(size_t i) { return values_[i]; }

 private:
  static constexpr size_t kNoSlot = std::numeric_limits<size_t>::max();

  void clear();
  bool read_record(std::string_view record, bool stored);
  // The index of `key` among the names, or kNoSlot.
  size_t slot_of(std::string_view key) const;
  bool read_binary(std::string_view record);

  std::span<const std::string> names_;
  const storage::FieldTable* table_;
  absl::flat_hash_map<std::string_view, size_t> by_name_;  // many names only
  std::vector<size_t> by_field_id_;                         // binary records; built on first use
  std::vector<std::optional<json::Value>> values_;
  bool is_object_ = false;
  std::string text_;  // a decompressed record
};

// The stored records of the nodes `ids`, served by position. Nodes are
// looked up when the source is made.
class PayloadRecords {
 public:
  // Records longer than `batch_limit` are left out of the batched read.
  PayloadRecords(const core::CoreDB& db, std::span<const uint64_t> ids,
                 uint32_t batch_limit = std::numeric_limits<uint32_t>::max());
  // The same with `positions`, when as long as `ids`, saying where each
  // node's record may sit in the node map (NodeMap::position; checked).
  PayloadRecords(const core::CoreDB& db, std::span<const uint64_t> ids, std::span<const uint32_t> positions,
                 uint32_t batch_limit);
  // The same for node records in hand (null: no node).
  PayloadRecords(const core::CoreDB& db, std::span<const core::NodeData* const> nodes,
                 uint32_t batch_limit = std::numeric_limits<uint32_t>::max());
  PayloadRecords(const PayloadRecords&) = delete;
  PayloadRecords& operator=(const PayloadRecords&) = delete;

  size_t size() const { return locs_.size(); }
  // The NodeData of ids[i]; null when there is no such node.
  const core::NodeData* node(size_t i) const { return locs_[i].node; }
  // The stored bytes of ids[i], valid until the next call; none when there
  // is no node or its bytes cannot be read. The ids are not read again
  // after the source is made, so a caller may overwrite them while it walks
  // the list.
  std::optional<std::string_view> record(size_t i);
  // Starts loading the first bytes of the record of ids[i] where they lie
  // in memory or in the file map (a hint; no effect on results).
  void prefetch(size_t i) const;
  // The members of ids[i], a record of any length: a JSON text record from
  // its last `window` bytes when these settle every member, else from the
  // whole record (no members when that does not read). False when there is
  // no node or the bytes needed cannot be read.
  bool read_tail_first(size_t i, uint32_t window, PayloadMembers* members);

 private:
  struct Loc {
    const core::NodeData* node = nullptr;
    uint64_t offset = 0;
    uint32_t length = 0;
  };

  // The bytes at `loc` in place, when the store holds them in memory or in
  // its file map.
  std::optional<std::string_view> lend(const Loc& loc) const;

  // Reads the records not held in place in one batch.
  void read_unlent(uint32_t batch_limit);
  // Reads the records at positions `at` in merged runs, in offset order.
  void read_batch(std::vector<size_t> at);

  const core::CoreDB& db_;
  std::vector<Loc> locs_;
  // The bytes of the batched records, in the runs read (a deque keeps
  // them in place), and per position where its record starts there.
  std::deque<std::string> runs_;
  std::vector<const char*> batched_;
  std::string scratch_;
};

// Rows of the nodes `ids` for the step executor, served by position.
class MemberReader {
 public:
  MemberReader(const core::CoreDB& db, std::span<const uint64_t> ids, const MemberNeeds& needs);

  // The row of ids[i]: an object holding those needed members that the
  // payload has; the whole payload when the needs say so or when it is no
  // object; null when the node has no payload or its record cannot be read.
  // Valid until the next call; positions before i may be overwritten, as
  // for PayloadRecords::record.
  const json::Value* row(size_t i);

 private:
  const core::CoreDB& db_;
  const MemberNeeds& needs_;
  PayloadRecords records_;
  PayloadMembers members_;
  json::Value row_;
};

// The payload that a stored record holds, decoded as the payload store
// decodes it; none when it does not decode or parse.
std::optional<json::Value> decode_payload_record(const core::CoreDB& db, std::string_view record);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_MEMBER_READER_H_
