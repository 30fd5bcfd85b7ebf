#include "query/grouping.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "core/core_db.h"
#include "query/compare.h"
#include "query/group_acc.h"
#include "query/member_reader.h"
#include "query/projection.h"
#include "query/value_columns.h"
#include "util/unicode_case.h"
#include "util/interrupt.h"
#include "util/release_later.h"

namespace velkora::query {
namespace {

// Groups and rows past this count are freed on the release worker.
constexpr size_t kManyGroups = 65536;

constexpr size_t kNone = static_cast<size_t>(-1);

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// One aggregate of the plan.
struct Agg {
  AggFunc func;
  bool star;
  size_t member;  // slot of its field among the members read; kNone for "*"
};

// One select item.
struct Item {
  std::string key;       // output column name
  size_t agg = kNone;    // its aggregate
  size_t group = kNone;  // the group field its stripped text names
  FieldExpr expr;        // other items: evaluated on a payload
};

// A plan's grouping, decoded once.
struct GroupPlan {
  bool grouped = false;
  std::vector<std::string> group_fields;
  std::vector<size_t> group_slots;  // each group field's member slot
  bool has_items = false;
  std::vector<Item> items;
  std::vector<Agg> aggs;
  // Every text that names an aggregate in HAVING rows, with its aggregate.
  std::vector<std::pair<std::string, size_t>> agg_texts;
  std::vector<CondEval> having;
  const std::vector<SortKey>* sort_keys = nullptr;
  std::optional<uint64_t> offset;
  std::optional<uint64_t> limit;
  bool distinct = false;

  // The members read from each payload: group fields first, then the
  // aggregated fields, each once.
  std::vector<std::string> members;
  // Whether a group's first payload is kept (SELECT *, computed items).
  bool needs_first_payload = false;

  // The aggregate of an aggregate text, created on first sight.
  size_t agg_of(std::string_view text) {
    const AggParts parts = split_agg(text);
    std::string canonical = agg_form(utf8_to_upper(parts.name), parts.field);
    for (const auto& [t, a] : agg_texts) {
      if (t == canonical) {
        if (text != canonical) add_text(text, a);
        return a;
      }
    }
    const size_t a = aggs.size();
    const bool star = parts.field == "*";
    aggs.push_back(Agg{agg_func(utf8_to_upper(parts.name)), star, star ? kNone : member_slot(parts.field)});
    if (text != canonical) add_text(text, a);
    agg_texts.emplace_back(std::move(canonical), a);
    return a;
  }

  void add_text(std::string_view text, size_t a) {
    for (const auto& [t, b] : agg_texts) {
      if (t == text) return;
    }
    agg_texts.emplace_back(std::string(text), a);
  }

  size_t member_slot(std::string_view name) {
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i] == name) return i;
    }
    members.emplace_back(name);
    return members.size() - 1;
  }

  // Registers the aggregates that conditions test.
  void scan_condition(const Step& s) {
    if (const auto* n = s.get_if<Step::WhereNot>()) return scan_condition(n->step.get());
    if (const auto* o = s.get_if<Step::WhereOr>()) {
      for (const std::vector<Step>& branch : o->branches) {
        for (const Step& inner : branch) scan_condition(inner);
      }
      return;
    }
    std::visit(
        [&](const auto& v) {
          if constexpr (requires { v.field; }) {
            if (starts_with(v.field, kAggPrefix)) agg_of(v.field);
          }
        },
        s.variant());
  }

  // Whether every aggregate is COUNT(*) and every select item an aggregate.
  bool counts_rows_only() const {
    if (aggs.empty() || !has_items) return false;
    for (const Agg& a : aggs) {
      if (a.func != AggFunc::kCount || !a.star) return false;
    }
    for (const Item& item : items) {
      if (item.agg == kNone) return false;
    }
    return true;
  }
};

