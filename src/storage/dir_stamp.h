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
// A generation also gets a random salt when it is made, so that two
// copies of one directory that were written apart and compacted alike
// (restored from one backup, say) never name their generations alike.
// Files of earlier builds carry no salt (0).
//
// Binary form: the identity, then the generation as u64 little-endian (24
// bytes), then, for a stamp with a salt, the salt as u64 (32 bytes). A head
// whose stamp has a salt begins with the salted form of its magic: the
// magic with its last byte one higher.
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
inline constexpr size_t kSaltedStampLen = 32;
// magic (8) + stamp (24)
inline constexpr size_t kStampedHeadLen = 32;
// magic (8) + stamp with salt (32): the longest head.
inline constexpr size_t kMaxStampedHeadLen = 40;
// The magic of the head of payloads.bin; records follow from kStampedHeadLen.
inline constexpr std::string_view kPayloadsHeadMagic = "VLPAYID1";

struct DirStamp {
  std::array<uint8_t, 16> identity{};
  uint64_t generation = 0;
  uint64_t salt = 0;  // random, made with the generation; 0 for none

  // A new random identity at generation 0, with a salt.
  static DirStamp fresh();
  // The same identity at `generation`, without salt.
  DirStamp at(uint64_t gen) const { return DirStamp{identity, gen, 0}; }
  // The same identity at `generation`, with a new salt.
  DirStamp next(uint64_t gen) const;
  // Whether `o` names the same identity and generation (salts aside).
  bool same_number(const DirStamp& o) const { return identity == o.identity && generation == o.generation; }

  bool operator==(const DirStamp&) const = default;

  // The salt as 16 lower-case hex digits.
  std::string salt_hex() const;
  // The salt of 16 hex digits (not 0); none for any other text.
  static std::optional<uint64_t> parse_salt(std::string_view hex);

  // The identity as 32 lower-case hex digits.
  std::string identity_hex() const;
  // The identity of 32 hex digits; none for any other text.
  static std::optional<std::array<uint8_t, 16>> parse_identity(std::string_view hex);
  // "directory <hex> generation <n>"
  std::string describe() const;

  // kStampLen bytes, or kSaltedStampLen with a salt.
  void encode_to(std::string* out) const;
  size_t encoded_len() const { return salt != 0 ? kSaltedStampLen : kStampLen; }
  // The stamp in the first kStampLen bytes (kSaltedStampLen with `salted`);
  // none when they are fewer.
  static std::optional<DirStamp> decode(std::string_view bytes, bool salted = false);
};

// The salted form of a head's magic: its last byte one higher.
std::string salted_magic(std::string_view magic);

// What a file names as its owner, for refusals: the stamp's description,
// or "no directory identity" when it carries none.
std::string describe_owner(const std::optional<DirStamp>& stamp);

// The head of a stamped file: `magic`, then the stamp (the salted magic
// and the stamp with its salt, when it has one).
std::string stamped_head(std::string_view magic, const DirStamp& stamp);
// The stamp of a head that begins with `magic` or its salted form; none
// for any other bytes.
std::optional<DirStamp> read_stamped_head(std::string_view bytes, std::string_view magic);
// The length of that head; 0 for none.
size_t stamped_head_len(std::string_view bytes, std::string_view magic);
// The length of the head stamped_head(magic, stamp) makes (of a head read
// with read_stamped_head, the stamp found).
size_t stamped_head_len(std::string_view magic, const DirStamp& stamp);

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_DIR_STAMP_H_
