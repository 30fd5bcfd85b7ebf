// Opening a compacted database read-only from an object store: the manifest,
// the snapshot, the topology files, the vector files and the index
// containers are fetched whole and loaded from memory; payloads are read on
// demand through a block cache.
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

#include "core/core_db.h"
#include "core/index_upkeep.h"
#include "core/record_check.h"
#include "core/saved_cells.h"
#include "core/snapshot.h"
#include "core/topology_files.h"
#include "engine/payload_sums.h"
#include "engine/remote.h"
#include "engine/remote_payloads.h"
#include "storage/field_table.h"
#include "storage/topology.h"
#include "storage/vector_store.h"
#include "util/coding.h"
#include "util/crc32.h"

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

// The stamps the objects must carry: those the manifest lists; for a
// manifest without identity (one a producer wrote itself, or of an older
// build) the snapshot's, which the manifest lists with its CRC-32.
struct RemoteStamps {
  const engine::Manifest& manifest;
  std::optional<storage::DirStamp> snapshot;

  std::optional<storage::DirStamp> of(std::string_view name) const {
    return manifest.identity ? manifest.stamp_of(name) : snapshot;
  }
  std::optional<storage::DirStamp> directory() const { return manifest.identity ? manifest.stamp() : snapshot; }
  std::string_view authority() const { return manifest.identity ? "manifest.json" : "snapshot.json"; }
};

// The refusal of an object that belongs to another directory or generation
// than the expected one.
Error foreign_object(std::string_view name, const std::optional<storage::DirStamp>& found,
                     const RemoteStamps& stamps) {
  return Error::invalid_data(std::string(name) + " belongs to " + storage::describe_owner(found) + ", but " +
                             std::string(stamps.authority()) + " to " + storage::describe_owner(stamps.of(name)) +
                             "; the object is not this database's own");
}

// A container is taken only when its mark, if any, names the directory and
// generation (the compaction marks it with the state its files hold); an
// unmarked one only for a database without identity.
bool container_of(const RemoteStamps& stamps, std::string_view bytes) {
  const std::optional<CoreDB::ContainerMark> mark = CoreDB::container_mark(bytes);
  return (mark ? mark->stamp : std::nullopt) == stamps.directory();
}

// A container of count 0 is 12 bytes: a smaller one holds nothing to load.
bool container_listed(const engine::Manifest& manifest, std::string_view name) {
  const engine::Segment* seg = manifest.find(name);
  return seg != nullptr && seg->size > 12;
}

// The first field table copy that the manifest lists, fetches and checks;
// none when no copy is listed. Listed copies that all fail are an error:
// binary payload records cannot be read without the table.
Result<std::optional<storage::FieldTable>> fetch_field_table(engine::RemoteSync& sync,
                                                             const engine::Manifest& manifest,
                                                             const RemoteStamps& stamps) {
  std::optional<Error> failed;
  for (const char* name : {"field_table.bin", "field_table.bin.1", "field_table.bin.2"}) {
    if (manifest.find(name) == nullptr) continue;
    auto bytes = fetch_listed(sync, manifest, name);
    if (!bytes.ok()) {
      failed = std::move(bytes).error();
      continue;
    }
    if (auto table = storage::FieldTable::from_frame(*bytes)) {
      const std::optional<storage::DirStamp> found = storage::FieldTable::frame_stamp(*bytes);
      if (found != stamps.of(name)) return foreign_object(name, found, stamps);
      return std::optional(std::move(*table));
    }
    failed = Error::invalid_data("reading " + std::string(name) + ": not a field table");
  }
  if (failed) return *failed;
  return std::optional<storage::FieldTable>();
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
  // These may be missing: an empty image stands for one the manifest does
  // not list. One it lists must be read.
  const std::pair<const char*, std::string*> optional[] = {
      {"spatial.bin", &blob.spatial}, {"edgemeta.bin", &blob.edgemeta}, {"collections.bin", &blob.collections}};
  for (const auto& [name, out] : optional) {
    if (manifest.find(name) == nullptr) continue;
    VK_ASSIGN_OR_RETURN(*out, fetch_listed(sync, manifest, name));
  }
  return blob;
}

