// ALTER TABLE, DROP TABLE and DROP INDEX without logging (the statement
// logs; replay calls these again), and the rebuilds of field-keyed indexes
// after one collection stops declaring them.
#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "core/core_db.h"
#include "core/index_upkeep.h"
#include "core/undo_journal.h"
#include "text_index/gin.h"
#include "util/overloaded.h"
#include "util/seahash.h"
#include "util/interrupt.h"

namespace velkora::core {
namespace {

using sql::SqlError;

// The view points at the caller's bytes, so it must not outlive them; it exists because the
// lookups in `schemas` take absl's own string view.
absl::string_view as_absl(std::string_view s) { return absl::string_view(s.data(), s.size()); }

SqlError table_missing(std::string_view table) {
  return SqlError::invalid_value("table '" + std::string(table) + "' does not exist");
}
SqlError column_missing(std::string_view column, std::string_view table) {
  return SqlError::invalid_value("column '" + std::string(column) + "' does not exist in '" + std::string(table) + "'");
}
SqlError column_exists(std::string_view column, std::string_view table) {
  return SqlError::invalid_value("column '" + std::string(column) + "' already exists in '" + std::string(table) +
                                 "'");
}

bool lists_name(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Removes every occurrence; whether there was one.
bool remove_all(std::vector<std::string>& list, std::string_view name) {
  // std::erase does the removal, and the change in size tells whether the name was there; a name
  // listed twice goes entirely and still reports true once.
  const size_t before = list.size();
  std::erase(list, std::string(name));
  return list.size() != before;
}

// The pointer leads into `h`, so a caller edits the schema's own list. GIN and GiST share
// `fulltext`, GiST being told apart by the extra mark in `h.gist`. Search declarations are lists
// of field lists and have no single list to return, so a caller must deal with kSearch before it
// dereferences the result.
std::vector<std::string>* declared_list(sql::IndexHint& h, sql::IndexMethod m) {
  switch (m) {
    case sql::IndexMethod::kBtree: return &h.range;
    case sql::IndexMethod::kHash: return &h.hash;
    case sql::IndexMethod::kGin:
    case sql::IndexMethod::kGist: return &h.fulltext;
    case sql::IndexMethod::kBm25: return &h.bm25;
    case sql::IndexMethod::kSpatial: return &h.spatial;
    case sql::IndexMethod::kHnsw: return &h.vector;
    case sql::IndexMethod::kSearch: return nullptr;
  }
  // Each method listed above returns from the switch, so only a value outside them gets here.
  return nullptr;
}

// The single-field declaration lists of a schema (with the gist marks).
std::vector<std::vector<std::string>*> field_lists(sql::IndexHint& h) {
  // The pointers lead into `h` and hold only while it stays in place. `h.search` is left out
  // because its entries are whole field lists, which a caller has to walk itself.
  return {&h.range, &h.hash, &h.fulltext, &h.bm25, &h.spatial, &h.vector, &h.gist};
}

bool schema_has_column(const sql::TableSchema& s, std::string_view name) {
  return std::any_of(s.fields.begin(), s.fields.end(), [name](const sql::FieldDef& f) { return f.name == name; });
}

}  // namespace

// Appends the rewritten documents, then points their node records at them.
void CoreDB::store_rewrites(std::vector<std::pair<NodeId, json::Value>> rows, const std::string* coll) {
  // Cleared before any record moves, since the documents behind cached values are about to be
  // replaced.
  value_cache.clear();
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const auto& [id, doc] : rows) {
    // A stop at this point returns before anything is appended, so every node record still points
    // at its old document.
    if (interrupt::poll(interrupt::kDoc)) return;
    texts.push_back(json::to_string(doc));
  }
  // The texts were built in the order of `rows`, and the loop below relies on that: locs[i] is the
  // place of the document of rows[i].
  const std::vector<storage::PayloadLoc> locs = payload_store.append_batch(std::span<const std::string>(texts));
  uint64_t dropped = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (interrupt::poll(interrupt::kDoc)) break;
    auto node = nodes.find(rows[i].first);
    // An id without a node record is passed over; its new text stays in the store with nothing
    // pointing at it, and no old length is counted for it.
    if (node == nodes.end()) continue;
    // Adds up the old lengths of the records that really move, for the single payload_dropped call
    // at the end. Replacing documents of 40 and 60 bytes reports 100; if the loop breaks after the
    // first, it reports 40.
    dropped += node->second.payload_len;
    // Must come before the offset and length are overwritten: the journal is handed the record
    // while it still names the old document.
    if (journal_) journal_->payload_moved(node->first, node->second);
    std::optional<json::Value> before;
    // The old document can only be found through the old offset and length, so it is read before
    // they change, and only when the text index upkeep asks for it.
    if (text_upkeep_reads_before(*this)) before = payload_store.get(node->second.payload_offset, node->second.payload_len);
    node->second.payload_offset = locs[i].offset;
    node->second.payload_len = locs[i].length;
    const json::Value& doc = rows[i].second;
    auto key = doc.is_object() ? doc.find("_key") : doc.end();
    // True only for an object whose `_key` is a string equal to the record's own key part. With
    // key part "42", a `_key` of "42" gives true, while the number 42 or no `_key` gives false.
    // The object test comes first, so `key` is never read when it is only the end iterator.
    node->second.plain_key = doc.is_object() && key != doc.end() && key->is_string() &&
                             key->get_ref<const std::string&>() == node->second.key_part();
    // Set before key_written below, which files the key under the record's collection: after a
    // table rename that has to be the new name. A null `coll` leaves the collection as it was.
    if (coll != nullptr) node->second.coll = coll;
    if (node->second.coll != nullptr) {
      key_written(node->first, *node->second.coll, node->second.slug, key != doc.end() ? &*key : nullptr);
    }
    node_rewritten(rows[i].first, before ? &*before : nullptr, rows[i].second);
  }
  payload_dropped(dropped);
}

