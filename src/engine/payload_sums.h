// payloads.crc: the CRC-32 of every 64 KiB block of payloads.bin as a
// compaction wrote it, so that a reader of the file in blocks can tell a
// block that changed on its way. Compaction writes it beside payloads.bin
// and lists it in manifest.json; the object-store opening fetches it when
// listed and the block cache checks every block it fetches against it.
//
// Layout (integers little-endian):
//   0   4      "VLPC"
//   4   4      format version, 1
//   8   4      block size, 65536
//   12  8      covered length: payloads.bin's length at compaction
//   20  4 * n  CRC-32 of block i, n = covered length / block size rounded up;
//              the last block may be shorter
//   end 4      CRC-32 of every byte before it
//
// Records appended to payloads.bin after the compaction lie past the
// covered length and have no checksum here.
#ifndef VELKORA_ENGINE_PAYLOAD_SUMS_H_
#define VELKORA_ENGINE_PAYLOAD_SUMS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace velkora::engine {

inline constexpr std::string_view kPayloadSumsFile = "payloads.crc";

class PayloadSums {
 public:
  static constexpr uint64_t kBlockSize = 65536;

  // Sums of an empty file; grown with add().
  PayloadSums() = default;

  // Appends `bytes` to the covered file.
  void add(std::string_view bytes);

  // The file's bytes.
  std::string encode() const;
  // Reads the file; an invalid-data error naming payloads.crc when it is
  // not one (wrong magic, version or block size, cut short or too long, or
  // a bad checksum).
  static Result<PayloadSums> decode(std::string_view bytes);

  uint64_t covered() const { return covered_; }
  size_t block_count() const { return sums_.size() + (open_len_ > 0 ? 1 : 0); }
  // The CRC-32 of block n, or none past the covered blocks.
  std::optional<uint32_t> block_crc(uint64_t n) const;

 private:
  std::vector<uint32_t> sums_;  // finished blocks
  uint32_t open_crc_ = 0;       // the block being filled
  uint64_t open_len_ = 0;
  uint64_t covered_ = 0;
};

}  // namespace velkora::engine

#endif  // VELKORA_ENGINE_PAYLOAD_SUMS_H_
