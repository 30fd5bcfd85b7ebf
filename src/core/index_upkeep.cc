/*
 * Keeps the secondary indexes in step with node writes and builds them from the stored documents.
 * A rewritten node first gets its spatial summary and grid entry renewed, then its old and new
 * documents go to the text indexes. When a statement or a replay writes many rows, text indexes
 * are instead named in the deferred sets of CoreDB, and one later build replaces the upkeep row by
 * row. Where a journal is active, the functions here that use it hand over the old state before
 * the new one is put in place.
 */
#include "core/index_upkeep.h"

#include <algorithm>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "bm25/index.h"
#include "core/undo_journal.h"
#include "geo/geometry.h"
#include "geo/spatial_grid.h"
#include "search/search_index.h"
#include "text_index/gin.h"
#include "util/interrupt.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {


}  // namespace

std::unique_ptr<geo::SpatialMeta> extract_spatial_meta(const json::Value& payload) {
  std::optional<geo::SpatialMeta> meta = geo::extract_spatial_meta(payload);
  if (!meta) return nullptr;
  return std::make_unique<geo::SpatialMeta>(*meta);
}

// A node without a collection belongs to group 0. Single inserts and the full rebuild both take
// the group from here, so they agree on it.
uint64_t spatial_group(std::string_view collection) { return collection.empty() ? 0 : seahash(collection); }

void spatial_grid_insert(CoreDB& db, NodeId id, const NodeData& node) {
  // The node must already be in db.nodes, as its position there is part of the entry.
  db.spatial_grid->upsert(id, *node.spatial_meta, spatial_group(node.collection()), node.member_slot,
                          db.nodes.position(id));
  // A new object rather than a change in place: a unit that is undone puts
  // back the grid it began with.
  if (db.spatial_grid->due_for_rebuild()) {
    db.spatial_grid = std::make_shared<geo::SpatialGrid>(db.spatial_grid->rebuilt());
  }
}

void CoreDB::spatial_grid_remove(NodeId id) {
  if (spatial_grid) spatial_grid->remove(id);
}

// A single index outside its deferred set is enough for true. GiST does not count, because
// gist_store and gist_remove take no earlier document.
bool text_upkeep_reads_before(const CoreDB& db) {
  for (const auto& [field, index] : db.gin_indexes) {
    if (!db.deferred_gin.contains(field)) return true;
  }
  for (const auto& [field, index] : db.bm25_indexes) {
    if (!db.deferred_bm25.contains(field)) return true;
  }
  for (const auto& [name, index] : db.search_indexes) {
    if (!db.deferred_search.contains(name)) return true;
  }
  return false;
}

void text_index_upkeep(CoreDB& db, NodeId id, const json::Value* before, std::string_view coll_before,
                       const json::Value* after, std::string_view coll_after) {
  // Counting comes first: the write that crosses the threshold fills the deferred sets before the
  // upkeep calls below, so it is already left to the later build.
  if (db.replaying) count_replayed_write(db);
  if (after != nullptr) {
    gist_store(db, id, *after);
  } else {
    gist_remove(db, id);
  }
  gin_upkeep(db, id, before, after);
  bm25_upkeep(db, id, before, after);
  search_upkeep(db, id, before, coll_before, after, coll_after);
}

MissingBuilt build_missing_text_indexes(CoreDB& db) {
  MissingBuilt built;
  std::vector<std::string> gin, bm25, search;
  // Several schemas can declare the same field, and the index maps do not change until the loops
  // below, so `contains` alone would let a name in twice.
  auto add_once = [](std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  };
  for (const auto& [name, schema] : db.schemas) {
    for (const std::string& f : schema.indexes.fulltext) {
      if (!db.gin_indexes.contains(f) && schema.indexes.declares_gin(f)) add_once(gin, f);
    }
    for (const std::string& f : schema.indexes.bm25) {
      if (!db.bm25_indexes.contains(f)) add_once(bm25, f);
    }
    if (!schema.indexes.search.empty() && !db.search_indexes.contains(schema.collection)) {
      add_once(search, schema.collection);
    }
  }
  // The builds start only once the names are gathered, so no build runs while the schemas are
  // being iterated.
  for (const std::string& f : gin) db.build_gin_index(f);
  for (const std::string& f : bm25) db.build_bm25_index(f);
  for (const std::string& c : search) db.rebuild_search_for_collection(c);
  built.gin = !gin.empty();
  built.search = !search.empty();
  return built;
}

