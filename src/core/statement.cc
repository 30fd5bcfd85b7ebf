// Running parsed statements: the dispatch, transactions and log settings,
// and the data and schema statements.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "core/core_db.h"
#include "core/index_upkeep.h"
#include "core/row_validation.h"
#include "core/undo_journal.h"
#include "query/executor.h"
#include "query/result_set.h"
#include "scalar/uuid_funcs.h"
#include "sql/mutation.h"
#include "util/clock.h"
#include "util/interrupt.h"
#include "util/overloaded.h"
#include "util/seahash.h"

namespace velkora::core {

namespace {

using sql::CompiledMutation;
using sql::SqlError;
using sql::SqlResult;
using storage::wal::WalEntry;
using Assignments = std::vector<std::pair<std::string, json::Value>>;

// The batch switches of one statement that writes many log entries. The
// switches found on entry are put back on every exit, so a COMMIT's own
// switches survive the statements it runs; finish() syncs the log and
// rebuilds the deferred indexes unless an outer batch holds them.
class BatchScope {
 public:
  BatchScope(CoreDB& db, bool defer)
      : db_(db), was_batch_(db.batch_mode), was_defer_(db.defer_index_builds), defer_(defer) {
    db.batch_mode = true;
    if (defer) db.defer_index_builds = true;
  }
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;
  ~BatchScope() { restore(); }

  void finish() {
    restore();
    if (!was_batch_) db_.wal_flush();
    if (defer_ && !was_defer_) db_.flush_deferred_indexes();
  }

 private:
  void restore() {
    db_.batch_mode = was_batch_;
    if (defer_) db_.defer_index_builds = was_defer_;
  }

  CoreDB& db_;
  bool was_batch_;
  bool was_defer_;
  bool defer_;
};

bool is_number_list(const json::Value& v) { return CoreDB::value_as_f32_vec(v).has_value(); }

const sql::TableSchema* schema_of(const CoreDB& db, std::string_view collection) {
  auto it = db.schemas.find(absl::string_view(collection.data(), collection.size()));
  return it == db.schemas.end() ? nullptr : &it->second;
}

json::Value floats_to_json(const std::vector<float>& v) {
  json::Value arr = json::Value::array();
  for (float f : v) {
    if (std::isfinite(f)) {
      arr.push_back(static_cast<double>(f));
    } else {
      arr.push_back(nullptr);
    }
  }
  return arr;
}

SqlError missing_key() { return SqlError(SqlError::MissingField{"_key"}); }

// Vectors of one statement, checked before anything is logged: finite
// components and one dimension per field (the stored one, else the first).
class VectorCheck {
 public:
  explicit VectorCheck(const CoreDB& db) : db_(db) {}

  sql::SqlStatus check(const std::string& field, const std::vector<float>& vec) {
    if (auto st = storage::check_vector_field_name(field); !st.ok()) {
      return SqlError::invalid_value(st.error().message);
    }
    auto [it, fresh] = dims_.try_emplace(field, 0);
    if (fresh) {
      if (auto s = db_.vector_stores.find(field); s != db_.vector_stores.end() && s->second) {
        it->second = s->second->dim();
      }
    }
    if (auto st = storage::check_vector(vec, it->second); !st.ok()) {
      return SqlError::invalid_value(st.error().message);
    }
    it->second = static_cast<uint16_t>(vec.size());
    return {};
  }