GroupPlan decode_plan(std::span<const Step> steps) {
  GroupPlan plan;
  const Step::Select* select = nullptr;
  for (const Step& s : steps) {
    if (const auto* g = s.get_if<Step::GroupBy>(); g != nullptr && !plan.grouped) {
      plan.grouped = true;
      plan.group_fields = g->fields;
    } else if (const auto* sel = s.get_if<Step::Select>(); sel != nullptr && select == nullptr) {
      select = sel;
    } else if (const auto* sort = s.get_if<Step::Sort>(); sort != nullptr && plan.sort_keys == nullptr) {
      plan.sort_keys = &sort->keys;
    } else if (const auto* skip = s.get_if<Step::Skip>(); skip != nullptr && !plan.offset) {
      plan.offset = skip->count;
    } else if (const auto* take = s.get_if<Step::Take>(); take != nullptr && !plan.limit) {
      plan.limit = take->count;
    } else if (s.is<Step::Distinct>()) {
      plan.distinct = true;
    }
  }
  for (const std::string& f : plan.group_fields) plan.group_slots.push_back(plan.member_slot(f));

  plan.has_items = select != nullptr && !select->items.empty();
  if (plan.has_items) {
    plan.items.reserve(select->items.size());
    for (const std::string& text : select->items) {
      Item item;
      item.key = field_output_key(text);
      if (std::optional<std::string_view> inner = agg_inner(text)) {
        item.agg = plan.agg_of(*inner);
      } else {
        std::string_view stripped = text;
        if (std::optional<AliasSplit> split = split_alias(text)) stripped = split->inner;
        for (size_t i = 0; i < plan.group_fields.size(); ++i) {
          if (plan.group_fields[i] == stripped) {
            item.group = i;
            break;
          }
        }
        item.expr = FieldExpr::decode(text);
        // A group field missing from the first row falls back to the
        // expression, which then finds nothing either: only other items
        // need the payload.
        if (item.group == kNone) plan.needs_first_payload = true;
      }
      plan.items.push_back(std::move(item));
    }
  } else {
    plan.needs_first_payload = true;
  }
  for (const Step& s : steps) {
    if (const auto* h = s.get_if<Step::Having>()) {
      for (const Step& c : h->steps) {
        plan.scan_condition(c);
        plan.having.emplace_back(c);
      }
    }
  }
  return plan;
}

// The groups met so far.
class Groups {
 public:
  explicit Groups(const GroupPlan& plan) : plan_(plan) {}

  // The group of the row whose members `reader` holds; `*is_new` when the
  // row is the group's first.
  size_t find_or_add(const PayloadMembers& reader, bool* is_new) {
    key_.clear();
    for (size_t i = 0; i < plan_.group_fields.size(); ++i) {
      append_group_key_part(reader.get(plan_.group_slots[i]), i == 0, &key_);
    }
    auto it = index_.find(key_);
    if (it != index_.end()) {
      *is_new = false;
      return it->second;
    }
    const size_t g = values_.size();
    index_.emplace(key_, g);
    std::vector<json::Value>& values = values_.emplace_back();
    values.reserve(plan_.group_fields.size());
    for (size_t i = 0; i < plan_.group_fields.size(); ++i) {
      // A missing member and null share a group: its value is null whatever
      // the first row holds.
      const json::Value* v = reader.get(plan_.group_slots[i]);
      values.emplace_back(v != nullptr ? *v : json::Value(nullptr));
    }
    first_payloads_.emplace_back();
    states_.resize(states_.size() + plan_.aggs.size());
    *is_new = true;
    return g;
  }

  // A group of all rows (a plan without GroupBy).
  void add_single() {
    values_.emplace_back();
    first_payloads_.emplace_back();
    states_.resize(plan_.aggs.size());
  }

  void push(size_t g, const PayloadMembers& reader) {
    if (plan_.aggs.empty()) return;
    AggState* states = &states_[g * plan_.aggs.size()];
    for (size_t a = 0; a < plan_.aggs.size(); ++a) {
      const Agg& agg = plan_.aggs[a];
      states[a].push(agg.func, agg.star, agg.star ? nullptr : reader.get(agg.member));
    }
  }

  size_t size() const { return values_.size(); }
  // Aggregate `a` of group `g`. Over no rows (the one group of a plan
  // without GroupBy) it is what rows without numbers give: a count 0, SUM
  // 0.0, AVG, MIN and MAX null.
  json::Value finalize(size_t g, size_t a) const {
    const Agg& agg = plan_.aggs[a];
    return states_[g * plan_.aggs.size() + a].finalize(agg.func, agg.star);
  }
  const json::Value& value(size_t g, size_t field) const { return values_[g][field]; }
  std::optional<json::Value>& first_payload(size_t g) { return first_payloads_[g]; }

