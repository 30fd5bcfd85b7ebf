// Compaction: the live payloads, field tables, vector files, topology files
// and snapshot of the current state, and a new empty log, committed as one
// generation (see compaction.h).
#include <algorithm>
#include <system_error>

#include "core/compaction.h"
#include "core/core_db.h"
#include "core/dir_manifest.h"
#include "core/index_upkeep.h"
#include "core/snapshot.h"
#include "core/topology_files.h"
#include "engine/payload_sums.h"
#include "storage/vlbin.h"
#include "util/clock.h"
#include "util/crc32.h"
#include "util/interrupt.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;

std::function<Status(std::string_view)>& fault_hook() {
  static std::function<Status(std::string_view)> hook;
  return hook;
}

Status step(std::string_view op) {
  if (fault_hook()) return fault_hook()(op);
  return {};
}

// The files a committed compaction renames into place, in order. The log
// comes last: until it is replaced the old log still describes the state.
std::vector<std::string> committed_files() {
  std::vector<std::string> names = {"field_table.bin", "field_table.bin.1", "field_table.bin.2", "payloads.bin",
                                    std::string(engine::kPayloadSumsFile)};
  for (const char* n : kTopologyFileNames) names.emplace_back(n);
  names.emplace_back("snapshot.json");
  names.emplace_back("gin.bin");
  names.emplace_back("search.bin");
  names.emplace_back(kManifestFile);
  names.emplace_back("wal.log");
  return names;
}

// A link counts as there, whatever it points to.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

Status remove_file(const fs::path& p) {
  VK_RETURN_IF_ERROR(step("remove " + p.filename().string()));
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) return Error::from_errno(ec.value());
  return {};
}

Status sync_dir(const fs::path& dir) {
  VK_RETURN_IF_ERROR(step("sync directory"));
  Status st = storage::sync_dir(dir.string());
  if (!st.ok()) {
    Error e = std::move(st).error();
    e.message = "syncing directory " + dir.string() + ": " + e.message;
    return e;
  }
  return {};
}

// Writes `bytes` to dir/name and syncs it, without renaming.
Status write_synced(const fs::path& dir, const std::string& name, std::string_view bytes) {
  const fs::path p = dir / name;
  VK_RETURN_IF_ERROR(step("write " + name));
  VK_ASSIGN_OR_RETURN(storage::File f, storage::File::create_fresh(p.string(), O_WRONLY));
  VK_RETURN_IF_ERROR(f.write_all(bytes));
  VK_RETURN_IF_ERROR(step("sync " + name));
  VK_RETURN_IF_ERROR(f.sync());
  return f.close();
}

Status rename_into_place(const fs::path& dir, const std::string& name) {
  const fs::path tmp = dir / (name + ".tmp");
  if (!path_exists(tmp)) return {};
  VK_RETURN_IF_ERROR(step("rename " + name + ".tmp"));
  return storage::rename_file(tmp.string(), (dir / name).string());
}

// The vector files a committed compaction renames into place: the
// marker's lines (an empty marker, as earlier builds wrote it, names none).
Result<std::vector<std::string>> marked_vector_files(const fs::path& dir) {
  VK_ASSIGN_OR_RETURN(std::string text, storage::read_whole_file((dir / std::string(kCompactMarker)).string()));
  std::vector<std::string> names;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    const bool vector_file = name.size() > 12 && name.starts_with("vectors_") && name.ends_with(".bin") &&
                             storage::check_vector_field_name(name.substr(8, name.size() - 12)).ok();
    if (!vector_file) {
      return Error::invalid_data((dir / std::string(kCompactMarker)).string() + ": names \"" + name +
                                 "\", which is no vector file");
    }
    names.push_back(std::move(name));
  }
  return names;
}

// The second half of a committed compaction; repeatable.
Status finish_commit(const fs::path& dir) {
  VK_ASSIGN_OR_RETURN(std::vector<std::string> vector_files, marked_vector_files(dir));
  for (const std::string& name : vector_files) VK_RETURN_IF_ERROR(rename_into_place(dir, name));
  for (const std::string& name : committed_files()) VK_RETURN_IF_ERROR(rename_into_place(dir, name));
  VK_RETURN_IF_ERROR(sync_dir(dir));
  VK_RETURN_IF_ERROR(remove_file(dir / std::string(kCompactMarker)));
  return sync_dir(dir);
}

