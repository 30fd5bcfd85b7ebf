// Crash safety of compaction. A compaction writes every new file under its
// name plus ".tmp" and syncs it; then the marker file "compact.pending"
// commits the new generation; then the temporary files are renamed into
// place, and the marker is removed. An opening that finds the marker
// finishes the renames; one that finds no marker removes leftover
// temporary files, which belong to a compaction that never committed.
#ifndef VELKORA_CORE_COMPACTION_H_
#define VELKORA_CORE_COMPACTION_H_

#include <filesystem>
#include <functional>
#include <string_view>

#include "util/status.h"

namespace velkora::core {

inline constexpr std::string_view kCompactMarker = "compact.pending";

// Completes or discards an interrupted compaction of `dir`.
Status settle_compaction(const std::filesystem::path& dir);

// Test seam: when set, called before every write, sync, rename and removal
// that compaction makes, with a short name of the operation ("write
// payloads.bin.tmp", "rename snapshot.json.tmp", ...); a failing status is
// returned instead of doing it. Pass nullptr to clear.
void set_compaction_fault_hook(std::function<Status(std::string_view op)> hook);

}  // namespace velkora::core

#endif  // VELKORA_CORE_COMPACTION_H_
