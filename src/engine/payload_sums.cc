/*
 * Keeps a CRC-32 for each 64 KiB block of a byte stream and turns the table into file bytes and
 * back. Bytes arrive in pieces of any length and fill an open block, whose running sum joins the
 * finished ones when the block is full. Encoding writes the finished sums, then that of a partly
 * filled last block; decoding checks the bytes before it rebuilds the same state.
 */
#include "engine/payload_sums.h"

#include <algorithm>

#include "util/coding.h"
#include "util/crc32.h"

namespace velkora::engine {
namespace {

constexpr std::string_view kMagic = "VLPC";
constexpr uint32_t kVersion = 1;
constexpr size_t kHeadLen = 20;

Error bad_sums(const std::string& why) { return Error::invalid_data(std::string(kPayloadSumsFile) + ": " + why); }

}  // namespace

void PayloadSums::add(std::string_view bytes) {
  covered_ += bytes.size();
  // open_len_ is below kBlockSize at the top of each round, so take is at least 1 and the loop
  // ends. Passing open_crc_ back in carries a block's sum across calls: 70000 bytes leave one
  // finished sum and 4464 open bytes.
  while (!bytes.empty()) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes.size(), kBlockSize - open_len_));
    open_crc_ = crc32(bytes.substr(0, take), open_crc_);
    open_len_ += take;
    bytes.remove_prefix(take);
    if (open_len_ == kBlockSize) {
      sums_.push_back(open_crc_);
      open_crc_ = 0;
      open_len_ = 0;
    }
  }
}

std::optional<uint32_t> PayloadSums::block_crc(uint64_t n) const {
  if (n < sums_.size()) return sums_[static_cast<size_t>(n)];
  if (n == sums_.size() && open_len_ > 0) return open_crc_;
  return std::nullopt;
}

std::string PayloadSums::encode() const {
  std::string out;
  out.reserve(kHeadLen + 4 * block_count() + 4);
  out.append(kMagic);
  put_u32(&out, kVersion);
  put_u32(&out, static_cast<uint32_t>(kBlockSize));
  put_u64(&out, covered_);
  for (uint32_t s : sums_) put_u32(&out, s);
  if (open_len_ > 0) put_u32(&out, open_crc_);
  // The sum is computed before put_u32 appends it, so it covers the bytes before it and not
  // itself.
  put_u32(&out, crc32(out));
  return out;
}

Result<PayloadSums> PayloadSums::decode(std::string_view bytes) {
  if (bytes.size() < kHeadLen + 4 || bytes.substr(0, 4) != kMagic) return bad_sums("not a block checksum file");
  const uint32_t version = load_u32(bytes.data() + 4);
  if (version != kVersion) return bad_sums("format version " + std::to_string(version) + " is not known");
  if (load_u32(bytes.data() + 8) != kBlockSize) return bad_sums("block size is not 65536");
  const uint64_t covered = load_u64(bytes.data() + 12);
  const uint64_t blocks = covered / kBlockSize + (covered % kBlockSize != 0 ? 1 : 0);
  // The covered length must agree with the sums present before it sizes the reserve and the reads
  // below. For 70000 bytes there are 2 blocks and 20 + 8 + 4 = 32 bytes, and (32 - 24) / 4 = 2.
  if (blocks != (bytes.size() - kHeadLen - 4) / 4 || (bytes.size() - kHeadLen) % 4 != 0) {
    return bad_sums("length does not match the " + std::to_string(covered) + " bytes it covers");
  }
  const std::string_view body = bytes.substr(0, bytes.size() - 4);
  if (crc32(body) != load_u32(body.data() + body.size())) return bad_sums("checksum mismatch; the file is damaged");
  PayloadSums s;
  s.covered_ = covered;
  const uint64_t full = covered / kBlockSize;
  s.sums_.reserve(static_cast<size_t>(full));
  for (uint64_t i = 0; i < full; ++i) s.sums_.push_back(load_u32(body.data() + kHeadLen + 4 * i));
  if (full < blocks) {
    s.open_len_ = covered % kBlockSize;
    s.open_crc_ = load_u32(body.data() + kHeadLen + 4 * full);
  }
  return s;
}

}  // namespace velkora::engine
