// UPDATE by splicing: the assignments are written into the stored texts
// without parsing documents, the field B-trees of the assigned fields are
// moved, and the change is logged per row or as the statement itself.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "core/row_validation.h"
#include "core/undo_journal.h"
#include "query/executor.h"
#include "query/raw_json.h"
#include "query/result_set.h"
#include "query/step.h"
#include "util/overloaded.h"
#include "util/seahash.h"

namespace velkora::core {

namespace {

using sql::SqlError;
using storage::wal::WalEntry;
using Assignments = std::vector<std::pair<std::string, json::Value>>;

// A field text whose value changes between runs (time or randomness).
bool varies_between_runs(std::string_view field) {
  static constexpr std::string_view kVarying[] = {"NOW", "UUIDV4", "RANDOM", "CURRENT_"};
  if (!field.starts_with("__")) return false;
  for (std::string_view w : kVarying) {
    if (field.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Whether running `steps` again over the replayed state certainly selects
// the same rows: only seeds and field conditions that are scanned (no index
// answers them) and whose fields do not vary between runs. Anything else,
// paging included, keeps the update physical.
bool replays_same_rows(const CoreDB& db, std::span<const query::Step> steps) {
  uint64_t coll = 0;
  bool ok = true;
  auto field_ok = [&](const std::string& field) {
    if (varies_between_runs(field)) return false;
    return !db.btree_indexes.contains(BTreeKey{coll, field});
  };
  for (const query::Step& step : steps) {
    std::visit(Overloaded{
                   [&](const query::Step::Collection& s) { coll = s.id; },
                   [&](const query::Step::All&) {},
                   [&](const query::Step::One&) {},
                   [&](const query::Step::Many&) {},
                   [&](const query::Step::WhereEq& s) { ok = ok && field_ok(s.field); },
                   [&](const query::Step::WhereNeq& s) { ok = ok && field_ok(s.field); },
                   [&](const query::Step::WhereGt& s) { ok = ok && field_ok(s.field); },
                   [&](const query::Step::WhereLt& s) { ok = ok && field_ok(s.field); },
                   [&](const query::Step::WhereGte& s) { ok = ok && field_ok(s.field); },
                   [&](const query::Step::WhereLte& s) { ok = ok && field_ok(s.field); },
                   [&](const query::Step::WhereBetween& s) { ok = ok && field_ok(s.field); },
                   [&](const query::Step::WhereIn& s) { ok = ok && field_ok(s.field); },
                   [&](const query::Step::WhereIsNull& s) { ok = ok && field_ok(s.field); },
                   [&](const query::Step::ArrayContains& s) { ok = ok && field_ok(s.field); },
                   [&](const query::Step::Like& s) { ok = ok && field_ok(s.field) && !db.gin_indexes.contains(s.field); },
                   [&](const query::Step::WhereNot& s) { ok = ok && replays_same_rows(db, std::span<const query::Step>(&*s.step, 1)); },
                   [&](const query::Step::WhereOr& s) {
                     for (const auto& branch : s.branches) ok = ok && replays_same_rows(db, branch);
                   },
                   [&](const auto&) { ok = false; },
               },
               step.variant());
  }
  return ok;
}

// Whether the Put entry of (key, text) fits one log frame; texts far below
// the limit are not encoded to find out.
Status check_put_entry(const std::string& key, const std::string& text, bool binary) {
  // An escape takes at most six bytes per byte of text.
  constexpr uint64_t kEntryOverhead = 64;
  const uint64_t bound = (binary ? 1 : 6) * (uint64_t{key.size()} + text.size()) + kEntryOverhead;
  if (bound <= storage::wal::kMaxPayloadLen) return {};
  return storage::wal::check_entry(WalEntry::Put{key, text}, binary);
}

std::string assignments_json(const Assignments& assignments) {
  json::Value arr = json::Value::array();
  for (const auto& [field, value] : assignments) arr.push_back(json::Value::array({field, value}));
  return json::to_string(arr);
}

}  // namespace

sql::SqlResult<uint64_t> CoreDB::update_fast_path(std::vector<query::Step> steps, const Assignments& assignments,
                                                  int64_t now) {
  VK_RETURN_IF_ERROR(query::check_plan_supported(steps));
  std::optional<WalEntry> logical;
  if (wal_mode == 1 && wal && replays_same_rows(*this, steps)) {
    logical = WalEntry::Update{query::serialize_steps(steps), assignments_json(assignments), now};
    if (Status st = check_log_entry(*logical); !st.ok()) return SqlError::invalid_value(st.error().message);
  }
  const std::vector<uint64_t> ids = query::Set::from_steps(*this, std::move(steps)).collect_hashes();

  struct Row {
    NodeId id;
    std::string key;
    std::string text;
  };
  std::vector<Row> rows;
  rows.reserve(ids.size());
  for (uint64_t id : ids) {
    auto n = nodes.find(id);
    if (n == nodes.end()) continue;
    auto text = payload_store.get_raw(n->second.payload_offset, n->second.payload_len);
    if (!text) continue;
    rows.push_back(Row{id, n->second.slug, std::move(*text)});
  }
  if (rows.empty()) return 0;

  const std::string coll(nodes.at(rows.front().id).collection());
  if (const sql::TableSchema* s = [&]() -> const sql::TableSchema* {
        auto it = schemas.find(coll);
        return it == schemas.end() ? nullptr : &it->second;
      }()) {
    VK_RETURN_IF_ERROR(validate_updates_against_schema(s->fields, assignments));
  }

  const uint64_t coll_id = coll.empty() ? 0 : seahash(coll);
  std::vector<std::pair<std::string, std::string>> texts;
  texts.reserve(assignments.size());
  for (const auto& [field, value] : assignments) texts.emplace_back(field, json::to_string(value));
  // The indexed assigned fields, each once, with the key of its last value.
  std::vector<std::string> indexed;
  std::vector<std::optional<FieldKey>> new_keys;
  if (!coll.empty()) {
    for (auto a = assignments.rbegin(); a != assignments.rend(); ++a) {
      if (!btree_indexes.contains(BTreeKey{coll_id, a->first})) continue;
      if (std::find(indexed.begin(), indexed.end(), a->first) != indexed.end()) continue;
      indexed.push_back(a->first);
      new_keys.push_back(FieldKey::from_json(a->second));
    }
  }
  const std::string now_text = std::to_string(now);

  // The new texts first: a row whose log entry would pass the frame limit
  // refuses the statement before anything changed.
  std::vector<json::Value> old_values;
  if (!indexed.empty()) old_values.reserve(rows.size());
  for (Row& row : rows) {
    if (!indexed.empty()) old_values.push_back(query::extract_fields_by_search(row.text, indexed));
    for (const auto& [field, value] : texts) {
      if (auto s = query::splice_json_field(row.text, field, value)) row.text = std::move(*s);
    }
    if (auto s = query::splice_json_field(row.text, "_updated_unix", now_text)) row.text = std::move(*s);
    if (wal && !logical) {
      if (Status st = check_put_entry(row.key, row.text, wal->binary()); !st.ok()) {
        return SqlError::invalid_value(st.error().message);
      }
    }
  }

  for (size_t r = 0; r < rows.size() && !indexed.empty(); ++r) {
    const json::Value& old = old_values[r];
    const NodeId id = rows[r].id;
    for (size_t i = 0; i < indexed.size(); ++i) {
      // An absent member is filed under Null.
      auto v = old.find(indexed[i]);
      const BTreeKey tree_key{coll_id, indexed[i]};
      if (auto k = FieldKey::from_json(v == old.end() ? json::Value(nullptr) : *v)) {
        btree_erase_id(tree_key, btree_indexes.at(tree_key), *k, id);
      } else {
        unkeyed_add(tree_key, -1);
      }
    }
    for (size_t i = 0; i < indexed.size(); ++i) {
      const BTreeKey tree_key{coll_id, indexed[i]};
      if (!new_keys[i]) {
        unkeyed_add(tree_key, 1);
        continue;
      }
      btree_add_id(tree_key, btree_indexes.at(tree_key), *new_keys[i], id, true);
    }
  }

  std::vector<std::string_view> views;
  views.reserve(rows.size());
  for (const Row& r : rows) views.push_back(r.text);
  const std::vector<storage::PayloadLoc> locs = payload_store.append_batch(std::span<const std::string_view>(views));
  for (size_t i = 0; i < rows.size(); ++i) {
    NodeData& n = nodes.at(rows[i].id);
    if (journal_) journal_->payload_moved(rows[i].id, n);
    n.payload_offset = locs[i].offset;
    n.payload_len = locs[i].length;
  }

  if (wal) {
    if (logical) {
      wal_write(std::move(*logical));
    } else {
      std::vector<WalEntry> entries;
      entries.reserve(rows.size() + 2);
      // Markers around the batch: replay applies all of its rows or none.
      const bool wrap = wants_txn_markers(rows.size());
      if (wrap) entries.push_back(WalEntry::TxnBegin{});
      for (Row& r : rows) entries.push_back(WalEntry::Put{std::move(r.key), std::move(r.text)});
      if (wrap) entries.push_back(WalEntry::TxnEnd{});
      if (Status st = wal->append_batch(entries); !st.ok()) {
        fatal("velkora: WAL batch write failed: " + st.error().message);
      }
      if (!batch_mode) {
        if (Status st = wal->sync(); !st.ok()) fatal("velkora: WAL fsync failed: " + st.error().message);
      }
    }
  }

  for (const auto& [field, value] : assignments) {
    if (gin_indexes.contains(field)) build_gin_index(field);
    if (bm25_indexes.contains(field)) build_bm25_index(field);
  }
  if (!coll.empty()) touch_search_index(coll);
  return rows.size();
}

}  // namespace velkora::core