void defer_declared_text_index(CoreDB& db, std::string_view collection, sql::IndexMethod method,
                               const std::vector<std::string>& fields) {
  switch (method) {
    case sql::IndexMethod::kGin:
    case sql::IndexMethod::kGist:
      // A member declared with gist last loses its GIN index.
      db.deferred_gin.insert(fields.begin(), fields.end());
      return;
    case sql::IndexMethod::kBm25:
      db.deferred_bm25.insert(fields.begin(), fields.end());
      return;
    case sql::IndexMethod::kSearch:
      // Search indexes are marked by collection and the others by field, so `fields` plays no part
      // here.
      db.deferred_search.emplace(collection);
      return;
    default:
      return;
  }
}

void count_replayed_write(CoreDB& db) {
  // The counter moves only while the flag is unset. With 1000 nodes the 100th write gives 1000 <=
  // 1000 and returns; the 101st gives 1010 and marks the indexes.
  if (db.replay_text_deferred || ++db.replayed_node_writes * 10 <= db.nodes.size()) return;
  db.replay_text_deferred = true;
  // Only indexes that exist at this moment are marked. One declared later in the replay is marked
  // through defer_declared_text_index.
  for (const auto& [field, index] : db.gin_indexes) db.deferred_gin.insert(field);
  for (const auto& [field, index] : db.bm25_indexes) db.deferred_bm25.insert(field);
  for (const auto& [name, index] : db.search_indexes) db.deferred_search.insert(name);
}

bool defer_text_indexes(CoreDB& db, size_t rows, std::string_view collection) {
  // A rebuild reads every document once; upkeep row by row costs about as
  // much per row as the rebuild does per document, and more past a tenth.
  auto cheaper = [rows](uint64_t held) { return rows * 10 > held; };
  // Becomes true only for a name newly put in a set, so a call that finds everything marked
  // already returns false.
  bool marked = false;
  for (const auto& [field, index] : db.gin_indexes) {
    // The insert stands left of `||` so that it runs even when `marked` is already true. For an
    // index of 1000 documents, 100 rows leave it to upkeep and 101 mark it; an empty index is
    // marked by a single row.
    if (index != nullptr && cheaper(index->doc_count())) marked = db.deferred_gin.insert(field).second || marked;
  }
  for (const auto& [field, index] : db.bm25_indexes) {
    if (index != nullptr && cheaper(index->doc_count())) marked = db.deferred_bm25.insert(field).second || marked;
  }
  for (const auto& [name, index] : db.search_indexes) {
    // GIN and BM25 indexes are keyed by field alone, so the collection can narrow down only the
    // search indexes.
    if (index == nullptr || (!collection.empty() && name != collection)) continue;
    if (cheaper(index->doc_count())) marked = db.deferred_search.insert(name).second || marked;
  }
  return marked;
}

// `parsed` is the new document and `before` the old one. An id without a record is passed over
// silently.
void CoreDB::node_rewritten(NodeId id, const json::Value* before, const json::Value& parsed, bool texts_changed) {
  auto node = nodes.find(id);
  if (node == nodes.end()) return;
  std::unique_ptr<geo::SpatialMeta> spatial = extract_spatial_meta(parsed);
  // When neither the old nor the new document has geometry, the summary does not change and the
  // journal needs no copy.
  if (journal_ && (spatial || node->second.spatial_meta)) {
    // The summary changes in place: the journal keeps the record as it was.
    const NodeData& cur = node->second;
    // Inside this block the name hides the parameter `before`, which the text upkeep below still
    // uses. The record is copied member by member, so a member added to NodeData has to be added
    // here too, or undoing would lose it.
    NodeData before;
    before.slug = cur.slug;
    before.coll = cur.coll;
    before.payload_offset = cur.payload_offset;
    before.payload_len = cur.payload_len;
    before.member_slot = cur.member_slot;
    if (cur.spatial_meta) before.spatial_meta = std::make_unique<geo::SpatialMeta>(*cur.spatial_meta);
    journal_->node(id, std::move(before));
  }
  node->second.spatial_meta = std::move(spatial);
  if (spatial_grid) {
    // The old entry goes first, so a document that lost its geometry leaves nothing in the grid.
    // The insert reads the summary from the record, which is why the record was updated above.
    spatial_grid_remove(id);
    if (node->second.spatial_meta) spatial_grid_insert(*this, id, node->second);
  }
  // With unchanged texts GIN, BM25 and search are left alone, while the GiST entries are still
  // replaced. A rewrite keeps the node in its collection, so the same one is passed for both
  // sides.
  if (texts_changed) {
    text_index_upkeep(*this, id, before, node->second.collection(), &parsed, node->second.collection());
  } else {
    gist_store(*this, id, parsed);
  }
}