// Moves the vectors of one collection from the store of field `from` to that of `to`. Stores are
// keyed by field alone, so vectors that other collections keep under `from` must stay, and only
// the members' ids are looked up. The vectors are copied out first, then put and removed one by
// one.
void CoreDB::move_vectors(uint64_t coll_id, const std::string& from, const std::string& to) {
  auto src = vector_stores.find(from);
  const core::MemberList* members = collection_members(coll_id);
  if (src == vector_stores.end() || src->second == nullptr || members == nullptr) return;
  std::vector<std::pair<NodeId, std::vector<float>>> moved;
  for (NodeId id : *members) {
    if (auto v = src->second->get(id)) moved.emplace_back(id, std::vector<float>(v->begin(), v->end()));
  }
  // Returns before ensure_vector_store, so a rename of a column without vectors asks for no store
  // under the new name.
  if (moved.empty()) return;
  ensure_vector_store(to);
  // Both stores are looked up after ensure_vector_store, which may have added an entry to the map,
  // rather than through the earlier iterator.
  storage::VectorStore& dst = *vector_stores.at(to);
  storage::VectorStore& old = *vector_stores.at(from);
  for (auto& [id, vec] : moved) {
    // Both sides are journaled before either changes, because the put alters the target and the
    // removal alters the source.
    if (journal_) {
      journal_->vector(to, dst, id);
      journal_->vector(from, old, id);
    }
    // A vector the target store refuses (another dimension) stays where it was.
    if (dst.put(id, std::move(vec)).ok()) old.remove(id);
  }
  dst.remap();
}