 private:
  const GroupPlan& plan_;
  std::string key_;
  absl::flat_hash_map<std::string, size_t> index_;
  std::vector<std::vector<json::Value>> values_;
  std::vector<std::optional<json::Value>> first_payloads_;
  std::vector<AggState> states_;
};

// Where the rows come from: read(i, reader) loads candidate i's members
// (false: no readable payload); payload(i) its whole payload.
class DbSource {
 public:
  DbSource(const core::CoreDB& db, std::span<const uint64_t> ids) : db_(db), ids_(ids) {}
  size_t size() const { return ids_.size(); }
  const storage::FieldTable* field_table() const { return &db_.payload_store.field_table; }
  bool read(size_t i, PayloadMembers& reader) {
    // Made on first use: counting rows reads no record.
    if (!records_) records_.emplace(db_, ids_);
    const std::optional<std::string_view> record = records_->record(i);
    return record && reader.read_stored(*record);
  }
  std::optional<json::Value> payload(size_t i) const { return db_.get_payload(ids_[i]); }

 private:
  const core::CoreDB& db_;
  std::span<const uint64_t> ids_;
  std::optional<PayloadRecords> records_;
};

// The members of collection candidates from the value columns, one per
// member read, lined up with the members' slots.
class ColumnSource {
 public:
  ColumnSource(const core::CoreDB& db, std::span<const uint64_t> ids, std::span<const uint32_t> slots,
               std::span<const std::string> names, std::vector<std::shared_ptr<const core::ValueColumn>> cols)
      : db_(db), ids_(ids), slots_(slots), names_(names), cols_(std::move(cols)) {}
  // A large column the cache let go of (one of mostly distinct strings is
  // not kept) is freed on the release worker.
  ~ColumnSource() {
    for (auto& col : cols_) {
      if (col.use_count() == 1 && col->size() > kManyGroups) interrupt::release_later(std::move(col));
    }
  }
  ColumnSource(const ColumnSource&) = delete;
  ColumnSource& operator=(const ColumnSource&) = delete;
  size_t size() const { return ids_.size(); }
  const storage::FieldTable* field_table() const { return nullptr; }
  bool read(size_t i, PayloadMembers& reader) {
    const uint32_t s = slots_[i];
    for (size_t k = 0; k < cols_.size(); ++k) {
      const core::ValueColumn& col = *cols_[k];
      if (col.kind[s] == core::CellKind::kUnread) return false;
      std::optional<json::Value>& v = reader.value(k);
      // Values the column only marks: the member from the record.
      v = col.value_in_record(s) ? member_from_record(i, k) : cell_value(col, s);
    }
    return true;
  }
  std::optional<json::Value> payload(size_t i) const { return db_.get_payload(ids_[i]); }

 private:
  std::optional<json::Value> member_from_record(size_t i, size_t k) const {
    std::optional<json::Value> p = db_.get_payload(ids_[i]);
    if (!p || !p->is_object()) return std::nullopt;
    auto it = p->find(names_[k]);
    if (it == p->end()) return std::nullopt;
    return std::move(*it);
  }

  const core::CoreDB& db_;
  std::span<const uint64_t> ids_;
  std::span<const uint32_t> slots_;
  std::span<const std::string> names_;
  std::vector<std::shared_ptr<const core::ValueColumn>> cols_;
};

struct PayloadSource {
  std::span<const json::Value* const> payloads;
  size_t size() const { return payloads.size(); }
  const storage::FieldTable* field_table() const { return nullptr; }
  bool read(size_t i, PayloadMembers& reader) const {
    if (payloads[i] == nullptr) return false;
    reader.read_value(*payloads[i]);
    return true;
  }
  std::optional<json::Value> payload(size_t i) const {
    if (payloads[i] == nullptr) return std::nullopt;
    return *payloads[i];
  }
};

// Sets row[key] to the aggregate's value.
void put_agg(const Groups& groups, size_t g, size_t a, const std::string& key, json::Value* row) {
  (*row)[key] = groups.finalize(g, a);
}

// Whether every HAVING condition holds for `row` (taken by value: the
// aggregate texts are added to it).
bool having_holds(const GroupPlan& plan, const Groups& groups, size_t g, json::Value row) {
  for (const auto& [text, a] : plan.agg_texts) put_agg(groups, g, a, text, &row);
  for (const CondEval& c : plan.having) {
    if (!c.eval(&row)) return false;
  }
  return true;
}

