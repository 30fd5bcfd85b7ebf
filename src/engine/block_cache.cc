/*
 * Serves byte ranges of one remote object through two tiers of fixed-size blocks, RAM first and
 * then an optional private directory, fetching a block from the source only when neither tier has
 * it. Both read paths go through gather, which stamps each block it needs and gets it from
 * load_block; inserting into RAM may push older blocks out, and those spill to files when a
 * directory is in use. The stamps in last_used_ are shared by both tiers and decide what goes
 * first. Block files carry a hash of the object's identity and a checksum, so a later run can pick
 * them up after with_cache_dir. Nothing here takes a lock, so calls on one cache must not overlap.
 */
#include "engine/block_cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <vector>

#include "engine/credential_scrub.h"
#include "engine/remote.h"
#include "storage/file_util.h"
#include "util/coding.h"
#include "util/crc32.h"
#include "util/seahash.h"

namespace velkora::engine {
namespace {

constexpr std::string_view kBlockSuffix = ".blk";
constexpr char kIdentityFile[] = "object";
constexpr std::string_view kBlockMagic = "VLBK";
constexpr uint32_t kBlockFileVersion = 1;

// Ranged GETs of one object through a connection of its own.
class S3RangeSource final : public RangeSource {
 public:
  S3RangeSource(std::unique_ptr<S3Connection> conn, std::string key, uint64_t size)
      : conn_(std::move(conn)), key_(std::move(key)), size_(size) {}
  Result<std::string> get_range(uint64_t start, uint64_t len) override {
    S3Result<std::string> r = conn_->get_range(key_, start, len, size_);
    // Only the text of the S3 error goes on; load_block puts the object's name and byte range in
    // front of it.
    if (!r.ok()) return Error::other(r.error().text);
    return std::move(r).value();
  }

