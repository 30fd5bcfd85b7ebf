#include "query/value_columns.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "query/member_reader.h"
#include "query/projection.h"
#include "storage/compression.h"
#include "storage/vlbin.h"
#include "util/coding.h"
#include "util/interrupt.h"
#include "util/json_members.h"
#include "util/utf8.h"

namespace velkora::query {
namespace {

using core::CellKind;
using core::ValueColumn;

// A dictionary this much larger than the slots holds mostly strings no
// member has any more: the column is read afresh.
constexpr size_t kDictSlack = 4096;

void set_cell(ValueColumn& col, size_t slot, const json::Value* v) {
  CellKind k = CellKind::kMissing;
  double num = std::numeric_limits<double>::quiet_NaN();
  uint64_t bits = 0;
  if (v != nullptr) {
    switch (v->type()) {
      case json::Value::value_t::null: k = CellKind::kNull; break;
      case json::Value::value_t::boolean: k = v->get<bool>() ? CellKind::kTrue : CellKind::kFalse; break;
      case json::Value::value_t::number_unsigned:
        k = CellKind::kUint;
        bits = v->get<uint64_t>();
        num = v->get<double>();
        break;
      case json::Value::value_t::number_integer:
        k = CellKind::kInt;
        bits = static_cast<uint64_t>(v->get<int64_t>());
        num = v->get<double>();
        break;
      case json::Value::value_t::number_float:
        k = CellKind::kFloat;
        num = v->get<double>();
        break;
      case json::Value::value_t::string:
        k = CellKind::kString;
        bits = col.code_of(v->get_ref<const std::string&>());
        break;
      case json::Value::value_t::array: k = CellKind::kArray; break;
      case json::Value::value_t::object: k = CellKind::kObject; break;
      case json::Value::value_t::binary:
        // An integer beyond 64 bits compares by its float value.
        if (json::is_integer_text(*v)) {
          k = CellKind::kFloat;
          num = json::as_f64(*v);
          bits = core::kWideIntegerBits;
        }
        break;
      default: k = CellKind::kMissing; break;
    }
  }
  col.kind[slot] = k;
  col.num[slot] = num;
  col.bits[slot] = bits;
}

// The same for a plain scalar other than a string, as set_cell sets the
// value the reader gives for it.
void set_plain_cell(ValueColumn& col, size_t slot, const json::PlainScalar& v) {
  using Kind = json::PlainScalar::Kind;
  CellKind k = CellKind::kNull;
  double num = std::numeric_limits<double>::quiet_NaN();
  uint64_t bits = 0;
  switch (v.kind) {
    case Kind::kUnsigned:
      k = CellKind::kUint;
      bits = v.u;
      num = static_cast<double>(v.u);
      break;
    case Kind::kFloat:
      k = CellKind::kFloat;
      num = v.d;
      break;
    case Kind::kTrue: k = CellKind::kTrue; break;
    case Kind::kFalse: k = CellKind::kFalse; break;
    default: break;
  }
  col.kind[slot] = k;
  col.num[slot] = num;
  col.bits[slot] = bits;
}

// Reads every stale cell of the columns of `names` (one column each) from
// the members' records, each record once for all of them.
void fill(const core::CoreDB& db, const core::MemberList& list, std::span<const std::string> names,
          std::span<ValueColumn* const> cols) {
  const size_t n = list.slot_count();
  bool any = false;
  for (ValueColumn* col : cols) {
    if (col->dict_size() > 2 * n + kDictSlack) *col = ValueColumn();
    col->truncate(n);
    if (col->size() < n) col->mark_stale(n - 1);
    any |= col->stale != 0;
  }
  if (!any) return;
  std::vector<uint64_t> ids;
  std::vector<size_t> slots;
  for (size_t s = 0; s < n; ++s) {
    bool stale = false;
    for (ValueColumn* col : cols) stale |= col->kind[s] == CellKind::kStale;
    if (!stale) continue;
    if (!list.live_at(s)) {
      for (ValueColumn* col : cols) col->mark_dead(s);
      continue;
    }
    ids.push_back(list.id_at(s));
    slots.push_back(s);
  }
  PayloadRecords records(db, ids);
  PayloadMembers members(names, &db.payload_store.field_table);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (interrupt::poll(interrupt::kDoc)) return;
    const size_t s = slots[i];
    const std::optional<std::string_view> rec = records.record(i);
    const bool read = rec && members.read_stored(*rec);
    for (size_t k = 0; k < cols.size(); ++k) {
      ValueColumn& col = *cols[k];
      if (col.kind[s] != CellKind::kStale) continue;
      if (read) {
        set_cell(col, s, members.get(k));
      } else {
        col.kind[s] = CellKind::kUnread;
        col.num[s] = std::numeric_limits<double>::quiet_NaN();
      }
    }
  }
  for (ValueColumn* col : cols) col->stale = 0;
}

// A made column of strings whose dictionary grows past this many, and past
// an eighth of the slots, holds mostly distinct ones.
constexpr size_t kMadeDict = 4096;

// A long run of records stays within the budget: the columns made so far
// are trimmed as a query's would be, and no more are made.
void stop_making_over_budget(const core::CoreDB& db) {
  if (!db.value_cache.over_budget_locked()) return;
  db.value_cache.trim_locked(nullptr);
  db.value_cache.stop_making_locked();
}

// Cuts or extends (stale) the column to the list's `n` slots.
void line_up(ValueColumn& col, size_t n) {
  col.truncate(n);
  if (col.size() < n) col.mark_stale(n - 1);
}

// Whether a run of records may make a column for `field` in a collection
// that has `made` columns.
bool may_make_column(const core::CoreDB& db, uint64_t coll, std::string_view field, size_t made) {
  // Cheapest first: a record's members are asked one by one.
  if (db.value_cache.making_stopped_locked() || made >= kMadeColumns || field.starts_with('_')) return false;
  const std::vector<std::string>* refused = db.value_cache.refused_locked(coll);
  if (refused != nullptr && std::find(refused->begin(), refused->end(), field) != refused->end()) return false;
  return column_field(field) && db.value_cache.may_make_locked(field);
}

// Sets the cell at `slot` to the string `v`; true when the column, made by
// a run that has met `met` members, now holds mostly distinct strings.
bool set_string_cell(ValueColumn& col, size_t slot, std::string_view v, size_t met) {
  // A member overwritten with the same string keeps its cell: no look-up in
  // the dictionary.
  if (col.kind[slot] == CellKind::kString && col.str(static_cast<uint32_t>(col.bits[slot])) == v) return false;
  if (col.kind[slot] == CellKind::kStale) --col.stale;
  col.kind[slot] = CellKind::kString;
  col.num[slot] = std::numeric_limits<double>::quiet_NaN();
  col.bits[slot] = col.code_of(v);
  return col.dict_size() > kMadeDict && col.dict_size() * 8 > met;
}

// Refuses the fields of the columns at `refused` among `cols` (the
// collection's columns; a column named twice is refused once).
void refuse_columns(const core::CoreDB& db, uint64_t coll, std::span<ValueColumn* const> cols,
                    std::span<const size_t> refused) {
  if (refused.empty()) return;
  std::vector<std::string> fields;
  for (const core::ValueCache::Entry& e : *db.value_cache.entries_locked(coll)) {
    for (size_t i : refused) {
      if (e.col.get() == cols[i]) fields.push_back(e.field);
    }
  }
  for (const std::string& f : fields) db.value_cache.refuse_locked(coll, f);
}

// `met`: the members the run of records has met in the collection, which a
// dictionary of mostly distinct strings outgrows.
void record_cells_locked(const core::CoreDB& db, uint64_t coll, const core::MemberList& list, size_t slot,
                         const json::StoredMembers* members, bool create, size_t met) {
  const size_t n = list.slot_count();
  if (create && db.value_cache.making_stopped_locked()) create = false;
  const std::vector<core::ValueCache::Entry>* entries = db.value_cache.entries_locked(coll);
  if (entries == nullptr && !create) return;
  // The columns, their names (viewing the entries) and whether the record
  // set them.
  absl::InlinedVector<ValueColumn*, 16> cols;
  absl::InlinedVector<std::string_view, 16> names;
  absl::InlinedVector<uint8_t, 16> seen;
  auto view_entries = [&] {
    names.clear();
    for (const core::ValueCache::Entry& e : *entries) names.push_back(e.field);
  };
  if (entries != nullptr) {
    for (const core::ValueCache::Entry& e : *entries) {
      line_up(*e.col, n);
      cols.push_back(e.col.get());
    }
    view_entries();
  }
  seen.assign(cols.size(), 0);
  auto slot_of = [&](std::string_view key) -> size_t {
    const std::string_view* const named = names.data();
    const size_t count = names.size();
    for (size_t i = 0; i < count; ++i) {
      if (named[i].size() == key.size() && named[i][0] == key[0] && named[i] == key) return i;
    }
    if (!create || !may_make_column(db, coll, key, cols.size())) return SIZE_MAX;
    std::shared_ptr<ValueColumn> col = db.value_cache.column_locked(coll, key);
    if (col == nullptr) return SIZE_MAX;
    line_up(*col, n);
    cols.push_back(col.get());
    seen.push_back(0);
    // The new entry may have moved the others.
    entries = db.value_cache.entries_locked(coll);
    view_entries();
    return cols.size() - 1;
  };
  std::vector<size_t> refused;  // rarely any: no room kept inline
  auto take = [&](size_t i, json::Value&& v) {
    ValueColumn& col = *cols[i];
    seen[i] = 1;
    if (col.kind[slot] == CellKind::kStale) --col.stale;
    set_cell(col, slot, &v);
  };
  auto take_string = [&](size_t i, std::string_view v) {
    seen[i] = 1;
    if (set_string_cell(*cols[i], slot, v, met) && create &&
        std::find(refused.begin(), refused.end(), i) == refused.end()) {
      refused.push_back(i);
    }
  };
  bool read = members != nullptr;
  if (read) {
    for (const auto& [key, value] : members->list()) {
      const size_t i = slot_of(key);
      if (i == SIZE_MAX) continue;
      // The plain forms straight into the cell; the others as read.
      const json::PlainScalar plain = json::read_plain_scalar(value);
      if (plain.kind == json::PlainScalar::Kind::kString) {
        take_string(i, plain.str);
      } else if (plain.kind != json::PlainScalar::Kind::kNone) {
        ValueColumn& col = *cols[i];
        seen[i] = 1;
        if (col.kind[slot] == CellKind::kStale) --col.stale;
        set_plain_cell(col, slot, plain);
      } else {
        read = json::read_scalar_stored(
            value, [&](json::Value&& v) { take(i, std::move(v)); }, [&](std::string_view v) { take_string(i, v); });
        if (!read) break;
      }
    }
  }
  for (size_t i = 0; i < cols.size(); ++i) {
    ValueColumn& col = *cols[i];
    if (!read) {
      // What a text that does not read holds is left to the record reader.
      col.mark_stale(slot);
    } else if (!seen[i]) {
      if (col.kind[slot] == CellKind::kStale) --col.stale;
      set_cell(col, slot, nullptr);
    }
  }
  refuse_columns(db, coll, cols, refused);
}


// Whether the values (`at(i)`, null: absent) are mostly strings and
// mostly distinct, judged on a sample of them.
template <class At>
bool mostly_distinct_strings(size_t count, At at) {
  constexpr size_t kSample = 512;
  const size_t step = std::max<size_t>(1, count / kSample);
  absl::flat_hash_set<std::string_view> strings;
  size_t sampled = 0;
  size_t string_cells = 0;
  for (size_t i = 0; i < count; i += step) {
    ++sampled;
    const json::Value* v = at(i);
    if (v == nullptr || !v->is_string()) continue;
    ++string_cells;
    strings.insert(v->get_ref<const std::string&>());
  }
  return string_cells * 2 > sampled && strings.size() > std::max<size_t>(16, sampled / 8);
}

}  // namespace

