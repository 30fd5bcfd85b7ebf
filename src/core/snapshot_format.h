// The version header of "snapshot.json" and the newer-format refusal.
#ifndef VELKORA_CORE_SNAPSHOT_FORMAT_H_
#define VELKORA_CORE_SNAPSHOT_FORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velkora::core {

// The snapshot format this build writes: the record's version, and the
// header's unless a vector file has a head.
inline constexpr uint32_t kSnapshotVersion = 3;
// The header's version when a vector file the snapshot lists begins with a
// head (vector_store.h), which earlier builds would read as a record: they
// refuse it with the newer-format text.
inline constexpr uint32_t kStampedVectorsVersion = 4;
// The header's version when a vector file the snapshot lists holds records
// of removed vectors ("dropped"), which earlier builds would bring back.
// The newest version this build reads.
inline constexpr uint32_t kDroppedVectorsVersion = 5;
inline constexpr size_t kSnapshotHeaderLen = 16;

// (version, header length) of a snapshot from its first bytes: a 16-byte
// header "VLSNAP\0\0" + u32 version + u32 0 gives (version, 16); anything
// else is a headerless version-1 snapshot, (1, 0).
std::pair<uint32_t, size_t> snapshot_probe(std::string_view first_bytes);

// The 16 header bytes for `version`.
std::string snapshot_header_bytes(uint32_t version);

// The refusal text for a file written by a newer format.
std::string newer_format_msg(std::string_view kind, uint32_t found, uint32_t supported);

}  // namespace velkora::core

#endif  // VELKORA_CORE_SNAPSHOT_FORMAT_H_