// Whether group `g`, whose output row is `row`, passes HAVING: the row's
// items by their names, then the group values under their field names.
bool passes_having(const GroupPlan& plan, const Groups& groups, size_t g, const json::Value& row) {
  if (plan.having.empty()) return true;
  json::Value having_row = row.is_object() && plan.has_items ? row : json::Value::object();
  for (size_t i = 0; i < plan.group_fields.size(); ++i) {
    having_row[plan.group_fields[i]] = groups.value(g, i);
  }
  return having_holds(plan, groups, g, std::move(having_row));
}

core::Hit computed_row(json::Value row) { return core::Hit{std::string(), std::move(row), 0}; }

// The output row of group `g`; `first_values` (plans without GroupBy) holds
// each non-aggregate item's first value over the rows.
json::Value output_row(const GroupPlan& plan, Groups& groups, size_t g,
                       const std::vector<std::optional<json::Value>>* first_values) {
  std::optional<json::Value>& first = groups.first_payload(g);
  if (!plan.has_items) return first ? std::move(*first) : json::Value::object();
  json::Value row = json::Value::object();
  for (size_t i = 0; i < plan.items.size(); ++i) {
    const Item& item = plan.items[i];
    if (item.agg != kNone) {
      put_agg(groups, g, item.agg, item.key, &row);
    } else if (first_values != nullptr) {
      if (const std::optional<json::Value>& v = (*first_values)[i]) row[item.key] = *v;
    } else if (item.group != kNone) {
      row[item.key] = groups.value(g, item.group);
    } else if (std::optional<json::Value> v = first ? item.expr.eval(*first) : std::nullopt) {
      row[item.key] = std::move(*v);
    }
  }
  return row;
}

// DISTINCT, ORDER BY, OFFSET and LIMIT on the finished rows.
void shape_rows(const GroupPlan& plan, std::vector<core::Hit>* rows) {
  if (plan.distinct && rows->size() > 1) {
    absl::flat_hash_set<std::string> seen;
    std::vector<core::Hit> kept;
    kept.reserve(rows->size());
    for (core::Hit& hit : *rows) {
      if (interrupt::poll(16)) return;
      if (seen.insert(hit.payload ? json::to_string(*hit.payload) : "null").second) {
        kept.push_back(std::move(hit));
      }
    }
    *rows = std::move(kept);
  }
  if (plan.sort_keys != nullptr) sort_group_rows(*plan.sort_keys, rows);
  // Rows cut off are freed between polls: a million of them take long.
  if (plan.offset) {
    const uint64_t drop = std::min<uint64_t>(*plan.offset, rows->size());
    if (drop > kManyGroups) {
      std::vector<core::Hit> kept(std::make_move_iterator(rows->begin() + static_cast<ptrdiff_t>(drop)),
                                  std::make_move_iterator(rows->end()));
      interrupt::release_later(std::exchange(*rows, std::move(kept)));
    } else {
      rows->erase(rows->begin(), rows->begin() + static_cast<ptrdiff_t>(drop));
    }
  }
  if (plan.limit && *plan.limit < rows->size()) interrupt::truncate_polled(*rows, static_cast<size_t>(*plan.limit));
}

template <class Source>
std::vector<core::Hit> grouped_rows(const GroupPlan& plan, Source& src) {
  Groups groups(plan);
  // Many groups are freed on the release worker (a stopped call's always).
  struct ReleaseGroups {
    Groups& groups;
    ~ReleaseGroups() {
      if (groups.size() > kManyGroups || interrupt::stopping()) interrupt::release_later(std::move(groups));
    }
  } release_groups{groups};
  PayloadMembers reader(plan.members, src.field_table());
  for (size_t i = 0; i < src.size(); ++i) {
    if (interrupt::poll(interrupt::kDoc)) return {};
    if (!src.read(i, reader)) continue;
    bool is_new = false;
    const size_t g = groups.find_or_add(reader, &is_new);
    if (is_new && plan.needs_first_payload) groups.first_payload(g) = src.payload(i);
    groups.push(g, reader);
  }
  std::vector<core::Hit> rows;
  const interrupt::ReleaseIfStopped release_rows(rows);
  rows.reserve(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    if (interrupt::poll(64)) return {};
    json::Value row = output_row(plan, groups, g, nullptr);
    if (!passes_having(plan, groups, g, row)) continue;
    rows.push_back(computed_row(std::move(row)));
  }
  shape_rows(plan, &rows);
  return rows;
}

