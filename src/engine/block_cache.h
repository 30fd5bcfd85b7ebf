// The read cache over one remote object (a database's payloads.bin): the
// object is split into blocks of 64 KiB, a missing block is fetched with one
// ranged GET, and blocks are kept in memory under a byte budget, least
// recently used out first. With a directory, blocks pushed out of memory are
// spilled to block files "<n>.blk" under a second budget and read back
// before the object store is asked again; the files outlive the cache.
//
// The directory is private (0700, files 0600, written under a temporary
// name and renamed) and namespaced by the object it caches. A block file
// carries what it holds, checked on every read:
//
//   0   4    "VLBK"
//   4   4    format version, 1
//   8   8    SeaHash of the cached object's identity
//   16  8    block number
//   24  4    length of the bytes
//   28  4    CRC-32 of the bytes
//   32  ...  the block's bytes
//
// A file that fails (damaged, cut, renamed, copied from another object, or
// of an older form) is deleted and the block fetched again; it is never
// served. Files are opened without blocking and only regular ones are read:
// anything else under a block's name is removed and the block fetched
// again. Attaching the directory removes every entry the cache does not
// write itself (other names, temporary files a write left behind). With
// the object's block checksums (payloads.crc) every fetched block, and
// every block read back from a file, must also match them. A block that
// holds a credential of a live client is never written to a file.
#ifndef VELKORA_ENGINE_BLOCK_CACHE_H_
#define VELKORA_ENGINE_BLOCK_CACHE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "engine/manifest.h"
#include "engine/payload_sums.h"
#include "engine/s3_client.h"
#include "storage/payload_store.h"
#include "util/status.h"

namespace velkora::engine {

// Reads byte ranges of one remote object.
class RangeSource {
 public:
  virtual ~RangeSource() = default;
  // Exactly the bytes [start, start + len), or an error.
  virtual Result<std::string> get_range(uint64_t start, uint64_t len) = 0;
};

class BlockCache final : public storage::BlockReader {
 public:
  static constexpr uint64_t kBlockSize = 65536;
  static constexpr uint64_t kDefaultRamBudget = 256ull << 20;
  // The head of a block file before the block's bytes.
  static constexpr uint64_t kFileHeadLen = 32;

  // A memory-only cache over the object `object` (its name, size and CRC-32
  // from the manifest) under `prefix` of the client's bucket;
  // `manifest_time` is the manifest's creation time. "S3 init: {}" when no
  // connection can be made.
  static Result<std::unique_ptr<BlockCache>> create(std::shared_ptr<const S3Client> store, std::string_view prefix,
                                                    const Segment& object, uint64_t manifest_time,
                                                    uint64_t disk_budget);

  // A memory-only cache over `source`, `total_size` bytes long. `identity`
  // names the object for the directory's namespace, `name` in messages.
  BlockCache(std::unique_ptr<RangeSource> source, std::string identity, uint64_t total_size, uint64_t disk_budget,
             std::string name = "payloads.bin");

  // Checks every block against `sums` from here on; they cover exactly the
  // object's length (the caller checks).
  void set_sums(PayloadSums sums) { sums_ = std::move(sums); }

  // Attaches a block-file directory: creates `dir` and its missing parents
  // (0700) and this object's subdirectory in it, then takes the block files
  // found there whose size is right. "creating cache dir: {}" when a
  // directory cannot be made; other failures leave the cache in memory.
  Status with_cache_dir(const std::string& dir);

  // The object's bytes from `offset`, up to `len` of them, cut at the end
  // of the object; empty for len 0; none at or past the end or when a block
  // cannot be fetched or fails its checksum.
  std::optional<std::string> get_raw_at(uint64_t offset, uint32_t len);
  // Exactly the bytes [offset, offset + len); empty for len 0. Otherwise
  // "reading <name>: ..." when the range lies past the end of the object,
  // "reading <name> (block n, bytes a-b): <cause>" when a block cannot be
  // fetched or fails its checksum.
  Result<std::string> read(uint64_t offset, uint32_t len) override;
  // Puts block `n` into memory, pushing out (and spilling) others first.
  void insert_ram(uint64_t n, std::string bytes);

  void set_ram_budget(uint64_t bytes) { ram_budget_ = bytes; }
  uint64_t total_size() const { return total_size_; }
  uint64_t ram_bytes() const { return ram_bytes_; }
  // The sizes of the block files, heads included.
  uint64_t disk_bytes() const { return disk_bytes_; }
  // The block-file directory (this object's subdirectory); none without one.
  const std::optional<std::string>& block_dir() const { return block_dir_; }
  bool in_ram(uint64_t n) const { return ram_blocks_.contains(n); }
  bool on_disk(uint64_t n) const { return disk_blocks_.contains(n); }
  // The last use of block n (0 when never used or trimmed).
  uint64_t last_used(uint64_t n) const;
  // The length block n has in the object (0 past the end).
  uint64_t block_length(uint64_t n) const;
  // The file name of block n: "<n>.blk".
  static std::string block_file_name(uint64_t n);
  // The file of block n holding `bytes`, head and all.
  std::string block_file_bytes(uint64_t n, std::string_view bytes) const;
  // The block number of a block file name, or none: the decimal digits
  // block_file_name writes (no sign, no leading zero), no overflow, then
  // ".blk".
  static std::optional<uint64_t> parse_block_file_name(std::string_view name);

 private:
  std::string block_path(uint64_t n) const;
  uint64_t touch(uint64_t n);
  // The block's bytes in memory, from disk or the source when missing; the
  // error of a failed fetch. Valid until the next insert_ram.
  Result<const std::string*> load_block(uint64_t n);
  // Up to `want` bytes from `offset` (inside the object), block by block.
  Result<std::string> gather(uint64_t offset, uint64_t want);
  std::optional<std::string> read_block_file(uint64_t n);
  // Why `bytes`, offered as block n, are not it; none when they are.
  std::optional<std::string> block_fault(uint64_t n, std::string_view bytes) const;
  void forget_file(uint64_t n);
  void spill(uint64_t n, std::string bytes);
  void scan_dir();

  std::unique_ptr<RangeSource> source_;
  std::string identity_;
  uint64_t identity_hash_;
  std::string name_;
  std::optional<PayloadSums> sums_;
  std::optional<std::string> block_dir_;
  absl::flat_hash_map<uint64_t, std::string> ram_blocks_;
  absl::flat_hash_map<uint64_t, uint32_t> disk_blocks_;
  absl::flat_hash_map<uint64_t, uint64_t> last_used_;
  uint64_t total_size_;
  uint64_t disk_budget_;
  uint64_t ram_budget_ = kDefaultRamBudget;
  uint64_t ram_bytes_ = 0;
  uint64_t disk_bytes_ = 0;
  uint64_t clock_ = 0;
};

}  // namespace velkora::engine

#endif  // VELKORA_ENGINE_BLOCK_CACHE_H_
