// Opening a directory database: lock, load, replay, reopen the log.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <system_error>
#include <type_traits>

#include "absl/container/flat_hash_set.h"
#include "core/commit_marker.h"
#include "core/compaction.h"
#include "core/core_db.h"
#include "core/dir_lock.h"
#include "core/dir_manifest.h"
#include "core/fork_guard.h"
#include "core/index_upkeep.h"
#include "core/loaded_cells.h"
#include "core/record_check.h"
#include "core/saved_cells.h"
#include "core/saved_indexes.h"
#include "core/snapshot.h"
#include "core/snapshot_format.h"
#include "core/topology_files.h"
#include "query/value_columns.h"
#include "storage/file_util.h"
#include "storage/vector_store.h"
#include "util/clock.h"
#include "util/crc32.h"
#include "util/interrupt.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;

// The opening's errors name the step and the file: "opening /x/wal.log:
// Permission denied (os error 13)". An error that begins with the file's
// path names it already and is kept as it is.
Error at(std::string_view step, const fs::path& p, Error e) {
  if (e.message.starts_with(p.string())) return e;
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

// An optional file of the directory: none when it is missing or cannot be
// read. A link, or a file that is not a regular one, is refused.
Result<std::optional<std::string>> read_optional(const fs::path& p) {
  auto bytes = storage::read_whole_file(p.string());
  if (bytes.ok()) return std::optional<std::string>(std::move(bytes).value());
  if (bytes.error().kind == ErrorKind::kInvalidData) return std::move(bytes).error();
  return std::optional<std::string>();
}

// The same, mapped (null: no file).
Result<std::shared_ptr<const storage::WholeFile>> map_optional(const fs::path& p) {
  auto file = storage::WholeFile::open(p.string());
  if (file.ok()) return std::make_shared<const storage::WholeFile>(std::move(file).value());
  if (file.error().kind == ErrorKind::kInvalidData) return std::move(file).error();
  return std::shared_ptr<const storage::WholeFile>();
}

// The refusal of a stored file that belongs to another directory or
// generation than the one `authority` names.
Error foreign_file(const fs::path& path, const std::optional<storage::DirStamp>& found, std::string_view authority,
                   const std::optional<storage::DirStamp>& expected) {
  return Error::invalid_data(path.string() + " belongs to " + storage::describe_owner(found) + ", but " +
                             std::string(authority) + " to " + storage::describe_owner(expected) +
                             "; the file is not this directory's own (put back from another directory or "
                             "generation?), the directory was left as it is");
}

// The stamps the stored files of a directory must carry: those the manifest
// lists (none for a manifest without identity); without a manifest, the
// log's (none for a log without stamp).
struct ExpectedStamps {
  const ManifestCheck& listed;
  std::optional<storage::DirStamp> log;
  // The log the state is replayed from (wal.old when a checkpoint was cut
  // short).
  std::string log_name = "wal.log";
  // Whether anything names the directory: a manifest, a log or a snapshot.
  // Without any (topology files an interrupted compaction left), the files
  // are taken as they are.
  bool anchored = true;

  bool accepts(std::string_view name, const std::optional<storage::DirStamp>& found) const {
    return !anchored || found == of(name);
  }

  std::optional<storage::DirStamp> of(std::string_view name) const {
    return listed.manifest() ? listed.manifest()->stamp_of(name) : log;
  }
  std::string authority() const {
    if (listed.present()) return "manifest.json";
    return (listed.manifest() ? std::string("snapshot.json") : log_name) + " (there is no manifest.json)";
  }
};

// The refusal of a log whose header declares the other form than its
// frames hold.
Error form_mismatch(const fs::path& path, bool declared_binary) {
  return Error::invalid_data(path.string() + ": the header declares " + (declared_binary ? "binary" : "JSON") +
                             " entries but the first frame holds a " + (declared_binary ? "JSON" : "binary") +
                             " entry; the header is damaged, the log was left as it is");
}

// What a log of a generation past the directory's may follow.
constexpr std::string_view kSealedHint = " (or it follows a log set aside as wal.old, which is missing)";

// The refusal of a log of a compacted generation in a directory without
// manifest.json and snapshot.json, which hold that generation's state.
Error base_missing(const fs::path& path, const storage::DirStamp& stamp, bool sealed_missing) {
  return Error::invalid_data(path.string() + " belongs to " + stamp.describe() +
                             ", but snapshot.json and manifest.json, which hold the state it continues, are missing "
                             "(put back without them, or from a later generation?)" +
                             std::string(sealed_missing ? kSealedHint : "") + "; the directory was left as it is");
}

// The first field table copy that reads completely and passes its check;
// none when there is no copy. Copies that are there but all fail are
// refused: the binary records could not be decoded without them, and so is
// the copy taken when it names another directory or generation.
Result<std::optional<storage::FieldTable>> load_field_table(const fs::path& dir, const ExpectedStamps& stamps) {
  bool present = false;
  for (const char* name : {"field_table.bin", "field_table.bin.1", "field_table.bin.2"}) {
    present = present || storage::entry_exists(dir / name);
    VK_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_optional(dir / name));
    if (!bytes) continue;
    if (auto table = storage::FieldTable::from_frame(*bytes)) {
      const std::optional<storage::DirStamp> found = storage::FieldTable::frame_stamp(*bytes);
      const std::optional<storage::DirStamp> expected = stamps.of(name);
      if (!stamps.accepts(name, found)) return foreign_file(dir / name, found, stamps.authority(), expected);
      // A copy of another history may carry the same stamp: the listed sum
      // tells.
      VK_RETURN_IF_ERROR(stamps.listed.check_bytes(name, *bytes));
      return table;
    }
  }
  if (!present) return std::optional<storage::FieldTable>();
  return Error::invalid_data((dir / "field_table.bin").string() +
                             ": no copy of the field table (field_table.bin, .1, .2) can be read; the payloads "
                             "stored in binary form could not be decoded");
}

