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
  uint32_t crc32 = 0;  // the object's sum (see listed_sum)
  // "generation", optional: the generation stamped in the file, for a file
  // that carries a stamp (it may be older than the manifest's own, for a
  // file kept from an earlier generation).
  std::optional<uint64_t> generation;
  // "salt", optional (16 hex digits): the salt of that generation, listed
  // beside "generation".
  std::optional<uint64_t> salt;

  // Lists the generation of `stamp`, and its salt when it has one.
  void list_stamp(const storage::DirStamp& stamp) {
    generation = stamp.generation;
    if (stamp.salt != 0) salt = stamp.salt;
  }
};

struct Manifest {
  uint32_t version = 0;
  uint64_t generation = 0;
  std::vector<Segment> segments;
  uint64_t created_unix = 0;
  // "identity", optional (32 hex digits): the directory's, written by
  // builds that stamp their files.
  std::optional<std::array<uint8_t, 16>> identity;
  // "salt", optional (16 hex digits): the generation's, written by builds
  // that salt their generations.
  uint64_t salt = 0;

  // The first segment named `name`, or null.
  const Segment* find(std::string_view name) const;
  // The directory's stamp: none without an identity.
  std::optional<storage::DirStamp> stamp() const;
  // The stamp a listed file `name` must carry: the identity and the
  // segment's generation and salt (the manifest's when the segment gives no
  // generation). None without an identity.
  std::optional<storage::DirStamp> stamp_of(std::string_view name) const;
};

// The sum a list of files holds for a file of `bytes` (its "crc32"): the
// CRC-32 of its bytes, or, for a file that ends with the CRC-32 of the
// bytes before it, the CRC-32 of those. The CRC-32 of every such file
// whole is the same constant (kCrcResidue), which says nothing about it.
uint32_t listed_sum(std::string_view bytes);
inline constexpr uint32_t kCrcResidue = 0x2144df1c;

// listed_sum of bytes given in parts.
class ListedSum {
 public:
  void add(std::string_view part);
  uint32_t value() const;
  // The CRC-32 of all the bytes.
  uint32_t whole() const;
  // Whether the bytes have the sum `listed` (see sum_matches).
  bool matches(uint32_t listed) const { return listed == value() || listed == whole(); }

 private:
  uint32_t crc_ = 0;  // of every byte but the last four (or fewer)
  char held_[4] = {};
  size_t held_len_ = 0;
};

// Whether a file of `bytes` has the sum `listed`. Lists of earlier builds
// hold the CRC-32 of the whole file, taken as well.
bool sum_matches(std::string_view bytes, uint32_t listed);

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

// A generation's "salt" as the manifest holds it (16 lower-case hex
// digits, not all 0), for other files that name generations.
json::JResult<uint64_t> read_salt(json::Cursor& c);

}  // namespace velkora::engine

#endif  // VELKORA_ENGINE_MANIFEST_H_
