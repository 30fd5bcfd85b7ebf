#include "core/index_upkeep.h"

#include <algorithm>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "core/undo_journal.h"
#include "geo/geometry.h"
#include "geo/spatial_grid.h"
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

void spatial_grid_insert(CoreDB& db, NodeId id, const geo::SpatialMeta& meta) {
  db.spatial_grid->insert_into_cells(id, meta);
  db.spatial_grid->set_meta(id, meta);
}

void CoreDB::spatial_grid_remove(NodeId id) {
  if (spatial_grid) spatial_grid->remove(id);
}

void CoreDB::node_rewritten(NodeId id, const json::Value& parsed) {
  auto node = nodes.find(id);
  if (node == nodes.end()) return;
  std::unique_ptr<geo::SpatialMeta> spatial = extract_spatial_meta(parsed);
  if (journal_ && (spatial || node->second.spatial_meta)) {
    // The summary changes in place: the journal keeps the record as it was.
    const NodeData& cur = node->second;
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
    spatial_grid_remove(id);
    if (node->second.spatial_meta) spatial_grid_insert(*this, id, *node->second.spatial_meta);
  }
  text_index_store(*this, id, parsed);
  bm25_store_node(id, parsed);
}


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
      const json::Value* v = nullptr;
      if (payload && payload->is_object()) {
        auto m = payload->find(field);
        if (m != payload->end()) v = &*m;
      }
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
  if (defer_index_builds) {
    deferred_search.emplace(collection);
    return;
  }
  rebuild_search_for_collection(collection);
}

void CoreDB::autocompact_after_write() {
  if (autocompact == 0 || batch_mode || compacting) return;
  if (++write_count < 64) return;
  write_count = 0;
  if (!data_dir) return;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*data_dir / "wal.log", ec);
  if (ec || size <= wal_compact_threshold) return;
  // Housekeeping behind a write that has taken effect: never stopped.
  interrupt::Hold hold;
  compacting = true;
  (void)compact();
  compacting = false;
}

void CoreDB::rebuild_spatial_grid() {
  std::vector<std::pair<uint64_t, geo::SpatialMeta>> pairs;
  for (const auto& [id, node] : nodes) {
    if (node.spatial_meta) pairs.emplace_back(id, *node.spatial_meta);
  }
  spatial_grid = std::make_shared<geo::SpatialGrid>(geo::SpatialGrid::build(pairs));
}

void CoreDB::rebuild_declared_gin_indexes() {
  std::vector<std::string> fields;
  for (const auto& [name, schema] : schemas) {
    for (const std::string& f : schema.indexes.fulltext) {
      if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
    }
  }
  for (const std::string& f : fields) build_gin_index(f);
}

void CoreDB::rebuild_declared_search_indexes() {
  std::vector<std::pair<std::string, std::vector<std::string>>> builds;
  for (const auto& [name, schema] : schemas) {
    for (const std::vector<std::string>& fields : schema.indexes.search) builds.emplace_back(schema.collection, fields);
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
      return;
    case M::kBm25:
      for (const std::string& f : fields) db.build_bm25_index(f);
      return;
    case M::kSpatial:
      db.rebuild_spatial_grid();
      return;
    case M::kHnsw:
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
  if (auto p = db.hnsw_params.find(field); p != db.hnsw_params.end()) std::tie(m, ef_construction) = p->second;
  // A field without vectors stays declared, without a graph.
  (void)db.build_hnsw_index(field, m, ef_construction);
}

void CoreDB::ensure_vector_store(const std::string& field) {
  if (vector_stores.contains(field)) return;
  if (journal_) {
    std::error_code ec;
    const bool file_existed =
        data_dir && std::filesystem::exists(*data_dir / ("vectors_" + field + ".bin"), ec);
    journal_->store_created(field, file_existed);
  }
  if (data_dir) {
    auto disk = storage::VectorStore::open_disk(*data_dir, field);
    if (disk.ok()) {
      vector_stores.emplace(field, std::make_unique<storage::VectorStore>(std::move(disk).value()));
      return;
    }
  }
  vector_stores.emplace(field, std::make_unique<storage::VectorStore>());
}

}  // namespace velkora::core