bool column_field(std::string_view field) { return !field.empty() && is_simple_field(field); }

void put_cells(const core::CoreDB& db, uint64_t coll, std::string_view field, std::span<const uint32_t> slots,
               std::span<const json::Value* const> values) {
  if (!column_field(field) || slots.empty()) return;
  const core::MemberList* list = db.collection_members(coll);
  if (list == nullptr) return;
  std::lock_guard<std::mutex> lock(db.value_cache.mutex());
  std::shared_ptr<ValueColumn> col = db.value_cache.find_locked(coll, field);
  if (col == nullptr) {
    // Mostly distinct strings (names, titles) are left to a query that asks.
    if (mostly_distinct_strings(values.size(), [&](size_t i) { return values[i]; })) return;
    col = db.value_cache.column_locked(coll, field);
    if (col == nullptr) return;
  }
  const size_t n = list->slot_count();
  col->truncate(n);
  if (col->size() < n) col->mark_stale(n - 1);
  for (size_t i = 0; i < slots.size(); ++i) {
    const size_t s = slots[i];
    if (s >= n || !list->live_at(s)) continue;
    if (col->kind[s] == CellKind::kStale) --col->stale;
    const json::Value* v = values[i];
    // A stored integer reads back unsigned unless negative.
    if (v != nullptr && v->type() == json::Value::value_t::number_integer && v->get<int64_t>() >= 0) {
      const json::Value as_read(v->get<uint64_t>());
      set_cell(*col, s, &as_read);
    } else {
      set_cell(*col, s, v);
    }
  }
  db.value_cache.trim_locked(nullptr, std::span(&col, 1));
}