// Copies every live payload into payloads.bin.tmp: the new location of
// each node, the file's length and CRC-32, and its block checksums. A
// payload that cannot be read fails the copy: the node would otherwise
// point into a file that lacks its record.
Result<engine::Segment> copy_payloads(CoreDB& db, const fs::path& path, const storage::DirStamp& stamp,
                                      absl::flat_hash_map<NodeId, storage::PayloadLoc>* moved,
                                      engine::PayloadSums* sums) {
  storage::PayloadStore& store = db.payload_store;
  VK_RETURN_IF_ERROR(step("write payloads.bin.tmp"));
  VK_ASSIGN_OR_RETURN(storage::File out, storage::File::create_fresh(path.string(), O_RDWR));
  constexpr size_t kFlushAt = 1 << 20;
  // The head names the directory and generation; the records follow it.
  std::string buf = storage::stamped_head(storage::kPayloadsHeadMagic, stamp);
  buf.reserve(kFlushAt + (1 << 16));
  uint64_t offset = buf.size();
  uint64_t written = 0;
  uint32_t crc = 0;
  moved->reserve(db.nodes.size());
  for (const auto& [id, node] : db.nodes) {
    if (interrupt::poll(interrupt::kDoc)) return interrupt::error();
    std::optional<std::string> text = store.get_raw(node.payload_offset, node.payload_len);
    if (!text) {
      return Error::invalid_data("compaction stopped: the payload of '" + node.slug +
                                 "' cannot be read; the database was left as it was");
    }
    std::string record;
    bool binary = false;
    if (store.vlbin_mode && text->size() <= 65536) {
      if (auto parsed = json::parse(*text); parsed.ok()) {
        if (storage::vlbin::encodable(*parsed)) {
          record = storage::vlbin::encode(*parsed, &store.field_table, store.compress_strings);
          // A reader without block checksums holds the record to its key.
          storage::vlbin::append_record_key(&record, node.slug);
          binary = true;
        } else {
          // An integer beyond 64 bits keeps its digits in a text record,
          // written compactly as a binary one would read back.
          *text = json::to_string(*parsed);
        }
      }
    }
    if (!binary) {
      storage::PayloadRecord r = storage::encode_payload_record(*text, store.compress_records);
      record.assign(r.bytes());
    }
    if (record.size() > UINT32_MAX) return Error::invalid_data("payload of '" + node.slug + "' is too large");
    moved->emplace(id, storage::PayloadLoc{offset, static_cast<uint32_t>(record.size())});
    offset += record.size();
    buf += record;
    if (buf.size() >= kFlushAt) {
      VK_RETURN_IF_ERROR(step("write payloads.bin.tmp"));
      crc = crc32(buf, crc);
      sums->add(buf);
      VK_RETURN_IF_ERROR(out.pwrite_all(buf, written));
      written += buf.size();
      buf.clear();
    }
  }
  if (!buf.empty()) {
    VK_RETURN_IF_ERROR(step("write payloads.bin.tmp"));
    crc = crc32(buf, crc);
    sums->add(buf);
    VK_RETURN_IF_ERROR(out.pwrite_all(buf, written));
  }
  VK_RETURN_IF_ERROR(step("sync payloads.bin.tmp"));
  VK_RETURN_IF_ERROR(out.sync());
  VK_RETURN_IF_ERROR(out.close());
  return engine::Segment{"payloads.bin", offset, crc, std::nullopt};
}

// The temporary files of a compaction that has not committed: removed when
// it ends before its marker is written, failed or stopped. Once the marker
// is there, the next opening renames them.
class UncommittedFiles {
 public:
  explicit UncommittedFiles(fs::path dir) : dir_(std::move(dir)) {}
  ~UncommittedFiles() {
    if (!committed_ && !path_exists(dir_ / std::string(kCompactMarker))) (void)remove_temp_files(dir_);
  }
  UncommittedFiles(const UncommittedFiles&) = delete;
  UncommittedFiles& operator=(const UncommittedFiles&) = delete;
  void commit() { committed_ = true; }

 private:
  fs::path dir_;
  bool committed_ = false;
};

