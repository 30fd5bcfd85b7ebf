// Compaction: the live payloads, field tables, vector files, topology files
// and snapshot of the current state, and a new empty log, committed as one
// generation (see compaction.h).
#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <exception>
#include <future>
#include <span>
#include <system_error>
#include <thread>

#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "zlib.h"

#include "core/compaction.h"
#include "core/core_db.h"
#include "core/dir_manifest.h"
#include "core/index_upkeep.h"
#include "core/saved_cells.h"
#include "core/snapshot.h"
#include "core/topology_files.h"
#include "engine/payload_sums.h"
#include "query/value_columns.h"
#include "storage/compression.h"
#include "storage/file_util.h"
#include "storage/vlbin.h"
#include "storage/wal_file.h"
#include "util/clock.h"
#include "util/close_later.h"
#include "util/coding.h"
#include "util/crc32.h"
#include "util/interrupt.h"
#include "util/mapped_allocator.h"
#include "util/seahash.h"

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

// Files whose names a commit drops (removed, or renamed over), held open
// until it ends and then closed on the closing thread (util/close_later.h):
// the last close frees a file's blocks and cached pages, tens of
// milliseconds for a large one, which the writer would otherwise wait for
// inside the unlink or rename.
class DroppedFiles {
 public:
  DroppedFiles() = default;
  DroppedFiles(const DroppedFiles&) = delete;
  DroppedFiles& operator=(const DroppedFiles&) = delete;
  ~DroppedFiles() {
    for (storage::File& f : files_) close_later(f.release());
  }

  // Holds the file `p` names, when there is one.
  void hold(const fs::path& p) {
    if (Result<storage::File> f = storage::File::open_regular(p.string(), O_RDONLY); f.ok()) {
      files_.push_back(std::move(f).value());
    }
  }

 private:
  std::vector<storage::File> files_;
};

