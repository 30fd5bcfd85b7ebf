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
#include <vector>

#include "storage/dir_stamp.h"
#include "storage/wal_file.h"
#include "util/status.h"

namespace velkora::core {

class CoreDB;

inline constexpr std::string_view kCompactMarker = "compact.pending";
// The log a checkpoint set aside: the state of the last committed
// generation, followed by it, then by wal.log, is the database's. The
// commit of the next generation removes it.
inline constexpr std::string_view kSealedLog = "wal.old";

// Completes an interrupted compaction of `dir` that had committed (its
// marker is there); nothing otherwise. The temporary files of one that had
// not stay until remove_temp_files.
Status complete_compaction(const std::filesystem::path& dir);

// The names of the files a commit renames into place from their temporary
// files (name + ".tmp"), the vector files aside, in the order renamed.
std::vector<std::string> commit_file_names();
// The vector files the marker of `dir` names (renamed as well); an error
// naming the marker when it cannot be read or names another file.
Result<std::vector<std::string>> marker_vector_files(const std::filesystem::path& dir);

// Refuses an entry of `dir` with the name of a temporary file (see
// is_temp_file_name) that is not a regular file (a directory, a link, ...),
// naming it: the database makes no such entry and removes none.
Status check_temp_entries(const std::filesystem::path& dir);

// Whether `name` is that of a temporary file a writer of the database
// makes: the name of a file of the directory followed by ".tmp", a vector
// file of any member included.
bool is_temp_file_name(std::string_view name);

// Removes every temporary file of `dir`, found by listing it (a link goes,
// not what it points to); a directory that cannot be listed has those of
// the fixed names removed. A directory of such a name is refused, and so
// is the first failure to remove one, naming it.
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

// The logs of a directory as an opening finds them: wal.log, and wal.old
// beside it when a checkpoint was cut short.
struct DirLogs {
  std::optional<storage::wal::LogHead> sealed;  // wal.old
  std::optional<storage::wal::LogHead> log;     // wal.log
  // The highest generation the stamp frames of wal.old name.
  uint64_t sealed_high = 0;

  // The head of the log the state is replayed from: wal.old's (wal.log's
  // frames follow it) when it is there.
  const std::optional<storage::wal::LogHead>& replayed() const { return sealed ? sealed : log; }
  std::string_view replayed_name() const { return sealed ? kSealedLog : std::string_view("wal.log"); }
  // The highest generation the logs were stamped with.
  uint64_t highest_generation() const;
};

// Reads the heads of the logs of `dir` and writes nothing. A pair that
// cannot be one log is refused with an invalid-data error naming the file
// at fault: wal.old must be a log naming its directory, and wal.log, unless
// it is missing or was cut before its stamp, must name the same directory
// and the generation after the highest wal.old names, in the same form.
Result<DirLogs> read_dir_logs(const std::filesystem::path& dir);

// When a checkpoint was cut short (wal.old is there and no marker): makes
// wal.old followed by wal.log's frames (its stamp frame first) the one log
// again, committed as a generation is (wal.log.tmp, marker, rename,
// wal.old removed). Nothing otherwise. REQUIRES: `logs` read by
// read_dir_logs, with nothing changed since.
Status join_sealed_log(const std::filesystem::path& dir, const DirLogs& logs);

// Test seam: when set, called before every write, sync, rename and removal
// that compaction makes, with a short name of the operation ("write
// payloads.bin.tmp", "rename snapshot.json.tmp", ...); a failing status is
// returned instead of doing it. Pass nullptr to clear.
void set_compaction_fault_hook(std::function<Status(std::string_view op)> hook);
// The operation `op` of the upkeep is about to run: the hook's answer.
Status compaction_step(std::string_view op);

}  // namespace velkora::core

#endif  // VELKORA_CORE_COMPACTION_H_