// The temporary files of a compaction's new generation, in the order the
// manifest lists them: payloads.bin and its block sums, then (behind the
// field tables, written at the commit) the vector files and the rest
// (topology files, snapshot, saved text indexes).
struct FreshFiles {
  std::vector<engine::Segment> payloads;
  std::vector<engine::Segment> vectors;
  std::vector<engine::Segment> others;
};

Result<FreshFiles> write_fresh_files(CoreDB& db, const fs::path& dir, const storage::DirStamp& stamp,
                                     absl::flat_hash_map<NodeId, storage::PayloadLoc>* moved) {
  FreshFiles out;
  engine::PayloadSums sums;
  VK_ASSIGN_OR_RETURN(engine::Segment payloads, copy_payloads(db, dir / "payloads.bin.tmp", stamp, moved, &sums));
  out.payloads.push_back(std::move(payloads));
  // Each file is written and synced after a poll.
  auto write = [&](std::vector<engine::Segment>* into, const std::string& name, std::string_view bytes) -> Status {
    if (interrupt::poll(interrupt::kStride)) return interrupt::error();
    VK_RETURN_IF_ERROR(write_synced(dir, name + ".tmp", bytes));
    into->push_back(segment_of(name, bytes));
    return {};
  };
  // Readers of the file in blocks check each block against these.
  VK_RETURN_IF_ERROR(write(&out.payloads, std::string(engine::kPayloadSumsFile), sums.encode()));

  // Until the commit the old vector files, which the old snapshot lists
  // with their lengths, stay as they are.
  absl::flat_hash_map<std::string, uint64_t> vector_lens;
  for (auto& [field, store] : db.vector_stores) {
    if (!store->is_disk()) continue;
    if (interrupt::poll(interrupt::kStride)) return interrupt::error();
    const std::string name = "vectors_" + field + ".bin";
    VK_RETURN_IF_ERROR(step("write " + name + ".tmp"));
    VK_ASSIGN_OR_RETURN(uint64_t len, store->write_compacted(dir / (name + ".tmp"), stamp));
    VK_ASSIGN_OR_RETURN(engine::Segment seg, segment_of_file(dir, name + ".tmp"));
    seg.name = name;
    out.vectors.push_back(std::move(seg));
    vector_lens.emplace(field, len);
  }
  std::sort(out.vectors.begin(), out.vectors.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  VK_ASSIGN_OR_RETURN(storage::TopologyBlob blob, topology_of(db, moved));
  const auto images = topology_images(blob);
  for (size_t i = 0; i < images.size(); ++i) VK_RETURN_IF_ERROR(write(&out.others, kTopologyFileNames[i], *images[i]));
  if (interrupt::poll(interrupt::kStride)) return interrupt::error();
  Snapshot snapshot_record = db.build_snapshot(&vector_lens);
  snapshot_record.stamp = stamp;
  if (snapshot_record.vector_files) {
    for (SnapVectorFile& f : *snapshot_record.vector_files) f.stamped = true;
  }
  VK_ASSIGN_OR_RETURN(std::string snapshot, snapshot_file_bytes(snapshot_record));
  VK_RETURN_IF_ERROR(write(&out.others, "snapshot.json", snapshot));
  // An index that cannot be saved is left out: the next opening rebuilds it.
  // The keyword search indexes are written with their changes folded in,
  // marked with the start of the new log.
  const CoreDB::LogMark log_start{storage::wal::log_start(stamp, db.wal_format == 1), 0};
  fold_search_indexes(db);
  if (auto gin = db.gin_binary_bytes(); gin.ok()) {
    VK_RETURN_IF_ERROR(write(&out.others, "gin.bin", CoreDB::marked_container(std::move(*gin), stamp, log_start)));
  }
  if (auto search = db.search_binary_bytes(); search.ok() && search->has_value()) {
    VK_RETURN_IF_ERROR(
        write(&out.others, "search.bin", CoreDB::marked_container(std::move(**search), stamp, log_start)));
  }
  return out;
}

// Writes the marker that commits a generation renaming `vector_files`
// besides the fixed names. A marker that reached its name commits even when
// its sync failed: `*committed` tells.
Status write_marker(const fs::path& dir, const std::vector<engine::Segment>& vector_files, bool* committed) {
  VK_RETURN_IF_ERROR(sync_dir(dir));
  VK_RETURN_IF_ERROR(step("write " + std::string(kCompactMarker)));
  std::string marker;
  for (const engine::Segment& seg : vector_files) marker += seg.name + "\n";
  Status st = CoreDB::write_atomic(dir, kCompactMarker, marker);
  *committed = st.ok() || path_exists(dir / std::string(kCompactMarker));
  return st;
}

}  // namespace

