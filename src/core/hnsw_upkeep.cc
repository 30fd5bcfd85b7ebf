// The vector graphs of the database: upkeep on single vector writes and
// removals, whole builds from a field's vector store, and graphs read from
// snapshots.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "core/core_db.h"
#include "core/index_upkeep.h"
#include "core/undo_journal.h"
#include "vector/hnsw_graph.h"
#include "util/interrupt.h"

namespace velkora::core {
namespace {

constexpr size_t kDefaultHnswM = 16;
constexpr size_t kDefaultEfConstruction = 200;
// A loaded graph more than one in this many of whose links lead to removed
// nodes is built again.
constexpr size_t kDeadLinksPerRebuild = 20;

}  // namespace

void CoreDB::hnsw_insert(const std::string& field, NodeId id, size_t m, size_t ef_construction) {
  auto store = vector_stores.find(field);
  if (store == vector_stores.end() || store->second == nullptr) return;
  std::shared_ptr<vector::HnswGraph>& graph = hnsw_indexes[field];
  if (graph == nullptr) graph = std::make_shared<vector::HnswGraph>(vector::HnswGraph::with_m(m));
  if (journal_) journal_->graph(graph);
  // A statement that writes many rows tidies the graph once, at its end.
  graph->insert_node(id, *store->second, ef_construction, !defer_index_builds);
}

void CoreDB::hnsw_put_nodes(const std::string& field, std::span<const NodeId> ids) {
  auto graph = hnsw_indexes.find(field);
  auto store = vector_stores.find(field);
  if (graph == hnsw_indexes.end() || graph->second == nullptr) {
    rebuild_hnsw_if_declared(*this, field);
    return;
  }
  if (store == vector_stores.end() || store->second == nullptr) return;
  size_t ef_construction = kDefaultEfConstruction;
  if (auto p = hnsw_params.find(field); p != hnsw_params.end()) ef_construction = p->second.second;
  if (journal_) journal_->graph(graph->second);
  // An id written twice is inserted once, with the vector it ended with.
  absl::flat_hash_set<NodeId> done;
  done.reserve(ids.size());
  for (NodeId id : ids) {
    if (interrupt::poll(interrupt::kStride)) break;
    if (done.insert(id).second) graph->second->insert_node(id, *store->second, ef_construction, !defer_index_builds);
  }
}

void CoreDB::hnsw_remove_node(NodeId id) {
  for (auto& [field, graph] : hnsw_indexes) {
    if (graph == nullptr) continue;
    if (journal_) journal_->graph(graph);
    // The store lends the vectors of nodes the graph holds no copy of to
    // the mending of the lists the node leaves.
    auto store = vector_stores.find(field);
    graph->remove(id, store != vector_stores.end() ? store->second.get() : nullptr, !defer_index_builds);
  }
}

void CoreDB::tidy_hnsw_graphs() {
  for (auto& [field, graph] : hnsw_indexes) {
    auto store = vector_stores.find(field);
    if (graph == nullptr || store == vector_stores.end() || store->second == nullptr) continue;
    if (!graph->tidy_due()) continue;
    if (journal_) journal_->graph(graph);
    graph->tidy_when_due(*store->second);
  }
}

Status CoreDB::build_hnsw_index(const std::string& field, size_t m, size_t ef_construction) {
  auto it = vector_stores.find(field);
  if (it == vector_stores.end() || it->second == nullptr) {
    return Error::other("no vectors stored for field '" + field + "'");
  }
  storage::VectorStore& store = *it->second;
  store.remap();
  std::vector<uint64_t> order;
  order.reserve(store.size());
// GCC cannot see that the store iterator's unused absl iterator is set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  for (const auto& [id, vec] : store.iter()) order.push_back(id);
#pragma GCC diagnostic pop
  auto graph = std::make_shared<vector::HnswGraph>(vector::HnswGraph::build(m, ef_construction, store, order));
  // A stopped build installs nothing.
  if (interrupt::stopped()) return interrupt::error();
  hnsw_indexes[field] = std::move(graph);
  hnsw_params[field] = {m, ef_construction};
  return {};
}

void CoreDB::load_hnsw_graph(const std::string& field, const vector::HnswForm& form, size_t m,
                             size_t ef_construction) {
  if (!form.defect()) {
    storage::VectorStore* store = nullptr;
    if (auto it = vector_stores.find(field); it != vector_stores.end() && it->second != nullptr) {
      store = it->second.get();
      store->remap();
    }
    auto graph = std::make_shared<vector::HnswGraph>(vector::HnswGraph::from_form(form, store));
    // Graphs are written without their links to removed nodes. One read
    // with many of them was saved by a build that took nodes out without
    // mending the lists they left, and misses what a build finds: past one
    // link in kDeadLinksPerRebuild it is built again.
    const auto lost_many = [&] {
      const vector::HnswGraph::LinkCount links = graph->count_links(*store);
      return links.dead * kDeadLinksPerRebuild > links.all;
    };
    if (store == nullptr || !lost_many()) {
      if (store != nullptr) graph->reach_every_node(*store);
      hnsw_indexes[field] = std::move(graph);
      hnsw_params[field] = {m, ef_construction};
      return;
    }
  }
  // A damaged graph is never searched: it is built again from the vectors,
  // or left out when the field has none.
  hnsw_indexes.erase(field);
  (void)build_hnsw_index(field, m, ef_construction);
}

void CoreDB::rebuild_declared_hnsw_indexes() {
  std::vector<std::string> fields;
  absl::flat_hash_set<std::string> seen;
  for (const auto& [name, schema] : schemas) {
    for (const std::string& field : schema.indexes.vector) {
      if (seen.insert(field).second) fields.push_back(field);
    }
  }
  // A graph kept for a field that no schema declares any more is kept
  // current as well: built again from the same vectors.
  for (const auto& [field, graph] : hnsw_indexes) {
    if (graph != nullptr && seen.insert(field).second) fields.push_back(field);
  }
  for (const std::string& field : fields) {
    size_t m = kDefaultHnswM;
    size_t ef_construction = kDefaultEfConstruction;
    if (auto p = hnsw_params.find(field); p != hnsw_params.end()) std::tie(m, ef_construction) = p->second;
    // A field without vectors ends up without a graph.
    (void)build_hnsw_index(field, m, ef_construction);
  }
}

}  // namespace velkora::core