void read_cells(const core::CoreDB& db, uint64_t coll, std::span<const std::string> fields,
                std::span<const uint32_t> slots, std::span<const std::optional<json::Value>* const> rows,
                size_t share) {
  if (slots.empty() || db.value_cache.budget() == 0) return;
  const core::MemberList* list = db.collection_members(coll);
  if (list == nullptr) return;
  const size_t n = list->slot_count();
  std::lock_guard<std::mutex> lock(db.value_cache.mutex());
  std::vector<std::shared_ptr<ValueColumn>> touched;
  for (size_t f = 0; f < fields.size(); ++f) {
    if (!column_field(fields[f]) || fields[f].starts_with('_')) continue;
    std::shared_ptr<ValueColumn> col = db.value_cache.find_locked(coll, fields[f]);
    if (col != nullptr && col->stale == 0 && col->size() == n) continue;
    if (col == nullptr) {
      const std::vector<core::ValueCache::Entry>* entries = db.value_cache.entries_locked(coll);
      if (slots.size() * share < n || !may_make_column(db, coll, fields[f], entries ? entries->size() : 0)) continue;
      // Mostly distinct strings (names, titles) are left to a query that
      // asks for them.
      const auto at = [&](size_t i) -> const json::Value* { return rows[i][f] ? &*rows[i][f] : nullptr; };
      if (mostly_distinct_strings(slots.size(), at)) continue;
      col = db.value_cache.column_locked(coll, fields[f]);
      if (col == nullptr) continue;
    }
    if (col->dict_size() > 2 * n + kDictSlack) *col = ValueColumn();
    line_up(*col, n);
    for (size_t i = 0; i < slots.size(); ++i) {
      const size_t s = slots[i];
      if (s >= n || col->kind[s] != CellKind::kStale) continue;
      const std::optional<json::Value>& v = rows[i][f];
      set_cell(*col, s, v ? &*v : nullptr);
      --col->stale;
    }
    touched.push_back(std::move(col));
  }
  if (!touched.empty()) db.value_cache.trim_locked(nullptr, touched);
}