// The bytes the payload store holds.
uint64_t payload_bytes(const storage::PayloadStore& store) {
  if (const auto* disk = std::get_if<storage::PayloadStore::Disk>(&store.inner())) return disk->tail;
  if (const auto mem = store.memory_bytes()) return mem->size();
  return UINT64_MAX;
}

// The head of payloads.bin (`len` bytes). Where nodes locate their records
// in it (`located`), it must carry the stamp the manifest lists for it (or
// the log's), and a file of a directory without identity none. Otherwise,
// without a manifest, a head must name the log's directory and generation,
// and a file with records behind its head needs a log. Whether the file
// has a head: its length (0 for none).
Result<uint64_t> check_payloads_head(const fs::path& path, uint64_t len, bool located, const ExpectedStamps& stamps) {
  VK_ASSIGN_OR_RETURN(storage::File f, at("opening", path, storage::File::open_regular(path.string(), O_RDONLY)));
  char head[storage::kMaxStampedHeadLen];
  VK_ASSIGN_OR_RETURN(size_t got, at("reading", path, f.pread(head, sizeof head, 0)));
  const std::optional<storage::DirStamp> found =
      storage::read_stamped_head(std::string_view(head, got), storage::kPayloadsHeadMagic);
  const uint64_t head_len = found ? storage::stamped_head_len(storage::kPayloadsHeadMagic, *found) : 0;
  if (located) {
    if (!stamps.accepts("payloads.bin", found)) {
      return foreign_file(path, found, stamps.authority(), stamps.of("payloads.bin"));
    }
  } else if (!stamps.listed.present() && found) {
    if (stamps.anchored) {
      if (found != stamps.log) return foreign_file(path, found, stamps.authority(), stamps.log);
    } else if (len > head_len) {
      return Error::invalid_data(path.string() + " holds records of " + found->describe() + ", but " +
                                 stamps.log_name + ", which names them, is missing; the directory was left as it is");
    }
  }
  return head_len;
}

// The head of payloads.bin when it names the directory of `stamp`.
Result<std::optional<std::string>> payloads_head_of(const fs::path& path, const std::optional<storage::DirStamp>& stamp) {
  if (!stamp) return std::optional<std::string>();
  VK_ASSIGN_OR_RETURN(storage::File f, at("opening", path, storage::File::open_regular(path.string(), O_RDONLY)));
  std::string head(storage::kMaxStampedHeadLen, '\0');
  VK_ASSIGN_OR_RETURN(size_t got, at("reading", path, f.pread(head.data(), head.size(), 0)));
  head.resize(got);
  const std::optional<storage::DirStamp> found = storage::read_stamped_head(head, storage::kPayloadsHeadMagic);
  if (!found || found->identity != stamp->identity) return std::optional<std::string>();
  head.resize(storage::stamped_head_len(storage::kPayloadsHeadMagic, *found));
  return std::optional<std::string>(std::move(head));
}

// Nodes loaded from the snapshot or the topology files point into
// payloads.bin: it must hold every record they locate, or reads would find
// nothing, or later the bytes of other nodes.
Status check_payload_extent(const CoreDB& db, const fs::path& path, bool missing) {
  const uint64_t held = payload_bytes(db.payload_store);
  uint64_t need = 0;
  for (const auto& [id, n] : db.nodes) {
    const uint64_t end = n.payload_offset > UINT64_MAX - n.payload_len ? UINT64_MAX : n.payload_offset + n.payload_len;
    need = std::max(need, end);
  }
  if (need <= held) return {};
  if (missing) {
    return Error::invalid_data(path.string() + " is missing, but the stored nodes keep " + std::to_string(need) +
                               " bytes of payloads in it");
  }
  return Error::invalid_data(path.string() + ": " + std::to_string(held) + " bytes, but the stored nodes need " +
                             std::to_string(need) + "; the file was cut short");
}

// Loads the topology images, which the loader reads without trusting them,
// while another thread holds them against the manifest; a mismatch refuses
// the opening all the same, and comes first.
Status load_checked_topology(CoreDB& db, const ManifestCheck& listed, const fs::path& dir,
                             const TopologyImages& files) {
  // Set when the loading stopped: the check need not end.
  std::atomic<bool> cancel{false};
  auto check = [&]() -> Status {
    for (size_t i = 0; i < files.images.size(); ++i) {
      VK_RETURN_IF_ERROR(listed.check_bytes(kTopologyFileNames[i], files.images[i], &cancel));
    }
    return Status();
  };
  std::future<Status> intact;
  if (listed.manifest()) {
    try {
      intact = std::async(std::launch::async, check);
    } catch (const std::system_error&) {
      VK_RETURN_IF_ERROR(check());
    }
  }
  Status loaded = db.load_topology_images(files.images);
  if (interrupt::stopping()) cancel.store(true, std::memory_order_relaxed);
  if (intact.valid()) VK_RETURN_IF_ERROR(intact.get());
  return at("loading topology files in", dir, std::move(loaded));
}

// A snapshot this large is rewritten at opening: its graph moves to the
// topology files.
constexpr uint64_t kOversizedSnapshot = 524288001;
uint64_t oversized_snapshot_bytes = kOversizedSnapshot;

