// The log file `wal.log`: an optional 8-byte header ("VLWB" for binary
// entries, "VLWJ" for JSON entries, then the version 1 as u32), then one
// frame per entry: CRC-32 of (length bytes + payload) as u32, payload length
// as u32, payload. A file without either magic is a legacy log: JSON frames
// from offset 0. Integers are little-endian.
//
// A log a stamping build creates holds, right behind its header, one stamp
// frame: the directory's identity and generation (dir_stamp.h). Its payload
// is, in the binary form, the byte 0xFE, the identity and the generation as
// u64; in the JSON form {"op":"stamp","identity":"<hex>","generation":N}.
// Older readers take it for an entry of unknown kind and skip it; the
// reader takes it only as the first frame, and the log's positions (its
// entries, the marks of saved indexes) begin behind it. A log another one
// was joined to keeps the joined log's stamp frame where its frames begin,
// an entry of unknown kind as well: the generations a log went through
// are never numbered again.
//
// WalWriter appends frames; WalReader replays them up to the last good frame,
// honouring the transaction markers. Replay reports where the good part of
// the log ends; the opener cuts the log back there (truncate_log) before it
// opens the writer, so that frames appended after a crash stay reachable.
//
// Single-threaded: the database object owns the writer and calls it only
// while it holds the database exclusively.
#ifndef VELKORA_STORAGE_WAL_FILE_H_
#define VELKORA_STORAGE_WAL_FILE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/dir_stamp.h"
#include "storage/file_util.h"
#include "storage/wal_entry.h"
#include "util/status.h"

namespace velkora::storage::wal {

inline constexpr size_t kHeaderLen = 8;
inline constexpr size_t kFrameHeadLen = 8;
// Size of the writer's and the reader's buffers.
inline constexpr size_t kWalBufferSize = 8192;
// Frames of a held group kept in memory before they are written out.
inline constexpr size_t kHeldSpillSize = 64u << 20;

// Whether the log at `path` holds binary entries: true exactly when its
// first four bytes are "VLWB" (a shorter file is JSON). Fails with the I/O
// error when the file cannot be opened or read.
Result<bool> detect_format(const std::filesystem::path& path);

// The stamp frame of `stamp` in the given form, as the log carries it.
std::string stamp_frame(const DirStamp& stamp, bool binary);
// Where the entries of a new log begin: behind its header and stamp frame.
uint64_t log_start(const std::optional<DirStamp>& stamp, bool binary);

// The head of an existing log: its form, its stamp (none for a log without
// one, or without a header), and the offset of its first entry frame (0 for
// a legacy log without header).
struct LogHead {
  bool binary = false;
  std::optional<DirStamp> stamp;
  uint64_t start = 0;
  uint64_t size = 0;  // the file's
  // The first frame is a stamp of the other form: the header is damaged.
  bool stamp_other_form = false;
  // The first entry frame (behind the stamp) is whole but holds an entry
  // of the other form only, which a replay refuses as a damaged header.
  bool entry_other_form = false;
};
Result<LogHead> read_log_head(const std::filesystem::path& path);

// The highest generation the stamp frames of the log at `path` name (the
// first, and those further on, of logs joined to it) for the identity of
// its first; none for a log without stamp. The frames are read up to the
// first bad one. Fails with the I/O error.
Result<std::optional<uint64_t>> highest_stamp(const std::filesystem::path& path);

// The salt of the log that follows the log at `sealed` (set aside by a
// checkpoint): `nonce` in its high half, and in its low half a CRC-32 of
// the nonce, the sealed log's length and its last 64 KiB, so that a log
// written after another copy's set-aside log (two copies of one backup
// written apart) never passes for this one's. Fails with the I/O error.
Result<uint64_t> follower_salt(const std::filesystem::path& sealed, uint32_t nonce);

// Cuts the file at `path` back to `len` bytes and syncs it; does nothing when
// it is not longer. Fails with the I/O error.
Status truncate_log(const std::filesystem::path& path, uint64_t len);

// Keeps the bytes of the log at `path` from offset `from` to its end in a new
// file beside it, "<name>.damaged-<now_ms>": created exclusively (a name
// already taken moves on to the next millisecond, so no file is ever
// overwritten), synced, and its directory synced. Returns the new file's
// path; none when nothing lies behind `from`. Fails with the I/O error,
// naming the file.
Result<std::optional<std::filesystem::path>> save_tail(const std::filesystem::path& path, uint64_t from,
                                                       int64_t now_ms);

// Appends entries to a log file through an 8,192-byte buffer. Appending
// hands the bytes to the operating system; durability is the caller's
// `sync`. Dropping the writer writes out the buffer (errors ignored) and
// closes the file, without a sync. Move-only.
class WalWriter {
 public:
  // Opens `path` for appending, creating it (mode 0666 less the umask). A
  // file of 8 bytes or more keeps its own form (its header, or none for a
  // legacy log) and nothing is written. A new file, or one shorter than 8
  // bytes (cut to empty), gets the header of the form asked for (binary
  // when `binary`), followed by the stamp frame of `stamp` when given,
  // written out without a sync. Fails with the I/O error of the failed step.
  static Result<WalWriter> open_with_format(const std::filesystem::path& path, bool binary,
                                            const std::optional<DirStamp>& stamp = std::nullopt);

