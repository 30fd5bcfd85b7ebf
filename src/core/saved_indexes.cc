#include "core/saved_indexes.h"

#include <system_error>
#include <utility>

#include "core/index_upkeep.h"
#include "storage/file_util.h"
#include "storage/wal_file.h"
#include "util/interrupt.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;

// Names whose index in `now` is not the one `before` held: the ones a load
// put in.
template <class Map>
void forget_deferred_loaded(const Map& before, const Map& now, std::set<std::string>* deferred) {
  for (const auto& [name, index] : now) {
    auto it = before.find(name);
    if (it == before.end() || it->second != index) deferred->erase(name);
  }
}

}  // namespace

SavedIndexes::SavedIndexes(const fs::path& dir, const ManifestCheck& listed,
                           const std::optional<storage::DirStamp>& stamp, uint64_t log_start,
                           std::shared_ptr<const storage::WholeFile> gin,
                           std::shared_ptr<const storage::WholeFile> search)
    : stamp_(stamp), start_{log_start, 0} {
  auto place = [&](File& file, std::string_view name, std::shared_ptr<const storage::WholeFile> bytes) {
    if (!bytes) return;
    if (std::optional<CoreDB::ContainerMark> mark = CoreDB::container_mark(bytes->bytes())) {
      // Of another directory or generation: built again.
      if (mark->stamp == stamp) file.mark = mark->log;
    } else if (listed.lists_intact(name, bytes->bytes())) {
      file.mark = start_;
    }
    // A file that names no position of the log is built again.
    if (file.mark) file.bytes = std::move(bytes);
  };
  gin_.path = dir / "gin.bin";
  search_.path = dir / "search.bin";
  place(gin_, "gin.bin", std::move(gin));
  place(search_, "search.bin", std::move(search));
}

bool SavedIndexes::load(CoreDB& db, File& file, bool gin) {
  const std::shared_ptr<const storage::WholeFile> bytes = std::move(file.bytes);
  file.bytes.reset();
  // What the file holds is current at this point: a rebuild left for later
  // is not wanted any more.
  if (gin) {
    const auto before = db.gin_indexes;
    if (!db.load_gin_bytes(bytes->bytes())) return false;
    forget_deferred_loaded(before, db.gin_indexes, &db.deferred_gin);
  } else {
    const auto before = db.search_indexes;
    if (!db.load_search_bytes(bytes, bytes->bytes())) return false;
    forget_deferred_loaded(before, db.search_indexes, &db.deferred_search);
  }
  file.loaded = true;
  return true;
}

void SavedIndexes::before_replay(CoreDB& db) {
  if (gin_.mark == start_) load(db, gin_, true);
  if (search_.mark == start_) load(db, search_, false);
  if (!search_.loaded) {
    for (const auto& [name, schema] : db.schemas) {
      if (!schema.indexes.search.empty()) db.deferred_search.insert(schema.collection);
    }
  }
}

void SavedIndexes::at_unit_end(CoreDB& db, uint64_t end, uint32_t digest) {
  const CoreDB::LogMark here{end, digest};
  if (gin_.bytes && gin_.mark == here) load(db, gin_, true);
  if (search_.bytes && search_.mark == here) load(db, search_, false);
}

void SavedIndexes::before_query(CoreDB& db) {
  gin_.bytes.reset();
  search_.bytes.reset();
  build_rest(db);
  // The replay's writes are counted again from here (count_replayed_write).
  db.replay_text_deferred = false;
  db.replayed_node_writes = 0;
}

void SavedIndexes::build_rest(CoreDB& db) {
  const bool gin_left = !db.deferred_gin.empty();
  const bool search_left = !db.deferred_search.empty();
  db.flush_deferred_indexes();
  const MissingBuilt missing = build_missing_text_indexes(db);
  gin_.built = gin_.built || gin_left || missing.gin;
  search_.built = search_.built || search_left || missing.search;
}

void SavedIndexes::after_replay(CoreDB& db, const CoreDB::LogMark& log_end) {
  gin_.bytes.reset();
  search_.bytes.reset();
  build_rest(db);
  // A stopped build installed nothing: nothing is saved from it.
  if (interrupt::stopped()) return;
  auto save = [this, &log_end](const File& file, Result<std::optional<std::string>> image) {
    // A stopped image is cut short: the file stays as it was.
    if (interrupt::stopped()) return;
    std::optional<std::string> old;
    if (auto bytes = storage::read_whole_file(file.path.string()); bytes.ok()) old = std::move(bytes).value();
    if (image.ok() && *image) {
      if (old && file.mark == log_end && CoreDB::container_body(*old) == **image) return;
      if (storage::write_atomic(file.path.string(), CoreDB::marked_container(std::move(**image), stamp_, log_end)).ok()) {
        return;
      }
    }
    // No stale file is left behind to be loaded later.
    std::error_code ec;
    fs::remove(file.path, ec);
  };
  if (gin_.built || !gin_.loaded) {
    Result<std::string> image = db.gin_binary_bytes();
    save(gin_, image.ok() ? Result<std::optional<std::string>>(std::optional<std::string>(std::move(image).value()))
                          : Result<std::optional<std::string>>(std::move(image).error()));
  }
  if (search_.built || !search_.loaded) {
    fold_search_indexes(db);
    save(search_, db.search_binary_bytes());
  }
}

}  // namespace velkora::core