// The log size past which the upkeep runs.
constexpr uint64_t kUpkeepLogBytes = 67108864;
uint64_t upkeep_log_bytes = kUpkeepLogBytes;


// The vector files of the compacted state, each with the length the
// compaction wrote: the snapshot lists them, or, for a snapshot of an
// earlier build, the manifest does. None when neither does.
std::optional<std::vector<SnapVectorFile>> compacted_vector_files(const Snapshot& s, const ManifestCheck& listed) {
  if (!s.has_vector_files) return std::vector<SnapVectorFile>();
  if (s.vector_files) return *s.vector_files;
  if (!listed.manifest()) return std::nullopt;
  std::vector<SnapVectorFile> files;
  for (const engine::Segment& seg : listed.manifest()->segments) {
    const std::string& name = seg.name;
    if (name.size() < 13 || !name.starts_with("vectors_") || !name.ends_with(".bin")) continue;
    files.push_back(SnapVectorFile{name.substr(8, name.size() - 12), seg.size, false, {}});
  }
  return files;
}

// Opens the vector files the generation names, each read up to the length
// it was listed with (behind its head, which must name the directory and
// generation; one without a head must hold the bytes the manifest lists)
// without the ids the snapshot names as removed; the records the log
// appended behind that come again from the replay. A file missing that
// should hold no record is made once every check passed: its field goes to
// `later`. The files whose first bytes must be held to the manifest go to
// `to_check`.
Status open_vector_files(CoreDB& db, const fs::path& dir, const std::vector<SnapVectorFile>& files,
                         const ExpectedStamps& stamps, std::vector<std::string>* later,
                         std::vector<std::string>* to_check) {
  for (const SnapVectorFile& f : files) {
    if (Status st = storage::check_vector_field_name(f.field); !st.ok()) {
      return Error::invalid_data((dir / "snapshot.json").string() + ": lists a vector file of a bad field name: " +
                                 st.error().message);
    }
    if (db.vector_stores.contains(f.field)) continue;
    const std::string name = "vectors_" + f.field + ".bin";
    const fs::path path = dir / name;
    if (!storage::entry_exists(path)) {
      // A file that should hold records is never created empty.
      if (f.len > 0) {
        return Error::invalid_data(path.string() + " is missing, but the compacted state keeps " +
                                   std::to_string(f.len) + " bytes of vectors in it");
      }
      later->push_back(f.field);
      continue;
    }
    uint64_t start = 0;
    if (f.stamped) {
      VK_ASSIGN_OR_RETURN(storage::File file, at("opening", path, storage::File::open_regular(path.string(), O_RDONLY)));
      char head[storage::kMaxStampedHeadLen];
      VK_ASSIGN_OR_RETURN(size_t got, at("reading", path, file.pread(head, sizeof head, 0)));
      const std::optional<storage::DirStamp> found =
          storage::read_stamped_head(std::string_view(head, got), storage::kVectorsHeadMagic);
      if (found != stamps.of(name)) return foreign_file(path, found, stamps.authority(), stamps.of(name));
      if (found) start = storage::stamped_head_len(storage::kVectorsHeadMagic, *found);
      // A file kept from an earlier generation was appended to since, by
      // every copy of the directory alike: the listed bytes tell.
      const std::optional<engine::Manifest>& m = stamps.listed.manifest();
      if (m && found != m->stamp()) to_check->push_back(name);
    } else {
      to_check->push_back(name);
    }
    VK_ASSIGN_OR_RETURN(storage::VectorStore store,
                        at("opening", path, storage::VectorStore::open_disk_at(dir, f.field, f.len, start, f.dropped)));
    db.vector_stores.emplace(f.field, std::make_unique<storage::VectorStore>(std::move(store)));
  }
  return {};
}

// A snapshot of an earlier build that names no vector file, without a
// manifest: the files are found by listing the directory, which must
// succeed, and read whole. Their fields.
Result<absl::flat_hash_set<std::string>> open_listed_vector_files(CoreDB& db, const fs::path& dir) {
  absl::flat_hash_set<std::string> fields;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 13 || !name.starts_with("vectors_") || !name.ends_with(".bin")) continue;
    const std::string field = name.substr(8, name.size() - 12);
    if (db.vector_stores.contains(field) || !storage::check_vector_field_name(field).ok()) continue;
    // Read whole: a head of this build's would be taken for a record.
    VK_ASSIGN_OR_RETURN(storage::File file, at("opening", it->path(),
                                               storage::File::open_regular(it->path().string(), O_RDONLY)));
    char head[storage::kMaxStampedHeadLen];
    VK_ASSIGN_OR_RETURN(size_t got, at("reading", it->path(), file.pread(head, sizeof head, 0)));
    if (const auto found = storage::read_stamped_head(std::string_view(head, got), storage::kVectorsHeadMagic)) {
      return foreign_file(it->path(), found, "snapshot.json", std::nullopt);
    }
    VK_ASSIGN_OR_RETURN(storage::VectorStore store,
                        at("opening", it->path(), storage::VectorStore::open_disk(dir, field)));
    store.hold();
    db.vector_stores.emplace(field, std::make_unique<storage::VectorStore>(std::move(store)));
    fields.insert(field);
  }
  if (ec) {
    return Error(ErrorKind::kOther, "listing " + dir.string() + " for the vector files the snapshot keeps: " +
                                        Error::from_errno(ec.value()).message);
  }
  return fields;
}