void assigned_cells(const core::CoreDB& db, uint64_t coll,
                    std::span<const std::pair<std::string, std::string>> members, std::span<const uint32_t> slots) {
  const core::MemberList* list = db.collection_members(coll);
  if (list == nullptr || slots.empty() || db.value_cache.empty()) return;
  std::lock_guard<std::mutex> lock(db.value_cache.mutex());
  const std::vector<core::ValueCache::Entry>* entries = db.value_cache.entries_locked(coll);
  if (entries == nullptr) return;
  // The columns by field, for many columns and a long list of members (a
  // long SET list): a comparison of names costs a few steps, hashing one
  // some dozens.
  constexpr size_t kScanned = 8;
  const bool hashed = members.size() > kScanned && entries->size() > kScanned;
  absl::flat_hash_map<std::string_view, ValueColumn*> by_field;
  if (hashed) {
    by_field.reserve(entries->size());
    for (const core::ValueCache::Entry& e : *entries) by_field.emplace(e.field, e.col.get());
  }
  auto column = [&](const std::string& field) -> ValueColumn* {
    if (hashed) {
      auto it = by_field.find(field);
      return it == by_field.end() ? nullptr : it->second;
    }
    for (const core::ValueCache::Entry& e : *entries) {
      if (e.field == field) return e.col.get();
    }
    return nullptr;
  };
  const size_t n = list->slot_count();
  for (const auto& [field, text] : members) {
    ValueColumn* const col = column(field);
    if (col == nullptr) continue;
    // The value as a record's member reads: the kind, number and bits of
    // its cell, set once and copied to every slot.
    ValueColumn one;
    one.mark_stale(0);
    const bool read = json::read_scalar_stored(
        text, [&](json::Value&& v) { set_cell(one, 0, &v); },
        [&](std::string_view v) {
          one.kind[0] = CellKind::kString;
          one.bits[0] = col->code_of(v);
        });
    if (!read || one.kind[0] == CellKind::kStale) continue;
    line_up(*col, n);
    for (const uint32_t s : slots) {
      if (s >= n || !list->live_at(s)) continue;
      if (col->kind[s] == CellKind::kStale) --col->stale;
      col->kind[s] = one.kind[0];
      col->num[s] = one.num[0];
      col->bits[s] = one.bits[0];
    }
  }
}