 private:
  const CoreDB& db_;
  std::map<std::string, uint16_t> dims_;
};

// The node ids a WHERE step list selects, after refusing a plan this build
// cannot run.
SqlResult<std::vector<uint64_t>> select_ids(const CoreDB& db, std::vector<query::Step> steps) {
  VK_RETURN_IF_ERROR(query::check_plan_supported(steps));
  VK_RETURN_IF_ERROR(query::check_query_vectors(db, steps));
  std::vector<uint64_t> ids = query::Set::from_steps(db, std::move(steps)).collect_hashes();
  if (interrupt::stopped()) return SqlError::interrupted();
  return ids;
}

// The keys of the selected nodes, in selection order.
std::vector<std::string> keys_of(const CoreDB& db, const std::vector<uint64_t>& ids) {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (uint64_t id : ids) {
    if (const NodeData* n = db.node_data(id)) keys.push_back(n->slug);
  }
  return keys;
}

}  // namespace

// ---- Entry points -------------------------------------------------------------------------------

SqlResult<uint64_t> CoreDB::execute(std::string_view sql) { return execute_params(sql, {}); }

SqlResult<uint64_t> CoreDB::execute_params(std::string_view sql, std::vector<json::Value> params) {
  VK_ASSIGN_OR_RETURN(CompiledMutation m, sql::parse_mutation_inner(sql, std::move(params)));
  return execute_mutation(std::move(m));
}

// ---- Rows of INSERT -------------------------------------------------------------------------------

namespace {

// Completes one INSERT row against the collection's schema: Geo vectors go
// into the payload, missing UUID defaults are filled, the key is derived
// from `_key` when the statement gave none, and the row is validated. The
// payload, parsed.
SqlResult<json::Value> prepare_row(std::string_view collection, const sql::TableSchema* schema,
                                   sql::InsertRow& row) {
  json::Value obj = std::move(row.payload);
  if (schema == nullptr) {
    if (row.key.empty()) return missing_key();
    return obj;
  }
  if (obj.is_object()) {
    std::erase_if(row.vectors, [&](auto& v) {
      for (const sql::FieldDef& f : schema->fields) {
        if (f.name == v.first && f.ty == sql::FieldType::kGeo) {
          obj[v.first] = floats_to_json(v.second);
          return true;
        }
      }
      return false;
    });
    for (const sql::FieldDef& f : schema->fields) {
      if (obj.contains(f.name)) continue;
      if (f.default_uuid4) {
        obj[f.name] = scalar::uuid_v4();
      } else if (f.default_uuid5) {
        obj[f.name] = scalar::uuid_v5(f.default_uuid5->first, f.default_uuid5->second);
      }
    }
  }
  if (row.key.empty()) {
    auto k = obj.is_object() ? obj.find("_key") : obj.end();
    if (k == obj.end() || !k->is_string()) return missing_key();
    row.key = std::string(collection) + "/" + k->get<std::string>();
    obj["_id"] = row.key;
  }
  VK_RETURN_IF_ERROR(validate_payload_against_schema(schema->fields, obj));
  return obj;
}

}  // namespace

namespace {

SqlResult<uint64_t> run_insert(CoreDB& db, CompiledMutation::Insert& ins) {
  sql::InsertRow& row = ins.row;
  const sql::TableSchema* schema = schema_of(db, ins.collection);
  VK_ASSIGN_OR_RETURN(json::Value payload, prepare_row(ins.collection, schema, row));
  VectorCheck vc(db);
  std::vector<std::string> vector_members;
  for (const auto& [field, vec] : row.vectors) {
    VK_RETURN_IF_ERROR(vc.check(field, vec));
    vector_members.push_back(field);
  }
  // The row replaces a stored node whole: the vectors it does not assign go.
  if (auto st = db.put(row.key, json::to_string(payload), KeptVectors{false, vector_members}); !st.ok()) {
    return SqlError::invalid_value(st.error().text());
  }
  for (auto& [field, vec] : row.vectors) {
    if (auto st = db.put_vector(row.key, field, std::move(vec)); !st.ok()) {
      return SqlError::invalid_value(st.error().message);
    }
  }
  return 1;
}

// The ids whose vectors a batch statement stored, per field.
using StoredVectors = std::map<std::string, std::vector<NodeId>>;

// Stores vectors of a batch statement: logged, then put into the field's
// store; no graph is touched here.
void store_batch_vectors(CoreDB& db, std::vector<std::tuple<std::string, std::string, std::vector<float>>>& vecs,
                         StoredVectors* touched) {
  for (auto& [key, field, vec] : vecs) {
    db.wal_write(WalEntry::PutVector{key, field, vec});
    db.ensure_vector_store(field);
    auto& store = db.vector_stores.at(field);
    const NodeId id = seahash(key);
    if (UndoJournal* j = db.journal()) j->vector(field, *store, id);
    if (auto st = store->put(id, std::move(vec)); !st.ok()) {
      fatal("velkora: vector store write failed: " + st.error().message);
    }
    (*touched)[field].push_back(id);
  }
  for (const auto& [field, ids] : *touched) db.vector_stores.at(field)->remap();
}

// The graphs of the fields a batch statement stored vectors in take its
// nodes.
void put_batch_nodes(CoreDB& db, const StoredVectors& touched) {
  for (const auto& [field, ids] : touched) db.hnsw_put_nodes(field, ids);
}

// Whether literal rows of `collection` can be stored as written: no schema
// completes or checks them, and no field B-tree or GiST index reads them.
bool stores_literal_rows(const CoreDB& db, std::string_view collection) {
  if (schema_of(db, collection) != nullptr || gist_kept(db)) return false;
  const uint64_t coll = seahash(collection);
  for (const auto& [key, tree] : db.btree_indexes) {
    if (key.first == coll) return false;
  }
  return true;
}

SqlResult<uint64_t> run_insert_bulk(CoreDB& db, CompiledMutation::InsertBulk& bulk) {
  if (bulk.literal) {
    if (stores_literal_rows(db, bulk.collection)) {
      BatchScope scope(db, /*defer=*/true);
      auto stored = db.put_literal_bulk(bulk.collection, *bulk.literal);
      scope.finish();
      if (!stored.ok()) return SqlError::invalid_value(stored.error().text());
      return stored.value();
    }
    VK_ASSIGN_OR_RETURN(bulk.rows, sql::compile_literal_rows(bulk.collection, std::move(*bulk.literal)));
    bulk.literal.reset();
  }
  std::optional<sql::TableSchema> schema;
  if (const sql::TableSchema* s = schema_of(db, bulk.collection)) schema = *s;
  const uint64_t count = bulk.rows.size();
  std::vector<std::pair<std::string, json::Value>> rows;
  rows.reserve(bulk.rows.size());
  std::vector<std::tuple<std::string, std::string, std::vector<float>>> vecs;
  std::vector<std::vector<std::string>> vector_members;
  vector_members.reserve(bulk.rows.size());
  VectorCheck vc(db);
  for (sql::InsertRow& row : bulk.rows) {
    if (interrupt::poll(interrupt::kDoc)) return SqlError::interrupted();
    VK_ASSIGN_OR_RETURN(json::Value payload, prepare_row(bulk.collection, schema ? &*schema : nullptr, row));
    for (const auto& [field, vec] : row.vectors) VK_RETURN_IF_ERROR(vc.check(field, vec));
    rows.emplace_back(row.key, std::move(payload));
  }
  // A key given twice is stored as its last row: only that row's vectors count.
  absl::flat_hash_map<std::string_view, size_t> last_row;
  for (size_t i = 0; i < bulk.rows.size(); ++i) last_row[bulk.rows[i].key] = i;
  for (size_t i = 0; i < bulk.rows.size(); ++i) {
    sql::InsertRow& row = bulk.rows[i];
    std::vector<std::string>& members = vector_members.emplace_back();
    if (last_row.at(row.key) != i) continue;
    for (auto& [field, vec] : row.vectors) {
      members.push_back(field);
      vecs.emplace_back(row.key, std::move(field), std::move(vec));
    }
  }
  StoredVectors touched;
  {
    BatchScope scope(db, /*defer=*/true);
    auto stored = db.put_value_bulk(std::move(rows), &vector_members);
    if (!stored.ok()) {
      scope.finish();
      return SqlError::invalid_value(stored.error().text());
    }
    store_batch_vectors(db, vecs, &touched);
    scope.finish();
  }
  put_batch_nodes(db, touched);
  return count;
}

// ---- UPDATE and DELETE ----------------------------------------------------------------------------

// The collection every node of `ids` is in; empty when they are in several.
std::string common_collection(const CoreDB& db, const std::vector<uint64_t>& ids) {
  std::optional<std::string_view> coll;
  for (uint64_t id : ids) {
    const NodeData* n = db.node_data(id);
    if (n == nullptr) continue;
    if (!coll) {
      coll = n->collection();
    } else if (n->collection() != *coll) {
      return std::string();
    }
  }
  return std::string(coll.value_or(std::string_view()));
}

// Number lists go to vector stores unless the field is a Geo column.
bool takes_slow_update(const CoreDB& db, const Assignments& assignments) {
  absl::flat_hash_set<std::string_view> geo;
  for (const auto& [name, schema] : db.schemas) {
    for (const sql::FieldDef& f : schema.fields) {
      if (f.ty == sql::FieldType::kGeo) geo.insert(f.name);
    }
  }
  for (const auto& [field, value] : assignments) {
    if (is_number_list(value) || geo.contains(field)) return true;
  }
  return false;
}

// Per assignment, whether it is the last of its field: that one decides
// whether the field ends up a vector or a member.
std::vector<bool> last_of_field(const Assignments& assignments) {
  std::vector<bool> last(assignments.size(), false);
  absl::flat_hash_map<std::string_view, size_t> at;
  at.reserve(assignments.size());
  for (size_t i = 0; i < assignments.size(); ++i) at.insert_or_assign(assignments[i].first, i);
  for (const auto& [field, i] : at) last[i] = true;
  return last;
}

SqlResult<uint64_t> run_update_slow(CoreDB& db, CompiledMutation::Update& up) {
  VK_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, select_ids(db, std::move(up.steps)));
  struct Row {
    std::string key;
    json::Value payload;
  };
  std::vector<Row> rows;
  rows.reserve(ids.size());
  const bool checks_identity = assigns_identity(up.assignments);
  for (uint64_t id : ids) {
    if (interrupt::poll(interrupt::kDoc)) return SqlError::interrupted();
    const NodeData* n = db.node_data(id);
    if (n == nullptr) continue;
    auto payload = db.get_payload(id);
    if (!payload) continue;
    if (checks_identity) {
      VK_RETURN_IF_ERROR(check_identity_assignments(n->slug, up.assignments, [&](std::string_view name) {
        auto it = payload->is_object() ? payload->find(name) : payload->end();
        return it == payload->end() ? std::nullopt : std::optional<json::Value>(*it);
      }));
    }
    rows.push_back(Row{n->slug, std::move(*payload)});
  }
  StoredVectors touched;
  BatchScope scope(db, /*defer=*/true);
  defer_text_indexes(db, rows.size(), common_collection(db, ids));
  const std::vector<bool> last = last_of_field(up.assignments);
  // A row costs a read and its assignments.
  const int64_t row_cost = interrupt::kDoc + static_cast<int64_t>(up.assignments.size());
  auto run = [&]() -> sql::SqlStatus {
    for (Row& row : rows) {
      if (interrupt::poll(row_cost)) return SqlError::interrupted();
      std::set<std::string> geo_cols;
      auto coll = row.payload.is_object() ? row.payload.find("_collection") : row.payload.end();
      if (coll != row.payload.end() && coll->is_string()) {
        if (const sql::TableSchema* s = schema_of(db, coll->get_ref<const std::string&>())) {
          VK_RETURN_IF_ERROR(validate_updates_against_schema(s->fields, up.assignments));
          for (const sql::FieldDef& f : s->fields) {
            if (f.ty == sql::FieldType::kGeo) geo_cols.insert(f.name);
          }
        }
      }
      // The fields whose last assignment is a vector, and those whose last
      // is anything else (their vectors go), in the order of those last
      // assignments; every assignment but a vector is a member.
      std::vector<std::pair<std::string, std::vector<float>>> vectors;
      std::vector<std::string> cleared;
      for (size_t i = 0; i < up.assignments.size(); ++i) {
        const auto& [field, value] = up.assignments[i];
        std::optional<std::vector<float>> vec;
        if (!geo_cols.contains(field)) vec = CoreDB::value_as_f32_vec(value);
        if (vec) {
          if (last[i]) vectors.emplace_back(field, std::move(*vec));
        } else {
          if (row.payload.is_object()) row.payload[field] = value;
          if (last[i]) cleared.push_back(field);
        }
      }
      VectorCheck vc(db);
      for (const auto& [field, vec] : vectors) VK_RETURN_IF_ERROR(vc.check(field, vec));
      if (auto st = db.put(row.key, json::to_string(row.payload), KeptVectors{true, {}}, /*keep_place=*/true);
          !st.ok()) {
        return SqlError::invalid_value(st.error().text());
      }
      for (const std::string& field : cleared) db.remove_vector(row.key, field);
      std::vector<std::tuple<std::string, std::string, std::vector<float>>> vecs;
      for (auto& [field, vec] : vectors) vecs.emplace_back(row.key, std::move(field), std::move(vec));
      store_batch_vectors(db, vecs, &touched);
    }
    return {};
  };
  sql::SqlStatus st = run();
  put_batch_nodes(db, touched);
  scope.finish();
  if (!st.ok()) return std::move(st).error();
  return rows.size();
}

SqlResult<uint64_t> run_delete(CoreDB& db, CompiledMutation::Delete& del) {
  VK_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, select_ids(db, std::move(del.steps)));
  const std::vector<std::string> keys = keys_of(db, ids);
  BatchScope scope(db, /*defer=*/true);
  defer_text_indexes(db, keys.size(), common_collection(db, ids));
  for (const std::string& key : keys) {
    if (interrupt::poll(interrupt::kDoc)) break;
    db.wal_write(WalEntry::Remove{key});
    db.remove_raw(key);
  }
  scope.finish();
  return keys.size();
}

