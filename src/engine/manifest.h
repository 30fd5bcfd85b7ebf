// manifest.json: the files of a compacted database with their sizes and
// CRC-32 values. Compaction of a directory database writes it beside the
// files; the object-store opening reads it from under the bucket prefix.
#ifndef VELKORA_ENGINE_MANIFEST_H_
#define VELKORA_ENGINE_MANIFEST_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/dir_stamp.h"
#include "util/json_cursor.h"

namespace velkora::engine {

// One object under the prefix.
struct Segment {
  std::string name;  // file name under the prefix, compared exactly
  uint64_t size = 0;
  uint32_t crc32 = 0;  // CRC-32 (zlib's) of the whole object
  // "generation", optional: the generation stamped in the file, for a file
  // that carries a stamp (it may be older than the manifest's own, for a
  // file kept from an earlier generation).
  std::optional<uint64_t> generation;
};

struct Manifest {
  uint32_t version = 0;
  uint64_t generation = 0;
  std::vector<Segment> segments;
  uint64_t created_unix = 0;
  // "identity", optional (32 hex digits): the directory's, written by
  // builds that stamp their files.
  std::optional<std::array<uint8_t, 16>> identity;

  // The first segment named `name`, or null.
  const Segment* find(std::string_view name) const;
  // The directory's stamp: none without an identity.
  std::optional<storage::DirStamp> stamp() const;
  // The stamp a listed file `name` must carry: the identity and the
  // segment's generation (the manifest's when the segment gives none). None
  // without an identity.
  std::optional<storage::DirStamp> stamp_of(std::string_view name) const;
};

// Reads the manifest from its JSON text: an object with the four members
// (and the optional "identity") in any order, other members skipped, or
// the array of the values in declaration order, likewise for each segment
// (with its optional "generation"); only white space may follow.
json::JResult<Manifest> parse_manifest(std::string_view text);

// The manifest as compact JSON text: an object with the four members in
// declaration order, each segment an object of its three members in order.
std::string manifest_json(const Manifest& m);

// A list of segments as the manifest holds it ("segments"), for other
// files that list files: read from an array, and appended as one.
json::JStatus read_segments(json::Cursor& c, std::vector<Segment>* out);
void write_segments(const std::vector<Segment>& segments, std::string* out);

}  // namespace velkora::engine

#endif  // VELKORA_ENGINE_MANIFEST_H_
