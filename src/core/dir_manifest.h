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
// (written before compaction wrote one, or never compacted) opens unchecked.
#ifndef VELKORA_CORE_DIR_MANIFEST_H_
#define VELKORA_CORE_DIR_MANIFEST_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/manifest.h"
#include "util/status.h"

namespace velkora::core {

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr uint32_t kManifestVersion = 1;

// The segment of a file holding `bytes`.
engine::Segment segment_of(std::string name, std::string_view bytes);
// The segment of the file dir/name, read in pieces.
Result<engine::Segment> segment_of_file(const std::filesystem::path& dir, std::string name);

// The manifest of `dir`; none when there is none. One that cannot be read
// or parsed is an invalid-data error naming it.
Result<std::optional<engine::Manifest>> read_dir_manifest(const std::filesystem::path& dir);

// The opening's checks against the manifest of `dir`. Every check passes
// when there is no manifest. Refusals are invalid-data errors naming the
// file and what is wrong with it.
class ManifestCheck {
 public:
  ManifestCheck(std::filesystem::path dir, std::optional<engine::Manifest> manifest)
      : dir_(std::move(dir)), manifest_(std::move(manifest)) {}

  bool present() const { return manifest_.has_value(); }
  const std::optional<engine::Manifest>& manifest() const { return manifest_; }
  // Every listed file is there, a regular file of its listed size (see
  // above), and so is the log with its header.
  Status check_files() const;
  // `bytes`, read from dir/name, have the listed size and CRC-32; ok when
  // the file is not listed. Once `*cancel` is set (by a caller that is
  // being stopped) the check ends early with interrupt::error().
  Status check_bytes(std::string_view name, std::string_view bytes,
                     const std::atomic<bool>* cancel = nullptr) const;
  // Whether the manifest lists dir/name with exactly these bytes (a
  // container the compaction wrote, holding the state its log starts from).
  bool lists_intact(std::string_view name, std::string_view bytes) const;

 private:
  const engine::Segment* find(std::string_view name) const;
  Status check_log() const;

  std::filesystem::path dir_;
  std::optional<engine::Manifest> manifest_;
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_DIR_MANIFEST_H_