// ---- Edges ------------------------------------------------------------------------------------------

// Refuses an over-long edge-type name before any edge of the statement is added.
sql::SqlStatus check_edge_type(std::string_view type) {
  if (Status st = CoreDB::check_edge_type(type); !st.ok()) return SqlError::invalid_value(st.error().message);
  return {};
}

// Refuses an edge entry the log cannot hold before anything changes.
sql::SqlStatus check_edge_entry(const CoreDB& db, WalEntry entry) {
  if (Status st = db.check_log_entry(entry); !st.ok()) return SqlError::invalid_value(st.error().message);
  return {};
}

sql::SqlStatus add_edge(CoreDB& db, std::string_view from, std::string_view to, std::string_view type,
                        const std::optional<std::string>& meta) {
  if (!meta) {
    VK_RETURN_IF_ERROR(
        check_edge_entry(db, WalEntry::Link{std::string(from), std::string(to), std::string(type)}));
    db.link(from, to, type);
    return {};
  }
  if (auto st = db.link_meta(from, to, type, *meta); !st.ok()) return SqlError::invalid_value(st.error().text());
  return {};
}

SqlResult<uint64_t> run_insert_edges(CoreDB& db, const CompiledMutation::InsertEdges& ie) {
  for (const sql::EdgeInsert& e : ie.edges) VK_RETURN_IF_ERROR(check_edge_type(e.edge_type));
  BatchScope scope(db, /*defer=*/false);
  sql::SqlStatus st;
  for (const sql::EdgeInsert& e : ie.edges) {
    if (interrupt::poll(16)) break;
    st = add_edge(db, e.from, e.to, e.edge_type, e.meta);
    if (!st.ok()) break;
  }
  scope.finish();
  if (!st.ok()) return std::move(st).error();
  return ie.edges.size();
}