// The vectors of a field held in memory (inline in the snapshot, or of a
// file the replay could not open) move to a store over its file, held until
// it is settled, in the order they were stored.
Status hold_in_file(CoreDB& db, const fs::path& dir, const std::string& field) {
  const storage::VectorStore& mem = *db.vector_stores.at(field);
  const fs::path path = dir / ("vectors_" + field + ".bin");
  VK_ASSIGN_OR_RETURN(storage::VectorStore disk,
                      at("opening", path, storage::VectorStore::open_disk_at(dir, field, 0, 0, {}, db.vectors_head())));
  for (uint64_t id : mem.ids_in_order()) {
    const std::optional<vector::VectorView> v = mem.get(id);
    VK_RETURN_IF_ERROR(disk.put(id, std::vector<float>(v->begin(), v->end())));
  }
  db.vector_stores.insert_or_assign(field, std::make_unique<storage::VectorStore>(std::move(disk)));
  return {};
}

Status hold_memory_vectors_in_files(CoreDB& db, const fs::path& dir) {
  std::vector<std::string> fields;
  for (const auto& [field, store] : db.vector_stores) {
    if (!store->is_disk()) fields.push_back(field);
  }
  std::sort(fields.begin(), fields.end());
  for (const std::string& field : fields) VK_RETURN_IF_ERROR(hold_in_file(db, dir, field));
  return {};
}

// The manifest of a checked directory whose `files` were rewritten with
// the same content: the same generation, listing them in place of their
// earlier segments.
engine::Manifest relisted(engine::Manifest m, std::span<const std::pair<std::string, std::string_view>> files) {
  for (const auto& [name, bytes] : files) {
    engine::Segment seg = segment_of(name, bytes);
    if (name == "snapshot.json" && m.identity) seg.list_stamp(*m.stamp());
    auto it = std::find_if(m.segments.begin(), m.segments.end(), [&](const auto& s) { return s.name == name; });
    if (it != m.segments.end()) {
      *it = std::move(seg);
    } else {
      m.segments.push_back(std::move(seg));
    }
  }
  m.created_unix = static_cast<uint64_t>(std::max<int64_t>(now_ms(), 0) / 1000);
  return m;
}

// Moves the graph of an oversized snapshot into the topology files,
// committed with the new snapshot (and, in a checked directory, its new
// manifest) as one generation. A failure before the commit leaves the old
// snapshot as it is and the opening goes on; one after it fails the
// opening, whose next attempt completes the commit.
Status migrate_snapshot(CoreDB& db, const fs::path& dir, const ManifestCheck& listed) {
  // The new snapshot locates payloads the loading may just have written.
  const fs::path payloads = dir / "payloads.bin";
  Result<storage::File> file = storage::File::open_regular(payloads.string(), O_RDONLY);
  if (!file.ok() || !file->sync().ok()) return {};
  Result<storage::TopologyBlob> blob = topology_of(db);
  if (!blob.ok()) return {};
  Snapshot record = db.build_snapshot();
  record.stamp = db.dir_stamp;
  const auto images = topology_images(*blob);
  if (listed.manifest()) {
    // The files the directory is read with, the new topology files listed.
    std::vector<std::pair<std::string, std::string_view>> topology;
    for (size_t i = 0; i < images.size(); ++i) topology.emplace_back(kTopologyFileNames[i], *images[i]);
    record.files.emplace();
    for (engine::Segment& seg : relisted(*listed.manifest(), topology).segments) {
      if (seg.name != "snapshot.json") record.files->push_back(std::move(seg));
    }
  }
  if (record.vector_files) {
    for (SnapVectorFile& f : *record.vector_files) {
      const storage::VectorStore& store = *db.vector_stores.at(f.field);
      f.stamped = store.records_start() > 0;
      f.dropped = store.dropped_ids();
    }
  }
  Result<std::string> snapshot = snapshot_file_bytes(record);
  if (!snapshot.ok()) return {};
  std::vector<std::pair<std::string, std::string_view>> files;
  for (size_t i = 0; i < images.size(); ++i) files.emplace_back(kTopologyFileNames[i], *images[i]);
  files.emplace_back("snapshot.json", *snapshot);
  std::string manifest;
  if (listed.present()) {
    manifest = engine::manifest_json(relisted(*listed.manifest(), files));
    files.emplace_back(std::string(kManifestFile), manifest);
  }
  bool committed = false;
  Status st = commit_files(dir, files, &committed);
  if (!committed) return {};
  return at("rewriting the snapshot in", dir, std::move(st));
}

// Where the records of the loaded nodes end: a compaction writes them back
// to back from offset 0.
uint64_t located_end(const CoreDB& db) {
  uint64_t end = 0;
  for (const auto& [id, node] : db.nodes) end = std::max(end, node.payload_offset + node.payload_len);
  return end;
}

// Loads cells.bin when `load` is set and it belongs to the generation
// loaded: the manifest lists it with these bytes and its tag is the
// manifest's. Whether it was loaded; a link or a file that is not a
// regular one is refused, as for every file of the directory.
Result<bool> load_cells_file(CoreDB& db, const fs::path& dir, const ManifestCheck& listed, bool load,
                             bool payloads_intact) {
  Result<storage::WholeFile> file = storage::WholeFile::open((dir / std::string(kCellsFile)).string());
  if (!file.ok()) {
    if (file.error().kind == ErrorKind::kInvalidData) return std::move(file).error();
    return false;
  }
  if (!load || !listed.manifest() || !listed.lists_intact(kCellsFile, file->bytes())) return false;
  // Cells of records that changed since would answer for what the records
  // no longer hold.
  if (!payloads_intact) return false;
  const std::string tag = base_tag(db.dir_stamp, *listed.manifest());
  return !tag.empty() && load_saved_cells(db, file->bytes(), tag);
}