// Under a manifest without identity (a producer's), which lists each
// object alone: the topology images are those the snapshot was written
// with, as its list of files names them.
Status check_topology_listed(const storage::TopologyBlob& blob, const std::vector<engine::Segment>& files) {
  const auto images = topology_images(blob);
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string_view name = kTopologyFileNames[i];
    const auto seg = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.name == name; });
    if (seg == files.end()) continue;
    if (images[i]->size() != seg->size || !engine::sum_matches(*images[i], seg->crc32)) {
      return Error::invalid_data(std::string(name) + " is not the object snapshot.json was written with (its size "
                                 "or CRC-32 differs from those it lists); the object is not this database's own");
    }
  }
  return {};
}

// A memory store of the records of a fetched vectors_<field>.bin, read as
// the directory opening reads the file: the scan ends at a record of
// dimension 0, of another dimension than the first, or cut short; a later
// record of an id supersedes the earlier ones, and the ids the snapshot
// names as removed hold none.
storage::VectorStore vectors_from_bytes(std::string_view bytes, uint64_t start, std::span<const uint64_t> dropped) {
  storage::VectorStore store;
  uint16_t dim = 0;
  uint64_t off = std::min<uint64_t>(start, bytes.size());
  while (bytes.size() - off >= storage::kVectorRecordHeaderLen) {
    const char* h = bytes.data() + off;
    const uint64_t id = load_u64(h);
    const uint16_t d = load_u16(h + 8);
    if (d == 0 || (dim != 0 && d != dim)) break;
    dim = d;
    const uint64_t rec = storage::kVectorRecordHeaderLen + 4 * uint64_t{d};
    if (rec > bytes.size() - off) break;
    std::vector<float> vec(d);
    std::memcpy(vec.data(), h + storage::kVectorRecordHeaderLen, 4 * size_t{d});
    // Only finite vectors are ever written; anything else is left out.
    (void)store.put(id, std::move(vec));
    off += rec;
  }
  for (uint64_t id : dropped) store.remove(id);
  return store;
}