void record_cells(const core::CoreDB& db, uint64_t coll, size_t slot, std::string_view text, bool create) {
  json::StoredMembers members;
  const bool read = members.read(text);
  record_cells(db, coll, slot, read ? &members : nullptr, create);
}

void record_cells(const core::CoreDB& db, uint64_t coll, size_t slot, const json::StoredMembers* members,
                  bool create) {
  const core::MemberList* list = db.collection_members(coll);
  if (list == nullptr || slot >= list->slot_count() || db.value_cache.budget() == 0) return;
  std::lock_guard<std::mutex> lock(db.value_cache.mutex());
  if (create && slot % 4096 == 0) stop_making_over_budget(db);
  // A replayed member joins at the end: the slots are the members met.
  record_cells_locked(db, coll, *list, slot, members, create, list->slot_count());
}


void trim_cells(const core::CoreDB& db) {
  std::lock_guard<std::mutex> lock(db.value_cache.mutex());
  db.value_cache.trim_locked(nullptr);
}

namespace {

constexpr int32_t kUnknownField = -2;
constexpr int32_t kNoColumn = -1;

}  // namespace

OpeningCells::OpeningCells(const core::CoreDB& db) : db_(db), lock_(db.value_cache.mutex()) {}

OpeningCells::~OpeningCells() { db_.value_cache.trim_locked(nullptr); }

OpeningCells::Coll* OpeningCells::coll_state(uint64_t coll) {
  if (last_ != nullptr && last_coll_ == coll) return last_;
  auto [it, added] = colls_.try_emplace(coll);
  Coll& c = it->second;
  if (added) {
    c.list = db_.collection_members(coll);
    if (c.list != nullptr) load(c, coll);
  }
  last_coll_ = coll;
  last_ = c.list != nullptr ? &c : nullptr;
  return last_;
}

void OpeningCells::load(Coll& c, uint64_t coll) {
  const size_t n = c.list->slot_count();
  c.cols.clear();
  if (const auto* entries = db_.value_cache.entries_locked(coll)) {
    for (const core::ValueCache::Entry& e : *entries) {
      line_up(*e.col, n);
      c.cols.push_back(e.col.get());
    }
  }
  c.by_id.assign(db_.payload_store.field_table.names.size(), kUnknownField);
}

int32_t OpeningCells::resolve(Coll& c, uint64_t coll, uint32_t field_id) {
  const std::string& name = db_.payload_store.field_table.names[field_id];
  if (const auto* entries = db_.value_cache.entries_locked(coll)) {
    for (const core::ValueCache::Entry& e : *entries) {
      if (e.field != name) continue;
      const auto at = std::find(c.cols.begin(), c.cols.end(), e.col.get());
      return at == c.cols.end() ? kNoColumn : static_cast<int32_t>(at - c.cols.begin());
    }
  }
  if (!may_make_column(db_, coll, name, c.cols.size())) return kNoColumn;
  std::shared_ptr<ValueColumn> col = db_.value_cache.column_locked(coll, name);
  if (col == nullptr) return kNoColumn;
  line_up(*col, c.list->slot_count());
  c.cols.push_back(col.get());
  return static_cast<int32_t>(c.cols.size() - 1);
}

