// The identity and generation of a directory database. A directory gets a
// random identity when it is created (or, written by an older build, at its
// next compaction), and every compaction raises its generation. Each file
// of the directory records the stamp of the directory and generation it
// belongs to, so that a file put back from an earlier generation, or copied
// from another directory, is told apart from the directory's own:
//
//   manifest.json, snapshot.json   members "identity" (hex) and "generation"
//   wal.log                        a stamp frame behind the header (wal_file.h)
//   payloads.bin, vectors_*.bin    a 32-byte head: 8-byte magic, the stamp
//   field_table.bin, .1, .2        "VLST" and the stamp behind the names
//   gin.bin, search.bin            the trailer mark (saved_indexes.h)
//
// Binary form (24 bytes): the identity, then the generation as u64
// little-endian.
#ifndef VELKORA_STORAGE_DIR_STAMP_H_
#define VELKORA_STORAGE_DIR_STAMP_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::storage {

inline constexpr size_t kStampLen = 24;
// magic (8) + stamp (24)
inline constexpr size_t kStampedHeadLen = 32;
// The magic of the head of payloads.bin; records follow from kStampedHeadLen.
inline constexpr std::string_view kPayloadsHeadMagic = "VLPAYID1";

struct DirStamp {
  std::array<uint8_t, 16> identity{};
  uint64_t generation = 0;

  // A new random identity at generation 0.
  static DirStamp fresh();
  // The same identity at `generation`.
  DirStamp at(uint64_t gen) const { return DirStamp{identity, gen}; }

  bool operator==(const DirStamp&) const = default;

  // The identity as 32 lower-case hex digits.
  std::string identity_hex() const;
  // The identity of 32 hex digits; none for any other text.
  static std::optional<std::array<uint8_t, 16>> parse_identity(std::string_view hex);
  // "directory <hex> generation <n>"
  std::string describe() const;

  void encode_to(std::string* out) const;
  // The stamp in the first kStampLen bytes; none when they are fewer.
  static std::optional<DirStamp> decode(std::string_view bytes);
};

// What a file names as its owner, for refusals: the stamp's description,
// or "no directory identity" when it carries none.
std::string describe_owner(const std::optional<DirStamp>& stamp);

// The 32-byte head of a stamped file: `magic` (8 bytes), then the stamp.
std::string stamped_head(std::string_view magic, const DirStamp& stamp);
// The stamp of a head that begins with `magic`; none for any other bytes.
std::optional<DirStamp> read_stamped_head(std::string_view bytes, std::string_view magic);

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_DIR_STAMP_H_
