// The automatic upkeep of a directory database. Once the log passes its
// size, the state it leads to becomes a new generation without holding up
// the writer: the log is set aside as wal.old, a fresh one takes the
// writes, and a child process, forked with a copy of the memory as it
// stands, writes the generation's files as temporary ones. It writes no
// payload and no vector: payloads.bin and the vector files only grow, so
// the generation names them up to their present lengths. The writer
// commits the files (marker, renames, wal.old removed) at its next write
// once the child has reported them written (checkpoint_child.h); a child
// that failed or was stopped leaves wal.old, which the next opening joins
// with wal.log again. The snapshot names the removed vectors whose records
// the kept vector files still hold.
// When dead records (replaced or removed documents and vectors) outweigh the
// live ones in payloads.bin and the vector files, the upkeep is a
// compaction, which rewrites them.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/checkpoint_child.h"
#include "core/compaction.h"
#include "core/core_db.h"
#include "core/fork_guard.h"
#include "storage/file_util.h"
#include "util/interrupt.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;

// The child's work: writes the files; true when they are all written. It
// ignores a terminal's interrupt (the writer answers it). It holds no lock
// (forks close theirs): the writer holds the directory and ends the child
// before it lets go.
bool write_in_checkpoint_child(CoreDB& db, const storage::DirStamp& stamp) {
  ::signal(SIGINT, SIG_IGN);
  // Pages the writer goes on using stay shared with this copy until it
  // ends, and each first write to one copies it. Free heap memory is the
  // writer's next allocations: given back here, the writer keeps it whole.
  ::malloc_trim(0);
  // wal.old is synced and goes once the generation is committed; its cached
  // pages are dropped here, not by the writer's unlink.
  if (Result<storage::File> sealed =
          storage::File::open_regular((*db.data_dir / std::string(kSealedLog)).string(), O_RDONLY);
      sealed.ok()) {
    (void)::posix_fadvise(sealed.value().fd(), 0, 0, POSIX_FADV_DONTNEED);
  }
  interrupt::Hold hold;
  Status st = write_checkpoint_files(db, stamp);
  if (st.ok()) st = compaction_step("end checkpoint child");
  return st.ok();
}

}  // namespace

Status CoreDB::start_checkpoint() {
  const fs::path dir = *data_dir;
  const fs::path log = dir / "wal.log";
  const fs::path sealed = dir / std::string(kSealedLog);
  if (storage::entry_exists(sealed)) {
    return Error::invalid_data(sealed.string() + " is there: a checkpoint was cut short");
  }
  // The generation names payloads.bin by the head it was written with.
  if (!dir_stamp || payload_store.head().empty() || payload_store.end_offset() < payload_store.head().size()) {
    return Error::invalid_data("payloads.bin has no head naming the directory");
  }
  storage::DirStamp next = next_generation_stamp(*this);
  interrupt::Hold hold;
  // Every record the child names is written out, and every entry synced.
  wal_flush();
  VK_RETURN_IF_ERROR(compaction_step("rename wal.log"));
  const bool binary = wal->binary();
  wal.reset();
  // The next log's salt names the log it follows.
  Result<uint64_t> salt = storage::wal::follower_salt(log, static_cast<uint32_t>(next.salt >> 32) | 1);
  Status st = salt.ok() ? Status() : Status(salt.error());
  if (st.ok()) {
    next.salt = *salt;
    st = storage::rename_file(log.string(), sealed.string());
  }
  if (!st.ok()) {
    // The log is where it was: write on.
    VK_ASSIGN_OR_RETURN(storage::wal::WalWriter writer,
                        storage::wal::WalWriter::open_with_format(log, binary, dir_stamp));
    wal = std::move(writer);
    return st;
  }
  // From here on the state is wal.old's followed by wal.log's, whose stamp
  // names the generation the checkpoint commits.
  auto fresh = [&]() -> Result<storage::wal::WalWriter> {
    VK_ASSIGN_OR_RETURN(storage::wal::WalWriter writer, storage::wal::WalWriter::open_with_format(log, binary, next));
    VK_RETURN_IF_ERROR(writer.sync());
    VK_RETURN_IF_ERROR(storage::sync_dir(dir.string()));
    return writer;
  };
  Result<storage::wal::WalWriter> writer = fresh();
  if (!writer.ok()) {
    mark_failed("velkora: the log could not be started again after it was set aside (" + writer.error().message +
                "); open the database again");
    return std::move(writer).error();
  }
  wal = std::move(writer).value();
  VK_RETURN_IF_ERROR(compaction_step("fork"));
  Result<CheckpointChild> child = CheckpointChild::start([&] { return write_in_checkpoint_child(*this, next); });
  if (!child.ok()) return std::move(child).error();
  checkpoint_child = std::move(child).value();
  checkpoint_payload_len = payload_store.end_offset();
  checkpoint_stamp = next;
  generations_taken = std::max(generations_taken, next.generation);
  // The child runs: what a test's hook answers here changes nothing.
  (void)compaction_step("forked");
  return {};
}

void CoreDB::settle_checkpoint(bool stop) {
  if (!checkpoint_child || !data_dir) return;
  // A process forked from the writer does not own its child.
  if (fork_generation() != fork_generation_) return;
  CheckpointChild::State state = stop ? checkpoint_child->end() : checkpoint_child->poll();
  if (state == CheckpointChild::State::kRunning) return;
  // Its exit takes a while after the report: a later write commits, rather
  // than this one waiting for it.
  if (!stop && state == CheckpointChild::State::kWritten && !checkpoint_child->exited()) return;
  // Reaped (it reported, or is gone): it writes nothing more.
  state = checkpoint_child->end();
  checkpoint_child.reset();
  const fs::path dir = *data_dir;
  const bool written = state == CheckpointChild::State::kWritten;
  if (!written) {
    // What it wrote is no generation; wal.old stays for the next upkeep.
    (void)remove_temp_files(dir);
    return;
  }
  bool committed = false;
  if (Status st = commit_checkpoint_files(dir, &committed); !st.ok()) {
    if (committed) {
      mark_failed("velkora: a checkpoint could not finish renaming its files (" + st.error().message +
                  "); open the database again");
    }
    return;
  }
  compacted_payload_bytes = checkpoint_payload_len;
  dir_stamp = checkpoint_stamp;
}

void CoreDB::autocompact_after_write() {
  if (autocompact == 0 || batch_mode || compacting) return;
  if (!data_dir) return;
  settle_checkpoint(false);
  if (checkpoint_child) return;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*data_dir / "wal.log", ec);
  // Looked at after every counted write, so the log passes its size by one
  // statement at most: a stat next to the sync every such write makes.
  if (ec || size <= std::max(wal_compact_threshold, compacted_payload_bytes / 4)) return;
  // Housekeeping behind a write that has taken effect: a stop (outside a
  // Hold) leaves the directory as it was, and a later write compacts.
  compacting = true;
  uint64_t held = payload_store.end_offset();
  uint64_t dead = dead_payload_bytes_;
  for (const auto& [field, store] : vector_stores) {
    if (!store->is_disk()) continue;
    held += store->tail();
    dead += store->dead_bytes();
  }
  const bool rewrite = (dead >= wal_compact_threshold && dead > held / 2) ||
                       storage::entry_exists(*data_dir / std::string(kSealedLog)) || !start_checkpoint().ok();
  if (rewrite && !failure_) (void)compact();
  compacting = false;
}

}  // namespace velkora::core