Status commit_files(const fs::path& dir, std::span<const std::pair<std::string, std::string_view>> files,
                    bool* committed) {
  *committed = false;
  UncommittedFiles uncommitted(dir);
  for (const auto& [name, bytes] : files) {
    if (interrupt::poll(interrupt::kStride)) return interrupt::error();
    VK_RETURN_IF_ERROR(write_synced(dir, name + ".tmp", bytes));
  }
  interrupt::Hold hold;
  VK_RETURN_IF_ERROR(write_marker(dir, {}, committed));
  uncommitted.commit();
  return finish_commit(dir);
}

void set_compaction_fault_hook(std::function<Status(std::string_view op)> hook) { fault_hook() = std::move(hook); }

Status settle_compaction(const fs::path& dir) {
  if (path_exists(dir / std::string(kCompactMarker))) VK_RETURN_IF_ERROR(finish_commit(dir));
  return remove_temp_files(dir);
}

bool is_temp_file_name(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  const std::string_view file = name.substr(0, name.size() - 4);
  // Of any member, also of one that is gone.
  if (file.size() > 12 && file.starts_with("vectors_") && file.ends_with(".bin")) return true;
  if (file == kCompactMarker) return true;
  for (const std::string& n : committed_files()) {
    if (file == n) return true;
  }
  return false;
}

Status remove_temp_files(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_temp_file_name(name)) names.push_back(std::move(name));
  }
  if (ec) {
    // A directory that may be entered but not listed: the fixed names.
    names.clear();
    for (const std::string& n : committed_files()) names.push_back(n + ".tmp");
    names.push_back(std::string(kCompactMarker) + ".tmp");
  }
  for (const std::string& name : names) {
    const fs::path p = dir / name;
    std::error_code st;
    // A directory of such a name is none of ours.
    if (fs::is_directory(fs::symlink_status(p, st))) continue;
    std::error_code rm;
    fs::remove(p, rm);
    if (rm) {
      Error e = Error::from_errno(rm.value());
      e.message = "removing " + p.string() + ": " + e.message;
      return e;
    }
  }
  return {};
}