// `work` started on another thread, or run on this one when none can be
// started.
template <class Work>
std::future<std::invoke_result_t<Work&>> start_apart(Work work) {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    std::promise<std::invoke_result_t<Work&>> done;
    done.set_value(work());
    return done.get_future();
  }
}

// Starts the check whether payloads.bin holds the bytes the manifest lists
// for it (see start_apart); it ends early once `*cancel` is set, by an
// opening that ends before it waits.
std::future<Result<bool>> check_payloads(const ManifestCheck& listed, const std::atomic<bool>* cancel) {
  return start_apart([&listed, cancel] { return listed.prefix_intact("payloads.bin", cancel); });
}

// Starts the checks that the vector files `names` hold the first bytes the
// manifest lists (see start_apart); they end early once `*cancel` is set.
std::future<Status> check_vector_prefixes(const ManifestCheck& listed, const std::vector<std::string>& names,
                                          const std::atomic<bool>* cancel) {
  return start_apart([&listed, names, cancel]() -> Status {
    for (const std::string& name : names) VK_RETURN_IF_ERROR(listed.check_prefix(name, cancel));
    return {};
  });
}

// The vector files of `files` there that the manifest lists from an earlier
// generation than its own, or without a generation: their first bytes
// must be those it lists (see open_vector_files).
std::vector<std::string> kept_vector_files(const fs::path& dir, const std::vector<SnapVectorFile>& files,
                                           const ManifestCheck& listed) {
  std::vector<std::string> out;
  const std::optional<engine::Manifest>& m = listed.manifest();
  if (!m) return out;
  for (const SnapVectorFile& f : files) {
    std::string name = "vectors_" + f.field + ".bin";
    const engine::Segment* seg = m->find(name);
    if (seg == nullptr || !storage::entry_exists(dir / name)) continue;
    const bool kept = !seg->generation || *seg->generation != m->generation || seg->salt.value_or(0) != m->salt;
    if (kept) out.push_back(std::move(name));
  }
  return out;
}

// Sets a flag when it goes out of scope.
struct SetOnExit {
  std::atomic<bool>& flag;
  ~SetOnExit() { flag.store(true, std::memory_order_relaxed); }
};

// A stopped opening gives up the directory's lock at once, so that the
// directory opens again right away; what it loaded is freed meanwhile.
struct ReleaseStoppedOpening {
  std::unique_ptr<CoreDB>& db;
  ~ReleaseStoppedOpening() {
    if (db == nullptr || !interrupt::stopping()) return;
    CoreDB::close_freeing_later(std::move(db));
  }
};

// Removes the lock file an opening made when the opening fails, while the
// lock is still held (declared after the opening's database).
struct RemoveMadeLock {
  const fs::path& path;
  std::unique_ptr<CoreDB>& db;
  bool made;
  ~RemoveMadeLock() {
    if (made && db != nullptr) db->lock_file.remove_if_made(path);
  }
};

}  // namespace

void CoreDB::set_oversized_snapshot_bytes(uint64_t bytes) {
  oversized_snapshot_bytes = bytes == 0 ? kOversizedSnapshot : bytes;
}

void CoreDB::set_upkeep_log_bytes(uint64_t bytes) { upkeep_log_bytes = bytes == 0 ? kUpkeepLogBytes : bytes; }

