// Opening a compacted database read-only from an object store: the manifest,
// the snapshot, the topology files and the index containers are fetched
// whole and loaded from memory; payloads are read on demand through a block
// cache.
#include "core/core_db.h"
#include "core/snapshot.h"
#include "engine/remote.h"
#include "engine/remote_payloads.h"
#include "storage/field_table.h"
#include "storage/topology.h"

namespace velkora::core {
namespace {

// An object the manifest lists, fetched whole and checked against it.
Result<std::string> fetch_listed(engine::RemoteSync& sync, const engine::Manifest& manifest, std::string_view name) {
  const engine::Segment* seg = manifest.find(name);
  if (seg == nullptr) {
    return Error(ErrorKind::kNotFound, "fetching " + std::string(name) + ": not listed in the manifest");
  }
  return sync.fetch_file(*seg);
}

// A container of count 0 is 12 bytes: a smaller one holds nothing to load.
bool container_listed(const engine::Manifest& manifest, std::string_view name) {
  const engine::Segment* seg = manifest.find(name);
  return seg != nullptr && seg->size > 12;
}

// The first field table copy that the manifest lists, fetches and checks.
std::optional<storage::FieldTable> fetch_field_table(engine::RemoteSync& sync, const engine::Manifest& manifest) {
  for (const char* name : {"field_table.bin", "field_table.bin.1", "field_table.bin.2"}) {
    if (manifest.find(name) == nullptr) continue;
    auto bytes = fetch_listed(sync, manifest, name);
    if (!bytes.ok()) continue;
    if (auto table = storage::FieldTable::from_frame(*bytes)) return table;
  }
  return std::nullopt;
}

Result<storage::TopologyBlob> fetch_topology(engine::RemoteSync& sync, const engine::Manifest& manifest) {
  storage::TopologyBlob blob;
  const std::pair<const char*, std::string*> required[] = {
      {"nodes.bin", &blob.nodes}, {"adj_fwd.bin", &blob.adj_fwd}, {"adj_rev.bin", &blob.adj_rev},
      {"idx.bin", &blob.idx},     {"slugs.bin", &blob.slugs},     {"dict.bin", &blob.dict},
  };
  for (const auto& [name, out] : required) {
    auto bytes = fetch_listed(sync, manifest, name);
    if (!bytes.ok()) {
      Error e = std::move(bytes).error();
      e.message = "fetching " + std::string(name) + ": " + e.message;
      return e;
    }
    *out = std::move(bytes).value();
  }
  // These may be missing: an empty image stands for them.
  const std::pair<const char*, std::string*> optional[] = {
      {"spatial.bin", &blob.spatial}, {"edgemeta.bin", &blob.edgemeta}, {"collections.bin", &blob.collections}};
  for (const auto& [name, out] : optional) {
    if (auto bytes = fetch_listed(sync, manifest, name); bytes.ok()) *out = std::move(bytes).value();
  }
  return blob;
}

}  // namespace

Result<std::unique_ptr<CoreDB>> CoreDB::open_s3(engine::RemoteSync& sync, uint64_t cache_budget_bytes,
                                                const std::optional<std::string>& cache_dir) {
  VK_ASSIGN_OR_RETURN(std::optional<engine::Manifest> listed, sync.get_manifest());
  if (!listed) return Error(ErrorKind::kNotFound, "no manifest found on remote");
  const engine::Manifest& manifest = *listed;

  VK_ASSIGN_OR_RETURN(std::string snapshot_bytes, fetch_listed(sync, manifest, "snapshot.json"));
  VK_ASSIGN_OR_RETURN(Snapshot snapshot, read_snapshot_file(snapshot_bytes));
  snapshot_bytes = std::string();
  const bool topology_in_files = snapshot.topology_in_files;
  // Loading inline payloads would store each one, which a read-only store
  // cannot do: only a compacted database opens from an object store.
  if (!topology_in_files && !snapshot.is_disk_backed && !snapshot.nodes.empty()) {
    return Error::invalid_data(
        "snapshot.json keeps its payloads inline; only a compacted database can be opened from an object store");
  }

  VK_ASSIGN_OR_RETURN(storage::PayloadStore payloads,
                      engine::open_remote_payloads(sync, manifest, cache_budget_bytes, cache_dir));
  auto db = std::make_unique<CoreDB>();
  db->payload_store = std::move(payloads);
  db->read_only = true;
  // Compacted payload records are in the binary document form, which needs
  // the field names.
  if (auto table = fetch_field_table(sync, manifest)) db->payload_store.field_table = std::move(*table);

  SnapshotIndexWork work;
  if (topology_in_files) {
    VK_ASSIGN_OR_RETURN(storage::TopologyBlob blob, fetch_topology(sync, manifest));
    db->load_snapshot_parts(std::move(snapshot), false, &work);
    if (Status st = db->load_topology_blob(blob); !st.ok()) {
      Error e = std::move(st).error();
      e.message = "loading topology files: " + e.message;
      return e;
    }
  } else {
    db->load_snapshot_parts(std::move(snapshot), true, &work);
  }
  db->build_after_snapshot(work);

  // The index containers are loaded from memory; a missing or unreadable
  // one is rebuilt from the payloads.
  bool gin_loaded = false;
  bool search_loaded = false;
  if (container_listed(manifest, "gin.bin")) {
    auto bytes = fetch_listed(sync, manifest, "gin.bin");
    gin_loaded = bytes.ok() && db->load_gin_bytes(*bytes);
  }
  if (container_listed(manifest, "search.bin")) {
    auto bytes = fetch_listed(sync, manifest, "search.bin");
    search_loaded = bytes.ok() && db->load_search_bytes(*bytes);
  }
  db->rebuild_declared_bm25_indexes();
  if (!gin_loaded) db->rebuild_declared_gin_indexes();
  if (!search_loaded) db->rebuild_declared_search_indexes();
  db->rebuild_spatial_grid();
  return db;
}

}  // namespace velkora::core