// Every vectors_<field>.bin the manifest lists, as memory stores. Those the
// snapshot lists as stamped must name the directory and generation.
Status fetch_vector_files(engine::RemoteSync& sync, const engine::Manifest& manifest, CoreDB& db,
                          const absl::flat_hash_set<std::string>& stamped,
                          const absl::flat_hash_map<std::string, std::vector<uint64_t>>& dropped,
                          const RemoteStamps& stamps) {
  for (const engine::Segment& seg : manifest.segments) {
    const std::string& name = seg.name;
    if (name.size() < 13 || !name.starts_with("vectors_") || !name.ends_with(".bin")) continue;
    const std::string field = name.substr(8, name.size() - 12);
    if (!storage::check_vector_field_name(field).ok() || db.vector_stores.contains(field)) continue;
    VK_ASSIGN_OR_RETURN(std::string bytes, sync.fetch_file(seg));
    uint64_t start = 0;
    if (stamped.contains(field)) {
      const std::optional<storage::DirStamp> found = storage::read_stamped_head(bytes, storage::kVectorsHeadMagic);
      if (found != stamps.of(name)) return foreign_object(name, found, stamps);
      if (found) start = storage::stamped_head_len(storage::kVectorsHeadMagic, *found);
    }
    const auto removed = dropped.find(field);
    db.vector_stores.emplace(
        field, std::make_unique<storage::VectorStore>(vectors_from_bytes(
                   bytes, start, removed != dropped.end() ? std::span(removed->second) : std::span<const uint64_t>())));
  }
  return {};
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
  const bool has_vector_files = snapshot.has_vector_files;
  absl::flat_hash_set<std::string> stamped_vectors;
  absl::flat_hash_map<std::string, std::vector<uint64_t>> dropped_vectors;
  if (snapshot.vector_files) {
    for (SnapVectorFile& f : *snapshot.vector_files) {
      if (f.stamped) stamped_vectors.insert(f.field);
      if (!f.dropped.empty()) dropped_vectors.emplace(f.field, std::move(f.dropped));
    }
  }
  // Loading inline payloads would store each one, which a read-only store
  // cannot do: only a compacted database opens from an object store.
  if (!topology_in_files && !snapshot.is_disk_backed && !snapshot.nodes.empty()) {
    return Error::invalid_data(
        "snapshot.json keeps its payloads inline; only a compacted database can be opened from an object store");
  }

  // The block checksums, when the compaction that wrote the files made
  // them: every payload block is then checked against them.
  std::optional<engine::PayloadSums> sums;
  // A generation with a salt always lists them: without, nothing would
  // tell its payloads from those of another copy of the directory.
  if (manifest.salt != 0 && manifest.find(engine::kPayloadSumsFile) == nullptr &&
      manifest.find("payloads.bin") != nullptr) {
    return Error::invalid_data("manifest.json lists payloads.bin without " + std::string(engine::kPayloadSumsFile) +
                               ", which every generation of its build writes; the objects are not one upload of "
                               "the directory");
  }
  if (manifest.find(engine::kPayloadSumsFile) != nullptr) {
    VK_ASSIGN_OR_RETURN(std::string bytes, fetch_listed(sync, manifest, engine::kPayloadSumsFile));
    VK_ASSIGN_OR_RETURN(sums, engine::PayloadSums::decode(bytes));
  }
  const bool blocks_checked = sums.has_value();
  const RemoteStamps stamps{manifest, snapshot.stamp};
  if (snapshot.stamp != stamps.of("snapshot.json")) return foreign_object("snapshot.json", snapshot.stamp, stamps);
  // Nothing is answered from a payloads.bin of another directory or
  // generation: its head names them.
  std::string head;
  VK_ASSIGN_OR_RETURN(storage::PayloadStore payloads,
                      engine::open_remote_payloads(sync, manifest, cache_budget_bytes, cache_dir, std::move(sums),
                                                   stamps.directory() ? &head : nullptr));
  if (stamps.directory()) {
    const std::optional<storage::DirStamp> found = storage::read_stamped_head(head, storage::kPayloadsHeadMagic);
    if (found != stamps.of("payloads.bin")) return foreign_object("payloads.bin", found, stamps);
  }
  auto db = std::make_unique<CoreDB>();
  db->payload_store = std::move(payloads);
  db->read_only = true;
  db->dir_stamp = stamps.directory();
  // Compacted payload records are in the binary document form, which needs
  // the field names.
  VK_ASSIGN_OR_RETURN(std::optional<storage::FieldTable> table, fetch_field_table(sync, manifest, stamps));
  if (table) db->payload_store.field_table = std::move(*table);

  SnapshotIndexWork work;
  if (topology_in_files) {
    VK_ASSIGN_OR_RETURN(storage::TopologyBlob blob, fetch_topology(sync, manifest));
    if (!manifest.identity && snapshot.files) VK_RETURN_IF_ERROR(check_topology_listed(blob, *snapshot.files));
    db->load_snapshot_parts(std::move(snapshot), false, &work);
    if (Status st = db->load_topology_blob(blob); !st.ok()) {
      Error e = std::move(st).error();
      e.message = "loading topology files: " + e.message;
      return e;
    }
    // The cells and key lists the compaction saved; without them both are
    // made from the records when a query first needs them.
    if (manifest.find(kCellsFile) != nullptr) {
      if (auto bytes = fetch_listed(sync, manifest, kCellsFile); bytes.ok()) {
        (void)load_saved_cells(*db, *bytes, base_tag(db->dir_stamp, manifest));
      }
    }
  } else {
    db->load_snapshot_parts(std::move(snapshot), true, &work);
  }
  // Without block checksums each record read is decoded and must be the
  // node's own.
  if (!blocks_checked) db->payload_store.check_records(remote_record_check(*db));
  // The vector graphs are built once the vectors are in.
  if (has_vector_files) {
    VK_RETURN_IF_ERROR(fetch_vector_files(sync, manifest, *db, stamped_vectors, dropped_vectors, stamps));
  }
  db->build_after_snapshot(work);

  // The index containers are loaded from memory; a missing or unreadable
  // one is rebuilt from the payloads.
  bool gin_loaded = false;
  bool search_loaded = false;
  if (container_listed(manifest, "gin.bin")) {
    auto bytes = fetch_listed(sync, manifest, "gin.bin");
    gin_loaded = bytes.ok() && container_of(stamps, *bytes) && db->load_gin_bytes(*bytes);
  }
  if (container_listed(manifest, "search.bin")) {
    auto bytes = fetch_listed(sync, manifest, "search.bin");
    search_loaded = bytes.ok() && container_of(stamps, *bytes) && db->load_search_bytes(*bytes);
  }
  db->rebuild_declared_bm25_indexes();
  if (!gin_loaded) db->rebuild_declared_gin_indexes();
  if (!search_loaded) db->rebuild_declared_search_indexes();
  if (gist_declared(*db)) db->rebuild_text_indexes();
  db->rebuild_spatial_grid();
  // An index built over payloads that could not be read would answer wrongly.
  if (std::optional<Error> failed = db->take_read_failure()) return *failed;
  return db;
}

}  // namespace velkora::core