SqlResult<uint64_t> run_delete_edges(CoreDB& db, const CompiledMutation::DeleteEdges& de) {
  for (const sql::EdgeDelete& e : de.edges) {
    VK_RETURN_IF_ERROR(check_edge_entry(db, WalEntry::Unlink{e.from, e.to, e.edge_type}));
  }
  BatchScope scope(db, /*defer=*/false);
  uint64_t removed = 0;
  for (const sql::EdgeDelete& e : de.edges) {
    if (interrupt::poll(16)) break;
    removed += db.unlink(e.from, e.to, e.edge_type);
  }
  scope.finish();
  return removed;
}

SqlResult<uint64_t> run_match_insert(CoreDB& db, CompiledMutation::MatchInsert& mi) {
  VK_RETURN_IF_ERROR(check_edge_type(mi.edge_type));
  VK_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, select_ids(db, std::move(mi.steps)));
  const std::vector<std::string> keys = keys_of(db, ids);
  BatchScope scope(db, /*defer=*/false);
  sql::SqlStatus st;
  for (const std::string& key : keys) {
    if (interrupt::poll(interrupt::kDoc)) break;
    st = add_edge(db, key, mi.target, mi.edge_type, mi.meta);
    if (!st.ok()) break;
  }
  scope.finish();
  if (!st.ok()) return std::move(st).error();
  return keys.size();
}

}  // namespace

