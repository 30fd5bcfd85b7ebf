#include "query/value_columns.h"

#include <algorithm>
#include <limits>
#include <span>
#include <vector>

#include "query/member_reader.h"
#include "query/projection.h"
#include "util/interrupt.h"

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
        }
        break;
      default: k = CellKind::kMissing; break;
    }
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

}  // namespace

bool column_field(std::string_view field) { return !field.empty() && is_simple_field(field); }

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

std::optional<json::Value> cell_value(const core::ValueColumn& col, size_t slot) {
  switch (col.kind[slot]) {
    case CellKind::kNull: return json::Value(nullptr);
    case CellKind::kFalse: return json::Value(false);
    case CellKind::kTrue: return json::Value(true);
    case CellKind::kInt: return json::Value(static_cast<int64_t>(col.bits[slot]));
    case CellKind::kUint: return json::Value(col.bits[slot]);
    case CellKind::kFloat: return json::Value(col.num[slot]);
    case CellKind::kString: return json::Value(col.str(static_cast<uint32_t>(col.bits[slot])));
    default: return std::nullopt;
  }
}

}  // namespace velkora::query