  WalWriter(WalWriter&&) noexcept = default;
  WalWriter& operator=(WalWriter&& o) noexcept;
  ~WalWriter();

  // Encodes one entry in the writer's form, frames it and writes the buffer
  // out. An entry the encoder refuses (too large, or not representable)
  // fails before anything is buffered.
  Status append(const WalEntry& entry);
  // Frames every entry into the buffer, writing out only when it holds 64
  // MiB, then writes the buffer out once. The first error ends the batch; frames
  // buffered before it stay in the buffer.
  Status append_batch(std::span<const WalEntry> entries);
  // One entry of a batch made piece by piece: framed into the buffer as
  // append_batch frames it, written out only when the buffer passes the
  // batch limit; write_out or sync sends the rest.
  Status add(const WalEntry& entry);
  // Room in the buffer for `count` put frames whose keys and texts take
  // `body_bytes` (at most a batch's worth), so that a batch grows it once.
  void reserve_puts(size_t count, size_t body_bytes);
  // write_out, then sync_data; the first failure is returned.
  Status sync();
  // Writes the buffer out to the file (retrying interrupted and short
  // writes). On failure the bytes not written stay buffered.
  Status write_out();
  // fdatasync of the file.
  Status sync_data();

  // ---- Holding a group of entries. After hold(), appended frames stay in
  // memory behind a TxnBegin frame; write_out and sync write nothing.
  // A group of more than one entry whose frames pass kHeldSpillSize is
  // written out (unsynced) as it grows, behind its TxnBegin: until the
  // TxnEnd follows, replay treats it as a transaction that never ended.
  // release() ends the group: with `wrap`, or when it holds more than one
  // entry, a TxnEnd frame closes it (replay then applies all of it or
  // none); otherwise the TxnBegin frame goes. The caller then syncs.
  // discard() drops the whole group, cutting the file back to where the
  // group began when part of it was written; fails with the I/O error of
  // that cut (the file then ends inside an open transaction).
  Status hold();
  void release(bool wrap);
  Status discard();
  bool holding() const { return held_; }

  // The form of every frame this writer appends.
  bool binary() const { return binary_; }

  // How often the buffer was written out (when it held bytes) and the file
  // synced, since the writer was opened.
  uint64_t write_count() const { return writes_; }
  uint64_t sync_count() const { return syncs_; }

 private:
  WalWriter(File file, bool binary);
  // Encodes and frames one entry at the end of the buffer.
  Status add_frame(const WalEntry& entry);
  // Writes out the frames of a held group once they pass kHeldSpillSize.
  Status spill_held();

