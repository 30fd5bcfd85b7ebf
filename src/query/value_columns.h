// Filling and reading the typed value columns of core::ValueCache.
//
// A column is read for the collection's member list as it is now: every
// stale cell is read from its member's stored record first (with the
// member reader, so a cell holds exactly what reading the payload gives),
// and cells of tombstone slots are dead. The kinds mean for a condition:
// kUnread and kMissing both read as an absent value.
#ifndef VELKORA_QUERY_VALUE_COLUMNS_H_
#define VELKORA_QUERY_VALUE_COLUMNS_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "core/core_db.h"
#include "core/value_cache.h"
#include "util/json.h"
#include "util/json_members.h"

namespace velkora::query {

// Columns per collection a run of records makes, at most.
inline constexpr size_t kMadeColumns = 8;

// Whether `field` is read as the plain top-level member of that name by
// conditions and grouping, so that a column can stand for it.
bool column_field(std::string_view field);

// The current column of (collection, field); null when the cache is off,
// the field is no plain member name or the collection has no member list.
// Its cells line up with the member list's slots.
std::shared_ptr<const core::ValueColumn> value_column(const core::CoreDB& db, uint64_t coll,
                                                      std::string_view field);

// The current columns of (collection, each field), in the order of
// `fields`, the stale ones read in one pass over the records; empty when
// any of them cannot be had (as for value_column).
std::vector<std::shared_ptr<const core::ValueColumn>> value_columns(const core::CoreDB& db, uint64_t coll,
                                                                   std::span<const std::string> fields);

// The columns the cache holds of (collection, each field), in the order of
// `fields`, null where it holds none or the field is no plain member name;
// none is made. A column is handed out complete (every cell read, lined up
// with the member list), so that it is not changed until the next write:
// one with at most `max_unread` cells to read has them read first (when
// the member list is not much longer than that: finding them walks it),
// one with more is left out.
std::vector<std::shared_ptr<const core::ValueColumn>> held_columns(const core::CoreDB& db, uint64_t coll,
                                                                  std::span<const std::string> fields,
                                                                  size_t max_unread);

// Values in hand for members of a collection, as reading their records
// would give them (the rows a statement just stored): the cells of the
// column of (collection, field) at `slots` take `values` (null: the member
// has no such field). The column is created when missing, unless most of
// the values are strings that differ (its dictionary would hold them
// all); its other cells stay as they are. Needs exclusive use of the
// database.
void put_cells(const core::CoreDB& db, uint64_t coll, std::string_view field, std::span<const uint32_t> slots,
               std::span<const json::Value* const> values);

// Members of a collection read from their records by a query, as the
// member reader gives them (`rows[i]` points at the values of `fields` of
// the member at `slots[i]`, none: absent): the stale cells of the
// collection's columns of those fields take them, so that later queries
// find the columns complete or nearly. A complete column is not changed
// (readers may hold it). A missing column is made when the slots are at
// least a `1 / share` of the collection's and the values are not mostly
// distinct strings. Shared use of the database suffices.
void read_cells(const core::CoreDB& db, uint64_t coll, std::span<const std::string> fields,
                std::span<const uint32_t> slots, std::span<const std::optional<json::Value>* const> rows,
                size_t share);

// Members assigned one value text each (`members`: name, JSON text) in the
// records of a collection's members at `slots`, whose other members stay
// as they were (an UPDATE's splices): the cells of the columns the cache
// holds for them take the value as reading the records gives it, a later
// assignment of a name over an earlier one. None is made; a value text
// that does not read leaves the cells as they are. Needs exclusive use of
// the database.
void assigned_cells(const core::CoreDB& db, uint64_t coll,
                    std::span<const std::pair<std::string, std::string>> members, std::span<const uint32_t> slots);

// A record in hand for the member at `slot` of a collection (its stored
// JSON text, as written): the cells of the collection's columns at `slot`
// take its values, as reading the record would give them. With `create`
// (records met while opening), its top-level members without a column get
// one, up to a few per collection, the slots before holding stale cells; a
// column whose strings turn out mostly distinct is dropped and not made
// again. Needs exclusive use of the database.
void record_cells(const core::CoreDB& db, uint64_t coll, size_t slot, std::string_view text, bool create);
// The same from the record's members already read (none: it did not read).
void record_cells(const core::CoreDB& db, uint64_t coll, size_t slot, const json::StoredMembers* members,
                  bool create);

// Drops columns over the cache's budget (after a run of record_cells).
void trim_cells(const core::CoreDB& db);

// The stored records of many members met in one pass while opening (the
// payload file of a compacted directory, in file order): each record's
// cells are set, and columns made, as record_cells with `create` does,
// within the same budget; the cache's lock is held throughout. Columns
// over the budget are dropped at the end. Needs exclusive use of the
// database.
class OpeningCells {
 public:
  explicit OpeningCells(const core::CoreDB& db);
  ~OpeningCells();
  OpeningCells(const OpeningCells&) = delete;
  OpeningCells& operator=(const OpeningCells&) = delete;

  // The stored record (of any kind) of the member at `slot` of the
  // collection `coll`. A record that does not read leaves its cells stale.
  // `checked`: a binary record's checksum is known to be right (the record
  // was just written or checked), so it is not summed again.
  void record(uint64_t coll, size_t slot, std::string_view record, bool checked = false);

 private:
  // A collection's columns in the order of its cache entries, the column
  // each field id of the field table names (unknown until met), and the
  // members met so far (a dictionary of mostly distinct strings is told
  // by them, as a replay tells it by the members joined so far).
  struct Coll {
    const core::MemberList* list = nullptr;
    absl::InlinedVector<core::ValueColumn*, 8> cols;
    std::vector<int32_t> by_id;
    size_t met = 0;
  };

  Coll* coll_state(uint64_t coll);
  // The columns of the collection as the cache holds them now.
  void load(Coll& c, uint64_t coll);
  int32_t resolve(Coll& c, uint64_t coll, uint32_t field_id);
  // False when the binary record does not read (its cells left stale).
  bool binary(Coll& c, uint64_t coll, size_t slot, std::string_view record, bool checked);
  void check_budget();

  const core::CoreDB& db_;
  std::unique_lock<std::mutex> lock_;
  absl::flat_hash_map<uint64_t, Coll> colls_;
  uint64_t last_coll_ = 0;
  Coll* last_ = nullptr;
  size_t records_ = 0;
  absl::InlinedVector<uint8_t, 16> seen_;
  absl::InlinedVector<size_t, 4> refused_;
};

// The value of a cell; none for a dead, unread, missing or stale cell, and
// for the values the column does not hold (ValueColumn::value_in_record).
std::optional<json::Value> cell_value(const core::ValueColumn& col, size_t slot);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_VALUE_COLUMNS_H_
