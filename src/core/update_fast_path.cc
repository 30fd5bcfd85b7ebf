// UPDATE by splicing: the assignments are written into the stored texts
// without parsing documents, the field B-trees of the assigned fields are
// moved, and the change is logged per row or as the statement itself.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "core/row_validation.h"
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
  // The indexed fields the update sets, each once, with the key of its last
  // value; `_updated_unix` takes the update's time whatever is assigned.
  std::vector<std::string> indexed;
  std::vector<std::optional<FieldKey>> new_keys;
  if (!coll.empty()) {
    for (auto a = assignments.rbegin(); a != assignments.rend(); ++a) {
      if (a->first == "_updated_unix" || !btree_indexes.contains(BTreeKey{coll_id, a->first})) continue;
      if (std::find(indexed.begin(), indexed.end(), a->first) != indexed.end()) continue;
      indexed.push_back(a->first);
      new_keys.push_back(FieldKey::from_json(a->second));
    }
    if (btree_indexes.contains(BTreeKey{coll_id, "_updated_unix"})) {
      indexed.push_back("_updated_unix");
      new_keys.push_back(FieldKey::from_json(json::Value(now)));
    }
  }
  const std::string now_text = std::to_string(now);

  for (Row& row : rows) {
    if (!indexed.empty()) {
      // The row keeps its place among the members; a changed key files it
      // in member order among the key's ids, as a replay of it does.
      const json::Value old = query::extract_fields_by_search(row.text, indexed);
      for (size_t i = 0; i < indexed.size(); ++i) {
        // An absent member is filed under Null.
        auto v = old.find(indexed[i]);
        rekey_field_index(BTreeKey{coll_id, indexed[i]}, row.id,
                          FieldKey::from_json(v == old.end() ? json::Value(nullptr) : *v), new_keys[i]);
      }
    }
    for (const auto& [field, value] : texts) {
      if (auto s = query::splice_json_field(row.text, field, value)) row.text = std::move(*s);
    }
    if (auto s = query::splice_json_field(row.text, "_updated_unix", now_text)) row.text = std::move(*s);
  }

  std::vector<std::string_view> views;
  views.reserve(rows.size());
  for (const Row& r : rows) views.push_back(r.text);
  const std::vector<storage::PayloadLoc> locs = payload_store.append_batch(std::span<const std::string_view>(views));
  for (size_t i = 0; i < rows.size(); ++i) {
    NodeData& n = nodes.at(rows[i].id);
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
      for (Row& r : rows) entries.push_back(WalEntry::Put{std::move(r.key), std::move(r.text), /*keep_place=*/true});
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
