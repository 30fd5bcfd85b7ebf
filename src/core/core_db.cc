/*
 * Closes the database, decides whether a call may go ahead, writes the log and gives back spare
 * memory. Closing first settles the checkpoint child, then lets go of the files and the lock, and
 * only then frees the memory, here or on the release worker. The log methods do nothing without a
 * log, end in fatal on a failed append or sync, and leave the sync to a later wal_flush while
 * batch_mode is set.
 */
#include "core/core_db.h"

#include "core/fork_guard.h"
#include "core/undo_journal.h"
#include "sql/mutation.h"
#include "util/close_later.h"
#include "util/release_later.h"
#include "util/seahash.h"

namespace velkora::core {

CoreDB::CoreDB() : edge_store(storage::EdgeStore::new_fat()) {}

void CoreDB::close(std::unique_ptr<CoreDB> db) {
  if (db == nullptr) return;
  db->close_files();
  // Below this many nodes and edges freeing takes a few milliseconds.
  constexpr size_t kFreedAtOnce = 16384;
  // A small database is freed right here as `db` goes out of scope. The sum decides: 10,000 nodes
  // with 6,384 edges make 16,384, which is no longer below the limit and goes to the worker.
  if (db->nodes.size() + db->edge_store.edge_count() < kFreedAtOnce) return;
  interrupt::release_later(std::move(db));
}

void CoreDB::close_freeing_later(std::unique_ptr<CoreDB> db) {
  db->close_files();
  interrupt::release_later(std::move(db));
}

// The order matters: settling may still commit a finished checkpoint's files, so it comes while
// the lock is held. The lock goes after the log and the data files, so that the next holder does
// not meet this object's open writer.
void CoreDB::close_files() {
  settle_checkpoint(true);
  wal.reset();
  payload_store.close_file();
  for (auto& [field, store] : vector_stores) store->close_files();
  edge_store.close_meta_file();
  lock_file.release();
  // The files its commits dropped.
  wait_for_closes();
}

// Out of line: the index types are complete only where they are built. A
// checkpoint child ends before the lock goes.
CoreDB::~CoreDB() { settle_checkpoint(true); }

void CoreDB::mark_failed(std::string fatal_message) {
  // The first message stays, since later failures may only follow from it.
  if (!failure_) failure_ = std::move(fatal_message);
}

Status CoreDB::check_usable() const {
  // An in-memory database has no shared files, so a forked copy of it passes this check.
  if (data_dir && fork_generation_ != fork_generation()) {
    return Error(ErrorKind::kOther,
                 "DB was opened in another process (this one is a fork of it); open the database again "
                 "in this process");
  }
  if (!failure_) return {};
  return Error(ErrorKind::kOther,
               "database must be reopened after a fatal storage failure (" + *failure_ + ")");
}

Status CoreDB::check_writable() const {
  if (!read_only) return {};
  return Error(ErrorKind::kOther, "database opened from an object store is read-only");
}

const std::string* CoreDB::intern_collection(std::string_view name) {
  if (name.empty()) return nullptr;
  auto it = coll_intern_.find(absl::string_view(name.data(), name.size()));
  if (it == coll_intern_.end()) it = coll_intern_.emplace(name).first;
  // The node-based set keeps its elements in place when it grows, so the pointer outlives later
  // insertions.
  return &*it;
}

Status CoreDB::check_log_entry(const storage::wal::WalEntry& entry) const {
  if (!wal) return {};
  return storage::wal::check_entry(entry, wal->binary());
}

void CoreDB::wal_write(storage::wal::WalEntry entry) {
  if (!wal) return;
  if (Status st = wal->append(entry); !st.ok()) {
    fatal("velkora: WAL write failed — disk error: " + st.error().message);
  }
  if (!batch_mode) {
    if (Status st = wal->sync(); !st.ok()) {
      fatal("velkora: WAL fsync failed — disk error: " + st.error().message);
    }
  }
}

void CoreDB::wal_write_group(std::vector<storage::wal::WalEntry> entries) {
  if (!wal || entries.empty()) return;
  if (entries.size() == 1) {
    wal_write(std::move(entries.front()));
    return;
  }
  // Three entries outside a write unit become five frames; inside one they stay three.
  if (wants_txn_markers(entries.size())) {
    entries.insert(entries.begin(), storage::wal::WalEntry::TxnBegin{});
    entries.push_back(storage::wal::WalEntry::TxnEnd{});
  }
  if (Status st = wal->append_batch(entries); !st.ok()) {
    fatal("velkora: WAL write failed — disk error: " + st.error().message);
  }
  if (!batch_mode) wal_flush();
}

void CoreDB::wal_flush() {
  if (!wal) return;
  if (Status st = wal->sync(); !st.ok()) {
    fatal("velkora: WAL fsync failed — disk error: " + st.error().message);
  }
}

Status CoreDB::write_atomic(const std::filesystem::path& dir, std::string_view name,
                            std::string_view bytes) {
  return storage::write_atomic((dir / std::string(name)).string(), bytes);
}

void CoreDB::shrink_maps() {
  nodes.shrink_to_fit();
  for (auto& [id, members] : coll_members) {
    // Squeezing out gaps changes slots, so each move is reported to keep the node's recorded slot
    // right.
    members.shrink_to_fit([this](NodeId m, size_t slot) { member_moved(m, slot); });
  }
  coll_members.rehash(0);
  coll_names.rehash(0);
  for (auto& [key, tree] : btree_indexes) {
    for (auto& [k, ids] : tree) ids.shrink_to_fit();
  }
  btree_indexes.rehash(0);
  // Keys of ends that now have a node, or no edge left.
  auto has_edges = [this](NodeId id) {
    auto f = edge_store.fwd().find(id);
    auto r = edge_store.rev().find(id);
    // An id may still be listed with an empty list, so finding it is not enough.
    return (f != edge_store.fwd().end() && !f->second.empty()) || (r != edge_store.rev().end() && !r->second.empty());
  };
  absl::erase_if(edge_end_keys, [&](const auto& kv) { return nodes.contains(kv.first) || !has_edges(kv.first); });
  edge_end_keys.rehash(0);
}

}  // namespace velkora::core