// Applies one ALTER TABLE operation and returns how many rows it changed; operations that touch
// only the schema return 0. Each branch makes its checks for missing or clashing names before its
// first change, so a refused statement leaves schema and documents as they were.
sql::SqlResult<uint64_t> CoreDB::alter_table_raw(std::string_view table, const sql::AlterTableOp& op) {
  value_cache.clear();
  using Op = sql::AlterTableOp;
  if (journal_) {
    journal_->schemas(*this);
    journal_->catalog(*this);
  }
  const uint64_t coll_id = seahash(table);
  // Looked up only after the journal has been given the schemas; drop_index_raw repeats its own
  // lookup after the same call. The branches below share this iterator, and the table rename
  // erases what it points at.
  auto schema_it = schemas.find(as_absl(table));

  // The readable object documents of the table's rows holding `member`.
  auto rows_holding = [&](std::string_view member) {
    // Documents are copied out with their ids so that a branch can edit them and pass the whole
    // set to store_rewrites. An interrupt ends the scan early, and the list then holds only the
    // rows found so far.
    std::vector<std::pair<NodeId, json::Value>> out;
    const core::MemberList* members = collection_members(coll_id);
    if (members == nullptr) return out;
    for (NodeId id : *members) {
      if (interrupt::poll(interrupt::kDoc)) break;
      std::optional<json::Value> doc = get_payload(id);
      if (doc && doc->is_object() && doc->contains(member)) out.emplace_back(id, std::move(*doc));
    }
    return out;
  };

  return std::visit(
      Overloaded{
          [&](const Op::AddColumn& a) -> sql::SqlResult<uint64_t> {
            if (schema_it == schemas.end()) return table_missing(table);
            if (schema_has_column(schema_it->second, a.def.name)) return column_exists(a.def.name, table);
            // Only the declaration grows: no document is rewritten, so the count is 0.
            schema_it->second.fields.push_back(a.def);
            return 0;
          },
          [&](const Op::DropColumn& d) -> sql::SqlResult<uint64_t> {
            if (schema_it == schemas.end()) return table_missing(table);
            sql::TableSchema& s = schema_it->second;
            if (!schema_has_column(s, d.name)) {
              // IF EXISTS excuses a missing column only; a missing table has already been refused
              // above.
              if (d.if_exists) return 0;
              return column_missing(d.name, table);
            }
            std::erase_if(s.fields, [&d](const sql::FieldDef& f) { return f.name == d.name; });
            // These three are read before the name leaves the lists below; read afterwards they
            // would all be false, and the shared indexes would keep the dropped column's entries.
            const bool gin = lists_name(s.indexes.fulltext, d.name);
            const bool bm25 = lists_name(s.indexes.bm25, d.name);
            const bool vec = lists_name(s.indexes.vector, d.name);
            for (auto* list : field_lists(s.indexes)) remove_all(*list, d.name);
            drop_gist_if_undeclared(*this);
            // Range trees are keyed by collection and field, so this one serves no other table and
            // can simply go. The GIN, BM25 and HNSW indexes are keyed by field alone and are
            // rebuilt for the remaining tables further down.
            btree_indexes.erase(BTreeKey(coll_id, d.name));
            btree_unkeyed.erase(BTreeKey(coll_id, d.name));
            auto rows = rows_holding(d.name);
            for (auto& [id, doc] : rows) doc.erase(d.name);
            // The column's vectors go with it; a row counts once, for its
            // document or its vector.
            absl::flat_hash_set<NodeId> changed;
            for (const auto& [id, doc] : rows) changed.insert(id);
            if (const core::MemberList* members = collection_members(coll_id)) {
              for (NodeId id : members->to_vector()) {
                if (drop_vector(d.name, id)) changed.insert(id);
              }
            }
            // With the member in the documents of rows 1, 2 and 3 and vectors on rows 3 and 4, the
            // set holds four ids and the count is 4, not 5.
            const uint64_t count = changed.size();
            store_rewrites(std::move(rows), nullptr);
            // The rebuilds follow store_rewrites, so they read documents that no longer hold the
            // member.
            if (gin && gin_indexes.contains(d.name)) rebuild_gin_for_remaining(d.name);
            if (bm25 && bm25_indexes.contains(d.name)) rebuild_bm25_for_remaining(d.name);
            if (vec && hnsw_indexes.contains(d.name)) rebuild_hnsw_for_remaining(d.name);
            return count;
          },
          [&](const Op::RenameColumn& r) -> sql::SqlResult<uint64_t> {
            if (schema_it == schemas.end()) return table_missing(table);
            sql::TableSchema& s = schema_it->second;
            if (!schema_has_column(s, r.old_name)) return column_missing(r.old_name, table);
            if (schema_has_column(s, r.new_name)) return column_exists(r.new_name, table);
            for (sql::FieldDef& f : s.fields) {
              if (f.name == r.old_name) f.name = r.new_name;
            }
            auto rows = rows_holding(r.old_name);
            for (auto& [id, doc] : rows) {
              // The value is taken out and the old member erased before the new one is written. A
              // document may already hold an undeclared member under the new name, which the check
              // above does not see; it is overwritten, so renaming a to b turns {"a":1,"b":2} into
              // {"b":1}.
              json::Value v = std::move(doc[r.old_name]);
              doc.erase(r.old_name);
              doc[r.new_name] = std::move(v);
            }
            // Taken before `rows` is moved away. It counts documents only; vectors moved later do
            // not add to it.
            const uint64_t count = rows.size();
            store_rewrites(std::move(rows), nullptr);
            // Asked under the old name, so it has to happen before the lists are renamed below.
            const bool gin = lists_name(s.indexes.fulltext, r.old_name);
            const bool bm25 = lists_name(s.indexes.bm25, r.old_name);
            for (auto* list : field_lists(s.indexes)) std::replace(list->begin(), list->end(), r.old_name, r.new_name);
            for (auto& fields : s.indexes.search) std::replace(fields.begin(), fields.end(), r.old_name, r.new_name);
            if (btree_indexes.erase(BTreeKey(coll_id, r.old_name)) > 0) {
              // Filed afresh: a row without the old member keeps any value
              // it already held under the new name.
              btree_unkeyed.erase(BTreeKey(coll_id, r.old_name));
              build_field_index(table, r.new_name);
            }
            // The field-keyed text indexes follow the documents to the new name.
            if (gin) {
              // Two calls, because the index is shared by field name: the old name keeps an index
              // only if another schema still declares it, while the new name is now declared by
              // this schema and is built from the rewritten documents.
              rebuild_gin_for_remaining(r.old_name);
              rebuild_gin_for_remaining(r.new_name);
            }
            if (bm25) {
              rebuild_bm25_for_remaining(r.old_name);
              rebuild_bm25_for_remaining(r.new_name);
            }
            if (!s.indexes.search.empty()) rebuild_search_for_collection(table);
            // The lists are already renamed, hence the new name here. The vectors move whether or
            // not an index is declared, and the graphs are rebuilt only after that, when both
            // stores have their final contents.
            const bool vec = lists_name(s.indexes.vector, r.new_name);
            move_vectors(coll_id, r.old_name, r.new_name);
            if (vec) {
              rebuild_hnsw_for_remaining(r.old_name);
              rebuild_hnsw_if_declared(*this, r.new_name);
            }
            return count;
          },
          [&](const Op::RenameTable& r) -> sql::SqlResult<uint64_t> {
            const uint64_t new_id = seahash(r.new_name);
            const core::MemberList* taken = collection_members(new_id);
            // The new name is taken by a schema or by members without one; a collection entry that
            // has become empty does not block it.
            if (schemas.contains(r.new_name) || (taken != nullptr && !taken->empty())) {
              return SqlError::invalid_value("table '" + r.new_name + "' already exists");
            }
            const core::MemberList* members = collection_members(coll_id);
            // A table without a schema can be renamed as long as it has members.
            if (schema_it == schemas.end() && (members == nullptr || members->empty())) return table_missing(table);
            const std::string old_name(table);
            if (schema_it != schemas.end()) {
              sql::TableSchema s = std::move(schema_it->second);
              schemas.erase(schema_it);
              s.collection = r.new_name;
              schemas.insert_or_assign(r.new_name, std::move(s));
            }
            std::vector<NodeId> ids;
            if (auto m = coll_members.find(coll_id); m != coll_members.end()) {
              // A copy of the ids, since the member list itself moves to the new id below while
              // the ids are still needed for the rewrites and the count.
              ids = m->second.to_vector();
              // The members leave the key list of the old name; the
              // rewrites below enter them under the new one.
              if (!key_members.settled(coll_id)) key_members.unsettle(new_id);
              for (NodeId id : ids) set_key_entry(coll_id, id, {});
              // Moved out before its entry is erased; `m` is not used after that, as the erase
              // ends it and the insert may rearrange the map.
              MemberList list = std::move(m->second);
              coll_members.erase(m);
              coll_members.insert_or_assign(new_id, std::move(list));
            }
            coll_names.erase(coll_id);
            coll_names.insert_or_assign(new_id, r.new_name);
            std::vector<std::pair<NodeId, json::Value>> rows;
            rows.reserve(ids.size());
            for (NodeId id : ids) {
              if (interrupt::poll(interrupt::kDoc)) break;
              std::optional<json::Value> doc = get_payload(id);
              if (!doc || !doc->is_object()) continue;
              (*doc)["_collection"] = r.new_name;
              rows.emplace_back(id, std::move(*doc));
            }
            // Passing the interned name makes store_rewrites point each record at the new
            // collection and file its key there.
            store_rewrites(std::move(rows), intern_collection(r.new_name));
            // Range trees are re-keyed from the old id to the new one, not built again. They are
            // collected first because inserting into the map during the walk could upset the
            // iteration.
            std::vector<std::pair<std::string, BTree>> moved;
            for (auto it = btree_indexes.begin(); it != btree_indexes.end();) {
              if (it->first.first != coll_id) {
                ++it;
                continue;
              }
              moved.emplace_back(it->first.second, std::move(it->second));
              btree_indexes.erase(it++);
            }
            for (auto& [field, tree] : moved) {
              // The index operator yields 0 when no count was kept, and it adds an entry in doing
              // so; the erase on the next line removes that entry too.
              const uint64_t unkeyed = btree_unkeyed[BTreeKey(coll_id, field)];
              btree_unkeyed.erase(BTreeKey(coll_id, field));
              btree_unkeyed.insert_or_assign(BTreeKey(new_id, field), unkeyed);
              btree_indexes.insert_or_assign(BTreeKey(new_id, field), std::move(tree));
            }
            if (auto si = search_indexes.find(old_name); si != search_indexes.end()) {
              auto index = std::move(si->second);
              search_indexes.erase(si);
              search_indexes.insert_or_assign(r.new_name, std::move(index));
            }
            if (deferred_search.erase(old_name) > 0) deferred_search.insert(r.new_name);
            // Counts all members, including those whose document could not be read or is not an
            // object and so was not rewritten.
            return ids.size();
          },
          [&](const Op::AlterColumnType& a) -> sql::SqlResult<uint64_t> {
            if (schema_it == schemas.end()) return table_missing(table);
            sql::TableSchema& s = schema_it->second;
            if (!schema_has_column(s, a.name)) return column_missing(a.name, table);
            for (sql::FieldDef& f : s.fields) {
              if (f.name == a.name) f.ty = a.ty;
            }
            // Stored documents keep their values whatever the new type is; only a declared range
            // index is built again, after the schema has the new type.
            if (lists_name(s.indexes.range, a.name)) {
              btree_indexes.erase(BTreeKey(coll_id, a.name));
              build_field_index(table, a.name);
            }
            return 0;
          },
      },
      op.op);
}