// ---- Transactions and settings ------------------------------------------------------------------------

namespace {

SqlError txn_error(std::string message) { return SqlError(SqlError::Transaction{std::move(message)}); }

SqlResult<uint64_t> run_commit(CoreDB& db) {
  if (!db.tx_queue) return txn_error("COMMIT without an active transaction");
  std::unique_ptr<std::vector<CompiledMutation>> queue = std::move(db.tx_queue);
  const bool was_defer = db.defer_index_builds;
  // One unit: the queue's entries reach the log as one group in
  // transaction markers, or, when a statement fails, nothing of the queue
  // stays in memory or in the files. Each statement brings the indexes up
  // to its writes before the next one runs (a rebuild it left to its end
  // included), so that one reads what the earlier ones wrote through every
  // index, as it would outside the transaction.
  // The node map grows once for the rows the queue inserts, instead of
  // doubling on the way (each time moving every node to fresh pages).
  size_t inserting = 0;
  for (const CompiledMutation& m : *queue) {
    if (const auto* bulk = m.get_if<CompiledMutation::InsertBulk>()) {
      inserting += bulk->literal ? bulk->literal->row_count() : bulk->rows.size();
    } else if (m.is<CompiledMutation::Insert>()) {
      ++inserting;
    }
  }
  if (inserting > 1) db.nodes.reserve(db.nodes.size() + inserting);
  db.begin_unit();
  uint64_t sum = 0;
  std::optional<SqlError> failed;
  for (CompiledMutation& m : *queue) {
    auto r = db.execute_mutation(std::move(m));
    if (!r.ok()) {
      failed = std::move(r).error();
      break;
    }
    sum += r.value();
  }
  // The deferred builds belong to the unit: one stopped from outside
  // undoes the transaction with them.
  if (!failed && !was_defer) db.flush_deferred_indexes();
  if (!failed && interrupt::stopped()) failed = SqlError::interrupted();
  db.end_unit(!failed, /*wrap=*/true);
  if (failed && !was_defer) {
    interrupt::Hold hold;
    db.flush_deferred_indexes();
  }
  if (failed) return std::move(*failed);
  return sum;
}

}  // namespace

