// The payload store: every node's JSON payload as one record in an
// append-only byte space, addressed by (offset, length). Three kinds: bytes
// in memory, the file payloads.bin, or a remote payloads.bin read through a
// block reader (read-only).
//
// Record kinds, told by the first byte:
//   0x02  binary document (see vlbin.h), decoded over `field_table`
//   0x01  one zstd frame of the JSON text
//   else  the JSON text exactly as appended
//
// Reads never fail loudly: a range outside the data, an I/O error, a bad
// checksum, a failed decompression or decode and unparsable text all give
// none. The remote kind also keeps why a read failed (the object could not
// be read, or a record it read was refused by its record check) until
// take_read_failure, and while it keeps one, every read gives none at once.
// The disk kind keeps, likewise, why a read held to a key gave none (see
// holds_key). A failed write to the file, and any write to the remote
// kind, is fatal for the call (velkora::fatal).
//
// Appends need exclusive use of the store, reads shared use; only the remote
// kind's reader, which changes state when read, has a lock of its own.
#ifndef VELKORA_STORAGE_PAYLOAD_STORE_H_
#define VELKORA_STORAGE_PAYLOAD_STORE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/field_table.h"
#include "storage/file_util.h"
#include "storage/mmap_view.h"
#include "storage/vlbin.h"
#include "util/growing_bytes.h"
#include "util/json.h"

namespace velkora::storage {

// The kind byte of a compressed text record.
inline constexpr uint8_t kCompressedKind = 0x01;

// Reads byte ranges of a remote payloads.bin (the block cache of a database
// opened from an object store).
class BlockReader {
 public:
  virtual ~BlockReader() = default;
  // Exactly the bytes of [offset, offset + len); empty for len 0. An error
  // naming the file and the cause when they cannot all be read.
  virtual Result<std::string> read(uint64_t offset, uint32_t len) = 0;
};

// Where a record lies in the store. A record is shorter than 4 GiB.
struct PayloadLoc {
  uint64_t offset = 0;
  uint32_t length = 0;
  bool operator==(const PayloadLoc&) const = default;
};

// How a remote store whose blocks nothing checks (an object without block
// checksums) holds the records it reads: their places, sorted by offset,
// and a check of one of them (its index there), its bytes as stored and the
// value it decodes to (none when it cannot be decoded), giving the error to
// fail the read with.
struct RecordCheck {
  std::vector<PayloadLoc> records;
  std::function<std::optional<Error>(size_t record, std::string_view bytes, const std::optional<json::Value>& doc)>
      check;
};

// A record ready to be stored: the caller's text itself when stored
// unchanged, or owned compressed bytes.
class PayloadRecord {
 public:
  static PayloadRecord borrowed(std::string_view text) { return PayloadRecord(text, {}, false); }
  static PayloadRecord owned(std::string bytes) { return PayloadRecord({}, std::move(bytes), true); }
  std::string_view bytes() const { return is_owned_ ? std::string_view(owned_) : borrowed_; }

 private:
  PayloadRecord(std::string_view b, std::string o, bool is_owned)
      : borrowed_(b), owned_(std::move(o)), is_owned_(is_owned) {}
  std::string_view borrowed_;
  std::string owned_;
  bool is_owned_;
};

// The record for one JSON text: with `compress_records`, a text of 1 to
// 65,536 bytes beginning with "{" becomes 0x01 + zstd frame when that is
// shorter; otherwise the text itself.
PayloadRecord encode_payload_record(std::string_view text, bool compress_records);

class PayloadStore {
 public:
  // All records back to back; a record's offset is its position. The
  // buffer grows without copying what it holds.
  struct Memory {
    GrowingBytes bytes;
  };
  // Records in the file; `tail` is where the next one goes. `map` covers
  // the file's first bytes as they were at opening and is never extended.
  struct Disk {
    File file;
    uint64_t tail = 0;
    std::unique_ptr<MmapView> map;
    // While writes are held: the last bytes before `tail`, not yet written.
    std::string held;
    bool holding = false;
    // While records are reused: the file's bytes from `tail` up to here were
    // written before and may be the records appended next.
    uint64_t reuse_end = 0;
    // The head the file begins with, naming its directory (empty: none);
    // written before the first record of an empty file.
    std::string head;
    // Maps that a longer one took the place of: views into them may still
    // be held, so they live as long as the store.
    std::vector<std::unique_ptr<MmapView>> retired;
  };
  // The remote file, never written, read through a block reader.
  struct Remote {
    struct Cache {
      std::mutex mu;
      std::unique_ptr<BlockReader> reader;
      bool poisoned = false;  // a read failed fatally while holding `mu`
      std::optional<Error> failure;  // the first failed read not yet taken
      std::optional<RecordCheck> check;
    };
    std::unique_ptr<Cache> cache;
  };
  using Inner = std::variant<Memory, Disk, Remote>;

