// manifest.json of a compacted directory database. Compaction lists in it
// every file of the generation it commits (name, size, CRC-32), in the
// layout the object-store opening reads, so that the directory can be
// uploaded as it is. The opening holds the files against it:
//
//   snapshot.json, the nine topology files   the listed size and CRC-32
//   field_table.bin, .1, .2                  the listed size (each copy has
//                                            a checksum of its own)
//   payloads.bin, vectors_<field>.bin        at least the listed size: they
//                                            are appended to after compaction
//   gin.bin, search.bin                      loaded only when intact; one
//                                            an opening saved since carries
//                                            a mark of its own (see
//                                            saved_indexes.h)
//
// The log is not listed, but every compaction starts one: with a manifest,
// wal.log must be there with its header. A directory without a manifest
// holds the files to the list its snapshot carries; one never compacted,
// or written before compaction wrote such lists, opens unchecked.
#ifndef VELKORA_CORE_DIR_MANIFEST_H_
#define VELKORA_CORE_DIR_MANIFEST_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/manifest.h"
#include "util/status.h"

namespace velkora::core {

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr uint32_t kManifestVersion = 1;

// Files appended to after a commit (payloads.bin, the vector files): a
// list names their first bytes.
bool grows_after_commit(std::string_view name);
// Files rebuilt from the payloads when they cannot be used (the saved text
// indexes and cells).
bool rebuilt_when_unusable(std::string_view name);

// Where dir/name is read from while a commit of the temporary files
// `pending` is checked: its temporary file (name + ".tmp") when `pending`
// names it.
std::filesystem::path pending_path(const std::filesystem::path& dir, std::span<const std::string> pending,
                                   std::string_view name);

// The segment of a file holding `bytes`.
engine::Segment segment_of(std::string name, std::string_view bytes);
// The segment of the file dir/name, read in pieces.
Result<engine::Segment> segment_of_file(const std::filesystem::path& dir, std::string name);

// The manifest of `dir` (read from `file`); none when there is none. One
// that cannot be read or parsed is an invalid-data error naming it.
Result<std::optional<engine::Manifest>> read_dir_manifest(const std::filesystem::path& dir,
                                                          std::string_view file = kManifestFile);

// The opening's checks against the manifest of `dir`. Every check passes
// when there is no manifest. Refusals are invalid-data errors naming the
// file and what is wrong with it.
class ManifestCheck {
 public:
  ManifestCheck(std::filesystem::path dir, std::optional<engine::Manifest> manifest)
      : dir_(std::move(dir)), manifest_(std::move(manifest)) {}
  // The checks against the files a snapshot lists (its "files") in a
  // directory whose manifest.json is missing: as against a manifest, but
  // no log is required.
  static ManifestCheck of_snapshot(std::filesystem::path dir, const storage::DirStamp& stamp,
                                   std::vector<engine::Segment> files);

  // The checks of the files a commit marker renames into place: a file
  // of `pending` is read from its temporary file (its name + ".tmp").
  void read_pending(std::vector<std::string> pending) { pending_ = std::move(pending); }
  // Where dir/name is read from.
  std::filesystem::path path_of(std::string_view name) const;

  // Whether manifest.json was read.
  bool present() const { return manifest_.has_value() && !of_snapshot_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The list the files are held to: manifest.json's, or a snapshot's.
  const std::optional<engine::Manifest>& manifest() const { return manifest_; }
  // Where the list comes from, for refusals.
  std::string_view authority() const { return of_snapshot_ ? "snapshot.json" : "manifest.json"; }
  // Every listed file is there, a regular file of its listed size (see
  // above), and so is the log with its header: `log`, the one the state is
  // replayed from (wal.old when a checkpoint was cut short).
  Status check_files(std::string_view log = "wal.log") const;
  // `bytes`, read from dir/name, have the listed size and CRC-32; ok when
  // the file is not listed. Once `*cancel` is set (by a caller that is
  // being stopped) the check ends early with interrupt::error().
  Status check_bytes(std::string_view name, std::string_view bytes,
                     const std::atomic<bool>* cancel = nullptr) const;
  // Whether the first bytes of dir/name, as many as the manifest lists,
  // have the listed CRC-32 (read in runs); true when the file is not
  // listed. For a file appended to since (payloads.bin, a vector file),
  // whose first bytes a diverged copy may hold otherwise. An error names
  // the file when it cannot be read. Ends early with interrupt::error()
  // once `*cancel` is set, or the calling thread's call is stopped.
  Result<bool> prefix_intact(std::string_view name, const std::atomic<bool>* cancel = nullptr) const;
  // The same, refusing first bytes with another CRC-32 (invalid data
  // naming the file).
  Status check_prefix(std::string_view name, const std::atomic<bool>* cancel = nullptr) const;
  // Whether the manifest lists dir/name with exactly these bytes (a
  // container the compaction wrote, holding the state its log starts from).
  bool lists_intact(std::string_view name, std::string_view bytes) const;

 private:
  const engine::Segment* find(std::string_view name) const;
  Status check_log(std::string_view name) const;

  std::filesystem::path dir_;
  std::optional<engine::Manifest> manifest_;
  bool of_snapshot_ = false;
  std::vector<std::string> pending_;
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_DIR_MANIFEST_H_
