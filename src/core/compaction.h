// Crash safety of compaction. A compaction writes every new file under its
// name plus ".tmp" and syncs it, manifest.json among them; then the marker
// file "compact.pending" commits the new generation; then the temporary
// files are renamed into place (the new manifest over the old one, so the
// directory is never without one), and the marker is removed. An opening
// that finds the marker finishes the renames. Every temporary file left
// then belongs to a write that never committed: the opening removes them,
// and so does a compaction that fails or is stopped before its marker.
#ifndef VELKORA_CORE_COMPACTION_H_
#define VELKORA_CORE_COMPACTION_H_

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "storage/dir_stamp.h"
#include "util/status.h"

namespace velkora::core {

class CoreDB;

inline constexpr std::string_view kCompactMarker = "compact.pending";
// The log a checkpoint set aside: the state of the last committed
// generation, followed by it, then by wal.log, is the database's. The
// commit of the next generation removes it.
inline constexpr std::string_view kSealedLog = "wal.old";

// Completes or discards an interrupted compaction of `dir`, then removes
// every temporary file of the directory.
Status settle_compaction(const std::filesystem::path& dir);

// Whether `name` is that of a temporary file a writer of the database
// makes: the name of a file of the directory followed by ".tmp", a vector
// file of any member included.
bool is_temp_file_name(std::string_view name);

// Removes every temporary file of `dir`, found by listing it; a directory
// that cannot be listed has those of the fixed names removed. The first
// failure to remove one, naming it.
Status remove_temp_files(const std::filesystem::path& dir);

// Writes `files` (names of files a compaction commits, with their bytes)
// into `dir` as one generation, the way a compaction commits its own: each
// as a synced temporary file, then the marker, then the renames (a new
// manifest.json over the old one). A failure or a stop before the marker
// removes the temporary files and leaves `dir` as it was; from the marker
// on `*committed` is set, and the next opening completes what a failure
// left.
Status commit_files(const std::filesystem::path& dir,
                    std::span<const std::pair<std::string, std::string_view>> files, bool* committed);

// A checkpoint's first half: writes as temporary files (synced) the
// generation `stamp` of the state of `db` that keeps payloads.bin and the vector
// files as they are up to their present lengths (synced too), as a
// compaction would write it otherwise. Commits nothing: on success the
// temporary files stay for commit_checkpoint_files; on failure they are
// removed.
Status write_checkpoint_files(CoreDB& db, const storage::DirStamp& stamp);
// The stamp of the generation after the directory's present one (a
// directory without identity gets one).
storage::DirStamp next_generation_stamp(const CoreDB& db);
// Its second half: the marker, the renames, the removal of the set-aside
// log (wal.old), as a compaction commits. A failure before the marker
// removes the temporary files; `*committed` as for commit_files.
Status commit_checkpoint_files(const std::filesystem::path& dir, bool* committed);

// When a checkpoint was cut short (wal.old is there and no marker): makes
// wal.old followed by wal.log's frames the one log again, committed as a
// generation is (wal.log.tmp, marker, rename, wal.old removed). Nothing
// otherwise.
Status join_sealed_log(const std::filesystem::path& dir);

// Test seam: when set, called before every write, sync, rename and removal
// that compaction makes, with a short name of the operation ("write
// payloads.bin.tmp", "rename snapshot.json.tmp", ...); a failing status is
// returned instead of doing it. Pass nullptr to clear.
void set_compaction_fault_hook(std::function<Status(std::string_view op)> hook);
// The operation `op` of the upkeep is about to run: the hook's answer.
Status compaction_step(std::string_view op);

}  // namespace velkora::core

#endif  // VELKORA_CORE_COMPACTION_H_
