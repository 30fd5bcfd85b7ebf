// Opening a directory database: lock, load, replay, reopen the log.
#include <sys/file.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/core_db.h"
#include "core/fork_guard.h"
#include "core/compaction.h"
#include "core/snapshot.h"
#include "core/snapshot_format.h"
#include "storage/vector_store.h"
#include "util/clock.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;

// The opening's errors name the step and the file: "opening /x/wal.log:
// Permission denied (os error 13)".
Error at(std::string_view step, const fs::path& p, Error e) {
  e.message = std::string(step) + " " + p.string() + ": " + e.message;
  return e;
}
template <class T>
Result<T> at(std::string_view step, const fs::path& p, Result<T> r) {
  if (r.ok()) return r;
  return at(step, p, std::move(r).error());
}
Status at(std::string_view step, const fs::path& p, Status s) {
  if (s.ok()) return s;
  return at(step, p, std::move(s).error());
}

// Refuses a file of the database that exists but is not a regular file: a
// FIFO would block the opening forever, a directory fail half-way.
Status regular_or_absent(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st) || fs::is_regular_file(st)) return {};
  return Error::invalid_input(p.string() + " is not a regular file");
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Loads the first field table copy that reads completely and passes its check.
std::optional<storage::FieldTable> load_field_table(const fs::path& dir) {
  for (const char* name : {"field_table.bin", "field_table.bin.1", "field_table.bin.2"}) {
    if (!regular_or_absent(dir / name).ok()) continue;
    auto file = storage::File::open((dir / name).string(), O_RDONLY);
    if (!file.ok()) continue;
    auto size = file->size();
    if (!size.ok()) continue;
    std::string bytes(*size, '\0');
    auto got = file->pread(bytes.data(), bytes.size(), 0);
    if (!got.ok() || *got != bytes.size()) continue;
    if (auto table = storage::FieldTable::from_frame(bytes)) return table;
  }
  return std::nullopt;
}

// A snapshot this large is rewritten at opening: its graph moves to the
// topology files.
constexpr uint64_t kOversizedSnapshot = 524288001;


// Opens every vectors_<field>.bin of the directory that has no store yet.
Status open_vector_files(CoreDB& db, const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 13 || !name.starts_with("vectors_") || !name.ends_with(".bin")) continue;
    const std::string field = name.substr(8, name.size() - 12);
    if (db.vector_stores.contains(field)) continue;
    VK_ASSIGN_OR_RETURN(storage::VectorStore store,
                        at("opening", entry.path(), storage::VectorStore::open_disk(dir, field)));
    db.vector_stores.emplace(field, std::make_unique<storage::VectorStore>(std::move(store)));
  }
  return {};
}

// Moves the graph of an oversized snapshot into the topology files; any
// failure leaves the old snapshot as it is.
void migrate_snapshot(CoreDB& db, const fs::path& dir) {
  if (!db.write_topology_files(dir).ok()) return;
  auto bytes = snapshot_file_bytes(db.build_snapshot());
  if (!bytes.ok()) return;
  (void)CoreDB::write_atomic(dir, "snapshot.json", *bytes);
}

// Where the records of the loaded nodes end: a compaction writes them back
// to back from offset 0.
uint64_t located_end(const CoreDB& db) {
  uint64_t end = 0;
  for (const auto& [id, node] : db.nodes) end = std::max(end, node.payload_offset + node.payload_len);
  return end;
}