// Builds the whole tree aside and then swaps it in. A collection without members still gets an
// empty tree and a count of 0.
void CoreDB::build_field_index(std::string_view collection, const std::string& field) {
  const uint64_t coll_id = seahash(collection);
  BTree tree;
  uint64_t unkeyed = 0;
  if (const core::MemberList* members = collection_members(coll_id)) {
    const json::Value null_value(nullptr);
    for (NodeId id : *members) {
      // A stopped build installs nothing.
      if (interrupt::poll(interrupt::kDoc)) return;
      auto node = nodes.find(id);
      if (node == nodes.end()) continue;
      const std::optional<json::Value> payload =
          payload_store.get(node->second.payload_offset, node->second.payload_len);
      // `v` points into `payload` and is good only within this round. It stays null for an
      // unreadable payload, one that is no object or one without the field, and all three are
      // keyed as JSON null.
      const json::Value* v = nullptr;
      if (payload && payload->is_object()) {
        auto m = payload->find(field);
        if (m != payload->end()) v = &*m;
      }
      // Each member with a record ends up either in the tree or in `unkeyed`, so the two together
      // account for them all.
      if (auto key = FieldKey::from_json(v ? *v : null_value)) {
        tree[std::move(*key)].push_back(id);
      } else {
        ++unkeyed;
      }
    }
  }
  if (journal_) {
    const BTreeKey key(coll_id, field);
    std::optional<BTree> old_tree;
    std::optional<uint64_t> old_unkeyed;
    // Moving the old tree out leaves an emptied one in the map until insert_or_assign below
    // replaces it, so nothing may return or read the slot in between. An optional left empty tells
    // the journal that there was no entry.
    if (auto t = btree_indexes.find(key); t != btree_indexes.end()) old_tree = std::move(t->second);
    if (auto u = btree_unkeyed.find(key); u != btree_unkeyed.end()) old_unkeyed = u->second;
    journal_->btree_slot(key, std::move(old_tree), old_unkeyed);
  }
  btree_indexes.insert_or_assign(BTreeKey(coll_id, field), std::move(tree));
  btree_unkeyed.insert_or_assign(BTreeKey(coll_id, field), unkeyed);
  record_index_version("btree", field, 1);
}

void CoreDB::touch_search_index(std::string_view collection) {
  if (collection.empty()) return;
  auto it = schemas.find(absl::string_view(collection.data(), collection.size()));
  if (it == schemas.end() || it->second.indexes.search.empty()) return;
  // While builds are deferred only the name is noted, so repeated touches of a collection cost one
  // set entry.
  if (defer_index_builds) {
    deferred_search.emplace(collection);
    return;
  }
  rebuild_search_for_collection(collection);
}

void CoreDB::rebuild_spatial_grid() {
  // The four lists run in parallel: entry i of each describes the same node, so they must be
  // filled together.
  std::vector<std::pair<uint64_t, geo::SpatialMeta>> pairs;
  std::vector<uint64_t> groups;
  std::vector<uint32_t> slots;
  std::vector<uint32_t> records;
  uint32_t record = 0;
  for (const auto& [id, node] : nodes) {
    // Counted before the skip, so nodes without geometry take a position too. If the first node
    // has none and the second has, the second is recorded as 1.
    ++record;
    if (!node.spatial_meta) continue;
    pairs.emplace_back(id, *node.spatial_meta);
    groups.push_back(spatial_group(node.collection()));
    slots.push_back(node.member_slot);
    records.push_back(record - 1);
  }
  // A grid is installed even when no node has geometry, and from then on node_rewritten keeps it
  // up.
  spatial_grid = std::make_shared<geo::SpatialGrid>(geo::SpatialGrid::build(pairs, groups, slots, records));
}