  File file_;
  std::string buf_;
  bool binary_;
  uint64_t writes_ = 0;
  uint64_t syncs_ = 0;
  bool held_ = false;
  size_t held_entries_ = 0;
  size_t begin_len_ = 0;  // bytes of the group's TxnBegin frame
  // Where the held group begins in the file, once part of it is written.
  std::optional<uint64_t> spilled_from_;
};

// What replay reads besides the entries: supplied and owned by the caller.
struct ReplayContext {
  // The open transaction's entries; absent outside a transaction. REQUIRES:
  // absent when replay starts. Still set after replay when the log ended
  // inside a transaction (those entries were never applied). A deque: a
  // transaction of millions of entries grows without moving them.
  std::optional<std::deque<WalEntry>> txn;
  // Set when an entry that changes the documents or the declared indexes
  // was applied: Put, Remove, PutVector, RemoveVector, Update, CreateIndex,
  // DropIndex, AlterTable or DropTable. Index files saved before it are
  // then stale.
  bool node_writes = false;
  // Applies one entry.
  std::function<void(WalEntry&&)> apply;
  // When set, applies a put of a binary log outside a transaction instead
  // of `apply`, from views valid for the call.
  std::function<void(const PutView&)> apply_put;
  // When set, called for an entry of a transaction a few entries before it
  // is applied, to start loading what applying it reads (a hint).
  std::function<void(const WalEntry&)> prefetch;
  // When set, called after each frame read outside a transaction, once
  // what it holds is applied: the offset where the frames read so far end
  // and their digest (see ReplayResult), which name the state replayed.
  std::function<void(uint64_t end, uint32_t digest)> at_unit_end;
};

struct ReplayResult {
  // Replay stopped at a bad frame (length over the limit, payload cut short,
  // checksum mismatch, undecodable payload, read error). A file ending at a
  // frame boundary or inside a frame head is a clean end.
  bool corrupted = false;
  // The header's form disagrees with the first frame: it passes its
  // checksum and does not decode in the declared form (or only as an
  // unknown entry) but does in the other. Replay stopped there, before
  // applying anything, and `corrupted` is not set.
  bool form_mismatch = false;
  // Offset just past the last good frame (the header's end when none; 0 for
  // a file shorter than 8 bytes or a legacy log without a good frame).
  uint64_t good_end = 0;
  // CRC-32 over the stored checksums of the good frames, in order: with
  // good_end, what tells one replayed log from another.
  uint32_t digest = 0;
  // The digest of the frames before open_txn_begin.
  uint32_t open_txn_digest = 0;
  // The highest generation a stamp frame behind the first names (that of
  // a log joined to this one); none when there is none.
  std::optional<uint64_t> joined_stamp;
  // When the log ends inside a transaction: the offset of the TxnBegin that
  // opened it (the first of a run of TxnBegins without a TxnEnd; none of
  // the entries behind it took effect).
  std::optional<uint64_t> open_txn_begin;

  // Where the log must be cut before appending: frames behind it are torn,
  // corrupt or part of a transaction that never ended.
  uint64_t append_offset() const { return open_txn_begin ? *open_txn_begin : good_end; }
  // The digest of the frames before append_offset().
  uint32_t append_digest() const { return open_txn_begin ? open_txn_digest : digest; }
};

// Reads a log file for replay. Move-only; consumed by replay_all.
class WalReader {
 public:
  // Opens `path` and positions at the first entry frame (offset 8 behind a
  // header, behind the stamp frame when there is one, else 0). Fails with
  // the I/O error.
  static Result<WalReader> open(const std::filesystem::path& path);

  // The form of the log's frames.
  bool binary() const { return binary_; }
  // The log's stamp frame; none when it has none.
  const std::optional<DirStamp>& stamp() const { return stamp_; }
  // Offset of the first entry frame.
  uint64_t start() const { return start_; }

  // Reads frame after frame until the end of the file or a bad frame and
  // closes the file. Unknown entries are skipped; TxnBegin opens (or
  // restarts, dropping what was buffered) the transaction buffer; TxnEnd
  // applies the buffered entries in order (ignored without a buffer); other
  // entries are buffered inside a transaction and applied at once outside.
  // Never fails. Frame lengths are checked against the limit and the file
  // size before any memory is reserved for the payload.
  ReplayResult replay_all(ReplayContext& ctx) &&;

 private:
  WalReader(File file, bool binary, uint64_t start, uint64_t size)
      : file_(std::move(file)), binary_(binary), start_(start), size_(size) {}

  File file_;
  bool binary_;
  uint64_t start_;  // offset of the first frame
  uint64_t size_;   // file size when opened
  std::optional<DirStamp> stamp_;
  bool stamp_other_form_ = false;  // the first frame is a stamp of the other form
};

}  // namespace velkora::storage::wal

#endif  // VELKORA_STORAGE_WAL_FILE_H_