void CoreDB::create_table_raw(sql::TableSchema schema) {
  auto it = schemas.find(schema.collection);
  if (it == schemas.end()) {
    // The key needs a string of its own, because the same emplace call moves `schema`, and its
    // `collection` with it.
    std::string name = schema.collection;
    schemas.emplace(std::move(name), std::move(schema));
    return;
  }
  // The indexes declared before stay declared (and built).
  it->second.fields = std::move(schema.fields);
}

// Removes the table's rows one by one, then its indexes and schema, and returns the number of rows
// found at the start. A table without members or schema is no error and gives 0.
uint64_t CoreDB::drop_table_raw(std::string_view table) {
  value_cache.clear();
  const uint64_t coll_id = seahash(table);
  // The keys are gathered before the first removal, since remove_raw would otherwise change the
  // member list under the loop.
  std::vector<std::string> keys;
  if (const MemberList* members = collection_members(coll_id)) {
    keys.reserve(members->size());
    for (NodeId id : *members) {
      if (auto n = nodes.find(id); n != nodes.end()) keys.push_back(n->second.slug);
    }
  }
  // Remembers whether the caller was already deferring builds: if so, the flush further down is
  // left to the caller.
  const bool was_defer = defer_index_builds;
  defer_index_builds = true;
  defer_text_indexes(*this, keys.size(), table);
  for (const std::string& key : keys) {
    if (interrupt::poll(interrupt::kDoc)) break;
    remove_raw(key);
  }
  const std::string name(table);
  search_indexes.erase(name);
  deferred_search.erase(name);
  // Has to precede the erasures below: the journal takes over the trees themselves by move, with a
  // copy of each unkeyed count, and the emptied entries are then erased.
  if (journal_) {
    journal_->schemas(*this);
    for (auto& [key, tree] : btree_indexes) {
      if (key.first != coll_id) continue;
      std::optional<uint64_t> unkeyed;
      if (auto u = btree_unkeyed.find(key); u != btree_unkeyed.end()) unkeyed = u->second;
      journal_->btree_slot(key, std::move(tree), unkeyed);
    }
  }
  absl::erase_if(btree_indexes, [coll_id](const auto& entry) { return entry.first.first == coll_id; });
  absl::erase_if(btree_unkeyed, [coll_id](const auto& entry) { return entry.first.first == coll_id; });
  // The declarations are taken out before the schema goes, so the rebuilds below can still walk
  // them while finding only other tables' declarations in `schemas`.
  std::optional<sql::IndexHint> declared;
  if (auto it = schemas.find(name); it != schemas.end()) {
    declared = std::move(it->second.indexes);
    schemas.erase(it);
  }
  if (!was_defer) flush_deferred_indexes();
  drop_gist_if_undeclared(*this);
  if (declared) {
    // The field-keyed indexes the table declared stay only for the tables
    // that declare them too, as after DROP INDEX.
    for (const std::string& f : declared->fulltext) {
      // A build still waiting for this field is withdrawn, as the line below settles what becomes
      // of an existing index.
      deferred_gin.erase(f);
      if (gin_indexes.contains(f)) rebuild_gin_for_remaining(f);
    }
    for (const std::string& f : declared->bm25) {
      deferred_bm25.erase(f);
      if (bm25_indexes.contains(f)) rebuild_bm25_for_remaining(f);
    }
    for (const std::string& f : declared->vector) {
      if (hnsw_indexes.contains(f)) rebuild_hnsw_for_remaining(f);
    }
  }
  return keys.size();
}

