/*
 * Decides, before an opening changes anything, whether the commit that a marker announces can be
 * carried through. plan_marker works out which temporary files still await their rename and passes
 * that list to check_commit_view, which judges the directory as if the renames were done. The view
 * is held to the manifest if there is one, else to the snapshot, else to the set-aside log. The
 * error kind carries the verdict back: invalid data or a missing file turns into kSetAside, while
 * other errors reach the caller. Removing a rejected marker is a separate step, set_marker_aside.
 */
#include "core/commit_marker.h"

#include <algorithm>
#include <system_error>

#include "core/compaction.h"
#include "core/dir_manifest.h"
#include "core/snapshot.h"
#include "storage/file_util.h"
#include "storage/wal_file.h"
#include "util/interrupt.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;

// The head of the log at `path`; none for a missing log.
Result<std::optional<storage::wal::LogHead>> log_head(const fs::path& path) {
  if (!storage::entry_exists(path)) return std::optional<storage::wal::LogHead>();
  VK_ASSIGN_OR_RETURN(storage::wal::LogHead head, storage::wal::read_log_head(path));
  return std::optional<storage::wal::LogHead>(std::move(head));
}

// Built as invalid data on purpose: plan_marker reads that kind as a marker to set aside, not as a
// failure of the opening.
Error not_one_generation(const fs::path& path, const std::string& why) {
  return Error::invalid_data(path.string() + " " + why + "; the files " + std::string(kCompactMarker) +
                             " commits are not one generation (copied while the commit went on?)");
}

// Every file `listed` names holds the bytes it lists (the first bytes of
// a file that grows).
Status check_listed_bytes(const ManifestCheck& listed) {
  for (const engine::Segment& seg : listed.manifest()->segments) {
    if (interrupt::poll(interrupt::kStride)) return interrupt::error();
    // Damage in a file that can be rebuilt does not count against the commit.
    if (rebuilt_when_unusable(seg.name)) continue;
    if (grows_after_commit(seg.name)) {
      VK_RETURN_IF_ERROR(listed.check_prefix(seg.name));
      continue;
    }
    const fs::path path = listed.path_of(seg.name);
    Result<std::string> bytes = storage::read_whole_file(path.string());
    if (!bytes.ok()) {
      Error e = std::move(bytes).error();
      // The message gains the path unless it already starts with it; the kind stays as it was,
      // since plan_marker sorts by it.
      if (!e.message.starts_with(path.string())) e.message = "reading " + path.string() + ": " + e.message;
      return e;
    }
    VK_RETURN_IF_ERROR(listed.check_bytes(seg.name, *bytes));
  }
  return {};
}

}  // namespace

