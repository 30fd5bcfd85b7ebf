// What an opening makes of a commit marker (compact.pending) before it
// changes anything. The marker says that a commit of new files was made:
// the files it renames into place are the temporary ones (name + ".tmp")
// still there, and wal.old goes. In a directory a crash left, those files
// are whole, and the opening completes the renames. A copy of a directory
// taken while a commit went on may hold a file copied before its rename
// whose temporary file was gone when the copier reached it: the renamed
// files would then not be one generation. Such a marker is set aside, and
// the directory opens as it would without it (the files as they were
// before the commit, or a refusal naming one of them); the marker and the
// temporary files go only once that opening checked every file it uses.
#ifndef VELKORA_CORE_COMMIT_MARKER_H_
#define VELKORA_CORE_COMMIT_MARKER_H_

#include <filesystem>
#include <string>
#include <vector>

#include "util/status.h"

namespace velkora::core {

enum class MarkerPlan {
  kNone,      // no marker
  kComplete,  // the renamed files are one generation: complete the commit
  kSetAside,  // they are not: open the files as they are, then drop the marker
};

// Reads the marker of `dir` and every file the commit it names would leave
// (the listed ones whole, or their listed first bytes; the log's head and
// first entry), and writes nothing. A name the commit leaves that is not a
// regular file sets the marker aside: the opening then refuses it, having
// changed nothing. Fails, naming the file, only when the marker or a file
// cannot be read.
Result<MarkerPlan> plan_marker(const std::filesystem::path& dir);

// Whether the files of `dir` as the commit would leave them, with the
// temporary files `pending` renamed into place, are one generation: every
// file the manifest lists holds the listed bytes, and the log is the
// manifest's, with a header that matches its first entry (without a
// manifest: the files the snapshot lists and the snapshot's generation, or
// the set-aside log's stamp).
// The refusal names the file at fault.
Status check_commit_view(const std::filesystem::path& dir, const std::vector<std::string>& pending);

// Removes the marker of a commit set aside and syncs `dir`.
Status set_marker_aside(const std::filesystem::path& dir);

}  // namespace velkora::core

#endif  // VELKORA_CORE_COMMIT_MARKER_H_