Result<std::unique_ptr<CoreDB>> CoreDB::open(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return at("creating directory", dir, Error::from_errno(ec.value()));

  const fs::path lock_path = dir / "db.lock";
  Result<DirLock> taken = DirLock::take(lock_path);
  if (!taken.ok()) {
    if (taken.error().kind == ErrorKind::kWouldBlock) return std::move(taken).error();
    return at("opening", lock_path, std::move(taken).error());
  }
  DirLock lock = std::move(taken).value();

  auto db = std::make_unique<CoreDB>();
  const ReleaseStoppedOpening on_stop{db};
  // A refused opening takes away the lock file it made (before the lock goes).
  RemoveMadeLock remove_lock{lock_path, db, lock.made()};
  db->fork_generation_ = fork_generation();
  db->data_dir = dir;
  db->lock_file = std::move(lock);

  const fs::path edge_meta = dir / "edge_meta.bin";
  VK_ASSIGN_OR_RETURN(db->edge_store, at("opening", edge_meta, storage::EdgeStore::open_compact(dir)));

  // A compaction cut short that had committed is completed, once the
  // files it renames are found to be one generation. From here on nothing
  // is written until every file was held to what names it: a refused
  // opening leaves the directory as it is.
  VK_RETURN_IF_ERROR(check_temp_entries(dir));
  VK_ASSIGN_OR_RETURN(const MarkerPlan marker, plan_marker(dir));
  if (marker == MarkerPlan::kComplete) {
    VK_RETURN_IF_ERROR(at("completing the compaction in", dir, complete_compaction(dir)));
  }

  // The logs: wal.old beside wal.log when a checkpoint was cut short, the
  // state then being wal.old's followed by wal.log's.
  VK_ASSIGN_OR_RETURN(const DirLogs logs, read_dir_logs(dir));
  db->generations_taken = logs.highest_generation();

  // A compacted directory holds the files its manifest lists.
  VK_ASSIGN_OR_RETURN(std::optional<engine::Manifest> manifest, read_dir_manifest(dir));
  ManifestCheck listed(dir, std::move(manifest));
  VK_RETURN_IF_ERROR(listed.check_files(logs.replayed_name()));

  // The directory's identity and generation: the manifest's; without one,
  // the log's (a directory never compacted). The log must be of the same.
  const fs::path wal_path = dir / "wal.log";
  const fs::path log_path = dir / std::string(logs.replayed_name());
  const std::optional<storage::wal::LogHead>& log_head = logs.replayed();
  if (log_head && (log_head->stamp_other_form || log_head->entry_other_form)) {
    return form_mismatch(log_path, log_head->binary);
  }
  const std::optional<storage::DirStamp> log_stamp = log_head ? log_head->stamp : std::nullopt;
  std::optional<storage::DirStamp> stamp = log_stamp;
  if (listed.present()) {
    stamp = listed.manifest()->stamp();
    if (log_head && log_stamp != stamp) {
      Error e = foreign_file(log_path, log_stamp, "manifest.json", stamp);
      if (!logs.sealed && log_stamp && stamp && log_stamp->identity == stamp->identity &&
          log_stamp->generation > stamp->generation) {
        e.message.insert(e.message.find(';'), kSealedHint);
      }
      return e;
    }
    if (stamp) db->generations_taken = std::max(db->generations_taken, stamp->generation);
  }
  ExpectedStamps stamps{listed, log_stamp, std::string(logs.replayed_name())};

  const fs::path snapshot_path = dir / "snapshot.json";
  std::optional<Snapshot> snapshot;
  std::optional<uint64_t> base_payloads_len;
  bool oversized = false;
  if (storage::entry_exists(snapshot_path)) {
    VK_ASSIGN_OR_RETURN(std::string bytes, at("reading", snapshot_path, storage::read_whole_file(snapshot_path.string())));
    VK_RETURN_IF_ERROR(listed.check_bytes("snapshot.json", bytes));
    oversized = bytes.size() >= oversized_snapshot_bytes;
    Result<Snapshot> parsed = read_snapshot_file(bytes);
    if (!parsed.ok()) {
      Error e = std::move(parsed).error();
      constexpr std::string_view kParsing = "parsing snapshot: ";
      if (e.message.starts_with(kParsing)) {
        e.message = snapshot_path.string() + ": cannot be parsed: " + e.message.substr(kParsing.size());
      }
      return e;
    }
    snapshot = std::move(parsed).value();
    base_payloads_len = snapshot->payloads_len;
    // Without manifest and log, nothing else names the directory.
    if (!listed.present() && !log_head) stamp = stamps.log = snapshot->stamp;
    const std::optional<storage::DirStamp> expected = stamps.of("snapshot.json");
    if (snapshot->stamp != expected) return foreign_file(snapshot_path, snapshot->stamp, stamps.authority(), expected);
    // Without its manifest, the files are held to the snapshot's list.
    if (!listed.present() && snapshot->stamp && snapshot->files) {
      listed = ManifestCheck::of_snapshot(dir, *snapshot->stamp, *snapshot->files);
      VK_RETURN_IF_ERROR(listed.check_files());
    }
    // A graph already in the topology files has nothing to move.
    oversized = oversized && !snapshot->topology_in_files;
  }
  // A later generation's log continues the files of that generation.
  if (!listed.present() && !snapshot && log_stamp && log_stamp->generation > 0) {
    return base_missing(log_path, *log_stamp, !logs.sealed);
  }
  // Topology files without a snapshot are those an interrupted compaction
  // of an earlier build left: a stamped log holds the whole state instead.
  const bool nodes_file = !snapshot && !stamp && storage::entry_exists(dir / "nodes.bin");
  stamps.anchored = listed.present() || log_head || snapshot;
  db->dir_stamp = stamp;

  // Payloads stay in the file when a snapshot or the topology files locate
  // them there; every other payload comes back from the log (or an inline
  // snapshot), and the records earlier openings and writes left in the file
  // for them are taken again where they match, byte for byte. A missing
  // file is created once every check passed, and only when no loaded node
  // turns out to need it.
  const fs::path payloads = dir / "payloads.bin";
  bool payloads_located = (snapshot && snapshot->is_disk_backed) || nodes_file;
  bool payloads_missing = false;
  uint64_t payloads_head = 0;
  Result<uint64_t> payloads_len = storage::regular_file_size(payloads.string());
  if (payloads_len.ok()) {
    VK_ASSIGN_OR_RETURN(payloads_head, check_payloads_head(payloads, *payloads_len, payloads_located, stamps));
    VK_ASSIGN_OR_RETURN(db->payload_store, at("opening", payloads,
                                              storage::PayloadStore::open_existing(payloads.string(), *payloads_len)));
    // A head naming this directory stays; records follow it.
    VK_ASSIGN_OR_RETURN(std::optional<std::string> head, payloads_head_of(payloads, stamp));
    if (head) db->payload_store.set_head(std::move(*head));
    if (!payloads_located) db->payload_store.reuse_from(db->payload_store.head().size());
  } else if (payloads_len.error().kind != ErrorKind::kNotFound) {
    return at("reading", payloads, std::move(payloads_len).error());
  } else {
    payloads_missing = true;
    payloads_located = false;
  }
  VK_ASSIGN_OR_RETURN(std::optional<storage::FieldTable> table, load_field_table(dir, stamps));
  if (table) db->payload_store.field_table = std::move(*table);

  db->autocompact = 2;
  db->wal_compact_threshold = upkeep_log_bytes;

  // Declared indexes are built once the graph and the vector files are in.
  // Vector files listed by a snapshot of an earlier build without a
  // manifest get the replay's records only where they do not end with them.
  absl::flat_hash_set<std::string> vectors_read_whole;
  std::vector<std::string> vectors_made_later;
  // Read beside the topology files: payloads.bin must hold the bytes the
  // manifest lists for it (the saved cells were read from them).
  std::atomic<bool> payloads_cancel{false};
  std::future<Result<bool>> payloads_listed;
  std::future<Status> vectors_listed;
  const SetOnExit cancel_payloads{payloads_cancel};
  if (snapshot && payloads_located && listed.manifest()) payloads_listed = check_payloads(listed, &payloads_cancel);
  if (snapshot) {
    const std::optional<std::vector<SnapVectorFile>> vector_files = compacted_vector_files(*snapshot, listed);
    // The vector files a checkpoint kept are held to their listed first
    // bytes beside the loading.
    std::vector<std::string> checked_early;
    if (vector_files) checked_early = kept_vector_files(dir, *vector_files, listed);
    if (!checked_early.empty()) vectors_listed = check_vector_prefixes(listed, checked_early, &payloads_cancel);
    const bool topology_in_files = snapshot->topology_in_files;
    SnapshotIndexWork work;
    db->load_snapshot_parts(std::move(*snapshot), !topology_in_files, &work);
    if (topology_in_files) {
      VK_ASSIGN_OR_RETURN(TopologyImages files, map_topology_files(dir));
      VK_RETURN_IF_ERROR(load_checked_topology(*db, listed, dir, files));
    }
    if (vector_files) {
      std::vector<std::string> to_check;
      VK_RETURN_IF_ERROR(open_vector_files(*db, dir, *vector_files, stamps, &vectors_made_later, &to_check));
      for (const std::string& name : to_check) {
        if (std::find(checked_early.begin(), checked_early.end(), name) == checked_early.end()) {
          VK_RETURN_IF_ERROR(listed.check_prefix(name));
        }
      }
    } else {
      VK_ASSIGN_OR_RETURN(vectors_read_whole, open_listed_vector_files(*db, dir));
    }
    db->build_after_snapshot(work);
  } else if (nodes_file) {
    // Left by an interrupted compaction of an older build: loaded as far as
    // it goes, but a link or a file that is not regular is refused. Without
    // the nodes the file's records are not known: nothing is reused, so
    // nothing is cut.
    Result<storage::TopologyBlob> blob = read_topology_files(dir);
    if (blob.ok()) {
      if (!db->load_topology_blob(*blob).ok()) payloads_located = false;
    } else if (blob.error().kind == ErrorKind::kInvalidData) {
      return std::move(blob).error();
    } else {
      payloads_located = false;
    }
  }
  VK_RETURN_IF_ERROR(check_payload_extent(*db, payloads, payloads_missing));
  // Records of another copy are refused; a damaged one reads as none.
  bool payloads_intact = false;
  if (vectors_listed.valid()) VK_RETURN_IF_ERROR(vectors_listed.get());
  if (payloads_listed.valid()) {
    VK_ASSIGN_OR_RETURN(payloads_intact, payloads_listed.get());
    if (!payloads_intact) VK_RETURN_IF_ERROR(check_changed_records(*db, listed));
  }
  // The loaded members' cells, as a replay of their records would make
  // them: saved by the generation's writer, or read from the records in
  // the file; the log's records follow.
  VK_ASSIGN_OR_RETURN(const bool cells_loaded,
                      load_cells_file(*db, dir, listed, payloads_located, payloads_intact));
  if (payloads_located && !cells_loaded) fill_loaded_cells(*db);

  // The saved text indexes, used (or rebuilt) after the replay.
  VK_ASSIGN_OR_RETURN(auto gin_bytes, map_optional(dir / "gin.bin"));
  VK_ASSIGN_OR_RETURN(auto search_bytes, map_optional(dir / "search.bin"));

  // Every file is the directory's own: from here on the opening writes.
  // The temporary files a write that never committed left go, and a
  // checkpoint cut short has its two logs joined.
  // A marker whose files were not one generation goes first.
  if (marker == MarkerPlan::kSetAside) {
    VK_RETURN_IF_ERROR(at("removing", dir / std::string(kCompactMarker), set_marker_aside(dir)));
  }
  VK_RETURN_IF_ERROR(at("removing temporary files in", dir, remove_temp_files(dir)));
  VK_RETURN_IF_ERROR(at("joining the logs in", dir, join_sealed_log(dir, logs)));
  if (payloads_missing) {
    storage::FieldTable names = std::move(db->payload_store.field_table);
    VK_ASSIGN_OR_RETURN(db->payload_store,
                        at("opening", payloads, storage::PayloadStore::open_file(payloads.string())));
    db->payload_store.field_table = std::move(names);
  }
  for (const std::string& field : vectors_made_later) {
    const fs::path path = dir / ("vectors_" + field + ".bin");
    VK_ASSIGN_OR_RETURN(storage::VectorStore store, at("opening", path, storage::VectorStore::open_disk_at(dir, field, 0)));
    db->vector_stores.emplace(field, std::make_unique<storage::VectorStore>(std::move(store)));
  }
  db->payload_store.compress_records = false;
  db->payload_store.vlbin_mode = true;
  db->payload_store.compress_strings = false;
  if (oversized) VK_RETURN_IF_ERROR(migrate_snapshot(*db, dir, listed));
  // Every vector reaches its file once: records behind what the compaction
  // wrote are held through the replay, then the file is made to match.
  VK_RETURN_IF_ERROR(hold_memory_vectors_in_files(*db, dir));
  // The records behind the located ones were appended after them: the
  // log's, when nothing went wrong. The located ones are what the last
  // compaction wrote.
  if (payloads_located) {
    // Behind the head, when the file has one.
    db->compacted_payload_bytes = std::max({located_end(*db), payloads_head, base_payloads_len.value_or(0)});
    db->payload_store.reuse_from(db->compacted_payload_bytes);
  }

  // The saved text indexes are loaded where the replay stands at the
  // position of the log whose state they hold (saved_indexes.h). The BM25
  // indexes, never saved, are built after it.
  // A log too short for a header starts over; a new directory gets its
  // identity with it.
  const bool creates_log = !log_head || log_head->size < storage::wal::kHeaderLen;
  const bool new_directory = !listed.present() && !snapshot && !nodes_file && !stamp;
  std::optional<storage::DirStamp> new_log_stamp;
  if (creates_log) new_log_stamp = new_directory ? std::optional(storage::DirStamp::fresh()) : stamp;
  if (!stamp) stamp = new_log_stamp;
  db->dir_stamp = stamp;
  // An empty payloads.bin gets a head naming the directory before its first
  // record (not before: opening writes nothing).
  if (stamp && db->payload_store.end_offset() == 0) {
    db->payload_store.set_head(storage::stamped_head(storage::kPayloadsHeadMagic, *stamp));
  }
  const uint64_t log_start = creates_log ? storage::wal::log_start(new_log_stamp, true) : log_head->start;

  SavedIndexes saved(dir, listed, stamp, log_start, std::move(gin_bytes), std::move(search_bytes));
  saved.before_replay(*db);

  bool node_writes = false;
  CoreDB::LogMark log_mark;
  if (storage::entry_exists(wal_path)) {
    db->replaying = true;
    db->payload_store.hold_writes();
    VK_ASSIGN_OR_RETURN(storage::wal::WalReader reader,
                        at("opening", wal_path, storage::wal::WalReader::open(wal_path)));
    const bool reader_binary = reader.binary();
    storage::wal::ReplayContext ctx;
    CoreDB* raw = db.get();
    ctx.apply = [raw, &saved](storage::wal::WalEntry&& e) {
      // A logged UPDATE chooses its rows through the indexes.
      if (e.kind() == storage::wal::WalKind::kUpdate) saved.before_query(*raw);
      raw->replay(std::move(e));
    };
    ctx.at_unit_end = [raw, &saved](uint64_t end, uint32_t digest) { saved.at_unit_end(*raw, end, digest); };
    ctx.apply_put = [raw](const storage::wal::PutView& put) { raw->replay_put(put); };
    ctx.prefetch = [raw](const storage::wal::WalEntry& e) {
      if (const auto* put = e.get_if<storage::wal::WalEntry::Put>()) raw->nodes.prefetch(seahash(put->slug));
    };
    const storage::wal::ReplayResult res = std::move(reader).replay_all(ctx);
    // Stopped from outside: the log is left whole for the next opening.
    if (interrupt::stopped()) return interrupt::error();
    if (res.form_mismatch) return form_mismatch(wal_path, reader_binary);
    if (ctx.txn) {
      std::fprintf(stderr,
                   "velkora: WAL at `%s` had an incomplete transaction — discarded uncommitted entries.\n",
                   wal_path.c_str());
    }
    db->replaying = false;
    query::trim_cells(*db);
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
    db->generations_taken = std::max(db->generations_taken, res.joined_stamp.value_or(0));
    // The log as it is kept: cut back to where appending goes on.
    log_mark = CoreDB::LogMark{res.append_offset(), res.append_digest()};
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

  // A log without frames is about to get its header (and stamp).
  if (creates_log) log_mark = CoreDB::LogMark{log_start, 0};

  // The vector files now hold what the snapshot and the kept log say:
  // records of entries the replay dropped are cut, missing ones written.
  VK_RETURN_IF_ERROR(hold_memory_vectors_in_files(*db, dir));
  for (auto& [field, store] : db->vector_stores) {
    Status st = vectors_read_whole.contains(field) ? store->settle_onto_end() : store->settle();
    VK_RETURN_IF_ERROR(at("writing", store->path(), std::move(st)));
  }

  db->payload_store.end_reuse();
  db->payload_store.remap();
  db->edge_store.remap_meta();
  // The records no node uses, which the upkeep weighs against the rest.
  uint64_t live = 0;
  for (const auto& [id, node] : db->nodes) live += node.payload_len;
  const uint64_t held = db->payload_store.end_offset();
  db->dead_payload_bytes_ = held > live ? held - live : 0;
  VK_ASSIGN_OR_RETURN(storage::wal::WalWriter writer,
                      at("opening", wal_path, storage::wal::WalWriter::open_with_format(wal_path, true, new_log_stamp)));
  db->wal_format = writer.binary() ? 1 : 0;
  db->wal = std::move(writer);

  db->rebuild_spatial_grid();
  if (node_writes) db->rebuild_declared_hnsw_indexes();
  saved.after_replay(*db, log_mark);
  // The GiST indexes are never saved.
  if (gist_declared(*db)) db->rebuild_text_indexes();
  if (interrupt::stopped()) return interrupt::error();
  for (auto& [field, store] : db->vector_stores) store->remap();
  remove_lock.made = false;
  return db;
}

}  // namespace velkora::core
