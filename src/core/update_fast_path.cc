// UPDATE by splicing: the assignments are written into the stored texts
// without parsing documents, the field B-trees of the assigned fields are
// moved, and the change is logged per row or as the statement itself.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "core/core_db.h"
#include "core/index_upkeep.h"
#include "core/row_validation.h"
#include "core/undo_journal.h"
#include "plan/step.h"
#include "query/executor.h"
#include "query/member_reader.h"
#include "query/raw_json.h"
#include "query/result_set.h"
#include "query/stored_text.h"
#include "query/value_columns.h"
#include "search/search_index.h"
#include "storage/vlbin.h"
#include "util/growing_bytes.h"
#include "util/overloaded.h"
#include "util/seahash.h"
#include "util/interrupt.h"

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

// Whether the Put entry of (key, text), kept in place, fits one log frame; texts far below
// the limit are not encoded to find out.
Status check_put_entry(std::string_view key, std::string_view text, bool binary) {
  // An escape takes at most six bytes per byte of text.
  constexpr uint64_t kEntryOverhead = 64;
  const uint64_t bound = (binary ? 1 : 6) * (uint64_t{key.size()} + text.size()) + kEntryOverhead;
  if (bound <= storage::wal::kMaxPayloadLen) return {};
  return storage::wal::check_entry(WalEntry::Put{std::string(key), std::string(text), /*keep_place=*/true}, binary);
}

std::string assignments_json(const Assignments& assignments) {
  json::Value arr = json::Value::array();
  for (const auto& [field, value] : assignments) arr.push_back(json::Value::array({field, value}));
  return json::to_string(arr);
}

// An assigned field with a B-tree in the row's collection, and the key of
// its last assigned value (none for arrays and objects); `_updated_unix`,
// when it has a B-tree, with the update's time whatever is assigned.
struct IndexedField {
  std::string field;
  std::optional<FieldKey> key;
};

std::vector<IndexedField> indexed_fields(const CoreDB& db, std::string_view coll, const Assignments& assignments,
                                         int64_t now) {
  std::vector<IndexedField> out;
  if (coll.empty()) return out;
  const uint64_t coll_id = seahash(coll);
  for (auto a = assignments.rbegin(); a != assignments.rend(); ++a) {
    if (a->first == "_updated_unix" || !db.btree_indexes.contains(BTreeKey{coll_id, a->first})) continue;
    if (std::any_of(out.begin(), out.end(), [&a](const IndexedField& f) { return f.field == a->first; })) continue;
    out.push_back(IndexedField{a->first, FieldKey::from_json(a->second)});
  }
  if (db.btree_indexes.contains(BTreeKey{coll_id, "_updated_unix"})) {
    out.push_back(IndexedField{"_updated_unix", FieldKey::from_json(json::Value(now))});
  }
  return out;
}

// Whether an assignment may change what a text index reads: a member that
// a GIN or BM25 index or a keyword search index covers, or a path.
bool assigns_text_member(const CoreDB& db, const Assignments& assignments) {
  if (db.gin_indexes.empty() && db.bm25_indexes.empty() && db.search_indexes.empty()) return false;
  for (const auto& [field, value] : assignments) {
    if (field.find_first_of(".[") != std::string::npos) return true;
    if (db.gin_indexes.contains(field) || db.bm25_indexes.contains(field)) return true;
    for (const auto& [name, index] : db.search_indexes) {
      const std::vector<std::string>& f = index->fields();
      if (std::find(f.begin(), f.end(), field) != f.end()) return true;
    }
  }
  return false;
}