// A failed save leaves no file behind, so no stale index is loaded later.
void save_or_drop(const CoreDB& db, const fs::path& path, Status (CoreDB::*save)(const fs::path&) const) {
  if ((db.*save)(path).ok()) return;
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

Result<std::unique_ptr<CoreDB>> CoreDB::open(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return at("creating directory", dir, Error::from_errno(ec.value()));

  const fs::path lock_path = dir / "db.lock";
  VK_RETURN_IF_ERROR(regular_or_absent(lock_path));
  VK_ASSIGN_OR_RETURN(storage::File lock,
                      at("opening", lock_path, storage::File::open(lock_path.string(), O_WRONLY | O_CREAT)));
  if (::flock(lock.fd(), LOCK_EX | LOCK_NB) != 0) {
    return Error(ErrorKind::kWouldBlock, "database is locked by another process");
  }

  auto db = std::make_unique<CoreDB>();
  db->fork_generation_ = fork_generation();
  db->data_dir = dir;
  db->lock_file = std::move(lock);

  const fs::path edge_meta = dir / "edge_meta.bin";
  VK_RETURN_IF_ERROR(regular_or_absent(edge_meta));
  VK_ASSIGN_OR_RETURN(db->edge_store, at("opening", edge_meta, storage::EdgeStore::open_compact(dir)));

  // A compaction cut short is completed (it had committed) or undone.
  VK_RETURN_IF_ERROR(at("settling compaction in", dir, settle_compaction(dir)));

  const fs::path snapshot_path = dir / "snapshot.json";
  std::optional<Snapshot> snapshot;
  bool oversized = false;
  if (file_exists(snapshot_path)) {
    VK_RETURN_IF_ERROR(regular_or_absent(snapshot_path));
    VK_ASSIGN_OR_RETURN(std::string bytes, at("reading", snapshot_path, storage::read_whole_file(snapshot_path.string())));
    oversized = bytes.size() >= kOversizedSnapshot;
    VK_ASSIGN_OR_RETURN(Snapshot parsed, read_snapshot_file(bytes));
    snapshot = std::move(parsed);
  }
  const bool nodes_file = !snapshot && file_exists(dir / "nodes.bin");

  // Payloads stay in the file when a snapshot or the topology files locate
  // them there; every other payload comes back from the log (or an inline
  // snapshot), and the records earlier openings and writes left in the file
  // for them are taken again where they match, byte for byte.
  const fs::path payloads = dir / "payloads.bin";
  VK_RETURN_IF_ERROR(regular_or_absent(payloads));
  bool payloads_located = (snapshot && snapshot->is_disk_backed) || nodes_file;
  if (file_exists(payloads)) {
    std::error_code size_ec;
    const uint64_t len = fs::file_size(payloads, size_ec);
    if (size_ec) return at("reading", payloads, Error::from_errno(size_ec.value()));
    VK_ASSIGN_OR_RETURN(db->payload_store,
                        at("opening", payloads, storage::PayloadStore::open_existing(payloads.string(), len)));
    if (!payloads_located) db->payload_store.reuse_from(0);
  } else {
    payloads_located = false;
    VK_ASSIGN_OR_RETURN(db->payload_store,
                        at("opening", payloads, storage::PayloadStore::open_file(payloads.string())));
  }
  db->payload_store.compress_records = false;
  db->payload_store.vlbin_mode = true;
  db->payload_store.compress_strings = false;
  if (auto table = load_field_table(dir)) db->payload_store.field_table = std::move(*table);

  db->autocompact = 2;
  db->wal_compact_threshold = 67108864;

  // Declared indexes are built once the graph and the vector files are in.
  if (snapshot) {
    const bool has_vector_files = snapshot->has_vector_files;
    const bool topology_in_files = snapshot->topology_in_files;
    SnapshotIndexWork work;
    db->load_snapshot_parts(std::move(*snapshot), !topology_in_files, &work);
    if (topology_in_files) {
      VK_RETURN_IF_ERROR(at("loading topology files in", dir, db->load_topology_files(dir)));
    }
    if (has_vector_files) VK_RETURN_IF_ERROR(open_vector_files(*db, dir));
    db->build_after_snapshot(work);
  } else if (nodes_file) {
    // Without the nodes the file's records are not known: nothing is
    // reused, so nothing is cut.
    if (!db->load_topology_files(dir).ok()) payloads_located = false;
  }
  if (oversized) migrate_snapshot(*db, dir);
  // The records behind the located ones were appended after them: the
  // log's, when nothing went wrong.
  if (payloads_located) db->payload_store.reuse_from(located_end(*db));

  const fs::path wal_path = dir / "wal.log";
  bool node_writes = false;
  VK_RETURN_IF_ERROR(regular_or_absent(wal_path));
  if (file_exists(wal_path)) {
    db->replaying = true;
    db->payload_store.hold_writes();
    VK_ASSIGN_OR_RETURN(storage::wal::WalReader reader,
                        at("opening", wal_path, storage::wal::WalReader::open(wal_path)));
    const bool reader_binary = reader.binary();
    storage::wal::ReplayContext ctx;
    CoreDB* raw = db.get();
    ctx.apply = [raw](storage::wal::WalEntry&& e) { raw->replay(std::move(e)); };
    ctx.apply_put = [raw](const storage::wal::PutView& put) { raw->replay_put(put); };
    const storage::wal::ReplayResult res = std::move(reader).replay_all(ctx);
    if (res.form_mismatch) {
      return Error::invalid_data(wal_path.string() + ": the header declares " +
                                 (reader_binary ? "binary" : "JSON") + " entries but the first frame holds a " +
                                 (reader_binary ? "JSON" : "binary") +
                                 " entry; the header is damaged, the log was left as it is");
    }
    if (ctx.txn) {
      std::fprintf(stderr,
                   "velkora: WAL at `%s` had an incomplete transaction — discarded uncommitted entries.\n",
                   wal_path.c_str());
    }
    db->replaying = false;
    db->payload_store.end_reuse();
    db->payload_store.release_writes();
    if (res.corrupted) {
      std::fprintf(stderr,
                   "velkora: WAL at `%s` had a corrupted frame — replayed up to last good entry. Run "
                   "compact() to clean up.\n",
                   wal_path.c_str());
    }
    if (db->replay_error) return *db->replay_error;
    node_writes = ctx.node_writes;
    // Never append behind bytes the next replay would stop at: a torn or
    // damaged tail, or a transaction that never ended. What a notice was
    // given for is kept aside first: damage in the middle of the log cuts
    // off intact frames behind it.
    if (res.corrupted || ctx.txn) {
      VK_ASSIGN_OR_RETURN(auto side, storage::wal::save_tail(wal_path, res.append_offset(), now_ms()));
      if (side) {
        std::fprintf(stderr, "velkora: the bytes cut from the WAL at `%s` were saved to `%s`.\n", wal_path.c_str(),
                     side->c_str());
      }
    }
    VK_RETURN_IF_ERROR(at("truncating", wal_path, storage::wal::truncate_log(wal_path, res.append_offset())));
  }

  db->payload_store.end_reuse();
  db->payload_store.remap();
  db->edge_store.remap_meta();
  VK_ASSIGN_OR_RETURN(storage::wal::WalWriter writer,
                      at("opening", wal_path, storage::wal::WalWriter::open_with_format(wal_path, true)));
  db->wal_format = writer.binary() ? 1 : 0;
  db->wal = std::move(writer);

  db->rebuild_spatial_grid();
  const fs::path gin = dir / "gin.bin";
  const fs::path search = dir / "search.bin";
  if (node_writes) {
    db->rebuild_declared_bm25_indexes();
    db->rebuild_declared_gin_indexes();
    db->rebuild_declared_hnsw_indexes();
    db->rebuild_declared_search_indexes();
    save_or_drop(*db, gin, &CoreDB::save_gin_binary);
    save_or_drop(*db, search, &CoreDB::save_search_binary);
  } else {
    db->rebuild_declared_bm25_indexes();
    if (!db->load_gin_binary(gin)) {
      db->rebuild_declared_gin_indexes();
      save_or_drop(*db, gin, &CoreDB::save_gin_binary);
    }
    if (!db->load_search_binary(search)) {
      db->rebuild_declared_search_indexes();
      save_or_drop(*db, search, &CoreDB::save_search_binary);
    }
  }

  // Vectors the replay left in memory move to their files. A file is
  // written anew from the replayed state, so records of removed nodes that
  // an old file still holds do not come back.
  std::vector<std::string> fields;
  for (const auto& [field, store] : db->vector_stores) {
    if (!store->is_disk()) fields.push_back(field);
  }
  for (const std::string& field : fields) {
    std::unique_ptr<storage::VectorStore> mem = std::move(db->vector_stores[field]);
    db->vector_stores.erase(field);
    VK_RETURN_IF_ERROR(storage::check_vector_field_name(field));
    fs::remove(dir / ("vectors_" + field + ".bin"), ec);
    VK_ASSIGN_OR_RETURN(storage::VectorStore disk, at("opening", dir / ("vectors_" + field + ".bin"),
                                                      storage::VectorStore::open_disk(dir, field)));
    for (const auto& [id, vec] : mem->iter()) {
      VK_RETURN_IF_ERROR(disk.put(id, std::vector<float>(vec.begin(), vec.end())));
    }
    disk.remap();
    db->vector_stores.emplace(field, std::make_unique<storage::VectorStore>(std::move(disk)));
  }
  for (auto& [field, store] : db->vector_stores) store->remap();
  return db;
}

}  // namespace velkora::core
