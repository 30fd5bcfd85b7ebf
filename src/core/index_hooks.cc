// Per-node upkeep of the secondary indexes. The calls into each index go
// where marked; the index types arrive with the index layer.
#include "core/core_db.h"

namespace velkora::core {

void CoreDB::spatial_grid_remove(NodeId id) {
  if (!spatial_grid) return;
  (void)id;  // SpatialGrid::remove(id)
}

void CoreDB::hnsw_remove_node(NodeId id) {
  for (auto& [field, graph] : hnsw_indexes) {
    (void)graph;
    (void)id;  // HnswGraph::remove(id)
  }
}

void CoreDB::bm25_delete_node(NodeId id) {
  for (auto& [field, index] : bm25_indexes) {
    (void)index;
    (void)id;  // Bm25Index::delete(id)
  }
}

void CoreDB::hnsw_insert(const std::string& field, NodeId id, size_t m, size_t ef_construction) {
  auto it = hnsw_indexes.find(field);
  if (it == hnsw_indexes.end()) {
    // Register a new empty HnswGraph(m, 2 * m, 1 / ln m) under `field` here.
    (void)m;
    return;
  }
  (void)id;
  (void)ef_construction;  // HnswGraph::insert_node(id, *vector_stores[field], ef_construction)
}

}  // namespace velkora::core