void OpeningCells::check_budget() {
  if (db_.value_cache.making_stopped_locked() || !db_.value_cache.over_budget_locked()) return;
  stop_making_over_budget(db_);
  // The trim may have dropped columns the states point at.
  for (auto& [coll, c] : colls_) {
    if (c.list != nullptr) load(c, coll);
  }
}

namespace {

// A varint of the binary form: one byte in place, longer ones by the reader.
[[gnu::always_inline]] inline const char* varint_at(const char* p, const char* end, uint64_t* v) {
  if (p < end && static_cast<uint8_t>(*p) < 0x80) {
    *v = static_cast<uint8_t>(*p);
    return p + 1;
  }
  return get_varint_ptr(p, end, v);
}

// Sets the cell at `slot` from the scalar encoded at `*p` (tags null to
// large integer), as decoding it would; moves `*p` past it. None: the value
// is a string, an array, an object or malformed, and is left to the caller.
std::optional<bool> scalar_cell(ValueColumn& col, size_t slot, const char** p, const char* end) {
  const char* at = *p + 1;
  uint64_t u = 0;
  CellKind k;
  double num = std::numeric_limits<double>::quiet_NaN();
  uint64_t bits = 0;
  switch (static_cast<uint8_t>(**p)) {
    case storage::vlbin::kTagNull: k = CellKind::kNull; break;
    case storage::vlbin::kTagFalse: k = CellKind::kFalse; break;
    case storage::vlbin::kTagTrue: k = CellKind::kTrue; break;
    case storage::vlbin::kTagInt:  // zigzag: even is a non-negative integer, which reads unsigned
      at = varint_at(at, end, &u);
      if (at == nullptr) return false;
      if ((u & 1) == 0) {
        k = CellKind::kUint;
        bits = u >> 1;
        num = static_cast<double>(bits);
      } else {
        const int64_t i = zigzag_decode(u);
        k = CellKind::kInt;
        bits = static_cast<uint64_t>(i);
        num = static_cast<double>(i);
      }
      break;
    case storage::vlbin::kTagFloat:
      if (end - at < 8) return false;
      num = load_f64(at);
      if (!std::isfinite(num)) return false;
      at += 8;
      k = CellKind::kFloat;
      break;
    case storage::vlbin::kTagBigUint:
      at = varint_at(at, end, &u);
      if (at == nullptr) return false;
      k = CellKind::kUint;
      bits = u;
      num = static_cast<double>(u);
      break;
    default: return std::nullopt;
  }
  if (col.kind[slot] == CellKind::kStale) --col.stale;
  col.kind[slot] = k;
  col.num[slot] = num;
  col.bits[slot] = bits;
  *p = at;
  return true;
}

// Moves past the value encoded at `p` within `body` (which starts at
// `begin`) without building it; null when malformed.
const char* skip_member(const char* p, const char* begin, std::string_view body) {
  const char* const end = begin + body.size();
  if (p == end) return nullptr;
  uint64_t u = 0;
  switch (static_cast<uint8_t>(*p)) {
    case storage::vlbin::kTagNull:
    case storage::vlbin::kTagFalse:
    case storage::vlbin::kTagTrue: return p + 1;
    case storage::vlbin::kTagInt:
    case storage::vlbin::kTagBigUint: return varint_at(p + 1, end, &u);
    case storage::vlbin::kTagFloat: return end - p > 8 ? p + 9 : nullptr;
    case storage::vlbin::kTagString: {
      const char* at = varint_at(p + 1, end, &u);
      return at == nullptr || u > static_cast<uint64_t>(end - at) ? nullptr : at + u;
    }
    default: {
      size_t pos = static_cast<size_t>(p - begin);
      return storage::vlbin::skip_value(body, &pos) ? begin + pos : nullptr;
    }
  }
}

}  // namespace