SqlResult<uint64_t> CoreDB::execute_mutation(CompiledMutation m) {
  if (!m.is_control()) {
    if (Status st = check_writable(); !st.ok()) return SqlError(SqlError::Refused{st.error().message});
  }
  if (!m.is_control() && tx_queue) {
    tx_queue->push_back(std::move(m));
    return 0;
  }
  if (!m.is_control() && journal_ == nullptr) {
    // A statement is all or nothing: it runs as a unit of its own.
    begin_unit();
    SqlResult<uint64_t> r = run_statement(std::move(m));
    // A statement stopped from outside may have run on part of its rows.
    if (r.ok() && interrupt::stopped()) r = SqlError::interrupted();
    end_unit(r.ok(), /*wrap=*/false);
    return r;
  }
  return run_statement(std::move(m));
}

SqlResult<uint64_t> CoreDB::run_statement(CompiledMutation m) {
  using CM = CompiledMutation;
  return std::visit(
      Overloaded{
          [this](CM::Insert& s) { return run_insert(*this, s); },
          [this](CM::InsertBulk& s) { return run_insert_bulk(*this, s); },
          [this](CM::Update& s) -> SqlResult<uint64_t> {
            if (takes_slow_update(*this, s.assignments)) return run_update_slow(*this, s);
            return update_fast_path(std::move(s.steps), s.assignments, now_ms());
          },
          [this](CM::Delete& s) { return run_delete(*this, s); },
          [this](CM::InsertEdges& s) { return run_insert_edges(*this, s); },
          [this](CM::DeleteEdges& s) { return run_delete_edges(*this, s); },
          [this](CM::MatchInsert& s) { return run_match_insert(*this, s); },
          [this](CM::CreateTable& s) -> SqlResult<uint64_t> {
            if (journal_) journal_->schemas(*this);
            wal_write(WalEntry::CreateTable{s.name, sql::table_schema_to_json(s.schema)});
            create_table_raw(std::move(s.schema));
            return 1;
          },
          [this](CM::CreateIndex& s) -> SqlResult<uint64_t> {
            if (s.method == sql::IndexMethod::kSearch) VK_RETURN_IF_ERROR(check_search_declaration(s.fields));
            wal_write(WalEntry::CreateIndex{s.collection, std::string(sql::spec_to_string(s.method)), s.fields});
            apply_index(s.collection, s.method, s.fields);
            return 1;
          },
          [this](CM::Reindex& s) -> SqlResult<uint64_t> {
            apply_index(s.collection, s.method, s.fields);
            return 1;
          },
          [this](CM::DropTable& s) -> SqlResult<uint64_t> {
            const core::MemberList* members = collection_members(seahash(s.name));
            if (!schemas.contains(s.name) && (members == nullptr || members->empty())) {
              if (s.if_exists) return 0;
              return SqlError::invalid_value("table '" + s.name + "' does not exist");
            }
            wal_write(WalEntry::DropTable{s.name});
            return drop_table_raw(s.name);
          },
          [this](CM::DropIndex& s) -> SqlResult<uint64_t> {
            if (!drop_index_raw(s.collection, s.method, s.field)) {
              if (s.if_exists) return 0;
              return SqlError::invalid_value("index on '" + s.field + "' does not exist for table '" + s.collection +
                                             "'");
            }
            wal_write(WalEntry::DropIndex{s.collection, std::string(sql::spec_to_string(s.method)), s.field});
            return 1;
          },
          [this](CM::AlterTable& s) -> SqlResult<uint64_t> {
            wal_write(WalEntry::AlterTable{s.collection, sql::alter_op_to_json(s.op)});
            return alter_table_raw(s.collection, s.op);
          },
          [this](CM::Begin&) -> SqlResult<uint64_t> {
            if (tx_queue) return txn_error("BEGIN inside an active transaction (nested BEGIN not supported)");
            tx_queue = std::make_unique<std::vector<CompiledMutation>>();
            return 0;
          },
          [this](CM::Commit&) { return run_commit(*this); },
          [this](CM::Rollback&) -> SqlResult<uint64_t> {
            if (!tx_queue) return txn_error("ROLLBACK without an active transaction");
            tx_queue.reset();
            return 0;
          },
          [this](CM::Compact&) -> SqlResult<uint64_t> {
            if (Status st = compact(); !st.ok()) return txn_error("COMPACT failed: " + st.error().message);
            return 0;
          },
          [this](CM::SetWalFormat& s) -> SqlResult<uint64_t> {
            wal_format = s.value;
            if (!data_dir) return 0;
            if (Status st = compact(); !st.ok()) return txn_error("SET WAL_FORMAT failed: " + st.error().message);
            return 0;
          },
          [this](CM::SetWalMode& s) -> SqlResult<uint64_t> {
            wal_mode = s.value;
            return 0;
          },
          [this](CM::SetWalSync& s) -> SqlResult<uint64_t> {
            wal_sync = s.value;
            return 0;
          },
      },
      m.variant());
}