  // An empty in-memory store, all switches off.
  PayloadStore() = default;
  PayloadStore(PayloadStore&&) = default;
  PayloadStore& operator=(PayloadStore&&) = default;

  // A disk store over `path` created or truncated to empty (mode 0666 before
  // the umask); tail 0, no map. The error of opening otherwise.
  static Result<PayloadStore> open_file(const std::string& path);
  // A disk store over the existing file, neither created nor truncated, with
  // tail = `len` (the file's size) and, when `len` is not 0, a read-only map
  // of its first `len` bytes (never more than the file holds). A failed map
  // leaves the store without one; only a failure to open is an error.
  static Result<PayloadStore> open_existing(const std::string& path, uint64_t len);
  // A read-only store over a remote payloads.bin; all switches off.
  static PayloadStore remote(std::unique_ptr<BlockReader> reader);
  // Remote kind: from now on every read decodes each record its bytes
  // touch, read whole, and fails (keeping the check's error as the read
  // failure) when the check refuses one. Nothing for other kinds.
  void check_records(RecordCheck check);

  // Appends one JSON text as a record and returns where it lies. The disk
  // kind writes it at the tail with one positional write, unsynced.
  PayloadLoc append(std::string_view text);
  // The disk kind gathers appended records in memory (readable as usual)
  // and writes them in large runs until release_writes, which writes the
  // rest; a failed write is fatal as for append. Nothing for other kinds.
  void hold_writes();
  void release_writes();
  // Replaying what the file may already hold (disk kind, opened with
  // open_existing): from `from` on, an appended record whose bytes equal
  // the file's bytes at the tail takes their place without a write; the
  // first record that differs cuts the file there, and it and every later
  // one is written as usual. Nothing for other kinds.
  void reuse_from(uint64_t from);
  // Disk kind: the file begins with `head` (the caller read it there), or,
  // when it is empty, gets it before its first record; its binary records
  // carry their keys. Nothing for other kinds.
  void set_head(std::string head);
  // The head of the disk kind's file (empty: none, or another kind).
  std::string_view head() const;
  // Ends reuse; file bytes no record took are cut off. Nothing when not
  // reusing.
  void end_reuse();
  // Where the next record goes (0 for the remote kind).
  uint64_t end_offset() const;
  // Drops every record at `end` and beyond, which no node may use any more
  // (the file is cut back too). Nothing for the remote kind or while
  // writes are held.
  void truncate_to(uint64_t end);
  // Replaces every byte of the memory kind (records rewritten elsewhere, at
  // offsets the caller keeps); nothing for other kinds.
  void replace_memory_bytes(GrowingBytes bytes);
  // Maps the disk kind's file as far as its tail for in-place reads, in
  // place of any older map; without a map reads go through pread.
  void remap();
  // Disk kind, where no record before the tail will be cut any more (a
  // kept unit): once the file has grown past its map by as much again as
  // the map covers (or by a first step), maps it as far as the tail, the
  // older map kept alive. Records written since opening are then read in
  // place too.
  void extend_map();
  // Disk kind: closes the file (its maps stay readable) for a store about to
  // be dropped; nothing for other kinds.
  void close_file();