Status CoreDB::compact() {
  value_cache.clear();
  if (!data_dir) return {};
  VK_RETURN_IF_ERROR(check_usable());
  const fs::path dir = *data_dir;
  if (path_exists(dir / std::string(kCompactMarker))) {
    return Error::invalid_data("an earlier compaction is unfinished; open the database again to complete it");
  }
  // A temporary file left by an earlier write would be committed with
  // this generation.
  VK_RETURN_IF_ERROR(remove_temp_files(dir));

  // The long part writes only temporary files: a compaction stopped from
  // outside, or failing, removes them again and leaves the directory as it
  // was.
  UncommittedFiles uncommitted(dir);
  // The generation after the directory's current one (its manifest's, or
  // its log's without one); a directory without identity gets one now.
  uint64_t generation = dir_stamp ? dir_stamp->generation : 0;
  if (auto old = read_dir_manifest(dir); old.ok() && old->has_value()) {
    generation = std::max(generation, (*old)->generation);
  }
  const storage::DirStamp stamp = (dir_stamp ? *dir_stamp : storage::DirStamp::fresh()).at(generation + 1);
  absl::flat_hash_map<NodeId, storage::PayloadLoc> moved;
  Result<FreshFiles> fresh_files = write_fresh_files(*this, dir, stamp, &moved);
  if (interrupt::stopped()) return interrupt::error();
  VK_RETURN_IF_ERROR(fresh_files);
  // From here on it runs to its end.
  interrupt::Hold hold;

  // The old manifest describes the directory until the new one, which
  // numbers the generation after it, is renamed over it at the commit.
  // The saved text indexes are derived: without them the next opening
  // rebuilds them, with stale ones it would load the wrong state.
  VK_RETURN_IF_ERROR(remove_file(dir / "gin.bin"));
  VK_RETURN_IF_ERROR(remove_file(dir / "search.bin"));
  VK_RETURN_IF_ERROR(sync_dir(dir));

  engine::Manifest manifest;
  manifest.version = kManifestVersion;
  manifest.generation = stamp.generation;
  manifest.identity = stamp.identity;
  std::vector<engine::Segment>& listed = manifest.segments;
  const uint64_t payload_len = fresh_files->payloads.front().size;
  listed.insert(listed.end(), fresh_files->payloads.begin(), fresh_files->payloads.end());

  // The field table only grows, so the new copies also decode the old file.
  if (payload_store.vlbin_mode && !payload_store.field_table.names.empty()) {
    const std::string frame = payload_store.field_table.to_frame(stamp);
    for (const char* name : {"field_table.bin", "field_table.bin.1", "field_table.bin.2"}) {
      VK_RETURN_IF_ERROR(write_synced(dir, std::string(name) + ".tmp", frame));
      listed.push_back(segment_of(name, frame));
    }
  }

  // The vector files are committed with the rest.
  const std::vector<engine::Segment>& vector_files = fresh_files->vectors;
  listed.insert(listed.end(), vector_files.begin(), vector_files.end());
  listed.insert(listed.end(), fresh_files->others.begin(), fresh_files->others.end());

  // Each stamped file is listed with the generation it carries.
  for (engine::Segment& seg : listed) {
    if (seg.name != engine::kPayloadSumsFile &&
        std::find(std::begin(kTopologyFileNames), std::end(kTopologyFileNames), seg.name) ==
            std::end(kTopologyFileNames)) {
      seg.generation = stamp.generation;
    }
  }
  manifest.created_unix = static_cast<uint64_t>(std::max<int64_t>(now_ms(), 0) / 1000);
  VK_RETURN_IF_ERROR(write_synced(dir, std::string(kManifestFile) + ".tmp", engine::manifest_json(manifest)));

  // The new log is open before the old writer goes.
  const fs::path new_log = dir / "wal.log.tmp";
  VK_RETURN_IF_ERROR(remove_file(new_log));
  VK_RETURN_IF_ERROR(step("write wal.log.tmp"));
  VK_ASSIGN_OR_RETURN(storage::wal::WalWriter writer,
                      storage::wal::WalWriter::open_with_format(new_log, wal_format == 1, stamp));
  VK_RETURN_IF_ERROR(step("sync wal.log.tmp"));
  VK_RETURN_IF_ERROR(writer.sync());

  VK_ASSIGN_OR_RETURN(storage::PayloadStore fresh,
                      storage::PayloadStore::open_existing((dir / "payloads.bin.tmp").string(), payload_len));
  fresh.compress_records = payload_store.compress_records;
  fresh.vlbin_mode = payload_store.vlbin_mode;
  fresh.compress_strings = payload_store.compress_strings;
  fresh.field_table = payload_store.field_table;

  bool marked = false;
  if (Status st = write_marker(dir, vector_files, &marked); !st.ok()) {
    // A marker that reached its name commits the generation at the next
    // opening, whose log no longer holds what is written from here on.
    if (marked) {
      uncommitted.commit();
      mark_failed("velkora: compaction committed but could not sync its marker (" + st.error().message +
                  "); open the database again");
    }
    return st;
  }
  uncommitted.commit();

  // Committed: the next opening sees the new generation whatever happens
  // from here on.
  if (Status st = finish_commit(dir); !st.ok()) {
    // The names are half switched: refuse every later call until the
    // opening completes the switch. Memory keeps the old store.
    mark_failed("velkora: compaction could not finish renaming its files (" + st.error().message +
                "); open the database again");
    return st;
  }
  // The new files are in place: the payload locations, the stores and the
  // log switch to them.
  Status synced;
  for (auto& [field, store] : vector_stores) {
    Status st = store->adopt_compacted();
    if (store->failure()) {
      mark_failed("velkora: compaction could not open the new vectors_" + field + ".bin (" + st.error().message +
                  "); open the database again");
      return st;
    }
    if (synced.ok() && !st.ok()) synced = std::move(st);
  }
  payload_store = std::move(fresh);
  for (const auto& [id, loc] : moved) {
    NodeData& n = nodes.at(id);
    n.payload_offset = loc.offset;
    n.payload_len = loc.length;
  }
  wal = std::move(writer);
  dir_stamp = stamp;
  compacted_payload_bytes = payload_len;
  shrink_maps();
  return synced;
}

}  // namespace velkora::core
