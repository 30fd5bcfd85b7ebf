// Reading the payload members that one step needs, for many nodes at once:
// the filters and orderings of the step executor.
//
// A step names the top-level members it reads (MemberNeeds). MemberReader
// then hands out, per node, a row object holding those members as the
// stored payload has them, taken from the stored record without parsing the
// whole document: one scan over the top level of a JSON text (the last
// member of a name wins, as in the parser), the field frames of a binary
// record, or the decompressed text of a compressed record. Only the values
// taken are parsed. Records are borrowed in place where the payload store
// holds them in memory or in its file map; the others are read in one
// batch, in offset order.
//
// A member is always read from the whole record, never from a part of it. A
// JSON text holding a backslash (an escape may spell a member name) or one
// that is no object at its top level is parsed whole instead; a text that
// does not parse counts as an unreadable record.
//
// Operands that compute a value from several members ("__FUNC__" forms) need
// the whole payload; the reader then parses each record.
#ifndef VELKORA_QUERY_MEMBER_READER_H_
#define VELKORA_QUERY_MEMBER_READER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/core_db.h"
#include "query/step.h"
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
  bool whole_ = false;
};

// Rows of the nodes `ids`, served by position. The records of all ids are
// located when the reader is made.
class MemberReader {
 public:
  MemberReader(const core::CoreDB& db, std::span<const uint64_t> ids, const MemberNeeds& needs);
  MemberReader(const MemberReader&) = delete;
  MemberReader& operator=(const MemberReader&) = delete;

  // The row of ids[i]: an object holding those needed members that the
  // payload has (the whole payload when the needs say so); null when the
  // node has no payload or its record cannot be read. Valid until the next
  // call. Reads ids[i] itself only for a record of the batch, so a caller
  // may overwrite the positions before i while it walks the list.
  const json::Value* row(size_t i);

 private:
  struct Loc {
    uint64_t offset = 0;
    uint32_t length = 0;
    bool exists = false;
  };

  // The stored bytes of ids[i], or none.
  std::optional<std::string_view> record(size_t i) const;
  // The record's bytes in place, when the store holds them in memory or in
  // its file map.
  std::optional<std::string_view> lend(const Loc& loc) const;
  // Sets the needed members of row_ from a JSON text; false when the text
  // is not readable.
  bool fill_from_text(std::string_view text);
  void set_member(const std::string& name, std::optional<json::Value> v);

  const core::CoreDB& db_;
  std::span<const uint64_t> ids_;
  const MemberNeeds& needs_;
  std::vector<Loc> locs_;
  // Records the store cannot lend, copied in one batched read.
  absl::flat_hash_map<uint64_t, std::string> batch_;
  json::Value row_;
  std::string text_;                     // a decompressed record
  std::vector<std::string_view> spans_;  // value texts of the needed members
};

// The payload that a stored record holds, decoded as the payload store
// decodes it; none when it does not decode or parse.
std::optional<json::Value> decode_payload_record(const core::CoreDB& db, std::string_view record);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_MEMBER_READER_H_
