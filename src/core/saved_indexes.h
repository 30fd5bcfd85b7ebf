// The saved text indexes of a directory database (gin.bin and search.bin)
// through one opening. Each file holds the indexes as they stood at one
// position of the log of one directory and generation: the stamp, end and
// digest in its mark, or, for an unmarked file that the manifest lists
// intact (a compaction of an older build wrote it), the log's start. A
// file whose mark names another directory or generation is built again. Its
// indexes are loaded where the replay stands at that position, so that
// every replayed statement reads the indexes of its own point of the log:
// before the replay when the position is the log's start, when the replay
// reaches it otherwise, and never when the kept log does not pass through
// it (cut back, a damaged tail, another log), in which case the indexes
// are built from the documents.
#ifndef VELKORA_CORE_SAVED_INDEXES_H_
#define VELKORA_CORE_SAVED_INDEXES_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/core_db.h"
#include "core/dir_manifest.h"
#include "storage/mmap_view.h"

namespace velkora::core {

class SavedIndexes {
 public:
  // `gin` and `search`: the files of `dir`, mapped (null: no file); the
  // search indexes loaded read theirs in place.
  // `stamp`: the directory's; `log_start`: where the entries of its log
  // begin.
  SavedIndexes(const std::filesystem::path& dir, const ManifestCheck& listed,
               const std::optional<storage::DirStamp>& stamp, uint64_t log_start,
               std::shared_ptr<const storage::WholeFile> gin, std::shared_ptr<const storage::WholeFile> search);

  // Loads the files that hold the state at the log's start. Declared
  // search indexes of no loaded file wait for a build (a collection's
  // first member would otherwise build its index on the way).
  void before_replay(CoreDB& db);
  // The replay has applied the frames up to `end`, whose digest is
  // `digest`, and no transaction is open: a file holding that state is
  // loaded.
  void at_unit_end(CoreDB& db, uint64_t end, uint32_t digest);
  // A replayed statement is about to read the indexes: every text index
  // left for later is built now, and no file is loaded after this.
  void before_query(CoreDB& db);
  // After the replay of a log that is kept up to `log_end`: builds the
  // text indexes left for later or missing; a kind of which anything was
  // built, or whose file was not loaded, is saved marked with `log_end`,
  // unless its file holds that image with that mark already. A file that
  // was loaded and only kept current by the replay stays as it is (its
  // position is on the kept log). A failed save removes the file.
  void after_replay(CoreDB& db, const CoreDB::LogMark& log_end);

 private:
  struct File {
    std::filesystem::path path;
    std::shared_ptr<const storage::WholeFile> bytes;  // until it is loaded or given up
    std::optional<CoreDB::LogMark> mark;  // the position whose state it holds
    bool loaded = false;                  // loaded, and kept current since
    bool built = false;                   // an index of its kind was built whole
  };
  bool load(CoreDB& db, File& file, bool gin);
  // Builds what was left for later and the declared indexes that are
  // missing; notes which kinds were built.
  void build_rest(CoreDB& db);

  std::optional<storage::DirStamp> stamp_;
  CoreDB::LogMark start_;  // the state a compaction leaves: no frame yet
  File gin_;
  File search_;
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_SAVED_INDEXES_H_