Status check_commit_view(const fs::path& dir, const std::vector<std::string>& pending) {
  const fs::path manifest_path = pending_path(dir, pending, kManifestFile);
  VK_ASSIGN_OR_RETURN(std::optional<engine::Manifest> manifest,
                      read_dir_manifest(dir, manifest_path.filename().string()));
  const fs::path log = pending_path(dir, pending, "wal.log");
  VK_ASSIGN_OR_RETURN(std::optional<storage::wal::LogHead> head, log_head(log));
  // A missing log and a log without a stamp both give an empty stamp here, so the comparisons
  // below treat them alike unless they also test `head`.
  const std::optional<storage::DirStamp> stamp = head ? head->stamp : std::nullopt;
  if (head && (head->stamp_other_form || head->entry_other_form)) {
    return not_one_generation(log, "has a header that declares another form than its frames hold");
  }
  if (manifest) {
    ManifestCheck listed(dir, std::move(manifest));
    listed.read_pending(pending);
    VK_RETURN_IF_ERROR(listed.check_files("wal.log"));
    VK_RETURN_IF_ERROR(check_listed_bytes(listed));
    const std::optional<storage::DirStamp> expected = listed.manifest()->stamp();
    // A missing log fails here too, as an empty stamp differs from a present one. Example: the
    // manifest's temporary file is of generation 7, but wal.log was copied at generation 6 and has
    // no wal.log.tmp; 6 is not 7, so the marker is set aside.
    if (expected && stamp != expected) {
      return not_one_generation(log, "belongs to " + storage::describe_owner(stamp) + ", but " +
                                         manifest_path.filename().string() + " to " + expected->describe());
    }
    return {};
  }
  // Without a manifest, a snapshot that names its directory holds the
  // files to its list, and the log must be of its generation.
  const fs::path snapshot_path = pending_path(dir, pending, "snapshot.json");
  if (storage::entry_exists(snapshot_path)) {
    Result<std::string> bytes = storage::read_whole_file(snapshot_path.string());
    if (!bytes.ok()) return not_one_generation(snapshot_path, "cannot be read (" + bytes.error().message + ")");
    Result<Snapshot> snapshot = read_snapshot_file(*bytes);
    if (!snapshot.ok()) return not_one_generation(snapshot_path, "cannot be parsed");
    // Unlike under a manifest, a missing log passes here.
    if (head && snapshot->stamp != stamp) {
      return not_one_generation(log, "belongs to " + storage::describe_owner(stamp) + ", but " +
                                         snapshot_path.filename().string() + " to " +
                                         storage::describe_owner(snapshot->stamp));
    }
    // A snapshot lacking either its stamp or its file list vouches for no other file, so the stamp
    // comparison above is all it gets.
    if (snapshot->stamp && snapshot->files) {
      ManifestCheck listed = ManifestCheck::of_snapshot(dir, *snapshot->stamp, *snapshot->files);
      listed.read_pending(pending);
      VK_RETURN_IF_ERROR(listed.check_files());
      VK_RETURN_IF_ERROR(check_listed_bytes(listed));
    }
    return {};
  }
  // A commit that joins the set-aside log to wal.log: the log it leaves
  // holds wal.old's frames under its stamp.
  const fs::path sealed = dir / std::string(kSealedLog);
  if (storage::entry_exists(sealed)) {
    VK_ASSIGN_OR_RETURN(std::optional<storage::wal::LogHead> sealed_head, log_head(sealed));
    const std::optional<storage::DirStamp> sealed_stamp = sealed_head->stamp;
    if (stamp != sealed_stamp) {
      return not_one_generation(log, "belongs to " + storage::describe_owner(stamp) + ", but the log it joins, " +
                                         sealed.string() + ", to " + storage::describe_owner(sealed_stamp));
    }
  }
  // With no manifest, snapshot or set-aside log there is nothing to hold the log to, and the view
  // passes.
  return {};
}

Result<MarkerPlan> plan_marker(const fs::path& dir) {
  if (!storage::entry_exists(dir / std::string(kCompactMarker))) return MarkerPlan::kNone;
  VK_ASSIGN_OR_RETURN(std::vector<std::string> names, marker_vector_files(dir));
  for (std::string& n : commit_file_names()) names.push_back(std::move(n));
  std::vector<std::string> pending;
  for (const std::string& n : names) {
    // A name without a temporary file counts as already renamed and is judged by what lies under
    // its final name; finish_commit skips it likewise, so both see the same commit.
    if (storage::entry_exists(dir / (n + ".tmp"))) pending.push_back(n);
  }
  // The files as the commit leaves them are regular ones (an opening
  // refuses any other entry under their names, and a rename fails over a
  // folder): otherwise it opens, or is refused, as without the marker.
  names.emplace_back(kSealedLog);  // removed by the commit
  // The set-aside log joined the list after `pending` was filled, so it is held to the stricter
  // first test.
  for (const std::string& n : names) {
    std::error_code ec;
    // Links are not followed, so a symbolic link counts as something other than a regular file,
    // even if it points to one.
    const fs::file_status target = fs::symlink_status(dir / n, ec);
    const bool renamed = std::find(pending.begin(), pending.end(), n) != pending.end();
    if (!renamed && !ec && fs::exists(target) && !fs::is_regular_file(target)) return MarkerPlan::kSetAside;
    // A rename replaces a file or a link, so only a directory stands in its way.
    if (renamed && !ec && fs::is_directory(target)) return MarkerPlan::kSetAside;
  }
  Status st = check_commit_view(dir, pending);
  if (st.ok()) return MarkerPlan::kComplete;
  if (st.error().kind == ErrorKind::kInvalidData || st.error().kind == ErrorKind::kNotFound) {
    return MarkerPlan::kSetAside;
  }
  return std::move(st).error();
}

Status set_marker_aside(const fs::path& dir) {
  const fs::path marker = dir / std::string(kCompactMarker);
  VK_RETURN_IF_ERROR(compaction_step("remove " + std::string(kCompactMarker)));
  std::error_code ec;
  fs::remove(marker, ec);
  if (ec) return Error::from_errno(ec.value());
  // Without the sync a crash could bring the marker back, and the next opening would have to judge
  // it again.
  return storage::sync_dir(dir.string());
}

}  // namespace velkora::core
