#include "core/index_upkeep.h"

#include <system_error>

namespace velkora::core {
namespace {

// The index layers below are built in later steps; until then no index of
// their kind can be declared, so these points are unreachable.
[[noreturn]] void layer_missing(const std::string& what) {
  fatal("velkora: the " + what + " index layer is not part of this build");
}

}  // namespace

std::unique_ptr<geo::SpatialMeta> extract_spatial_meta(const json::Value&) {
  // Geometry summaries come with the geo layer; until then no node has one.
  return nullptr;
}

void gin_insert_doc(CoreDB&, const std::string& field, NodeId, std::string_view) {
  layer_missing("GIN (" + field + ")");
}

void spatial_grid_insert(CoreDB&, NodeId, const geo::SpatialMeta&) { layer_missing("spatial grid"); }

void CoreDB::spatial_grid_remove(NodeId) {
  if (spatial_grid) layer_missing("spatial grid");
}

void CoreDB::bm25_delete_node(NodeId) {
  if (!bm25_indexes.empty()) layer_missing("BM25");
}

void CoreDB::build_gin_index(const std::string& field) { layer_missing("GIN (" + field + ")"); }

void CoreDB::build_bm25_index(const std::string& field) { layer_missing("BM25 (" + field + ")"); }

void CoreDB::touch_search_index(std::string_view collection) {
  if (collection.empty()) return;
  auto it = schemas.find(absl::string_view(collection.data(), collection.size()));
  if (it == schemas.end() || it->second.indexes.search.empty()) return;
  if (defer_index_builds) {
    deferred_search.emplace(collection);
    return;
  }
  layer_missing("search (" + std::string(collection) + ")");
}

void CoreDB::autocompact_after_write() {
  if (autocompact == 0 || batch_mode || compacting) return;
  if (++write_count < 64) return;
  write_count = 0;
  if (!data_dir) return;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*data_dir / "wal.log", ec);
  if (ec || size <= wal_compact_threshold) return;
  compacting = true;
  (void)compact();
  compacting = false;
}

Status CoreDB::compact() {
  if (!data_dir) return {};
  return Error(ErrorKind::kOther, "compaction is not available in this build yet");
}

void CoreDB::rebuild_spatial_grid() {
  // The grid comes with the geo layer; without it nodes carry no geometry
  // summary and there is nothing to index.
}

void CoreDB::rebuild_declared_bm25_indexes() {
  for (const auto& [name, schema] : schemas) {
    for (const std::string& field : schema.indexes.bm25) build_bm25_index(field);
  }
}

void CoreDB::rebuild_declared_gin_indexes() {
  for (const auto& [name, schema] : schemas) {
    for (const std::string& field : schema.indexes.fulltext) build_gin_index(field);
  }
}

void CoreDB::rebuild_declared_search_indexes() {
  for (const auto& [name, schema] : schemas) {
    if (!schema.indexes.search.empty()) layer_missing("search (" + name + ")");
  }
}

void CoreDB::ensure_vector_store(const std::string& field) {
  if (vector_stores.contains(field)) return;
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