// ---- Index declarations -------------------------------------------------------------------------------

namespace {

void add_unique(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

std::vector<std::string>& declared_list(sql::IndexHint& h, sql::IndexMethod m) {
  switch (m) {
    case sql::IndexMethod::kBtree: return h.range;
    case sql::IndexMethod::kHash: return h.hash;
    case sql::IndexMethod::kGin:
    case sql::IndexMethod::kGist: return h.fulltext;
    case sql::IndexMethod::kBm25: return h.bm25;
    case sql::IndexMethod::kSpatial: return h.spatial;
    default: return h.vector;
  }
}

}  // namespace

void CoreDB::apply_index(std::string_view collection, sql::IndexMethod method, const std::vector<std::string>& fields) {
  if (journal_) journal_->schemas(*this);
  auto it = schemas.find(absl::string_view(collection.data(), collection.size()));
  if (it == schemas.end()) {
    sql::TableSchema s;
    s.collection = std::string(collection);
    it = schemas.emplace(s.collection, std::move(s)).first;
  }
  sql::IndexHint& h = it->second.indexes;
  if (method == sql::IndexMethod::kSearch) {
    // A collection keeps one search index: declared again, on the same
    // members or others, it is that declaration's.
    h.search.assign(1, fields);
  } else {
    for (const std::string& f : fields) add_unique(declared_list(h, method), f);
    // gin and gist share `fulltext`: a member's last declaration names its kind.
    for (const std::string& f : fields) {
      if (method == sql::IndexMethod::kGist) add_unique(h.gist, f);
      if (method == sql::IndexMethod::kGin) std::erase(h.gist, f);
    }
  }
  // Replay builds only the field B-trees; the text indexes it declares are
  // built before a replayed statement reads them, or after it.
  if (replaying && method != sql::IndexMethod::kBtree && method != sql::IndexMethod::kHash) {
    defer_declared_text_index(*this, collection, method, fields);
    return;
  }
  build_declared_index(*this, collection, method, fields);
}

void CoreDB::flush_deferred_indexes() {
  std::set<std::string> bm25 = std::move(deferred_bm25);
  std::set<std::string> gin = std::move(deferred_gin);
  std::set<std::string> search = std::move(deferred_search);
  deferred_bm25.clear();
  deferred_gin.clear();
  deferred_search.clear();
  defer_index_builds = false;
  // Built while declared, dropped otherwise, as a declaration dropped
  // meanwhile would have left them.
  for (const std::string& f : bm25) rebuild_bm25_for_remaining(f);
  for (const std::string& f : gin) rebuild_gin_for_remaining(f);
  for (const std::string& c : search) {
    auto it = schemas.find(c);
    if (it != schemas.end() && !it->second.indexes.search.empty()) {
      rebuild_search_for_collection(c);
    } else {
      search_indexes.erase(c);
    }
  }
  tidy_hnsw_graphs();
}

}  // namespace velkora::core