bool OpeningCells::binary(Coll& c, uint64_t coll, size_t slot, std::string_view record, bool checked) {
  std::optional<std::string_view> body;
  if (!checked) {
    body = storage::vlbin::record_body(record);
  } else if (record.size() >= storage::vlbin::kRecordHeadSize) {
    body = record.substr(storage::vlbin::kRecordHeadSize);
  }
  // A payload that is no object is left to the record reader.
  if (!body || body->empty() || static_cast<uint8_t>((*body)[0]) != storage::vlbin::kTagObject) return false;
  const char* const begin = body->data();
  const char* const end = begin + body->size();
  const char* p = begin + 1;
  uint64_t count = 0;
  p = varint_at(p, end, &count);
  if (p == nullptr) return false;
  const bool create = !db_.value_cache.making_stopped_locked();
  seen_.assign(c.cols.size(), 0);
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t id = 0;
    p = varint_at(p, end, &id);
    if (p == nullptr || id >= c.by_id.size()) return false;
    int32_t i = c.by_id[id];
    if (i == kUnknownField) {
      i = resolve(c, coll, static_cast<uint32_t>(id));
      c.by_id[id] = i;
      seen_.resize(c.cols.size(), 0);
    }
    if (i == kNoColumn) {
      p = skip_member(p, begin, *body);
      if (p == nullptr) return false;
      continue;
    }
    size_t pos = static_cast<size_t>(p - begin);
    if (p == end) return false;
    ValueColumn& col = *c.cols[static_cast<size_t>(i)];
    seen_[static_cast<size_t>(i)] = 1;
    if (const std::optional<bool> set = scalar_cell(col, slot, &p, end)) {
      if (!*set) return false;
      continue;
    }
    if (static_cast<uint8_t>(*p) == storage::vlbin::kTagString) {
      // A string in place: its bytes are coded without a copy.
      uint64_t len = 0;
      const char* at = varint_at(p + 1, end, &len);
      if (at == nullptr || len > static_cast<uint64_t>(end - at)) return false;
      const std::string_view s(at, len);
      if (!utf8_valid(s)) return false;
      p = at + len;
      if (set_string_cell(col, slot, s, c.met) && create &&
          std::find(refused_.begin(), refused_.end(), static_cast<size_t>(i)) == refused_.end()) {
        refused_.push_back(static_cast<size_t>(i));
      }
      continue;
    }
    const std::optional<json::Value> v = storage::vlbin::dec_value(*body, &pos, db_.payload_store.field_table);
    if (!v) return false;
    p = begin + pos;
    if (col.kind[slot] == CellKind::kStale) --col.stale;
    set_cell(col, slot, &*v);
  }
  for (size_t i = 0; i < c.cols.size(); ++i) {
    if (seen_[i]) continue;
    ValueColumn& col = *c.cols[i];
    if (col.kind[slot] == CellKind::kStale) --col.stale;
    set_cell(col, slot, nullptr);
  }
  return true;
}

void OpeningCells::record(uint64_t coll, size_t slot, std::string_view record, bool checked) {
  if (db_.value_cache.budget() == 0) return;
  if (++records_ % 4096 == 0) check_budget();
  Coll* c = coll_state(coll);
  if (c == nullptr || slot >= c->list->slot_count() || !c->list->live_at(slot)) return;
  ++c->met;
  if (record.empty() || static_cast<char>(record[0]) != static_cast<char>(storage::vlbin::kRecordKind)) {
    // A text record, compressed or not, goes the way of a replayed one; the
    // columns it makes or refuses are looked up afresh.
    std::optional<std::string> text;
    if (!record.empty() && static_cast<uint8_t>(record[0]) == storage::kCompressedKind) {
      text = storage::zstd_decompress_bounded(record.substr(1), storage::kMaxRecordDecompressed);
    }
    json::StoredMembers members;
    const bool read = (record.empty() || static_cast<uint8_t>(record[0]) != storage::kCompressedKind || text) &&
                      members.read(text ? std::string_view(*text) : record);
    record_cells_locked(db_, coll, *c->list, slot, read ? &members : nullptr, true, c->met);
    load(*c, coll);
    return;
  }
  refused_.clear();
  if (!binary(*c, coll, slot, record, checked)) {
    // Cells set before the damage was met go back to stale too.
    for (ValueColumn* col : c->cols) col->mark_stale(slot);
    return;
  }
  if (refused_.empty()) return;
  refuse_columns(db_, coll, c->cols, refused_);
  load(*c, coll);
}

std::shared_ptr<const core::ValueColumn> value_column(const core::CoreDB& db, uint64_t coll,
                                                      std::string_view field) {
  const std::string name(field);
  std::vector<std::shared_ptr<const core::ValueColumn>> cols = value_columns(db, coll, std::span(&name, 1));
  return cols.empty() ? nullptr : std::move(cols.front());
}

