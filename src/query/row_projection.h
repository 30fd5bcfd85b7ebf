// One result row per candidate node of a plain select without grouping:
// the node's payload, or an object of its projected columns and score
// columns, under the node's key and id.
//
//   simple projection   a Select step whose items are all plain member
//                       names and no ScoreProject step: only those members
//                       are read from the stored records (records of at
//                       most 65,536 bytes borrowed or read in one batch;
//                       larger text records from their last 16,384 bytes
//                       when these hold every member, else whole)
//   general projection  every other plan: select items evaluated on the
//                       payload (read whole, or only the members the items
//                       name), then score columns
//
// A node that no longer exists gives no row; a payload that cannot be read
// gives a row without payload (SELECT *) or with the columns of JSON null;
// a large record whose last bytes cannot be read gives no row. A column
// whose value is missing is left out of the row; a score that is not finite
// is written as null.
#ifndef VELKORA_QUERY_ROW_PROJECTION_H_
#define VELKORA_QUERY_ROW_PROJECTION_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_db.h"
#include "core/hit.h"
#include "plan/step.h"
#include "query/key_rows.h"
#include "query/projection.h"
#include "query/score_eval.h"
#include "util/json_members.h"

namespace velkora::query {

// Largest payload record read whole by the simple projection.
inline constexpr uint32_t kLargePayload = 65536;
// Bytes from the end of a larger record searched first.
inline constexpr uint32_t kPayloadTailWindow = 16384;

class RowProjector {
 public:
  // `items`: the first Select step's items (null: none); `scores`: the
  // first ScoreProject step (null: none). Both must outlive the projector.
  // Score tables are built here, once.
  RowProjector(const core::CoreDB& db, const std::vector<std::string>* items,
               const Step::ScoreProject* scores);
  RowProjector(const RowProjector&) = delete;
  RowProjector& operator=(const RowProjector&) = delete;

  // Appends the rows of `ids` to `out`, in order. `records`, when as long
  // as `ids`, holds where each node's record may sit (NodeMap::position).
  void project(std::span<const uint64_t> ids, std::vector<core::Hit>* out, std::span<const uint32_t> records = {});

  // The rows of project() when they are key rows only (a lone `_key` item
  // whose nodes know their `_key`), appended compactly; false, with
  // nothing appended, otherwise.
  bool project_key_text(std::span<const uint64_t> ids, std::span<const uint32_t> records, KeyRows* out);

  bool is_simple() const { return simple_; }
  // Whole-payload rows (SELECT * without scores) of JSON text records come
  // as compact text (Hit::payload_text) instead of values, where the text can be
  // written from the stored bytes.
  void set_text_rows(bool on) { text_rows_ = on; }

 private:
  struct Item {
    FieldExpr expr;
    std::string key;  // output column name
  };

  void project_simple(std::span<const uint64_t> ids, std::vector<core::Hit>* out, std::span<const uint32_t> records);
  // The rows of a lone `_key` item, when every node's record knows its
  // `_key` (NodeData::plain_key); false (nothing added) otherwise.
  bool project_keys(std::span<const uint64_t> ids, std::vector<core::Hit>* out, std::span<const uint32_t> records);
  // Calls `fn(id, node)` for the nodes of `ids` that exist, in order, while
  // the projection is a lone `_key` item and every one knows its `_key`;
  // false as soon as either fails.
  template <class Fn>
  bool each_key_node(std::span<const uint64_t> ids, std::span<const uint32_t> records, Fn&& fn);
  void project_general(std::span<const uint64_t> ids, std::vector<core::Hit>* out);
  // A simple projection's row text written from a JSON text record whose
  // wanted members all print as they are stored (members in the order of
  // `in_order`, each after its `heads` text); false when the record is no
  // such text, the row then being read as usual.
  bool copy_members(std::string_view record, std::span<const size_t> in_order, std::span<const std::string> heads,
                    std::string* text);
  void add_scores(uint64_t id, const json::Value& source, json::Value* row) const;
  // Adds the member a select item or score field reads, or marks the whole
  // payload as needed.
  void need_member(std::string_view name);

  const core::CoreDB& db_;
  bool simple_ = false;
  bool has_items_ = false;
  std::vector<Item> items_;
  // The distinct members read of each payload (in the simple projection
  // also the output column names), unless the whole payload is needed.
  std::vector<std::string> names_;
  bool whole_ = false;
  bool text_rows_ = false;
  const Step::ScoreProject* scores_ = nullptr;
  ScoreTables tables_;
  // copy_members' members of the record in hand and value text per name.
  json::StoredMembers stored_;
  std::vector<std::string_view> found_;
};

}  // namespace velkora::query

#endif  // VELKORA_QUERY_ROW_PROJECTION_H_