// Returns false when the table has no schema or does not declare such an index, and true once the
// declaration is gone. Indexes shared by field name survive when another table declares them.
bool CoreDB::drop_index_raw(std::string_view table, sql::IndexMethod method, const std::string& field) {
  auto it = schemas.find(as_absl(table));
  if (it == schemas.end()) return false;
  if (journal_) {
    journal_->schemas(*this);
    // The iterator is looked up again after the journal call instead of being carried across it.
    it = schemas.find(as_absl(table));
  }
  sql::IndexHint& h = it->second.indexes;
  // Handled before declared_list, which returns null for this method and is dereferenced below.
  if (method == sql::IndexMethod::kSearch) {
    const size_t before = h.search.size();
    // A declaration goes as a whole when it names the field: with (title, body) and (body)
    // declared, dropping title leaves (body), while dropping body leaves none. The table's index
    // is then erased and the remaining declarations are built again.
    std::erase_if(h.search, [&field](const std::vector<std::string>& fields) { return lists_name(fields, field); });
    if (h.search.size() == before) return false;
    search_indexes.erase(std::string(table));
    rebuild_declared_search_indexes();
    return true;
  }
  if (!remove_all(*declared_list(h, method), field)) return false;
  remove_all(h.gist, field);
  switch (method) {
    case sql::IndexMethod::kBtree:
      if (journal_) {
        // The tree is moved into the journal rather than copied, and the erase below removes the
        // emptied entry. Nothing is recorded when neither a tree nor a count existed.
        const BTreeKey key(seahash(table), field);
        std::optional<BTree> tree;
        std::optional<uint64_t> unkeyed;
        if (auto t = btree_indexes.find(key); t != btree_indexes.end()) tree = std::move(t->second);
        if (auto u = btree_unkeyed.find(key); u != btree_unkeyed.end()) unkeyed = u->second;
        if (tree || unkeyed) journal_->btree_slot(key, std::move(tree), unkeyed);
      }
      btree_indexes.erase(BTreeKey(seahash(table), field));
      btree_unkeyed.erase(BTreeKey(seahash(table), field));
      break;
    case sql::IndexMethod::kGin:
    case sql::IndexMethod::kGist:
      if (gin_indexes.contains(field)) rebuild_gin_for_remaining(field);
      drop_gist_if_undeclared(*this);
      break;
    case sql::IndexMethod::kBm25:
      if (bm25_indexes.contains(field)) rebuild_bm25_for_remaining(field);
      break;
    case sql::IndexMethod::kHnsw:
      if (hnsw_indexes.contains(field)) rebuild_hnsw_for_remaining(field);
      break;
    // A spatial index comes here: removing its declaration above is all that this function does
    // for it.
    default:
      break;
  }
  return true;
}

// With tables a and b both declaring GIN on title, dropping a's leaves the index in place, built
// afresh; dropping b's as well erases it. Callers must remove their own declaration first, or it
// would still count.
void CoreDB::rebuild_gin_for_remaining(const std::string& field) {
  // A field's GIN index answers for every collection: built over all nodes
  // while some schema declares it, as a first build is.
  const bool declared = std::any_of(schemas.begin(), schemas.end(),
                                    [&field](const auto& entry) { return entry.second.indexes.declares_gin(field); });
  if (declared) {
    build_gin_index(field);
  } else {
    gin_indexes.erase(field);
  }
}

void CoreDB::rebuild_hnsw_for_remaining(const std::string& field) {
  const bool declared = std::any_of(schemas.begin(), schemas.end(),
                                    [&field](const auto& entry) { return lists_name(entry.second.indexes.vector, field); });
  // Without a vector store for the field there is nothing to build from, so the graph goes even
  // when a schema still declares it.
  if (!declared || !vector_stores.contains(field)) {
    hnsw_indexes.erase(field);
    return;
  }
  rebuild_hnsw_if_declared(*this, field);
}

}  // namespace velkora::core