  // Appends many texts; locations in input order. The disk kind joins them
  // into one write.
  std::vector<PayloadLoc> append_batch(std::span<const std::string> texts);
  std::vector<PayloadLoc> append_batch(std::span<const std::string_view> texts);

  // The record's bytes as stored (a copy), or none. Length 0 gives empty
  // bytes whatever the offset.
  std::optional<std::string> get_raw_at(uint64_t offset, uint32_t len) const;
  // The payload as a JSON value, or none. With `key`, the record is held to
  // the key it was stored under (holds_key).
  std::optional<json::Value> get(uint64_t offset, uint32_t len,
                                 std::optional<std::string_view> key = std::nullopt) const;
  // The payload as JSON text, or none: text records as stored, compressed
  // ones decompressed (unchecked), binary ones printed compactly. With
  // `key`, as for get.
  std::optional<std::string> get_raw(uint64_t offset, uint32_t len,
                                     std::optional<std::string_view> key = std::nullopt) const;

  // Whether `record`, the bytes stored at `offset` for the node stored
  // under `key`, may be that node's: a binary record of a file with a head
  // (whose binary records carry the key they were stored under, vlbin.h)
  // must carry `key`. One that does not holds another copy's bytes: the
  // read failure (take_read_failure) then names payloads.bin, the place and
  // both keys. A look at the record's last bytes; true for other records
  // and kinds.
  bool holds_key(uint64_t offset, std::string_view record, std::string_view key) const {
    if (!keyed_ || record.empty() || static_cast<uint8_t>(record[0]) != vlbin::kRecordKind ||
        vlbin::ends_with_key(record, key)) {
      return true;
    }
    return !refuse_record(offset, record, key);
  }

  // Remote kind: why a read gave none since the last call, and forgets it.
  // None for other kinds and when every read succeeded.
  std::optional<Error> take_read_failure() const;
  // Whether the remote kind keeps a failure not yet taken.
  bool has_read_failure() const;

  // In-place access for borrowed reads. The bytes of the memory kind, all
  // records back to back (none for other kinds; invalidated by the next
  // append), and the map of the disk kind (null without one).
  std::optional<std::string_view> memory_bytes() const;
  const MmapView* disk_map() const;
  const Inner& inner() const { return inner_; }

  // Names of binary records; replaced by the opening sequence.
  FieldTable field_table;
  // Appends write compressed records (0x01) where shorter.
  bool compress_records = false;
  // Compaction rewrites small payloads as binary records.
  bool vlbin_mode = false;
  // Compaction lets the binary encoder compress long strings.
  bool compress_strings = false;

 private:
  explicit PayloadStore(Inner inner) : inner_(std::move(inner)) {}

  // Why a read held to a key gave none, until it is taken.
  struct Refused {
    std::mutex mu;
    std::optional<Error> error;
    std::atomic<bool> set{false};
  };
  // The slow part of holds_key: whether `record` names another key (or
  // none), its refusal then kept unless one is kept already. A record that
  // fails its checksum is damaged, not another's: it is left to read as
  // none.
  bool refuse_record(uint64_t offset, std::string_view record, std::string_view key) const;

  template <class Text>
  std::vector<PayloadLoc> append_many(std::span<const Text> texts);
  // The record's bytes: a view into memory or the map when possible, else
  // read into `*scratch`. False when the range cannot be read.
  bool load(uint64_t offset, uint32_t len, std::string* scratch, std::string_view* out) const;
  // The value a record's bytes decode to, or none.
  std::optional<json::Value> decode(std::string_view rec) const;
  // The first error of the record check over the records that `bytes`, read
  // at `offset`, touch. Called with the cache's lock held.
  std::optional<Error> check_touched(Remote::Cache& c, uint64_t offset, std::string_view bytes) const;

  Inner inner_;
  // The disk kind's file has a head: its binary records carry their keys.
  bool keyed_ = false;
  std::unique_ptr<Refused> refused_ = std::make_unique<Refused>();
};

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_PAYLOAD_STORE_H_