Status remove_file(const fs::path& p, DroppedFiles* dropped = nullptr) {
  VK_RETURN_IF_ERROR(step("remove " + p.filename().string()));
  if (dropped) dropped->hold(p);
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

// Large files are handed to the disk in ranges of this many bytes: their
// writeback starts as they are written, and the sync before their commit
// waits for one range at a time, polling between, so that a stop waits
// for one range at most rather than for a whole file.
constexpr uint64_t kSyncRange = uint64_t{4} << 20;

// Starts the writeback of what lies in [from, to) of `f` once a whole
// range of it is written; the sync still waits for it.
void start_writeback(const storage::File& f, uint64_t from, uint64_t to) {
  if (from / kSyncRange == to / kSyncRange) return;
  const uint64_t start = from / kSyncRange * kSyncRange;
  (void)::sync_file_range(f.fd(), static_cast<off64_t>(start), static_cast<off64_t>(to / kSyncRange * kSyncRange - start),
                          SYNC_FILE_RANGE_WRITE);
}

// Syncs the `len` bytes written to `f` (fsync at the end): range by range,
// polling between.
Status sync_polled(const storage::File& f, uint64_t len) {
  for (uint64_t at = 0; at + kSyncRange < len; at += kSyncRange) {
    if (interrupt::poll(interrupt::kStride)) return interrupt::error();
    (void)::sync_file_range(f.fd(), static_cast<off64_t>(at), static_cast<off64_t>(kSyncRange),
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
  if (interrupt::poll(interrupt::kStride)) return interrupt::error();
  return f.sync();
}

// Writes `bytes` to dir/name and syncs it, without renaming.
Status write_synced(const fs::path& dir, const std::string& name, std::string_view bytes) {
  const fs::path p = dir / name;
  VK_RETURN_IF_ERROR(step("write " + name));
  VK_ASSIGN_OR_RETURN(storage::File f, storage::File::create_fresh(p.string(), O_WRONLY));
  VK_RETURN_IF_ERROR(f.write_all(bytes));
  VK_RETURN_IF_ERROR(step("sync " + name));
  VK_RETURN_IF_ERROR(sync_polled(f, bytes.size()));
  return f.close();
}

Status rename_into_place(const fs::path& dir, const std::string& name, DroppedFiles& dropped) {
  const fs::path tmp = dir / (name + ".tmp");
  if (!storage::entry_exists(tmp)) return {};
  VK_RETURN_IF_ERROR(step("rename " + name + ".tmp"));
  dropped.hold(dir / name);
  return storage::rename_file(tmp.string(), (dir / name).string());
}

// The second half of a committed compaction; repeatable.
Status finish_commit(const fs::path& dir) {
  VK_ASSIGN_OR_RETURN(std::vector<std::string> vector_files, marker_vector_files(dir));
  DroppedFiles dropped;
  for (const std::string& name : vector_files) VK_RETURN_IF_ERROR(rename_into_place(dir, name, dropped));
  for (const std::string& name : commit_file_names()) VK_RETURN_IF_ERROR(rename_into_place(dir, name, dropped));
  // The new generation holds what the set-aside log held.
  if (storage::entry_exists(dir / std::string(kSealedLog))) {
    VK_RETURN_IF_ERROR(remove_file(dir / std::string(kSealedLog), &dropped));
  }
  VK_RETURN_IF_ERROR(sync_dir(dir));
  VK_RETURN_IF_ERROR(remove_file(dir / std::string(kCompactMarker)));
  return sync_dir(dir);
}

// Where one node's record lies, and the node's position in the node map.
struct StoredRecord {
  uint64_t offset;
  uint32_t len;
  uint32_t pos;
};

// Every node's record in file order: a map whose records ascend is taken
// as it is, others are placed by buckets of offsets, then each bucket is
// sorted. The records are made from the map once they have their places,
// so that the list is held once.
Result<MappedVector<StoredRecord>> records_in_file_order(const CoreDB& db) {
  const size_t n = db.nodes.size();
  auto record = [&](size_t p) {
    const NodeData& d = db.nodes.begin()[p].second;
    return StoredRecord{d.payload_offset, d.payload_len, static_cast<uint32_t>(p)};
  };
  bool ascending = true;
  uint64_t end = 0;
  for (size_t p = 0; p < n; ++p) {
    if (interrupt::poll(2)) return interrupt::error();
    const uint64_t offset = db.nodes.begin()[p].second.payload_offset;
    ascending = ascending && offset >= end;
    end = std::max(end, offset);
  }
  MappedVector<StoredRecord> out(n);
  if (ascending) {
    for (size_t p = 0; p < n; ++p) {
      if (interrupt::poll(2)) return interrupt::error();
      out[p] = record(p);
    }
    return out;
  }
  const int bits = std::max(0, static_cast<int>(std::bit_width(n)) - 2);
  const int shift = std::max(0, static_cast<int>(std::bit_width(end)) - bits);
  MappedVector<uint32_t> next((size_t{1} << bits) + 1, 0);
  for (size_t p = 0; p < n; ++p) {
    if (interrupt::poll(2)) return interrupt::error();
    ++next[(db.nodes.begin()[p].second.payload_offset >> shift) + 1];
  }
  for (size_t b = 1; b < next.size(); ++b) next[b] += next[b - 1];
  for (size_t p = 0; p < n; ++p) {
    if (interrupt::poll(2)) return interrupt::error();
    const StoredRecord r = record(p);
    out[next[r.offset >> shift]++] = r;
  }
  uint32_t begin = 0;
  for (size_t b = 0; b + 1 < next.size(); ++b) {
    if (interrupt::poll(2)) return interrupt::error();
    if (next[b] - begin > 1) {
      std::sort(out.begin() + begin, out.begin() + next[b],
                [](const StoredRecord& a, const StoredRecord& c) { return a.offset < c.offset; });
    }
    begin = next[b];
  }
  return out;
}

// The record to write for a stored one, the node's `key` behind a binary
// one. A binary record is copied as it is (the field table only grows, so
// its ids keep their names), its key added when it was written without
// (not `keyed`); a text record of a store in binary mode is encoded (a
// document with an integer beyond 64 bits stays text, written compactly as
// a binary one would read back). False for a binary record that fails its
// checksum.
bool rewritten_record(storage::PayloadStore& store, std::string_view stored, std::string_view key, bool keyed,
                      std::string* out) {
  if (!stored.empty() && static_cast<uint8_t>(stored[0]) == storage::vlbin::kRecordKind) {
    if (!storage::vlbin::record_body(stored)) return false;
    if (keyed) {
      out->append(stored);
    } else {
      // Written by a build whose records carry no key.
      std::string record(stored);
      storage::vlbin::append_record_key(&record, key);
      out->append(record);
    }
    return true;
  }
  std::optional<std::string> inflated;
  std::string_view text = stored;
  if (!stored.empty() && static_cast<uint8_t>(stored[0]) == storage::kCompressedKind) {
    inflated = storage::zstd_decompress_bounded(stored.substr(1), storage::kMaxRecordDecompressed);
    if (!inflated) return false;
    text = *inflated;
  }
  std::string compact_text;
  if (store.vlbin_mode && text.size() <= 65536) {
    // Read straight into the binary form; texts it leaves go the long way.
    if (!store.compress_strings && storage::vlbin::encode_text_into(text, &store.field_table, key, out)) {
      return true;
    }
    if (auto parsed = json::parse(text); parsed.ok()) {
      if (storage::vlbin::encodable(*parsed)) {
        // A reader without block checksums holds the record to its key.
        out->append(storage::vlbin::encode(*parsed, &store.field_table, store.compress_strings, key));
        return true;
      }
      compact_text = json::to_string(*parsed);
      text = compact_text;
    }
  }
  out->append(storage::encode_payload_record(text, store.compress_records).bytes());
  return true;
}

// Records are read from the old file in runs of about this many bytes.
constexpr uint64_t kReadRun = uint64_t{1} << 20;
// How many records ahead the copy loads their nodes.
constexpr size_t kCopyAhead = 16;

// Records [first, last) in file order, their stored bytes within
// [start, end) of the old file.
struct RecordRun {
  size_t first = 0;
  size_t last = 0;
  uint64_t start = 0;
  uint64_t end = 0;
};

// The new records of one run, made without changing the field table.
struct KnownRun {
  std::string bytes;  // the new records, in order
  std::vector<uint32_t> lens;
  bool whole = false;  // every record of the run is in `bytes`
};

// Makes the new records of `run` (read with one call into *read) as rewritten_record
// does, for records that are copied or transcoded with names the field
// table holds; anything else leaves *out not whole. Only reads the store,
// its field table and the node map, so two runs are made side by side.
void encode_known_run(const CoreDB& db, const storage::PayloadStore& store, const storage::PayloadStore::Disk& disk,
                      bool keyed, std::span<const StoredRecord> records, const RecordRun& run, std::string* read,
                      KnownRun* out) {
  out->whole = false;
  out->bytes.clear();
  out->lens.clear();
  read->resize(run.end - run.start);
  Result<size_t> got = disk.file.pread(read->data(), read->size(), run.start);
  if (!got.ok() || *got != read->size()) return;
  const bool transcodes = store.vlbin_mode && !store.compress_strings;
  for (size_t i = run.first; i < run.last; ++i) {
    if (i + kCopyAhead < run.last) db.nodes.prefetch_position(records[i + kCopyAhead].pos);
    const StoredRecord& r = records[i];
    const std::string_view stored = std::string_view(*read).substr(r.offset - run.start, r.len);
    const size_t before = out->bytes.size();
    if (stored.empty()) return;
    const auto kind = static_cast<uint8_t>(stored[0]);
    if (kind == storage::vlbin::kRecordKind) {
      if (!keyed || !storage::vlbin::record_body(stored)) return;
      out->bytes.append(stored);
    } else if (kind == storage::kCompressedKind || !transcodes || stored.size() > 65536 ||
               !storage::vlbin::encode_text_known(stored, store.field_table, db.nodes.begin()[r.pos].second.slug,
                                                  &out->bytes)) {
      return;
    }
    out->lens.push_back(static_cast<uint32_t>(out->bytes.size() - before));
  }
  out->whole = true;
}

// The CRC-32 of the bytes `sums` covers, combined from its blocks'.
uint32_t crc_of_blocks(const engine::PayloadSums& sums) {
  constexpr uint64_t kBlock = engine::PayloadSums::kBlockSize;
  const uLong whole_block = crc32_combine_gen64(static_cast<z_off64_t>(kBlock));
  uLong crc = 0;
  const uint64_t blocks = sums.block_count();
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint64_t len = std::min(kBlock, sums.covered() - b * kBlock);
    const uLong block = *sums.block_crc(b);
    crc = len == kBlock ? crc32_combine_op(crc, block, whole_block)
                        : crc32_combine64(crc, block, static_cast<z_off64_t>(len));
  }
  return static_cast<uint32_t>(crc);
}

// Copies every live payload into payloads.bin.tmp, in the order of the old
// file: the new location of each node (by its position in the node map),
// the file's length and CRC-32, and its block checksums. The old file is
// read in runs, not through its map, so that the copy does not hold it in
// memory. Runs are made two at a time, one on a helper thread, as long as
// they need no new field name; a run that does is made again here, in
// file order, so names get the ids a one-by-one copy gives them. A payload
// that cannot be read fails the copy: the node would otherwise point into
// a file that lacks its record.
Result<engine::Segment> copy_payloads(CoreDB& db, const fs::path& path, const storage::DirStamp& stamp,
                                      MappedVector<storage::PayloadLoc>* moved, engine::PayloadSums* sums) {
  storage::PayloadStore& store = db.payload_store;
  VK_RETURN_IF_ERROR(step("write payloads.bin.tmp"));
  VK_ASSIGN_OR_RETURN(storage::File out, storage::File::create_fresh(path.string(), O_RDWR));
  const auto* disk = std::get_if<storage::PayloadStore::Disk>(&store.inner());
  VK_ASSIGN_OR_RETURN(const MappedVector<StoredRecord> records, records_in_file_order(db));
  // Binary records of a file with a head were written with their keys.
  bool keyed = false;
  if (disk != nullptr) {
    char head[storage::kMaxStampedHeadLen];
    Result<size_t> got = disk->file.pread(head, sizeof head, 0);
    keyed = got.ok() && storage::read_stamped_head(std::string_view(head, *got), storage::kPayloadsHeadMagic);
  }
  constexpr size_t kFlushAt = 1 << 20;
  // The head names the directory and generation; the records follow it.
  std::string buf = storage::stamped_head(storage::kPayloadsHeadMagic, stamp);
  buf.reserve(kFlushAt + (1 << 16));
  uint64_t offset = buf.size();
  uint64_t written = 0;
  moved->assign(db.nodes.size(), storage::PayloadLoc{});
  auto unreadable = [&](uint32_t pos) {
    return Error::invalid_data("compaction stopped: the payload of '" + db.nodes.begin()[pos].second.slug +
                               "' cannot be read; the database was left as it was");
  };
  auto write_out = [&](std::string_view bytes) -> Status {
    VK_RETURN_IF_ERROR(step("write payloads.bin.tmp"));
    sums->add(bytes);
    VK_RETURN_IF_ERROR(out.pwrite_all(bytes, written));
    start_writeback(out, written, written + bytes.size());
    written += bytes.size();
    return {};
  };
  auto flush = [&]() -> Status {
    VK_RETURN_IF_ERROR(write_out(buf));
    buf.clear();
    return {};
  };
  // Cells the next opening would read from the new records are made from
  // them here, once (saved_cells.h).
  std::optional<query::OpeningCells> cells;
  if (cells_missing(db)) cells.emplace(db);
  const std::string* last_coll = nullptr;
  uint64_t last_coll_id = 0;
  // Places the new record `bytes` of records[i].
  auto place = [&](size_t i, std::string_view bytes) {
    const StoredRecord& r = records[i];
    (*moved)[r.pos] = storage::PayloadLoc{offset, static_cast<uint32_t>(bytes.size())};
    if (const NodeData& node = db.nodes.begin()[r.pos].second; cells && node.coll != nullptr) {
      if (node.coll != last_coll) {
        last_coll = node.coll;
        last_coll_id = seahash(*node.coll);
      }
      // The record was checked or summed as it was made.
      cells->record(last_coll_id, node.member_slot, bytes, true);
    }
    offset += bytes.size();
  };
  std::string run_bytes;
  std::string scratch;
  // Makes the records of `run` one by one, interning new names.
  auto copy_run = [&](const RecordRun& run) -> Status {
    std::string_view bytes;
    if (disk != nullptr && disk->held.empty() && run.end <= disk->tail) {
      run_bytes.resize(run.end - run.start);
      Result<size_t> got = disk->file.pread(run_bytes.data(), run_bytes.size(), run.start);
      if (!got.ok() || *got != run_bytes.size()) return unreadable(records[run.first].pos);
      bytes = run_bytes;
    }
    for (size_t i = run.first; i < run.last; ++i) {
      if (interrupt::poll(interrupt::kDoc)) return interrupt::error();
      // The nodes lie in the map in another order than their records in
      // the file: the ones a few records ahead are loaded early.
      if (i + kCopyAhead < records.size()) {
        const uint32_t ahead = records[i + kCopyAhead].pos;
        db.nodes.prefetch_position(ahead);
        __builtin_prefetch(moved->data() + ahead, 1);
      }
      const StoredRecord& r = records[i];
      std::string_view stored;
      if (!bytes.empty() || run.end == run.start) {
        stored = bytes.substr(r.offset - run.start, r.len);
      } else {
        std::optional<std::string> got = store.get_raw_at(r.offset, r.len);
        if (!got) return unreadable(r.pos);
        scratch = std::move(*got);
        stored = scratch;
      }
      const size_t before = buf.size();
      const std::string& key = db.nodes.begin()[r.pos].second.slug;
      if (!rewritten_record(store, stored, key, keyed, &buf)) return unreadable(r.pos);
      const size_t len = buf.size() - before;
      if (len > UINT32_MAX) {
        return Error::invalid_data("payload of '" + db.nodes.begin()[r.pos].second.slug + "' is too large");
      }
      place(i, std::string_view(buf).substr(before, len));
      if (buf.size() >= kFlushAt) VK_RETURN_IF_ERROR(flush());
    }
    return {};
  };
  // Places the records a lane made and writes them.
  auto place_known = [&](const RecordRun& run, const KnownRun& made) -> Status {
    if (!buf.empty()) VK_RETURN_IF_ERROR(flush());
    size_t at = 0;
    for (size_t i = run.first; i < run.last; ++i) {
      if (i + kCopyAhead < run.last) {
        const uint32_t ahead = records[i + kCopyAhead].pos;
        if (cells) db.nodes.prefetch_position(ahead);
        __builtin_prefetch(moved->data() + ahead, 1);
      }
      const uint32_t len = made.lens[i - run.first];
      place(i, std::string_view(made.bytes).substr(at, len));
      at += len;
    }
    return write_out(made.bytes);
  };

  // Runs of records read with one call (a record past the held bytes or
  // longer than a run is read alone).
  std::vector<RecordRun> runs;
  for (size_t i = 0; i < records.size();) {
    const uint64_t start = records[i].offset;
    uint64_t run_end = start + records[i].len;
    size_t j = i + 1;
    while (j < records.size() && records[j].offset >= start && records[j].offset + records[j].len - start <= kReadRun) {
      run_end = std::max(run_end, records[j].offset + records[j].len);
      ++j;
    }
    runs.push_back(RecordRun{i, j, start, run_end});
    i = j;
  }
  auto readable = [&](const RecordRun& run) {
    return disk != nullptr && disk->held.empty() && run.end <= disk->tail && run.end > run.start;
  };
  // Runs are taken in groups of kGroup, each run made once, by whichever
  // of this thread and a helper thread claims it first; every run is placed
  // here in order. Run r is made into made[r % (2 * kGroup)]: the helper
  // makes the next group while this thread places, unless a run is copied
  // one by one (which may intern names). Each thread reads into its own
  // buffer.
  constexpr size_t kGroup = 3;
  std::array<KnownRun, 2 * kGroup> made;
  std::string main_read, helper_read;
  std::atomic<size_t> claim{0};
  size_t claim_end = 0;
  // Makes the runs of the present group that no thread has claimed yet.
  auto make_claimed = [&](std::string* read) {
    for (size_t r; (r = claim.fetch_add(1)) < claim_end;) {
      if (readable(runs[r])) encode_known_run(db, store, *disk, keyed, records, runs[r], read, &made[r % made.size()]);
    }
  };
  std::future<void> helper;
  auto start_helper = [&](size_t k) {
    const size_t last = std::min(k + kGroup, runs.size());
    for (size_t r = k; r < last; ++r) made[r % made.size()].whole = false;
    claim.store(k);
    claim_end = last;
    if (k >= last) return;
    auto make = [&] { make_claimed(&helper_read); };
    try {
      helper = std::async(std::launch::async, make);
    } catch (const std::system_error&) {
      make();
    }
  };
  auto join_helper = [&] {
    if (helper.valid()) helper.get();
  };
  start_helper(0);
  for (size_t k = 0; k < runs.size(); k += kGroup) {
    const size_t last = std::min(k + kGroup, runs.size());
    if (interrupt::poll(interrupt::kStride + interrupt::kDoc * static_cast<int64_t>(runs[last - 1].last -
                                                                                    runs[k].first))) {
      return interrupt::error();
    }
    make_claimed(&main_read);
    join_helper();
    bool all_made = true;
    for (size_t r = k; r < last; ++r) all_made = all_made && made[r % made.size()].whole;
    if (all_made) start_helper(k + kGroup);
    for (size_t r = k; r < last; ++r) {
      if (made[r % made.size()].whole) {
        VK_RETURN_IF_ERROR(place_known(runs[r], made[r % made.size()]));
      } else {
        VK_RETURN_IF_ERROR(copy_run(runs[r]));
      }
    }
    if (!all_made) start_helper(k + kGroup);
  }
  join_helper();
  made = {};
  if (!buf.empty()) VK_RETURN_IF_ERROR(flush());
  VK_RETURN_IF_ERROR(step("sync payloads.bin.tmp"));
  VK_RETURN_IF_ERROR(sync_polled(out, written));
  VK_RETURN_IF_ERROR(out.close());
  // The file's checksum, from those of its blocks (every byte went to both).
  return engine::Segment{"payloads.bin", offset, crc_of_blocks(*sums), std::nullopt, std::nullopt};
}

// The temporary files of a compaction that has not committed: removed when
// it ends before its marker is written, failed or stopped. Once the marker
// is there, the next opening renames them.
class UncommittedFiles {
 public:
  explicit UncommittedFiles(fs::path dir) : dir_(std::move(dir)) {}
  ~UncommittedFiles() {
    if (!committed_ && !storage::entry_exists(dir_ / std::string(kCompactMarker))) (void)remove_temp_files(dir_);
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

// dir/name.tmp written part by part and summed as it goes, then synced;
// its listing names `name`.
class ListedFile {
 public:
  static Result<ListedFile> create(const fs::path& dir, std::string name) {
    VK_RETURN_IF_ERROR(step("write " + name + ".tmp"));
    fs::path path = dir / (name + ".tmp");
    VK_ASSIGN_OR_RETURN(storage::File f, storage::File::create_fresh(path.string(), O_WRONLY));
    return ListedFile(std::move(name), std::move(path), std::move(f));
  }

  Status write(std::string_view part) {
    sum_.add(part);
    VK_RETURN_IF_ERROR(file_.write_all(part));
    start_writeback(file_, size_, size_ + part.size());
    size_ += part.size();
    return {};
  }

  Result<engine::Segment> finish() {
    VK_RETURN_IF_ERROR(step("sync " + name_ + ".tmp"));
    VK_RETURN_IF_ERROR(sync_polled(file_, size_));
    VK_RETURN_IF_ERROR(file_.close());
    return engine::Segment{name_, size_, sum_.value(), std::nullopt, std::nullopt};
  }

  // The CRC-32 of the bytes written so far.
  uint32_t crc() const { return sum_.whole(); }

  // Gives the file up: closed and removed.
  Status discard() {
    (void)file_.close();
    return remove_file(path_);
  }

 private:
  ListedFile(std::string name, fs::path path, storage::File file)
      : name_(std::move(name)), path_(std::move(path)), file_(std::move(file)) {}

  std::string name_;
  fs::path path_;
  storage::File file_;
  uint64_t size_ = 0;
  engine::ListedSum sum_;
};

// Writes dir/name.tmp after a poll with what `fill` hands its writer, part
// by part, syncs it, and lists it.
using PartWriter = absl::FunctionRef<Status(std::string_view part)>;
Status write_listed_parts(const fs::path& dir, std::vector<engine::Segment>* into, const std::string& name,
                          absl::FunctionRef<Status(PartWriter)> fill) {
  if (interrupt::poll(interrupt::kStride)) return interrupt::error();
  VK_ASSIGN_OR_RETURN(ListedFile f, ListedFile::create(dir, name));
  VK_RETURN_IF_ERROR(fill([&](std::string_view part) { return f.write(part); }));
  VK_ASSIGN_OR_RETURN(engine::Segment seg, f.finish());
  into->push_back(std::move(seg));
  return {};
}

// The same for `bytes`, written whole.
Status write_listed(const fs::path& dir, std::vector<engine::Segment>* into, const std::string& name,
                    std::string_view bytes) {
  return write_listed_parts(dir, into, name, [&](PartWriter write) { return write(bytes); });
}

// Writes dir/name.tmp as a marked container (CoreDB::marked_container)
// whose body `fill` hands to its writer in parts, then its trailer with
// `stamp` and `mark`, syncs it and lists it; the file is made with the
// first part. An image `fill` refuses (an index that cannot be saved, or
// none: false) leaves no file, and the next opening builds the index.
Status write_marked_listed(const fs::path& dir, std::vector<engine::Segment>* into, const std::string& name,
                           const storage::DirStamp& stamp, const CoreDB::LogMark& mark,
                           absl::FunctionRef<Result<bool>(PartWriter)> fill) {
  if (interrupt::poll(interrupt::kStride)) return interrupt::error();
  std::optional<ListedFile> file;
  Status write_failed;
  Result<bool> made = fill([&](std::string_view part) -> Status {
    if (!file) {
      Result<ListedFile> f = ListedFile::create(dir, name);
      if (!f.ok()) return write_failed = std::move(f).error();
      file.emplace(std::move(f).value());
    }
    write_failed = file->write(part);
    return write_failed;
  });
  VK_RETURN_IF_ERROR(write_failed);
  if (interrupt::stopped()) return interrupt::error();
  if (!made.ok() || !*made) return file ? file->discard() : Status();
  VK_RETURN_IF_ERROR(file->write(CoreDB::container_trailer_head(stamp, mark)));
  std::string sum;
  put_u32(&sum, file->crc());
  VK_RETURN_IF_ERROR(file->write(sum));
  VK_ASSIGN_OR_RETURN(engine::Segment seg, file->finish());
  into->push_back(std::move(seg));
  return {};
}

// Writes and syncs dir/cells.bin.tmp part by part, and lists it.
// `make_in`: as write_saved_cells.
Status write_cells_file(const CoreDB& db, const fs::path& dir, std::string_view tag, const fs::path* make_in,
                        std::vector<engine::Segment>* into) {
  return write_listed_parts(dir, into, std::string(kCellsFile),
                            [&](PartWriter write) { return write_saved_cells(db, tag, write, make_in); });
}

// cells.bin written on a helper thread while the topology images are made
// here. Its head names the checksums of two of those images, so the file is
// written with a stand-in tag of the same length, and the tag is put in
// once they are known. The helper only reads the state (the member lists,
// the value columns and key lists under their locks) and calls no hook; a
// compaction that ends early tells it to give up at its next part of the
// file, and waits for that.
class CellsBeside {
 public:
  // False when no thread could be started.
  bool start(const CoreDB& db, const fs::path& dir, std::string stand_in) {
    path_ = dir / (std::string(kCellsFile) + ".tmp");
    head_len_ = saved_cells_head_len(stand_in);
    try {
      thread_ = std::thread([this, &db, stand_in = std::move(stand_in)] {
        try {
          status_ = write(db, stand_in);
        } catch (...) {
          thrown_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  ~CellsBeside() {
    given_up_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the file, puts `tag` in its head and the checksum of the
  // bytes before it in its last four, syncs it and lists it.
  // REQUIRES: `tag` as long as the stand-in.
  Status finish(std::string_view tag, std::vector<engine::Segment>* into) {
    thread_.join();
    if (thrown_) std::rethrow_exception(thrown_);
    VK_RETURN_IF_ERROR(status_);
    const std::string name(kCellsFile);
    VK_RETURN_IF_ERROR(step("write " + name + ".tmp"));
    VK_ASSIGN_OR_RETURN(storage::File f, storage::File::open_regular(path_.string(), O_RDWR));
    VK_RETURN_IF_ERROR(f.pwrite_all(tag, head_len_ - tag.size()));
    std::string head(head_len_, '\0');
    VK_ASSIGN_OR_RETURN(size_t got, f.pread(head.data(), head.size(), 0));
    if (got != head.size()) return Error(ErrorKind::kUnexpectedEof, path_.string() + " is shorter than it was written");
    const uint64_t body_len = size_ - kSumLen - head_len_;
    const auto body_crc =
        static_cast<uint32_t>(crc32_combine(velkora::crc32(head), body_crc_, static_cast<z_off_t>(body_len)));
    std::string sum;
    put_u32(&sum, body_crc);
    VK_RETURN_IF_ERROR(f.pwrite_all(sum, size_ - kSumLen));
    VK_RETURN_IF_ERROR(step("sync " + name + ".tmp"));
    VK_RETURN_IF_ERROR(sync_polled(f, size_));
    VK_RETURN_IF_ERROR(f.close());
    // Listed with the sum of the bytes before the checksum (engine::listed_sum).
    into->push_back(engine::Segment{name, size_, body_crc, std::nullopt, std::nullopt});
    return {};
  }

 private:
  // The file ends with the checksum of the bytes before it.
  static constexpr size_t kSumLen = 4;

  Status write(const CoreDB& db, std::string_view stand_in) {
    VK_ASSIGN_OR_RETURN(storage::File f, storage::File::create_fresh(path_.string(), O_WRONLY));
    // The bytes between the head and the last four are summed here; the
    // last four seen so far are held back.
    std::string held;
    VK_RETURN_IF_ERROR(write_saved_cells(db, stand_in, [&](std::string_view part) -> Status {
      const size_t head_left = size_ < head_len_ ? std::min<uint64_t>(head_len_ - size_, part.size()) : 0;
      size_ += part.size();
      std::string_view body = part.substr(head_left);
      if (body.size() >= kSumLen) {
        body_crc_ = velkora::crc32(held, body_crc_);
        body_crc_ = velkora::crc32(body.substr(0, body.size() - kSumLen), body_crc_);
        held.assign(body.substr(body.size() - kSumLen));
      } else {
        held.append(body);
        if (held.size() > kSumLen) {
          body_crc_ = velkora::crc32(std::string_view(held).substr(0, held.size() - kSumLen), body_crc_);
          held.erase(0, held.size() - kSumLen);
        }
      }
      if (given_up_.load(std::memory_order_relaxed)) return interrupt::error();
      return f.write_all(part);
    }));
    if (size_ < head_len_ + kSumLen) return Error::invalid_data(path_.string() + " was written without its head");
    return f.close();
  }

  std::thread thread_;
  std::atomic<bool> given_up_{false};
  fs::path path_;
  size_t head_len_ = 0;
  uint64_t size_ = 0;
  uint32_t body_crc_ = 0;
  Status status_;
  std::exception_ptr thrown_;
};

// The payload and vector files of `files`, listed as their manifest will.
std::vector<engine::Segment> listed_so_far(const FreshFiles& files) {
  std::vector<engine::Segment> out = files.payloads;
  out.insert(out.end(), files.vectors.begin(), files.vectors.end());
  return out;
}

// The files derived from the state, whatever the payloads and vectors are
// kept in: the topology files (the nodes at `locs` when given), the
// snapshot (with the vector files' lengths and payloads.bin's, and, for
// vector files kept as they are, the ids removed from them, listing the
// files it is read with: `kept`, those of the payloads and vectors, and the
// ones written here before it), and the saved text indexes. What the saved
// structures would otherwise leave to the opening is made first: cells not
// read yet, keyword index changes not folded. `in_writer`: a compaction in
// the writer, which may write cells.bin on a helper thread. A checkpoint's
// child builds no copy of a whole structure that it would only throw away:
// a collection whose cells were never read has its columns made one at a
// time as cells.bin is written, and a keyword index with added documents
// only merges their terms.
Status write_state_files(CoreDB& db, const fs::path& dir, const storage::DirStamp& stamp,
                         std::span<const storage::PayloadLoc> locs,
                         const absl::flat_hash_map<std::string, uint64_t>& vector_lens,
                         const absl::flat_hash_set<std::string>& stamped_vectors, bool vectors_kept,
                         uint64_t payloads_len, std::vector<engine::Segment> kept, bool in_writer,
                         std::vector<engine::Segment>* out) {
  // Cells a column made on the way left unread are read now, once.
  complete_cells(db);
  if (interrupt::poll(interrupt::kStride)) return interrupt::error();
  // A compaction writes cells.bin beside the topology images, from their
  // start (its working memory is a few bytes per member).
  CellsBeside cells;
  const bool cells_beside = in_writer && cells.start(db, dir, base_tag(stamp, 0, 0));
  // One image at a time, written as its pieces come, listed in file order.
  std::array<std::optional<engine::Segment>, kTopologyFileNames.size()> topology;
  std::optional<ListedFile> file;
  VK_RETURN_IF_ERROR(write_topology_images(db, locs, [&](size_t image, std::string& piece, bool last) -> Status {
    if (!file) {
      if (interrupt::poll(interrupt::kStride)) return interrupt::error();
      VK_ASSIGN_OR_RETURN(ListedFile f, ListedFile::create(dir, kTopologyFileNames[image]));
      file.emplace(std::move(f));
    }
    VK_RETURN_IF_ERROR(file->write(piece));
    if (!last) return {};
    VK_ASSIGN_OR_RETURN(engine::Segment seg, file->finish());
    file.reset();
    topology[image] = std::move(seg);
    return {};
  }));
  for (std::optional<engine::Segment>& seg : topology) out->push_back(std::move(*seg));
  // What the next opening would read from every record, for this generation.
  const std::string tag =
      base_tag(stamp, topology[storage::kNodesImage]->crc32, topology[storage::kCollectionsImage]->crc32);
  if (cells_beside) {
    if (interrupt::poll(interrupt::kStride)) return interrupt::error();
    VK_RETURN_IF_ERROR(cells.finish(tag, out));
  } else {
    VK_RETURN_IF_ERROR(write_cells_file(db, dir, tag, in_writer ? nullptr : &dir, out));
  }
  if (interrupt::poll(interrupt::kStride)) return interrupt::error();
  Snapshot snap = db.build_snapshot(&vector_lens);
  snap.payloads_len = payloads_len;
  snap.stamp = stamp;
  kept.insert(kept.end(), out->begin(), out->end());
  snap.files = std::move(kept);
  if (snap.vector_files) {
    for (SnapVectorFile& f : *snap.vector_files) {
      f.stamped = stamped_vectors.contains(f.field);
      if (vectors_kept) f.dropped = db.vector_stores.at(f.field)->dropped_ids();
    }
  }
  // Written as it is made: its graphs can be the largest text of all.
  VK_RETURN_IF_ERROR(
      write_listed_parts(dir, out, "snapshot.json", [&](PartWriter write) { return write_snapshot_file(snap, write); }));
  std::exchange(snap, {});
  // An index that cannot be saved is left out: the next opening rebuilds it.
  // The keyword search indexes are written with their changes folded in,
  // marked with the start of the new log.
  fold_search_indexes(db, !in_writer);
  // Each is written as it is made.
  const CoreDB::LogMark log_start{storage::wal::log_start(stamp, db.wal_format == 1), 0};
  VK_RETURN_IF_ERROR(write_marked_listed(dir, out, "gin.bin", stamp, log_start, [&](PartWriter write) -> Result<bool> {
    VK_RETURN_IF_ERROR(db.write_gin_binary(write));
    return true;
  }));
  return write_marked_listed(dir, out, "search.bin", stamp, log_start,
                             [&](PartWriter write) { return db.write_search_binary(write); });
}

// The stamp of the generation after the directory's present one (its
// manifest's, or its log's without one) and every one a log was stamped
// with; a directory without identity gets one now.
storage::DirStamp next_stamp(const CoreDB& db, const fs::path& dir) {
  uint64_t generation = std::max(db.dir_stamp ? db.dir_stamp->generation : 0, db.generations_taken);
  if (auto old = read_dir_manifest(dir); old.ok() && old->has_value()) {
    generation = std::max(generation, (*old)->generation);
  }
  return (db.dir_stamp ? *db.dir_stamp : storage::DirStamp::fresh()).next(generation + 1);
}

Result<FreshFiles> write_fresh_files(CoreDB& db, const fs::path& dir, const storage::DirStamp& stamp,
                                     MappedVector<storage::PayloadLoc>* moved) {
  FreshFiles out;
  engine::PayloadSums sums;
  VK_ASSIGN_OR_RETURN(engine::Segment payloads, copy_payloads(db, dir / "payloads.bin.tmp", stamp, moved, &sums));
  const uint64_t payloads_len = payloads.size;
  out.payloads.push_back(std::move(payloads));
  // Readers of the file in blocks check each block against these.
  VK_RETURN_IF_ERROR(write_listed(dir, &out.payloads, std::string(engine::kPayloadSumsFile), sums.encode()));

  // Until the commit the old vector files, which the old snapshot lists
  // with their lengths, stay as they are.
  absl::flat_hash_map<std::string, uint64_t> vector_lens;
  absl::flat_hash_set<std::string> stamped;
  for (auto& [field, store] : db.vector_stores) {
    if (!store->is_disk()) continue;
    if (interrupt::poll(interrupt::kStride)) return interrupt::error();
    const std::string name = "vectors_" + field + ".bin";
    VK_RETURN_IF_ERROR(step("write " + name + ".tmp"));
    VK_ASSIGN_OR_RETURN(uint64_t len, store->write_compacted(dir / (name + ".tmp"), stamp));
    stamped.insert(field);
    VK_ASSIGN_OR_RETURN(engine::Segment seg, segment_of_file(dir, name + ".tmp"));
    seg.name = name;
    seg.list_stamp(stamp);
    out.vectors.push_back(std::move(seg));
    vector_lens.emplace(field, len);
  }
  std::sort(out.vectors.begin(), out.vectors.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  VK_RETURN_IF_ERROR(
      write_state_files(db, dir, stamp, *moved, vector_lens, stamped, false, payloads_len, listed_so_far(out), true,
                        &out.others));
  return out;
}

// The first `len` bytes of dir/name as a segment of the manifest, read in
// runs; each run goes to `sums` when given (the file's CRC-32 then combined
// from its block sums, one pass over the bytes). The file is synced first:
// a base that names these bytes must not commit before they are stored.
Result<engine::Segment> segment_of_prefix(const fs::path& dir, const std::string& name, uint64_t len,
                                          engine::PayloadSums* sums) {
  VK_ASSIGN_OR_RETURN(storage::File f, storage::File::open_regular((dir / name).string(), O_RDONLY));
  VK_RETURN_IF_ERROR(step("sync " + name));
  VK_RETURN_IF_ERROR(f.sync());
  std::string buf(std::min<uint64_t>(len, 1 << 20), '\0');
  uint32_t crc = 0;
  for (uint64_t at = 0; at < len;) {
    if (interrupt::poll(interrupt::kStride)) return interrupt::error();
    VK_ASSIGN_OR_RETURN(size_t got, f.pread(buf.data(), std::min<uint64_t>(buf.size(), len - at), at));
    if (got == 0) return Error(ErrorKind::kUnexpectedEof, (dir / name).string() + " is shorter than it was written");
    const std::string_view run(buf.data(), got);
    if (sums != nullptr) {
      sums->add(run);
    } else {
      crc = crc32(run, crc);
    }
    at += got;
  }
  if (sums != nullptr) crc = crc_of_blocks(*sums);
  return engine::Segment{name, len, crc, std::nullopt, std::nullopt};
}

// Lists `seg`, the kept file dir/name, with the generation (and salt) its
// head names.
Status list_kept_generation(const fs::path& dir, const std::string& name, std::string_view magic,
                            engine::Segment* seg) {
  VK_ASSIGN_OR_RETURN(storage::File f, storage::File::open_regular((dir / name).string(), O_RDONLY));
  char head[storage::kMaxStampedHeadLen];
  VK_ASSIGN_OR_RETURN(size_t got, f.pread(head, sizeof head, 0));
  const std::optional<storage::DirStamp> found = storage::read_stamped_head(std::string_view(head, got), magic);
  if (!found) return Error::invalid_data((dir / name).string() + " has no head naming its directory");
  seg->list_stamp(*found);
  return {};
}

// The files of a checkpoint: everything a compaction writes but
// payloads.bin and the vector files, which are kept as they are up to their
// present lengths (records appended behind those come from the log; the
// snapshot names the removed vectors whose records they still hold).
Result<FreshFiles> write_kept_files(CoreDB& db, const fs::path& dir, const storage::DirStamp& stamp) {
  FreshFiles out;
  const uint64_t payloads_len = db.payload_store.end_offset();
  engine::PayloadSums sums;
  VK_ASSIGN_OR_RETURN(engine::Segment payloads, segment_of_prefix(dir, "payloads.bin", payloads_len, &sums));
  // Listed with the generation its head names.
  VK_RETURN_IF_ERROR(list_kept_generation(dir, "payloads.bin", storage::kPayloadsHeadMagic, &payloads));
  out.payloads.push_back(std::move(payloads));
  VK_RETURN_IF_ERROR(write_listed(dir, &out.payloads, std::string(engine::kPayloadSumsFile), sums.encode()));
  absl::flat_hash_map<std::string, uint64_t> vector_lens;
  absl::flat_hash_set<std::string> stamped;
  for (auto& [field, store] : db.vector_stores) {
    if (!store->is_disk()) continue;
    const std::string name = "vectors_" + field + ".bin";
    VK_ASSIGN_OR_RETURN(engine::Segment seg, segment_of_prefix(dir, name, store->tail(), nullptr));
    // A file a compaction wrote has a head; one the writes made has none.
    if (store->records_start() != 0) {
      VK_RETURN_IF_ERROR(list_kept_generation(dir, name, storage::kVectorsHeadMagic, &seg));
      stamped.insert(field);
    }
    out.vectors.push_back(std::move(seg));
    vector_lens.emplace(field, store->tail());
  }
  std::sort(out.vectors.begin(), out.vectors.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  VK_RETURN_IF_ERROR(
      write_state_files(db, dir, stamp, {}, vector_lens, stamped, true, payloads_len, listed_so_far(out), false,
                        &out.others));
  return out;
}

// The manifest of the generation after the directory's present one,
// listing the fresh files (the field tables written here as well).
// The old manifest describes the directory until the new one, which
// numbers the generation after it, is renamed over it at the commit. Files
// written for the generation are listed with it; a file kept from an
// earlier one (listed with a generation already) with its own.
Result<engine::Manifest> write_fresh_manifest(CoreDB& db, const fs::path& dir, const storage::DirStamp& stamp,
                                              const FreshFiles& fresh) {
  engine::Manifest manifest;
  manifest.version = kManifestVersion;
  manifest.generation = stamp.generation;
  manifest.identity = stamp.identity;
  manifest.salt = stamp.salt;
  std::vector<engine::Segment>& listed = manifest.segments;
  listed.insert(listed.end(), fresh.payloads.begin(), fresh.payloads.end());
  // The field table only grows, so the new copies also decode the old file.
  const storage::PayloadStore& store = db.payload_store;
  if (store.vlbin_mode && !store.field_table.names.empty()) {
    const std::string frame = store.field_table.to_frame(stamp);
    for (const char* name : {"field_table.bin", "field_table.bin.1", "field_table.bin.2"}) {
      VK_RETURN_IF_ERROR(write_synced(dir, std::string(name) + ".tmp", frame));
      listed.push_back(segment_of(name, frame));
      listed.back().list_stamp(stamp);
    }
  }
  listed.insert(listed.end(), fresh.vectors.begin(), fresh.vectors.end());
  listed.insert(listed.end(), fresh.others.begin(), fresh.others.end());
  // Each stamped file is listed with the generation it carries (the
  // vector files and a kept payloads.bin are listed so already).
  for (engine::Segment& seg : listed) {
    const bool written_stamped =
        seg.name == "payloads.bin" || seg.name == "snapshot.json" || seg.name == "gin.bin" || seg.name == "search.bin";
    if (written_stamped && !seg.generation) seg.list_stamp(stamp);
  }
  manifest.created_unix = static_cast<uint64_t>(std::max<int64_t>(now_ms(), 0) / 1000);
  VK_RETURN_IF_ERROR(write_synced(dir, std::string(kManifestFile) + ".tmp", engine::manifest_json(manifest)));
  return manifest;
}

// The saved text indexes are derived: without them the next opening
// rebuilds them, with stale ones it would load the wrong state. Removed
// before a commit that may bring none.
Status remove_saved_indexes(const fs::path& dir) {
  DroppedFiles dropped;
  VK_RETURN_IF_ERROR(remove_file(dir / std::string(kCellsFile), &dropped));
  VK_RETURN_IF_ERROR(remove_file(dir / "gin.bin", &dropped));
  VK_RETURN_IF_ERROR(remove_file(dir / "search.bin", &dropped));
  return sync_dir(dir);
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
  *committed = st.ok() || storage::entry_exists(dir / std::string(kCompactMarker));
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

storage::DirStamp next_generation_stamp(const CoreDB& db) { return next_stamp(db, *db.data_dir); }

Status write_checkpoint_files(CoreDB& db, const storage::DirStamp& stamp) {
  const fs::path dir = *db.data_dir;
  UncommittedFiles uncommitted(dir);
  VK_ASSIGN_OR_RETURN(FreshFiles fresh, write_kept_files(db, dir, stamp));
  VK_RETURN_IF_ERROR(write_fresh_manifest(db, dir, stamp, fresh));
  uncommitted.commit();
  return {};
}

Status commit_checkpoint_files(const fs::path& dir, bool* committed) {
  *committed = false;
  UncommittedFiles uncommitted(dir);
  interrupt::Hold hold;
  VK_RETURN_IF_ERROR(remove_saved_indexes(dir));
  VK_RETURN_IF_ERROR(write_marker(dir, {}, committed));
  uncommitted.commit();
  return finish_commit(dir);
}

uint64_t DirLogs::highest_generation() const {
  uint64_t high = sealed_high;
  if (log && log->stamp) high = std::max(high, log->stamp->generation);
  return high;
}

Result<DirLogs> read_dir_logs(const fs::path& dir) {
  DirLogs logs;
  const fs::path log = dir / "wal.log";
  if (storage::entry_exists(log)) {
    VK_ASSIGN_OR_RETURN(logs.log, storage::wal::read_log_head(log));
  }
  const fs::path sealed = dir / std::string(kSealedLog);
  if (!storage::entry_exists(sealed)) return logs;
  VK_ASSIGN_OR_RETURN(storage::wal::LogHead old_head, storage::wal::read_log_head(sealed));
  const std::string kept = "; the logs were left as they are";
  if (!old_head.stamp) {
    return Error::invalid_data(sealed.string() + " names no directory: it is not a log a checkpoint set aside (put " +
                               "back from another directory?)" + kept);
  }
  VK_ASSIGN_OR_RETURN(std::optional<uint64_t> high, storage::wal::highest_stamp(sealed));
  logs.sealed_high = high.value_or(old_head.stamp->generation);
  // The next log's salt is its own: the number tells.
  storage::DirStamp next = old_head.stamp->at(logs.sealed_high + 1);
  logs.sealed = std::move(old_head);
  if (!logs.log || logs.log->size < storage::wal::kHeaderLen) return logs;
  const storage::wal::LogHead& head = *logs.log;
  // Cut while it was made, before its stamp was whole: it holds no entry.
  if (!head.stamp) {
    storage::DirStamp whole = next;
    if (logs.sealed->stamp->salt != 0) whole.salt = 1;  // as long as a salted one
    if (head.size < storage::wal::log_start(whole, head.binary)) return logs;
  } else {
    next.salt = head.stamp->salt;
  }
  if (head.stamp != next) {
    return Error::invalid_data(log.string() + " belongs to " + storage::describe_owner(head.stamp) + ", but " +
                               sealed.string() + ", which it would follow, is continued by " + next.describe() +
                               "; the two are not one log (put back from another directory or checkpoint?)" + kept);
  }
  if (head.binary != logs.sealed->binary) {
    return Error::invalid_data(log.string() + " and " + sealed.string() + " hold entries of different forms" + kept);
  }
  // Its salt names the log it follows (two copies of one backup written
  // apart set aside logs of one stamp).
  if (head.stamp && head.stamp->salt != 0) {
    VK_ASSIGN_OR_RETURN(const uint64_t followed,
                        storage::wal::follower_salt(sealed, static_cast<uint32_t>(head.stamp->salt >> 32)));
    if (followed != head.stamp->salt) {
      return Error::invalid_data(log.string() + " follows another log than " + sealed.string() +
                                 " (its salt names another; put back from another copy of the directory?)" + kept);
    }
  }
  return logs;
}

Status join_sealed_log(const fs::path& dir, const DirLogs& logs) {
  if (!logs.sealed) return {};
  const fs::path sealed = dir / std::string(kSealedLog);
  const fs::path log = dir / "wal.log";
  UncommittedFiles uncommitted(dir);
  VK_ASSIGN_OR_RETURN(storage::File old_file, storage::File::open_regular(sealed.string(), O_RDONLY));
  std::optional<storage::File> new_file;
  if (logs.log && logs.log->stamp) {
    VK_ASSIGN_OR_RETURN(storage::File f, storage::File::open_regular(log.string(), O_RDONLY));
    new_file = std::move(f);
  }
  VK_RETURN_IF_ERROR(step("write wal.log.tmp"));
  VK_ASSIGN_OR_RETURN(storage::File out, storage::File::create_fresh((dir / "wal.log.tmp").string(), O_WRONLY));
  std::string buf(1 << 20, '\0');
  uint64_t written = 0;
  // Copies `file` from `from` on.
  auto copy = [&](const storage::File& file, uint64_t from) -> Status {
    for (uint64_t at = from;;) {
      VK_ASSIGN_OR_RETURN(size_t got, file.pread(buf.data(), buf.size(), at));
      if (got == 0) return {};
      VK_RETURN_IF_ERROR(out.pwrite_all(std::string_view(buf.data(), got), written));
      written += got;
      at += got;
    }
  };
  VK_RETURN_IF_ERROR(copy(old_file, 0));
  // The later log's frames follow the earlier one's, its stamp frame first:
  // the joined log keeps the set-aside one's header and stamp (that of the
  // generation both continue), and the later stamp tells that its
  // generation was taken.
  if (new_file) VK_RETURN_IF_ERROR(copy(*new_file, storage::wal::kHeaderLen));
  VK_RETURN_IF_ERROR(step("sync wal.log.tmp"));
  VK_RETURN_IF_ERROR(out.sync());
  VK_RETURN_IF_ERROR(out.close());
  interrupt::Hold hold;
  bool committed = false;
  VK_RETURN_IF_ERROR(write_marker(dir, {}, &committed));
  uncommitted.commit();
  return finish_commit(dir);
}

void set_compaction_fault_hook(std::function<Status(std::string_view op)> hook) { fault_hook() = std::move(hook); }

Status compaction_step(std::string_view op) { return step(op); }

// The log comes last: until it is replaced the old log still describes
// the state.
std::vector<std::string> commit_file_names() {
  std::vector<std::string> names = {"field_table.bin", "field_table.bin.1", "field_table.bin.2", "payloads.bin",
                                    std::string(engine::kPayloadSumsFile)};
  for (const char* n : kTopologyFileNames) names.emplace_back(n);
  names.emplace_back("snapshot.json");
  names.emplace_back(kCellsFile);
  names.emplace_back("gin.bin");
  names.emplace_back("search.bin");
  names.emplace_back(kManifestFile);
  names.emplace_back("wal.log");
  return names;
}

// The marker's lines (an empty marker, as earlier builds wrote it, names
// none).
Result<std::vector<std::string>> marker_vector_files(const fs::path& dir) {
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

Status complete_compaction(const fs::path& dir) {
  if (storage::entry_exists(dir / std::string(kCompactMarker))) VK_RETURN_IF_ERROR(finish_commit(dir));
  return {};
}

bool is_temp_file_name(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  const std::string_view file = name.substr(0, name.size() - 4);
  // Of any member, also of one that is gone.
  if (file.size() > 12 && file.starts_with("vectors_") && file.ends_with(".bin")) return true;
  if (file == kCompactMarker) return true;
  for (const std::string& n : commit_file_names()) {
    if (file == n) return true;
  }
  return false;
}

namespace {

// The names of the temporary files of `dir`, found by listing it (the
// fixed names for a directory that may be entered but not listed).
std::vector<std::string> temp_file_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_temp_file_name(name)) names.push_back(std::move(name));
  }
  if (ec) {
    names.clear();
    for (const std::string& n : commit_file_names()) names.push_back(n + ".tmp");
    names.push_back(std::string(kCompactMarker) + ".tmp");
  }
  return names;
}

}  // namespace

namespace {

// The first entry of `dir` under a temporary file's name that is not a
// regular file (with `removable`, only one that cannot be removed: a
// directory), refused naming it.
Status refuse_temp_entry(const fs::path& dir, bool removable) {
  for (const std::string& name : temp_file_names(dir)) {
    const fs::path p = dir / name;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st) || fs::is_regular_file(st) || (removable && !fs::is_directory(st))) continue;
    return Error::invalid_data(p.string() + " is " + (fs::is_symlink(st) ? "a symbolic link" : "not a regular file") +
                               ", but the name is that of a temporary file of the database, which is removed and "
                               "written again; the directory was left as it is");
  }
  return {};
}

}  // namespace

Status check_temp_entries(const fs::path& dir) { return refuse_temp_entry(dir, false); }

Status remove_temp_files(const fs::path& dir) {
  VK_RETURN_IF_ERROR(refuse_temp_entry(dir, true));
  // Closed on the closing thread: a stopped compaction does not wait for
  // the blocks of what it wrote to be freed.
  DroppedFiles dropped;
  for (const std::string& name : temp_file_names(dir)) {
    const fs::path p = dir / name;
    dropped.hold(p);
    std::error_code rm;
    // A link goes, never what it points to.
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
  // The typed value columns stay: compaction rewrites the records, not the
  // values they read as, and a squeeze of a member list drops the columns
  // over it (member_moved).
  if (!data_dir) return {};
  VK_RETURN_IF_ERROR(check_usable());
  const fs::path dir = *data_dir;
  // A checkpoint under way is of no use beside this generation (one that
  // has ended is committed first).
  settle_checkpoint(true);
  VK_RETURN_IF_ERROR(check_usable());
  if (storage::entry_exists(dir / std::string(kCompactMarker))) {
    return Error::invalid_data("an earlier compaction is unfinished; open the database again to complete it");
  }
  // A temporary file left by an earlier write would be committed with
  // this generation.
  VK_RETURN_IF_ERROR(remove_temp_files(dir));

  // The long part writes only temporary files: a compaction stopped from
  // outside, or failing, removes them again and leaves the directory as it
  // was.
  UncommittedFiles uncommitted(dir);
  const storage::DirStamp stamp = next_stamp(*this, dir);
  MappedVector<storage::PayloadLoc> moved;
  Result<FreshFiles> fresh_files = write_fresh_files(*this, dir, stamp, &moved);
  if (interrupt::stopped()) return interrupt::error();
  VK_RETURN_IF_ERROR(fresh_files);
  VK_RETURN_IF_ERROR(write_fresh_manifest(*this, dir, stamp, *fresh_files));
  const uint64_t payload_len = fresh_files->payloads.front().size;
  const std::vector<engine::Segment>& vector_files = fresh_files->vectors;

  // The new log is open before the old writer goes.
  const fs::path new_log = dir / "wal.log.tmp";
  VK_RETURN_IF_ERROR(remove_file(new_log));
  VK_RETURN_IF_ERROR(step("write wal.log.tmp"));
  VK_ASSIGN_OR_RETURN(storage::wal::WalWriter writer,
                      storage::wal::WalWriter::open_with_format(new_log, wal_format == 1, stamp));
  VK_RETURN_IF_ERROR(step("sync wal.log.tmp"));
  if (interrupt::poll(interrupt::kStride)) return interrupt::error();
  VK_RETURN_IF_ERROR(writer.sync());

  VK_ASSIGN_OR_RETURN(storage::PayloadStore fresh,
                      storage::PayloadStore::open_existing((dir / "payloads.bin.tmp").string(), payload_len));
  fresh.compress_records = payload_store.compress_records;
  fresh.vlbin_mode = payload_store.vlbin_mode;
  fresh.compress_strings = payload_store.compress_strings;
  fresh.field_table = payload_store.field_table;
  // The head it was written with: a checkpoint keeps only a file with one.
  fresh.set_head(storage::stamped_head(storage::kPayloadsHeadMagic, stamp));

  // From here on it runs to its end: the files above are synced, so that
  // what follows holds up a stop as little as it can.
  if (interrupt::poll(interrupt::kStride)) return interrupt::error();
  interrupt::Hold hold;
  VK_RETURN_IF_ERROR(remove_saved_indexes(dir));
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
  for (size_t p = 0; p < moved.size(); ++p) {
    NodeData& n = nodes.begin()[p].second;
    n.payload_offset = moved[p].offset;
    n.payload_len = moved[p].length;
  }
  wal = std::move(writer);
  dir_stamp = stamp;
  generations_taken = std::max(generations_taken, stamp.generation);
  compacted_payload_bytes = payload_len;
  dead_payload_bytes_ = 0;
  // A squeeze of a member list drops the columns over it (member_moved).
  shrink_maps();
  // What the compaction freed in the middle of the heap goes back too.
  ::malloc_trim(0);
  return synced;
}

}  // namespace velkora::core
