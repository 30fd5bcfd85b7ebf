// Node removal and vector writes.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "core/core_db.h"
#include "core/index_upkeep.h"
#include "core/undo_journal.h"
#include "util/seahash.h"
#include "vector/hnsw_graph.h"

namespace velkora::core {
namespace {

constexpr size_t kDefaultHnswM = 16;
constexpr size_t kDefaultEfConstruction = 200;

absl::string_view as_absl(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Whether some schema declares a vector index on `field`.
bool declares_vector_index(const CoreDB& db, std::string_view field) {
  // Schemas of all collections count, because vector stores are kept per field, not per
  // collection.
  for (const auto& [name, schema] : db.schemas) {
    for (const std::string& f : schema.indexes.vector) {
      if (f == field) return true;
    }
  }
  return false;
}

}  // namespace

// The log entry is written before anything changes, and also for a key that is not stored: only
// remove_raw looks it up.
void CoreDB::remove(std::string_view key) {
  if (wal) wal_write(storage::wal::WalEntry::Remove{std::string(key)});
  remove_raw(key);
  autocompact_after_write();
}

void CoreDB::remove_raw(std::string_view key) {
  const NodeId id = seahash(key);
  auto it = nodes.find(id);
  // A key that only shares its hash with the stored one removes nothing.
  if (it == nodes.end() || it->second.slug != key) return;
  // The record leaves the map first, but the handle keeps it alive: `old` refers into it until the
  // last step.
  auto handle = nodes.extract(it);
  const NodeData& old = handle.mapped();
  const std::string_view collection = old.collection();

  if (!collection.empty()) {
    const uint64_t coll_id = seahash(collection);
    leave_collection(id, old);
    // The member list stays, possibly empty; an empty collection loses its name.
    if (auto m = coll_members.find(coll_id); m != coll_members.end() && m->second.empty()) {
      // The journal is told before the name goes, while it can still be read; the edges and
      // vectors below follow the same order.
      if (journal_) journal_->coll_name(*this, coll_id);
      coll_names.erase(coll_id);
    }
  }

  if (journal_) journal_->node_edges(*this, id);
  edge_store.remove_node(id);
  spatial_grid_remove(id);
  for (auto& [field, store] : vector_stores) {
    if (journal_) journal_->vector(field, *store, id);
    store->remove(id);
  }
  if (!replaying) hnsw_remove_node(id);
  std::optional<json::Value> before;
  // The old text must be read before payload_dropped, which may rewrite the bytes in memory. That
  // rewrite updates only the offsets of nodes still in the map, and this one has left it.
  if (text_upkeep_reads_before(*this)) before = payload_store.get(old.payload_offset, old.payload_len);
  text_index_upkeep(*this, id, before ? &*before : nullptr, collection, nullptr, std::string_view());
  payload_dropped(old.payload_len);
  // Comes last because it moves the data out from under `old`.
  if (journal_) journal_->node(id, std::move(handle.mapped()));
}

Status CoreDB::put_vector(std::string_view key, std::string_view field, std::vector<float> vec) {
  VK_RETURN_IF_ERROR(storage::check_vector_field_name(field));
  auto existing = vector_stores.find(as_absl(field));
  // A field without a store has no dimension to match yet and passes 0. Both checks run before the
  // log is written, so a refused vector leaves no entry.
  const uint16_t dim = existing != vector_stores.end() ? existing->second->dim() : 0;
  VK_RETURN_IF_ERROR(storage::check_vector(vec, dim));

  // The log entry needs its own copy; without a log there is nothing to copy for.
  if (wal) wal_write(storage::wal::WalEntry::PutVector{std::string(key), std::string(field), vec});

  const NodeId id = seahash(key);
  std::string field_name(field);
  // The store may be created here, so the field is looked up again instead of using `existing`.
  ensure_vector_store(field_name);
  auto st = vector_stores.find(field_name);
  if (st == vector_stores.end() || st->second == nullptr) {
    return Error::other("no vector store for field '" + field_name + "'");
  }
  storage::VectorStore& store = *st->second;
  if (journal_) journal_->vector(field_name, store, id);
  VK_RETURN_IF_ERROR(store.put(id, std::move(vec)));
  store.remap();

  // A graph of the field is kept up to date whether or not a schema still
  // declares it: its nodes hold copies of their vectors.
  if (!hnsw_indexes.contains(field_name) && !declares_vector_index(*this, field)) return {};
  size_t m = kDefaultHnswM;
  size_t ef_construction = kDefaultEfConstruction;
  if (auto p = hnsw_params.find(field_name); p != hnsw_params.end()) {
    // Only the first parameter has a floor: a pair of (1, 100) gives m = 2 and ef_construction =
    // 100.
    m = std::max<size_t>(p->second.first, 2);
    ef_construction = p->second.second;
  }
  hnsw_insert(field_name, id, m, ef_construction);
  return {};
}

// Sorted, so that the order does not hang on the map's; dropped_vectors takes this list for the
// removals a put logs.
std::vector<std::string> CoreDB::vector_fields_of(NodeId id) const {
  std::vector<std::string> fields;
  for (const auto& [field, store] : vector_stores) {
    if (store != nullptr && store->contains(id)) fields.push_back(field);
  }
  std::sort(fields.begin(), fields.end());
  return fields;
}

// Writes no log entry: remove_vector and put log the removal before they call this. False means
// there was no such vector and nothing changed.
bool CoreDB::drop_vector(const std::string& field, NodeId id) {
  auto s = vector_stores.find(field);
  if (s == vector_stores.end() || s->second == nullptr || !s->second->contains(id)) return false;
  if (journal_) journal_->vector(field, *s->second, id);
  s->second->remove(id);
  // Replay leaves the graphs to the opening, which builds them afresh.
  if (replaying) return true;
  if (auto g = hnsw_indexes.find(field); g != hnsw_indexes.end() && g->second != nullptr) {
    // The graph is handed to the journal before it changes. By then the store no longer holds the
    // vector.
    if (journal_) journal_->graph(g->second);
    g->second->remove(id, s->second.get());
  }
  return true;
}

void CoreDB::remove_vector(std::string_view key, const std::string& field) {
  const NodeId id = seahash(key);
  auto s = vector_stores.find(field);
  // The same test as in drop_vector, made first so that removing an absent vector logs nothing.
  if (s == vector_stores.end() || s->second == nullptr || !s->second->contains(id)) return;
  wal_write(storage::wal::WalEntry::RemoveVector{std::string(key), field});
  drop_vector(field, id);
}

// All or nothing: [1, 2.5] gives two floats, while [1, "a"], an empty array and a value that is no
// array give none. Numbers are narrowed to float and may lose digits.
std::optional<std::vector<float>> CoreDB::value_as_f32_vec(const json::Value& v) {
  if (!v.is_array() || v.empty()) return std::nullopt;
  std::vector<float> out;
  out.reserve(v.size());
  for (const json::Value& e : v) {
    if (!json::is_number(e)) return std::nullopt;
    out.push_back(static_cast<float>(json::as_f64(e)));
  }
  return out;
}

}  // namespace velkora::core