 private:
  std::unique_ptr<S3Connection> conn_;
  std::string key_;
  uint64_t size_;
};

// mkdir -p, each directory made here private. An existing path must be a
// directory.
Status make_private_dirs(const std::string& path) {
  // Starts at 1 so that the leading slash of an absolute path is no directory of its own. For
  // "/a/b" the calls are mkdir "/a", then mkdir "/a/b".
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    // Saved at once, because the stat below may overwrite errno. That stat follows links, so a
    // link to a directory passes as an existing parent.
    const int err = errno;
    struct stat st;
    if (err != EEXIST || ::stat(part.c_str(), &st) != 0) return Error::from_errno(err);
    if (!S_ISDIR(st.st_mode)) return Error::from_errno(ENOTDIR);
  }
  return {};
}

// Writes `bytes` to `path` through a fresh 0600 temporary file beside it.
bool write_private_file(const std::string& path, std::string_view bytes) {
  // The temporary file must lie in the same directory as `path`, so that the rename stays on one
  // file system and replaces the old file in one step. A reader finds the old contents or the new,
  // not half of them.
  std::string tmp = path + ".tmp.XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  storage::File f(fd);
  bool ok = f.write_all(bytes).ok() && f.close().ok();
  if (ok) ok = storage::rename_file(tmp, path).ok();
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// Removes what lies at `path`, whatever it is (a directory with all it
// holds; a link, never what it points to).
void remove_entry(const std::string& path) {
  // Errors are dropped: removal is best effort. What stays behind is not listed in disk_blocks_,
  // so load_block does not open it.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Opens a file of the cache for reading: only a regular file, opened
// without blocking (a FIFO would hold the reader). Anything else there is
// removed, to be written again.
std::optional<storage::File> open_cache_file(const std::string& path) {
  auto f = storage::File::open_regular(path, O_RDONLY);
  if (f.ok()) return std::move(f).value();
  // Other failures, such as a path that does not exist, leave the path alone.
  if (f.error().kind == ErrorKind::kInvalidData) remove_entry(path);
  return std::nullopt;
}

// A file over `max` bytes or one that gives fewer bytes than its size counts as absent, which
// makes with_cache_dir write the identity file anew.
std::optional<std::string> read_small_file(const std::string& path, uint64_t max) {
  auto f = open_cache_file(path);
  if (!f) return std::nullopt;
  auto size = f->size();
  if (!size.ok() || *size > max) return std::nullopt;
  std::string bytes(static_cast<size_t>(*size), '\0');
  auto n = f->pread(bytes.data(), bytes.size(), 0);
  if (!n.ok() || *n != bytes.size()) return std::nullopt;
  return bytes;
}

// The fixed width, with leading zeros, gives each hash exactly one directory name.
std::string hex64(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string crc_hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

}  // namespace

Result<std::unique_ptr<BlockCache>> BlockCache::create(std::shared_ptr<const S3Client> store, std::string_view prefix,
                                                       const Segment& object, uint64_t manifest_time,
                                                       uint64_t disk_budget) {
  // The identity is built before `store` and `key` are moved away below. A change in size, CRC or
  // manifest time changes the hash and so the directory, which leaves blocks of an earlier object
  // under the same key out of use.
  std::string key = object_key(prefix, object.name);
  // Everything that tells this object apart from another one with the same
  // block numbers.
  // It is written to the directory: no credential goes with it.
  std::string identity = store->redact("s3\n" + store->endpoint() + "\n" + store->bucket() + "\n" + key + "\n" +
                                       std::to_string(object.size) + "\n" + std::to_string(object.crc32) + "\n" +
                                       std::to_string(manifest_time) + "\n");
  auto conn = S3Connection::open(std::move(store));
  if (!conn.ok()) return Error::other("S3 init: " + conn.error().message);
  auto source = std::make_unique<S3RangeSource>(std::move(conn).value(), std::move(key), object.size);
  return std::make_unique<BlockCache>(std::move(source), std::move(identity), object.size, disk_budget, object.name);
}

// Members are initialized in the order the class declares them, and identity_hash_ is computed
// from the member identity_, the parameter having been moved from. identity_ must therefore stay
// declared before identity_hash_.
BlockCache::BlockCache(std::unique_ptr<RangeSource> source, std::string identity, uint64_t total_size,
                       uint64_t disk_budget, std::string name)
    : source_(std::move(source)),
      identity_(std::move(identity)),
      identity_hash_(seahash(identity_)),
      name_(std::move(name)),
      total_size_(total_size),
      disk_budget_(disk_budget) {}

std::string BlockCache::block_file_name(uint64_t n) { return std::to_string(n) + std::string(kBlockSuffix); }

// The fields lie at offsets 0 (magic), 4 (version), 8 (identity hash), 16 (block number), 24
// (length) and 28 (CRC-32), with the payload after them. read_block_file loads them by these
// offsets, so a change here needs the same change there, and a new version number so that older
// files are refused.
std::string BlockCache::block_file_bytes(uint64_t n, std::string_view bytes) const {
  std::string out;
  out.reserve(kFileHeadLen + bytes.size());
  out.append(kBlockMagic);
  put_u32(&out, kBlockFileVersion);
  put_u64(&out, identity_hash_);
  put_u64(&out, n);
  put_u32(&out, static_cast<uint32_t>(bytes.size()));
  put_u32(&out, crc32(bytes));
  out.append(bytes);
  return out;
}

std::optional<uint64_t> BlockCache::parse_block_file_name(std::string_view name) {
  // Using <= also turns away the bare suffix, which has no digits.
  if (name.size() <= kBlockSuffix.size() || name.substr(name.size() - kBlockSuffix.size()) != kBlockSuffix) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(0, name.size() - kBlockSuffix.size());
  // Only the names block_file_name gives: another spelling of a number
  // would name a file no read ever opens.
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  uint64_t n = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tests for overflow before multiplying. For 18446744073709551615 the last step has n =
    // 1844674407370955161 and d = 5, and the limit is that same n, so it passes; with a last digit
    // of 6 the limit drops by one and the name is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Zero means that the object has no such block. An object of 2 * kBlockSize + 5 bytes has three
// blocks: 0 and 1 are full, block 2 has 5 bytes, and block 3 gives 0.
uint64_t BlockCache::block_length(uint64_t n) const {
  const uint64_t blocks = total_size_ / kBlockSize + (total_size_ % kBlockSize != 0 ? 1 : 0);
  if (n >= blocks) return 0;
  return std::min(kBlockSize, total_size_ - n * kBlockSize);
}

uint64_t BlockCache::last_used(uint64_t n) const {
  auto it = last_used_.find(n);
  // A block without a stamp counts as older than every stamped one, since touch increments the
  // clock before using it.
  return it == last_used_.end() ? 0 : it->second;
}

std::string BlockCache::block_path(uint64_t n) const { return *block_dir_ + "/" + block_file_name(n); }

uint64_t BlockCache::touch(uint64_t n) {
  last_used_[n] = ++clock_;
  return clock_;
}

// Success does not mean that a directory is in use: when the identity file differs or cannot be
// written, block_dir_ stays unset and the cache works from RAM alone. Only a directory that cannot
// be made or is not private is an error.
Status BlockCache::with_cache_dir(const std::string& dir) {
  const std::string ns = dir + "/" + hex64(identity_hash_);
  if (Status st = make_private_dirs(ns); !st.ok()) return Error::other("creating cache dir: " + st.error().message);
  // Made here 0700; one that is not was made by someone else.
  struct stat st;
  // lstat, unlike the stat in make_private_dirs, does not follow a link in the last place. Any
  // permission bit for group or others fails the mask: 0750 & 077 is 050.
  if (::lstat(ns.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Error::other("creating cache dir: " + ns + " is not a private directory of this user");
  }
  // The subdirectory's name is a hash: the object's identity is kept beside
  // the blocks and compared, so a colliding object never shares them.
  const std::string id_path = ns + "/" + kIdentityFile;
  if (auto found = read_small_file(id_path, 64 * 1024)) {
    if (*found != identity_) return {};
  } else if (!write_private_file(id_path, identity_)) {
    return {};
  }
  // Set only now, after the identity matched, and before scan_dir, which reads it.
  block_dir_ = ns;
  scan_dir();
  return {};
}

void BlockCache::scan_dir() {
  DIR* d = ::opendir(block_dir_->c_str());
  if (d == nullptr) return;
  // Removed once the listing is done: what the cache does not write (other
  // names, a temporary file a write left, anything but a regular file), and
  // block files it cannot use.
  std::vector<std::string> stray;
  // Removal waits until the loop is over because readdir does not promise what it lists when
  // entries vanish meanwhile. Names are copied into `stray`, as d_name may be overwritten by the
  // next call.
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == kIdentityFile) continue;
    const auto n = parse_block_file_name(name);
    struct stat st;
    if (!n || ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      stray.emplace_back(name);
      continue;
    }
    const uint64_t want = block_length(*n);
    // Only the size is checked here; the header and the checksums are looked at when
    // read_block_file opens the block.
    if (want == 0 || static_cast<uint64_t>(st.st_size) != kFileHeadLen + want) {
      // Not a block of this object in the present form: an older form, a
      // torn write, or a block past the end. Never to be read.
      stray.emplace_back(name);
      continue;
    }
    disk_blocks_.emplace(*n, static_cast<uint32_t>(kFileHeadLen + want));
    disk_bytes_ += kFileHeadLen + want;
    // Blocks found on disk get stamps in listing order, so their relative age says nothing, but
    // any block used later is newer than all of them.
    touch(*n);
  }
  ::closedir(d);
  for (const std::string& name : stray) remove_entry(*block_dir_ + "/" + name);
}

// Returns the reason the bytes cannot be block n, or nothing when they pass. Without sums_ only
// the length is checked. It is applied to fetched bytes and to block files alike.
std::optional<std::string> BlockCache::block_fault(uint64_t n, std::string_view bytes) const {
  if (bytes.size() != block_length(n)) {
    return std::to_string(bytes.size()) + " bytes where the block has " + std::to_string(block_length(n));
  }
  if (!sums_) return std::nullopt;
  const std::optional<uint32_t> want = sums_->block_crc(n);
  if (!want) return "the block lies past what " + std::string(kPayloadSumsFile) + " covers";
  if (const uint32_t got = crc32(bytes); got != *want) {
    return "CRC-32 " + crc_hex32(got) + " where " + std::string(kPayloadSumsFile) + " lists " + crc_hex32(*want) +
           "; the bytes are not the file's";
  }
  return std::nullopt;
}

std::optional<std::string> BlockCache::read_block_file(uint64_t n) {
  const uint64_t want = block_length(n);
  auto f = open_cache_file(block_path(n));
  if (!f) return std::nullopt;
  auto size = f->size();
  if (!size.ok() || *size != kFileHeadLen + want) return std::nullopt;
  std::string file(static_cast<size_t>(kFileHeadLen + want), '\0');
  auto got = f->pread(file.data(), file.size(), 0);
  if (!got.ok() || *got != file.size()) return std::nullopt;
  const char* h = file.data();
  if (std::string_view(h, 4) != kBlockMagic || load_u32(h + 4) != kBlockFileVersion ||
      load_u64(h + 8) != identity_hash_ || load_u64(h + 16) != n || load_u32(h + 24) != want) {
    return std::nullopt;
  }
  std::string bytes = file.substr(kFileHeadLen);
  // The CRC in the header shows damage to the file since it was written; block_fault then holds
  // the payload against the object's own sums, which a file can fail though it agrees with itself.
  if (crc32(bytes) != load_u32(h + 28) || block_fault(n, bytes)) return std::nullopt;
  return bytes;
}

// Keeps disk_bytes_ equal to the sum of the sizes in disk_blocks_. The stamp in last_used_ stays,
// because load_block calls this for a block it is about to fetch again.
void BlockCache::forget_file(uint64_t n) {
  auto it = disk_blocks_.find(n);
  if (it == disk_blocks_.end()) return;
  disk_bytes_ -= it->second;
  disk_blocks_.erase(it);
  remove_entry(block_path(n));
}

// The pointer leads into ram_blocks_ and must be used before the next load, which may evict the
// block. `n` must lie inside the object; gather's callers see to that by bounding the range first.
Result<const std::string*> BlockCache::load_block(uint64_t n) {
  if (auto it = ram_blocks_.find(n); it != ram_blocks_.end()) return &it->second;
  std::optional<std::string> bytes;
  if (block_dir_ && disk_blocks_.contains(n)) {
    bytes = read_block_file(n);
    if (!bytes) forget_file(n);  // torn or gone: fetched again below
  }
  if (!bytes) {
    const uint64_t start = n * kBlockSize;
    const uint64_t len = block_length(n);
    auto where = [&] {
      return "reading " + name_ + " (block " + std::to_string(n) + ", bytes " + std::to_string(start) + "-" +
             std::to_string(start + len - 1) + "): ";
    };
    auto fetched = source_->get_range(start, len);
    if (!fetched.ok()) return Error(fetched.error().kind, where() + fetched.error().message);
    // Checked before insertion, so bytes that fail reach neither RAM nor, by way of a spill, the
    // disk.
    if (std::optional<std::string> fault = block_fault(n, *fetched)) {
      return Error::invalid_data(where() + *fault);
    }
    bytes = std::move(fetched).value();
  }
  insert_ram(n, std::move(*bytes));
  return &ram_blocks_.find(n)->second;
}

Result<std::string> BlockCache::gather(uint64_t offset, uint64_t want) {
  std::string out;
  out.reserve(static_cast<size_t>(want));
  while (want > 0) {
    // A range may cross blocks: 10 bytes from offset kBlockSize - 3 take 3 from the end of block
    // 0, then 7 from the start of block 1.
    const uint64_t n = offset / kBlockSize;
    const uint64_t p = offset % kBlockSize;
    // Stamped before loading, because loading can spill another block and evict files by age.
    // Block n is not in RAM yet at that point, and its own file would otherwise look old.
    touch(n);
    VK_ASSIGN_OR_RETURN(const std::string* block, load_block(n));
    if (p >= block->size()) break;
    const uint64_t take = std::min<uint64_t>(want, block->size() - p);
    out.append(*block, static_cast<size_t>(p), static_cast<size_t>(take));
    offset += take;
    want -= take;
  }
  return out;
}

// Clips the range at the end of the object, where read refuses it: at offset 95 of 100 bytes, a
// length of 10 gives 5. Any failure becomes an empty optional and its message is lost.
std::optional<std::string> BlockCache::get_raw_at(uint64_t offset, uint32_t len) {
  if (len == 0) return std::string();
  if (offset >= total_size_) return std::nullopt;
  auto got = gather(offset, std::min<uint64_t>(len, total_size_ - offset));
  if (!got.ok()) return std::nullopt;
  return std::move(got).value();
}

Result<std::string> BlockCache::read(uint64_t offset, uint32_t len) {
  if (len == 0) return std::string();
  // Written as a subtraction so that a huge offset cannot wrap around in offset + len. The first
  // test keeps the subtraction from going below zero.
  if (offset > total_size_ || len > total_size_ - offset) {
    return Error::invalid_data("reading " + name_ + ": bytes " + std::to_string(offset) + "-" +
                               std::to_string(offset + len - 1) + " lie past the end of the object (" +
                               std::to_string(total_size_) + " bytes)");
  }
  VK_ASSIGN_OR_RETURN(std::string bytes, gather(offset, len));
  if (bytes.size() != len) {
    return Error::invalid_data("reading " + name_ + ": block of the bytes from " + std::to_string(offset) +
                               " is shorter than the object says");
  }
  return bytes;
}

void BlockCache::insert_ram(uint64_t n, std::string bytes) {
  // Makes room before inserting, so the new block cannot be its own victim. A block larger than
  // the whole RAM budget empties the map and is held all the same, which load_block relies on when
  // it looks the block up again.
  while (ram_bytes_ + bytes.size() > ram_budget_ && !ram_blocks_.empty()) {
    auto victim = ram_blocks_.begin();
    uint64_t oldest = last_used(victim->first);
    for (auto it = ram_blocks_.begin(); it != ram_blocks_.end(); ++it) {
      const uint64_t t = last_used(it->first);
      if (t < oldest) {
        oldest = t;
        victim = it;
      }
    }
    const uint64_t vn = victim->first;
    std::string vbytes = std::move(victim->second);
    // The bytes are moved out and the entry erased before spill runs, so spill sees the block as
    // no longer in RAM.
    ram_blocks_.erase(victim);
    ram_bytes_ -= vbytes.size();
    if (block_dir_) spill(vn, std::move(vbytes));
  }
  ram_bytes_ += bytes.size();
  auto [it, fresh] = ram_blocks_.try_emplace(n);
  // If the block was already held, its old size is taken off again, so that it is not counted
  // twice.
  if (!fresh) ram_bytes_ -= it->second.size();
  it->second = std::move(bytes);
}

void BlockCache::spill(uint64_t n, std::string bytes) {
  const uint64_t file_len = kFileHeadLen + bytes.size();
  // A block read back from its file still has it: nothing to write.
  if (auto it = disk_blocks_.find(n); it != disk_blocks_.end() && it->second == file_len) return;
  // A server that echoes the credentials gets nothing of them into a file.
  if (holds_credential(bytes)) return;
  while (disk_bytes_ + file_len > disk_budget_ && !disk_blocks_.empty()) {
    bool found = false;
    uint64_t cand = 0;
    uint64_t oldest = 0;
    for (const auto& [bn, size] : disk_blocks_) {
      // The file of a block still in RAM is passed over: it spares a write when that block is
      // evicted later. If only such files are left, the loop gives up.
      if (ram_blocks_.contains(bn)) continue;
      const uint64_t t = last_used(bn);
      if (!found || t < oldest) {
        found = true;
        cand = bn;
        oldest = t;
      }
    }
    if (!found) break;
    forget_file(cand);
    // The evicted block is in neither tier now, so its stamp has no more use.
    last_used_.erase(cand);
  }
  if (!write_private_file(block_path(n), block_file_bytes(n, bytes))) {
    // The old file, if any, is still there and still right.
    return;
  }
  // A new entry starts at 0, so subtracting the old size is right both for a first write and for a
  // replacement.
  auto [it, fresh] = disk_blocks_.try_emplace(n, 0);
  disk_bytes_ -= it->second;
  it->second = static_cast<uint32_t>(file_len);
  disk_bytes_ += file_len;
}

}  // namespace velkora::engine