// The JSON text of a stored record as PayloadStore::get_raw gives it: a
// text record itself, or a binary record printed compactly (written
// straight from its bytes where that is vouched for) into `*scratch`; none
// when it does not read.
std::optional<std::string_view> record_text(const CoreDB& db, const NodeData& node, std::string_view record,
                                            std::string* scratch) {
  scratch->clear();
  if (!record.empty() && static_cast<uint8_t>(record[0]) == storage::vlbin::kRecordKind) {
    if (query::canonical_binary_text(record, db.payload_store.field_table, scratch)) return *scratch;
    scratch->clear();
  } else if (!record.empty() && static_cast<uint8_t>(record[0]) != storage::kCompressedKind) {
    return record;
  }
  std::optional<std::string> raw = db.payload_store.get_raw(node.payload_offset, node.payload_len);
  if (!raw) return std::nullopt;
  *scratch = std::move(*raw);
  return *scratch;
}

std::vector<std::string> field_names(const std::vector<IndexedField>& fields) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const IndexedField& f : fields) out.push_back(f.field);
  return out;
}

}  // namespace

sql::SqlResult<uint64_t> CoreDB::update_fast_path(std::vector<query::Step> steps, const Assignments& assignments,
                                                  int64_t now) {
  VK_RETURN_IF_ERROR(query::check_plan_supported(steps));
  if (!replaying) VK_RETURN_IF_ERROR(query::check_query_vectors(*this, steps));
  std::optional<WalEntry> logical;
  if (wal_mode == 1 && wal && replays_same_rows(*this, steps)) {
    logical = WalEntry::Update{query::serialize_steps(steps), assignments_json(assignments), now};
    if (Status st = check_log_entry(*logical); !st.ok()) return SqlError::invalid_value(st.error().message);
  }
  const std::vector<uint64_t> ids = query::Set::from_steps(*this, std::move(steps)).collect_hashes();
  if (interrupt::stopped()) return SqlError::interrupted();

  // Each row is looked up once: its record stays where it is until the rows
  // that change collection are stored, last. Rows own no memory of their
  // own: their keys lie back to back in `keys` and their new texts in
  // `new_texts`, so the statement writes a few fresh pages rather than one
  // heap chunk per row, and the texts reach the payload store as one run.
  struct Row {
    NodeId id;
    NodeData* node;
    size_t key_at;
    size_t text_at;
    size_t text_len;
    uint32_t key_len;
    // The row's B-tree fields in `other_indexed`, when its collection is not
    // the first row's (a logged plan seeded by a node id can select one of
    // another collection); kFirst for the first row's.
    uint32_t indexed_at;
    bool reparse = false;
    // The assigned `_collection` names another collection (or none): the
    // row is stored as a put of its new text, leaving its collection.
    bool moves = false;
    // Every splice took: the new text holds each assigned value.
    bool spliced = true;
  };
  constexpr uint32_t kFirst = UINT32_MAX;
  GrowingBytes keys;
  GrowingBytes new_texts;
  // Rare or kept only with B-trees, so out of the rows: the B-tree fields of
  // other collections, and the old values of a row's B-tree fields by its
  // position (none past the last row that has any).
  std::vector<std::vector<IndexedField>> other_indexed;
  std::vector<json::Value> old_values;
  auto key_of = [&keys](const Row& r) { return keys.view().substr(r.key_at, r.key_len); };
  auto text_of = [&new_texts](const Row& r) { return new_texts.view().substr(r.text_at, r.text_len); };

  // The collection the rows are assigned, when an assignment names one:
  // a non-empty string, or none (the rows then belong to no collection).
  std::optional<const std::string*> assigned_coll;
  for (const auto& [field, value] : assignments) {
    if (field != "_collection") continue;
    const bool names_one = value.is_string() && !value.get_ref<const std::string&>().empty();
    assigned_coll = names_one ? &value.get_ref<const std::string&>() : nullptr;
  }
  std::vector<std::pair<std::string, std::string>> texts;
  // Room for `_updated_unix` too, added for the cells: `splices` views them.
  texts.reserve(assignments.size() + 1);
  for (const auto& [field, value] : assignments) texts.emplace_back(field, json::to_string(value));
  const std::string now_text = std::to_string(now);
  // The splices in order: the assignments, then `_updated_unix`.
  std::vector<std::pair<std::string_view, std::string_view>> splices;
  splices.reserve(texts.size() + 1);
  for (const auto& [field, value] : texts) splices.emplace_back(field, value);
  splices.emplace_back("_updated_unix", now_text);
  const query::MemberSplices prepared(splices);
  // A row is parsed again only for the indexes that read whole documents:
  // the GiST paths, and the geometry of a row that has one (or may gain one).
  const bool assigns_object =
      std::any_of(assignments.begin(), assignments.end(), [](const auto& a) { return a.second.is_object(); });
  const bool gist = gist_kept(*this);
  // A row costs a read and a splice per assignment.
  const int64_t row_cost = interrupt::kDoc + static_cast<int64_t>(assignments.size());
  // A logged update that renamed nodes replays as it ran.
  const bool checks_identity = !replaying && assigns_identity(assignments);

  // The first row's collection, its schema checked and its B-tree fields
  // found when that row is read.
  std::string coll;
  std::vector<IndexedField> coll_indexed;
  std::vector<Row> rows;
  rows.reserve(ids.size());
  // The new texts first: a row whose log entry would pass the frame limit
  // refuses the statement before anything changed.
  {
    query::PayloadRecords records(*this, ids);
    std::string scratch;
    std::string spliced_text;
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (interrupt::poll(row_cost)) return SqlError::interrupted();
      if (i + kAhead < ids.size()) records.prefetch(i + kAhead);
      const NodeData* n = records.node(i);
      if (n == nullptr) continue;
      const std::optional<std::string_view> rec = records.record(i);
      const std::optional<std::string_view> text = rec ? record_text(*this, *n, *rec, &scratch) : std::nullopt;
      if (!text) continue;
      const NodeData& node = *n;
      if (checks_identity) {
        VK_RETURN_IF_ERROR(check_identity_assignments(
            node.slug, assignments, [&](std::string_view name) { return query::extract_field_by_search(*text, name); }));
      }
      if (rows.empty()) {
        coll = std::string(node.collection());
        if (auto s = schemas.find(coll); s != schemas.end()) {
          VK_RETURN_IF_ERROR(validate_updates_against_schema(s->second.fields, assignments));
        }
        coll_indexed = indexed_fields(*this, coll, assignments, now);
      }
      // The reader looks nodes up through the const view of `nodes`.
      Row& row = rows.emplace_back(Row{ids[i], const_cast<NodeData*>(n), keys.size(), new_texts.size(),
                                       0, static_cast<uint32_t>(node.slug.size()), kFirst, false, false, true});
      if (assigned_coll) {
        const std::string* to = *assigned_coll;
        row.moves = node.coll == nullptr ? to != nullptr : to == nullptr || *to != *node.coll;
      }
      if (node.collection() != coll) {
        row.indexed_at = static_cast<uint32_t>(other_indexed.size());
        other_indexed.push_back(indexed_fields(*this, node.collection(), assignments, now));
      }
      const std::vector<IndexedField>& indexed = row.indexed_at == kFirst ? coll_indexed : other_indexed[row.indexed_at];
      if (!indexed.empty()) {
        old_values.resize(rows.size());
        old_values.back() = query::extract_fields_by_search(*text, field_names(indexed));
      }
      keys.append(node.slug);
      if (prepared.apply(*text, &spliced_text)) {
        new_texts.append(spliced_text);
      } else {
        std::string t(*text);
        for (const auto& [field, value] : splices) {
          if (auto s = query::splice_json_field(t, field, value)) {
            t = std::move(*s);
          } else {
            row.spliced = false;
          }
        }
        new_texts.append(t);
      }
      row.text_len = new_texts.size() - row.text_at;
      row.reparse = gist || node.spatial_meta != nullptr || assigns_object;
      if (wal && !logical) {
        if (Status st = check_put_entry(key_of(row), text_of(row), wal->binary()); !st.ok()) {
          return SqlError::invalid_value(st.error().message);
        }
      }
    }
  }
  if (rows.empty()) return 0;

  // From here on a stop leaves changes the unit's journal undoes (a replay
  // that is stopped is dropped whole).
  for (size_t i = 0; i < rows.size(); ++i) {
    if (interrupt::poll(row_cost)) return SqlError::interrupted();
    const Row& row = rows[i];
    const std::vector<IndexedField>& indexed = row.indexed_at == kFirst ? coll_indexed : other_indexed[row.indexed_at];
    if (indexed.empty() || row.moves) continue;
    const json::Value& olds = old_values[i];
    const uint64_t row_coll_id = seahash(row.node->collection());
    // The row keeps its place among the members; a changed key files it in
    // member order among the key's ids, as a replay of its put does.
    for (const IndexedField& f : indexed) {
      // An absent member is filed under Null.
      auto v = olds.find(f.field);
      rekey_field_index(BTreeKey{row_coll_id, f.field}, row.id,
                        FieldKey::from_json(v == olds.end() ? json::Value(nullptr) : *v), f.key);
    }
  }

  // The text indexes read an assigned member: each row's documents before
  // and after, unless the index is rebuilt at the end. Rows that move are
  // stored as puts, which keep the indexes themselves.
  const bool text_assigned = assigns_text_member(*this, assignments);
  const bool text_marked = text_assigned && defer_text_indexes(*this, rows.size(), coll);
  const bool reads_before = text_assigned && text_upkeep_reads_before(*this);

  std::vector<std::string_view> views;
  std::vector<size_t> staying;
  views.reserve(rows.size());
  staying.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].moves) continue;
    views.push_back(text_of(rows[i]));
    staying.push_back(i);
  }
  const std::vector<storage::PayloadLoc> locs = payload_store.append_batch(std::span<const std::string_view>(views));
  // The splices change the assigned members and `_updated_unix`.
  std::vector<std::string> spliced{"_updated_unix"};
  for (const auto& [field, value] : assignments) spliced.push_back(field);
  const uint64_t coll_id = seahash(coll);
  const bool assigns_key =
      std::any_of(assignments.begin(), assignments.end(), [](const auto& a) { return a.first == "_key"; });
  // The slots of the rows of `coll` whose cells of the assigned members
  // take the assigned values.
  std::vector<uint32_t> cell_slots;
  // The slots of the rows of `coll`, whose cells of the spliced members go
  // stale (all at once after the loop; a statement stopped in it is undone
  // with the columns).
  std::vector<uint32_t> changed_slots;
  changed_slots.reserve(staying.size());
  uint64_t dropped = 0;
  for (size_t k = 0; k < staying.size(); ++k) {
    if (interrupt::poll(row_cost)) return SqlError::interrupted();
    const Row& row = rows[staying[k]];
    NodeData& n = *row.node;
    if (journal_) journal_->payload_moved(row.id, n);
    dropped += n.payload_len;
    std::optional<json::Value> before;
    if (reads_before) before = payload_store.get(n.payload_offset, n.payload_len);
    n.payload_offset = locs[k].offset;
    n.payload_len = locs[k].length;
    if (assigns_key) n.plain_key = false;
    if (n.coll != nullptr) {
      const uint64_t row_coll_id = *n.coll == coll ? coll_id : seahash(*n.coll);
      const uint32_t slot = n.member_slot;
      if (row_coll_id == coll_id) {
        changed_slots.push_back(slot);
      } else {
        value_cache.members_changed(row_coll_id, std::span(&slot, 1), spliced);
      }
      if (row.spliced && row_coll_id == coll_id && n.member_slot != NodeData::kFarSlot && !value_cache.empty()) {
        cell_slots.push_back(n.member_slot);
      }
      if (assigns_key) {
        // The `_key` the splices left in the text.
        const std::optional<json::Value> key = query::extract_field_by_search(text_of(row), "_key");
        key_written(row.id, *n.coll, n.slug, key ? &*key : nullptr);
      }
    }
    if (!row.reparse && !text_assigned) continue;
    if (auto parsed = json::parse(text_of(row)); parsed.ok()) {
      node_rewritten(row.id, before ? &*before : nullptr, parsed.value(), text_assigned);
    }
  }
  value_cache.members_changed(coll_id, changed_slots, spliced);
  if (!cell_slots.empty()) {
    // As spliced: the assignments in order, then `_updated_unix`.
    texts.emplace_back("_updated_unix", now_text);
    query::assigned_cells(*this, coll_id, texts, cell_slots);
  }
  // Rows that change collection leave it and join the other at its end,
  // as the replay of their logged puts does.
  for (const Row& row : rows) {
    if (!row.moves) continue;
    auto parsed = parse_node_text(text_of(row));
    if (!parsed.ok()) continue;  // a text read back from the store parses
    store_node(row.id, key_of(row), text_of(row), parsed.value(), /*keep_place=*/true);
  }

  // The assigned members' vectors go: nothing assigned here is a vector.
  // Replay leaves that to the logged removals that follow the update.
  std::vector<std::pair<size_t, std::string>> cleared;  // (row, member)
  if (!replaying && !vector_stores.empty()) {
    // The assigned members that have a vector store, each once.
    std::vector<std::string> members;
    absl::flat_hash_set<std::string_view> seen;
    for (const auto& [field, value] : assignments) {
      if (seen.insert(field).second && vector_stores.contains(field)) members.push_back(field);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      for (const std::string& m : members) {
        auto st = vector_stores.find(m);
        if (st != vector_stores.end() && st->second != nullptr && st->second->contains(rows[i].id)) {
          cleared.emplace_back(i, m);
        }
      }
    }
  }
  std::vector<WalEntry> removals;
  removals.reserve(cleared.size());
  for (const auto& [i, m] : cleared) removals.push_back(WalEntry::RemoveVector{std::string(key_of(rows[i])), m});

  if (wal) {
    if (logical) {
      removals.insert(removals.begin(), std::move(*logical));
      wal_write_group(std::move(removals));
    } else {
      // Markers around the batch: replay applies all of its rows or none.
      const bool wrap = wants_txn_markers(rows.size() + removals.size());
      wal->reserve_puts(rows.size(), keys.size() + new_texts.size());
      // One put entry, refilled per row: its texts keep their room.
      WalEntry put = WalEntry::Put{{}, {}, /*keep_place=*/true};
      WalEntry::Put& p = *put.get_if<WalEntry::Put>();
      Status st;
      if (wrap) st = wal->add(WalEntry::TxnBegin{});
      for (size_t i = 0; i < rows.size() && st.ok(); ++i) {
        p.slug.assign(key_of(rows[i]));
        p.payload.assign(text_of(rows[i]));
        st = wal->add(put);
      }
      for (size_t i = 0; i < removals.size() && st.ok(); ++i) st = wal->add(removals[i]);
      if (st.ok() && wrap) st = wal->add(WalEntry::TxnEnd{});
      if (st.ok()) st = wal->write_out();
      if (!st.ok()) fatal("velkora: WAL batch write failed: " + st.error().message);
      if (!batch_mode) {
        if (Status st = wal->sync(); !st.ok()) fatal("velkora: WAL fsync failed: " + st.error().message);
      }
    }
  }

  for (const auto& [i, m] : cleared) drop_vector(m, rows[i].id);

  if (text_marked && !defer_index_builds) flush_deferred_indexes();
  const uint64_t updated = rows.size();
  // Last: a reclaim moves every record.
  payload_dropped(dropped);
  return updated;
}

}  // namespace velkora::core