// Unlike build_missing_text_indexes, this also builds fields that already have an index. A field
// declared by several schemas is built once.
void CoreDB::rebuild_declared_gin_indexes() {
  std::vector<std::string> fields;
  for (const auto& [name, schema] : schemas) {
    for (const std::string& f : schema.indexes.fulltext) {
      if (schema.indexes.declares_gin(f) && std::find(fields.begin(), fields.end(), f) == fields.end()) {
        fields.push_back(f);
      }
    }
  }
  for (const std::string& f : fields) build_gin_index(f);
}

void CoreDB::rebuild_declared_search_indexes() {
  std::vector<std::pair<std::string, std::vector<std::string>>> builds;
  for (const auto& [name, schema] : schemas) {
    // A collection has one search index, so the last declaration decides its fields. They are
    // copied so that the builds run after the walk over the schemas.
    if (!schema.indexes.search.empty()) builds.emplace_back(schema.collection, schema.indexes.search.back());
  }
  for (const auto& [collection, fields] : builds) build_search_index(collection, fields);
}

void build_declared_index(CoreDB& db, std::string_view collection, sql::IndexMethod method,
                          const std::vector<std::string>& fields) {
  using M = sql::IndexMethod;
  switch (method) {
    case M::kBtree:
    case M::kHash:
      for (const std::string& f : fields) db.build_field_index(collection, f);
      return;
    case M::kGin:
      for (const std::string& f : fields) db.build_gin_index(f);
      return;
    case M::kGist:
      db.rebuild_text_indexes();
      // A member declared with gist last has no GIN index of its own.
      for (const std::string& f : fields) {
        if (db.gin_indexes.contains(f)) db.rebuild_gin_for_remaining(f);
      }
      return;
    case M::kBm25:
      for (const std::string& f : fields) db.build_bm25_index(f);
      return;
    case M::kSpatial:
      db.rebuild_spatial_grid();
      return;
    case M::kHnsw:
      // The declaration must already be in the schemas at this point, or rebuild_hnsw_if_declared
      // finds none and builds nothing.
      for (const std::string& f : fields) rebuild_hnsw_if_declared(db, f);
      return;
    case M::kSearch:
      db.build_search_index(collection, fields);
      return;
  }
}

void rebuild_hnsw_if_declared(CoreDB& db, const std::string& field) {
  bool declared = false;
  for (const auto& [name, schema] : db.schemas) {
    const auto& v = schema.indexes.vector;
    declared = declared || std::find(v.begin(), v.end(), field) != v.end();
  }
  if (!declared) return;
  size_t m = 16;
  size_t ef_construction = 200;
  // The recorded pair is held in the order m, ef_construction and replaces both defaults at once.
  if (auto p = db.hnsw_params.find(field); p != db.hnsw_params.end()) std::tie(m, ef_construction) = p->second;
  // A field without vectors stays declared, without a graph.
  (void)db.build_hnsw_index(field, m, ef_construction);
}

// Empty when the directory has no stamp.
std::string CoreDB::vectors_head() const {
  return dir_stamp ? storage::stamped_head(storage::kVectorsHeadMagic, *dir_stamp) : std::string();
}

void CoreDB::ensure_vector_store(const std::string& field) {
  if (vector_stores.contains(field)) return;
  // Whether the file exists is asked before open_disk_at works on it. An error from that question
  // counts as no file instead of throwing.
  if (journal_) {
    std::error_code ec;
    const bool file_existed =
        data_dir && std::filesystem::exists(*data_dir / ("vectors_" + field + ".bin"), ec);
    journal_->store_created(field, file_existed);
  }
  if (data_dir) {
    // A field without a store holds no vector, whatever its file may still
    // hold: the store starts empty, behind a head naming the directory.
    // While replaying, its records are held until the opening settles the
    // file; otherwise the file is cut now.
    auto disk = storage::VectorStore::open_disk_at(*data_dir, field, 0, 0, {}, vectors_head());
    // While replaying, the short circuit skips settle.
    if (disk.ok() && (replaying || disk->settle().ok())) {
      vector_stores.emplace(field, std::make_unique<storage::VectorStore>(std::move(disk).value()));
      return;
    }
  }
  // Reached without a data directory, or when the disk store could not be opened or settled. The
  // field then gets a store in memory, so it has an entry in vector_stores either way.
  vector_stores.emplace(field, std::make_unique<storage::VectorStore>());
}

}  // namespace velkora::core