std::vector<std::shared_ptr<const core::ValueColumn>> value_columns(const core::CoreDB& db, uint64_t coll,
                                                                   std::span<const std::string> fields) {
  for (const std::string& f : fields) {
    if (!column_field(f)) return {};
  }
  const core::MemberList* list = db.collection_members(coll);
  if (list == nullptr || fields.empty()) return {};
  std::lock_guard<std::mutex> lock(db.value_cache.mutex());
  std::vector<std::shared_ptr<ValueColumn>> cols;
  std::vector<ValueColumn*> filled;
  std::vector<std::string> names;
  for (const std::string& f : fields) {
    std::shared_ptr<ValueColumn> col = db.value_cache.column_locked(coll, f);
    if (col == nullptr) return {};
    if (col->stale != 0 || col->size() != list->slot_count()) {
      // A name asked for twice is filled once.
      if (std::find(filled.begin(), filled.end(), col.get()) == filled.end()) {
        filled.push_back(col.get());
        names.push_back(f);
      }
    }
    cols.push_back(std::move(col));
  }
  if (!filled.empty()) {
    fill(db, *list, names, filled);
    if (db.payload_store.has_read_failure() || interrupt::stopped()) {
      // Records that failed to come from the object store read next time,
      // and so do those a stopped fill left.
      db.value_cache.forget_locked(coll);
    } else {
      db.value_cache.trim_locked(nullptr, cols);
    }
  }
  return {cols.begin(), cols.end()};
}

// Slots walked to find stale cells per record a caller would read instead.
constexpr size_t kSlotsPerRead = 32;

std::vector<std::shared_ptr<const core::ValueColumn>> held_columns(const core::CoreDB& db, uint64_t coll,
                                                                  std::span<const std::string> fields,
                                                                  size_t max_unread) {
  std::vector<std::shared_ptr<const core::ValueColumn>> out(fields.size());
  const core::MemberList* list = db.collection_members(coll);
  if (list == nullptr || db.value_cache.budget() == 0) return out;
  const size_t n = list->slot_count();
  std::lock_guard<std::mutex> lock(db.value_cache.mutex());
  std::vector<std::shared_ptr<ValueColumn>> held(fields.size());
  std::vector<ValueColumn*> filled;
  std::vector<std::string> names;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!column_field(fields[i])) continue;
    std::shared_ptr<ValueColumn> col = db.value_cache.find_locked(coll, fields[i]);
    if (col == nullptr) continue;
    // Cells past the column's end are read too; finding the stale ones
    // walks every slot, which only a caller that would read many records
    // instead pays for.
    const size_t unread = col->stale + (n > col->size() ? n - col->size() : 0);
    if (unread > max_unread || (unread != 0 && n / kSlotsPerRead > max_unread)) continue;
    if (unread != 0 || col->size() != n) {
      if (std::find(filled.begin(), filled.end(), col.get()) == filled.end()) {
        filled.push_back(col.get());
        names.push_back(fields[i]);
      }
    }
    held[i] = std::move(col);
  }
  if (!filled.empty()) {
    fill(db, *list, names, filled);
    if (db.payload_store.has_read_failure() || interrupt::stopped()) {
      // As value_columns: a fill that met a failed read or a stop is not
      // kept, and its cells are not handed out.
      db.value_cache.forget_locked(coll);
      return out;
    }
    db.value_cache.trim_locked(nullptr, held);
  }
  for (size_t i = 0; i < held.size(); ++i) out[i] = std::move(held[i]);
  return out;
}

std::optional<json::Value> cell_value(const core::ValueColumn& col, size_t slot) {
  switch (col.kind[slot]) {
    case CellKind::kNull: return json::Value(nullptr);
    case CellKind::kFalse: return json::Value(false);
    case CellKind::kTrue: return json::Value(true);
    case CellKind::kInt: return json::Value(static_cast<int64_t>(col.bits[slot]));
    case CellKind::kUint: return json::Value(col.bits[slot]);
    case CellKind::kFloat:
      if (col.bits[slot] == core::kWideIntegerBits) return std::nullopt;
      return json::Value(col.num[slot]);
    case CellKind::kString: return json::Value(col.str(static_cast<uint32_t>(col.bits[slot])));
    default: return std::nullopt;
  }
}

}  // namespace velkora::query
