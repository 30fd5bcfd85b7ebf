// The field table of binary documents: every object key the document codec
// has met, a key's field id being its position in `names`. It only grows.
// Stored as a checksummed frame:
//   "VLFT" | version 1 | u32 CRC-32 of body | body
//   body = LEB128 name count, then per name: LEB128 byte length, UTF-8 bytes,
//          then, in a frame of a stamped directory, "VLST" and the stamp
//          (dir_stamp.h), which readers of the names skip.
#ifndef VELKORA_STORAGE_FIELD_TABLE_H_
#define VELKORA_STORAGE_FIELD_TABLE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "storage/dir_stamp.h"

namespace velkora::storage {

struct FieldTable {
  // Authoritative for decoding: id -> name.
  std::vector<std::string> names;
  // name -> id, for encoding and single-field lookups. When a loaded frame
  // lists a name twice, the later id wins here.
  absl::flat_hash_map<std::string, uint32_t> ids;

  // Parses a frame; none when the bytes are not a valid frame (short, wrong
  // magic or version, bad checksum, truncated or non-UTF-8 name). Bytes after
  // the last name are ignored.
  static std::optional<FieldTable> from_frame(std::string_view frame);
  // The stamp a valid frame carries behind its names; none when it carries
  // none (or is no valid frame).
  static std::optional<DirStamp> frame_stamp(std::string_view frame);

  // The frame bytes: 9-byte head plus body, stamped when `stamp` is given.
  std::string to_frame(const std::optional<DirStamp>& stamp = std::nullopt) const;

  // The id of `name`, giving it the next id when it is new.
  uint32_t intern(std::string_view name);

  // The id of `name`, or none.
  std::optional<uint32_t> id_of(std::string_view name) const {
    auto it = ids.find(absl::string_view(name.data(), name.size()));
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_FIELD_TABLE_H_
