// Typed values of one member field per collection, in member-slot order,
// so that scans compare numbers and strings instead of reading stored JSON.
//
// A column holds, for every slot of a collection's member list, the kind of
// the member's top-level field (or that the slot is a tombstone, that the
// record does not read, or that the value is not read yet), the value as a
// 64-bit float for numbers (NaN for everything else, so a float comparison
// over the whole array is false wherever the cell holds no number), the
// exact integer of an integer, and a dictionary code for a string. Arrays
// and objects are only marked as such.
//
// The cache is filled by readers (query/value_columns.h) and kept current
// by the write points of CoreDB, which hold the database exclusively: a
// member that joins or whose payload changes gets a stale cell unless the
// writer sets it from the values in hand, a member that leaves a tombstone
// cell; a squeezed member list or a wholesale change drops the
// collection's columns. Readers share the database, so the map and the
// filling are behind a mutex; a column handed out is not changed until the
// next write.
#ifndef VELKORA_CORE_VALUE_CACHE_H_
#define VELKORA_CORE_VALUE_CACHE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_map.h"
#include "util/remap_vector.h"

namespace velkora::core {

enum class CellKind : uint8_t {
  kStale,    // not read yet
  kDead,     // a tombstone slot: no member
  kUnread,   // the member's record does not read
  kMissing,  // the field is absent, or the payload is no object
  kNull,
  kFalse,
  kTrue,
  kInt,    // bits: the int64 (negative integers)
  kUint,   // bits: the uint64 (non-negative integers)
  kFloat,  // num only
  kString,  // bits: dictionary code
  kArray,
  kObject,
};

inline bool is_number(CellKind k) { return k == CellKind::kInt || k == CellKind::kUint || k == CellKind::kFloat; }

// The `bits` of a kFloat cell that holds an integer beyond 64 bits: it
// compares by its float value, but its digits are only in the record.
inline constexpr uint64_t kWideIntegerBits = 1;

class ValueColumn {
 public:
  size_t size() const { return kind.size(); }
  // Makes room up to `slot` (new cells stale) and marks `slot` stale.
  void mark_stale(size_t slot);
  void mark_dead(size_t slot);
  // Cuts the column to `slots` cells.
  void truncate(size_t slots);

  // The code of a string, added when new; the string of a code.
  uint32_t code_of(std::string_view s);
  // The code of `s` when the dictionary has it.
  std::optional<uint32_t> find_code(std::string_view s) const;
  const std::string& str(uint32_t code) const { return *dict_[code]; }
  size_t dict_size() const { return dict_.size(); }

  // Bytes held, roughly.
  size_t bytes() const;

  // Whether the value at `slot` is read from the member's record, not from
  // the cell: arrays, objects and integers beyond 64 bits.
  bool value_in_record(size_t slot) const {
    return kind[slot] == CellKind::kArray || kind[slot] == CellKind::kObject ||
           (kind[slot] == CellKind::kFloat && bits[slot] == kWideIntegerBits);
  }

  // Grown without copying: a member joining a column of millions of cells
  // costs what a small one costs.
  RemapVector<CellKind> kind;
  RemapVector<double> num;
  RemapVector<uint64_t> bits;
  size_t stale = 0;  // stale cells among the slots

 private:
  absl::node_hash_map<std::string, uint32_t> codes_;
  size_t dict_bytes_ = 0;
  std::vector<const std::string*> dict_;
  uint32_t last_code_ = UINT32_MAX;  // the code code_of gave last
};

class ValueCache {
 public:
  struct Entry {
    std::string field;
    std::shared_ptr<ValueColumn> col;
    uint64_t used = 0;
  };

  // Default byte budget of all columns together.
  static constexpr uint64_t kDefaultBudget = uint64_t{256} << 20;
  // Columns kept per collection: past this, a new one takes the place of the
  // least recently used (a statement naming thousands of members stays
  // linear in them).
  static constexpr size_t kMaxColumns = 256;

  // ---- Readers (shared use of the database); the caller holds mutex().
  std::mutex& mutex() const { return mu_; }
  // The column of (collection, field), created empty; null when the cache
  // is off (budget 0).
  std::shared_ptr<ValueColumn> column_locked(uint64_t coll, std::string_view field);
  // The column of (collection, field) when the cache holds one.
  std::shared_ptr<ValueColumn> find_locked(uint64_t coll, std::string_view field) const;
  // Drops the least recently used columns, other than `keep` and those of
  // `in_use`, while the cache is over its budget.
  void trim_locked(const ValueColumn* keep, std::span<const std::shared_ptr<ValueColumn>> in_use = {});
  // Forgets the collection's columns (those handed out stay valid): a fill
  // that met a failed remote read is not kept.
  void forget_locked(uint64_t coll) { by_coll_.erase(coll); }

  // ---- Writers (exclusive use): the write points of CoreDB.
  bool empty() const { return by_coll_.empty(); }
  void joined(uint64_t coll, size_t slot);
  void left(uint64_t coll, size_t slot);
  void changed(uint64_t coll, size_t slot);
  // The payloads at `slots` changed only in the top-level members
  // `fields`, spliced in place: other cells holding a scalar keep their
  // values (a splice can only reach into an array or an object).
  void members_changed(uint64_t coll, std::span<const uint32_t> slots, std::span<const std::string> fields);
  void drop_collection(uint64_t coll);
  void clear();

  // 0 turns the cache off (and drops every column).
  void set_budget(uint64_t bytes);
  uint64_t budget() const { return budget_; }
  // Columns held (for tests).
  size_t column_count() const;

  // ---- Fills from records in hand (exclusive use, mutex held).
  // The collection's columns; null when it has none.
  std::vector<Entry>* entries_locked(uint64_t coll);
  const std::vector<Entry>* entries_locked(uint64_t coll) const;
  // Drops the column of (collection, field) and keeps it from being made
  // again by a fill that makes columns: its strings are mostly distinct.
  void refuse_locked(uint64_t coll, std::string_view field);
  // The fields refused for the collection; null when none.
  const std::vector<std::string>* refused_locked(uint64_t coll) const;
  // Whether the columns hold more bytes than the budget; when they do, the
  // least recently used go and fills make no more columns.
  bool over_budget_locked() const;
  void stop_making_locked() { making_stopped_ = true; }
  bool making_stopped_locked() const { return making_stopped_; }
  // Narrows which fields a fill may make columns for: `may` is asked of each
  // field a fill would make one for (null: every field).
  void narrow_making_locked(std::function<bool(std::string_view)> may) { making_filter_ = std::move(may); }
  bool may_make_locked(std::string_view field) const { return !making_filter_ || making_filter_(field); }

 private:
  // Bytes the columns hold.
  uint64_t held_bytes() const;

  mutable std::mutex mu_;
  absl::flat_hash_map<uint64_t, std::vector<Entry>> by_coll_;
  absl::flat_hash_map<uint64_t, std::vector<std::string>> refused_;
  bool making_stopped_ = false;
  std::function<bool(std::string_view)> making_filter_;
  uint64_t budget_ = kDefaultBudget;
  uint64_t tick_ = 0;
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_VALUE_CACHE_H_