template <class Source>
std::vector<core::Hit> aggregate_row(const GroupPlan& plan, Source& src) {
  Groups groups(plan);
  groups.add_single();
  PayloadMembers reader(plan.members, src.field_table());
  std::vector<std::optional<json::Value>> first_values(plan.items.size());
  if (plan.counts_rows_only()) {
    // Every candidate counts; nothing is read.
    for (size_t i = 0; i < src.size(); ++i) groups.push(0, reader);
  } else {
    size_t missing = 0;
    for (const Item& item : plan.items) missing += item.agg == kNone ? 1 : 0;
    for (size_t i = 0; i < src.size(); ++i) {
      if (interrupt::poll(interrupt::kDoc)) return {};
      if (!src.read(i, reader)) continue;
      groups.push(0, reader);
      if (!plan.has_items && !groups.first_payload(0)) groups.first_payload(0) = src.payload(i);
      if (missing == 0) continue;
      // Non-aggregate items take the first value any row gives them.
      std::optional<json::Value> payload = src.payload(i);
      if (!payload) continue;
      for (size_t k = 0; k < plan.items.size(); ++k) {
        const Item& item = plan.items[k];
        if (item.agg != kNone || first_values[k]) continue;
        if ((first_values[k] = item.expr.eval(*payload))) --missing;
      }
    }
  }
  // HAVING tests the one row itself (a plan without aggregates is refused
  // before it gets here).
  json::Value row = output_row(plan, groups, 0, &first_values);
  std::vector<core::Hit> rows;
  if (!plan.having.empty() && !having_holds(plan, groups, 0, row)) return rows;
  rows.push_back(computed_row(std::move(row)));
  shape_rows(plan, &rows);
  return rows;
}

template <class Source>
std::vector<core::Hit> run(std::span<const Step> steps, Source&& src) {
  const GroupPlan plan = decode_plan(steps);
  return plan.grouped ? grouped_rows(plan, src) : aggregate_row(plan, src);
}

}  // namespace

std::vector<Step> grouping_candidate_steps(std::span<const Step> steps) {
  std::vector<Step> out;
  out.reserve(steps.size());
  for (const Step& s : steps) {
    if (!s.is<Step::Skip>() && !s.is<Step::Take>()) out.push_back(s);
  }
  return out;
}

std::vector<core::Hit> group_rows(const core::CoreDB& db, std::span<const uint64_t> ids,
                                  std::span<const Step> steps) {
  return run(steps, DbSource{db, ids});
}

std::vector<core::Hit> group_rows(const core::CoreDB& db, std::span<const uint64_t> ids,
                                  std::optional<uint64_t> coll, std::span<const uint32_t> slots,
                                  std::span<const Step> steps) {
  if (!coll || slots.size() != ids.size()) return group_rows(db, ids, steps);
  const GroupPlan plan = decode_plan(steps);
  if (plan.members.empty()) return group_rows(db, ids, steps);
  std::vector<std::shared_ptr<const core::ValueColumn>> cols = value_columns(db, *coll, plan.members);
  if (cols.empty()) return group_rows(db, ids, steps);
  ColumnSource src(db, ids, slots, plan.members, std::move(cols));
  return plan.grouped ? grouped_rows(plan, src) : aggregate_row(plan, src);
}

// Candidates that are only counted.
struct CountSource {
  uint64_t n;
  size_t size() const { return static_cast<size_t>(n); }
  const storage::FieldTable* field_table() const { return nullptr; }
  bool read(size_t, PayloadMembers&) const { return false; }
  std::optional<json::Value> payload(size_t) const { return std::nullopt; }
};

std::optional<std::vector<core::Hit>> count_rows(std::span<const Step> steps, uint64_t n) {
  const GroupPlan plan = decode_plan(steps);
  if (plan.grouped || !plan.having.empty() || !plan.counts_rows_only()) return std::nullopt;
  CountSource src{n};
  return aggregate_row(plan, src);
}

std::vector<core::Hit> group_payloads(std::span<const json::Value* const> payloads, std::span<const Step> steps) {
  return run(steps, PayloadSource{payloads});
}

}  // namespace velkora::query
