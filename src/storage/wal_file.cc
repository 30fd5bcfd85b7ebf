#include "storage/wal_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "util/coding.h"
#include "util/crc32.h"
#include "util/interrupt.h"
#include "util/json.h"

namespace velkora::storage::wal {

namespace {

constexpr char kMagicBinary[4] = {'V', 'L', 'W', 'B'};
constexpr char kMagicJson[4] = {'V', 'L', 'W', 'J'};
constexpr uint32_t kVersion = 1;
// Above this the writer's buffer is given back after a large write. Below
// it, the buffer a multi-row statement grew is kept for the next one,
// rather than grown again from a few kilobytes.
constexpr size_t kKeepCapacity = 8 << 20;
// A batch goes out in one write unless it grows very large.
constexpr size_t kBatchWriteLimit = 64u << 20;

// Whether the first bytes of a log are a header, and which.
enum class Head { kNone, kBinary, kJson };

Result<Head> read_head(const File& file) {
  char magic[4];
  VK_ASSIGN_OR_RETURN(size_t n, file.pread(magic, 4, 0));
  if (n < 4) return Head::kNone;
  if (std::memcmp(magic, kMagicBinary, 4) == 0) return Head::kBinary;
  if (std::memcmp(magic, kMagicJson, 4) == 0) return Head::kJson;
  return Head::kNone;
}

// Entries that change nodes, their documents or their vectors: after
// them the opening builds the saved indexes again. A dropped table removes
// its nodes, an altered one rewrites documents and may drop vectors.
bool is_node_write(const WalEntry& e) {
  switch (e.kind()) {
    case WalKind::kPut:
    case WalKind::kRemove:
    case WalKind::kPutVector:
    case WalKind::kRemoveVector:
    case WalKind::kUpdate:
    // They change the documents or the declared indexes too.
    case WalKind::kCreateIndex:
    case WalKind::kDropIndex:
    case WalKind::kAlterTable:
    case WalKind::kDropTable:
      return true;
    default:
      return false;
  }
}

constexpr uint8_t kStampTag = 0xFE;
constexpr std::string_view kStampOp = "stamp";
// A stamp frame's payload is far shorter: a longer first frame is no stamp.
constexpr uint32_t kMaxStampPayload = 256;

std::string stamp_payload(const DirStamp& stamp, bool binary) {
  std::string out;
  if (binary) {
    out.push_back(static_cast<char>(kStampTag));
    stamp.encode_to(&out);
    return out;
  }
  out = "{\"op\":\"stamp\",\"identity\":\"" + stamp.identity_hex() +
        "\",\"generation\":" + std::to_string(stamp.generation);
  if (stamp.salt != 0) out += ",\"salt\":\"" + stamp.salt_hex() + "\"";
  out += "}";
  return out;
}

std::optional<DirStamp> parse_stamp_payload(std::string_view payload, bool binary) {
  if (binary) {
    const bool salted = payload.size() == 1 + kSaltedStampLen;
    if ((payload.size() != 1 + kStampLen && !salted) || static_cast<uint8_t>(payload[0]) != kStampTag) {
      return std::nullopt;
    }
    return DirStamp::decode(payload.substr(1), salted);
  }
  if (payload.empty() || payload.front() != '{') return std::nullopt;
  auto v = json::parse(payload);
  if (!v.ok() || !v->is_object() || v->size() < 3 || v->size() > 4) return std::nullopt;
  uint64_t salt = 0;
  if (v->size() == 4) {
    auto s = v->find("salt");
    if (s == v->end() || !s->is_string()) return std::nullopt;
    const std::optional<uint64_t> parsed = DirStamp::parse_salt(s->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    salt = *parsed;
  }
  auto op = v->find("op");
  auto id = v->find("identity");
  auto gen = v->find("generation");
  if (op == v->end() || id == v->end() || gen == v->end()) return std::nullopt;
  if (!op->is_string() || op->get_ref<const std::string&>() != kStampOp) return std::nullopt;
  if (!id->is_string() || !gen->is_number_unsigned()) return std::nullopt;
  auto identity = DirStamp::parse_identity(id->get_ref<const std::string&>());
  if (!identity) return std::nullopt;
  return DirStamp{*identity, gen->get<uint64_t>(), salt};
}

// The stamp frame at `at` and its length, when the frame there is one of
// the form `binary`. With `other_form`, set when it is one of the other
// form (a damaged header).
Result<std::optional<std::pair<DirStamp, uint64_t>>> read_stamp_frame(const File& file, uint64_t at, bool binary,
                                                                      bool* other_form = nullptr) {
  using Found = std::optional<std::pair<DirStamp, uint64_t>>;
  char buf[kFrameHeadLen + kMaxStampPayload];
  VK_ASSIGN_OR_RETURN(size_t got, file.pread(buf, sizeof buf, at));
  if (got < kFrameHeadLen) return Found();
  const uint32_t stored_crc = load_u32(buf);
  const uint32_t len = load_u32(buf + 4);
  if (len > kMaxStampPayload || got < kFrameHeadLen + len) return Found();
  if (crc32(std::string_view(buf + 4, 4 + static_cast<size_t>(len))) != stored_crc) return Found();
  const std::string_view payload(buf + kFrameHeadLen, len);
  std::optional<DirStamp> stamp = parse_stamp_payload(payload, binary);
  if (!stamp) {
    if (other_form != nullptr) *other_form = parse_stamp_payload(payload, !binary).has_value();
    return Found();
  }
  return Found(std::pair(*stamp, kFrameHeadLen + uint64_t{len}));
}

// Whether a frame of the declared form tells of a damaged header: it does
// not decode (or only as an unknown entry) but does in the other form.
bool declares_other_form(const Result<WalEntry>& decoded, std::string_view payload, bool binary) {
  if (decoded.ok() && decoded->kind() != WalKind::kUnknown) return false;
  auto other = decode_entry(payload, !binary);
  return other.ok() && other->kind() != WalKind::kUnknown;
}

// Whether the frame at `at`, when whole, holds an entry of the other form
// only: what a replay finds first there and refuses.
Result<bool> first_entry_other_form(const File& file, uint64_t at, uint64_t size, bool binary) {
  char head[kFrameHeadLen];
  VK_ASSIGN_OR_RETURN(size_t got, file.pread(head, sizeof head, at));
  if (got < kFrameHeadLen) return false;
  const uint32_t len = load_u32(head + 4);
  if (len > kMaxPayloadLen || len > size - at - kFrameHeadLen) return false;
  std::string payload(len, '\0');
  VK_ASSIGN_OR_RETURN(got, file.pread(payload.data(), len, at + kFrameHeadLen));
  if (got < len || crc32(payload, crc32(std::string_view(head + 4, 4))) != load_u32(head)) return false;
  return declares_other_form(decode_entry(payload, binary), payload, binary);
}

}  // namespace

std::string stamp_frame(const DirStamp& stamp, bool binary) {
  const std::string payload = stamp_payload(stamp, binary);
  std::string out;
  const uint32_t len = static_cast<uint32_t>(payload.size());
  std::string len_bytes;
  put_u32(&len_bytes, len);
  put_u32(&out, crc32(payload, crc32(len_bytes)));
  out += len_bytes;
  out += payload;
  return out;
}

uint64_t log_start(const std::optional<DirStamp>& stamp, bool binary) {
  return kHeaderLen + (stamp ? stamp_frame(*stamp, binary).size() : 0);
}

Result<LogHead> read_log_head(const std::filesystem::path& path) {
  VK_ASSIGN_OR_RETURN(File file, File::open_regular(path, O_RDONLY));
  VK_ASSIGN_OR_RETURN(Head head, read_head(file));
  LogHead out;
  VK_ASSIGN_OR_RETURN(out.size, file.size());
  out.binary = head == Head::kBinary;
  if (head == Head::kNone) return out;
  out.start = kHeaderLen;
  VK_ASSIGN_OR_RETURN(auto found, read_stamp_frame(file, kHeaderLen, out.binary, &out.stamp_other_form));
  if (found) {
    out.stamp = found->first;
    out.start += found->second;
  }
  if (!out.stamp_other_form) {
    VK_ASSIGN_OR_RETURN(out.entry_other_form, first_entry_other_form(file, out.start, out.size, out.binary));
  }
  return out;
}

Result<bool> detect_format(const std::filesystem::path& path) {
  VK_ASSIGN_OR_RETURN(File file, File::open_regular(path, O_RDONLY));
  VK_ASSIGN_OR_RETURN(Head head, read_head(file));
  return head == Head::kBinary;
}

Result<uint64_t> follower_salt(const std::filesystem::path& sealed, uint32_t nonce) {
  constexpr uint64_t kTail = 64 << 10;
  VK_ASSIGN_OR_RETURN(File file, File::open_regular(sealed, O_RDONLY));
  VK_ASSIGN_OR_RETURN(uint64_t size, file.size());
  std::string tail(std::min(size, kTail), '\0');
  VK_ASSIGN_OR_RETURN(size_t got, file.pread(tail.data(), tail.size(), size - tail.size()));
  tail.resize(got);
  std::string head;
  put_u32(&head, nonce);
  put_u64(&head, size);
  return uint64_t{nonce} << 32 | crc32(tail, crc32(head));
}

Status truncate_log(const std::filesystem::path& path, uint64_t len) {
  VK_ASSIGN_OR_RETURN(File file, File::open_regular(path, O_WRONLY));
  VK_ASSIGN_OR_RETURN(uint64_t size, file.size());
  if (size <= len) return {};
  VK_RETURN_IF_ERROR(file.truncate(len));
  return file.sync_data();
}

Result<std::optional<std::filesystem::path>> save_tail(const std::filesystem::path& path, uint64_t from,
                                                       int64_t now_ms) {
  auto named = [](Error e, const std::string& op, const std::filesystem::path& p) {
    e.message = op + " " + p.string() + ": " + e.message;
    return e;
  };
  auto src = File::open_regular(path, O_RDONLY);
  if (!src.ok()) return named(std::move(src).error(), "opening", path);
  auto size = src->size();
  if (!size.ok()) return named(std::move(size).error(), "reading", path);
  if (*size <= from) return std::optional<std::filesystem::path>();

  std::filesystem::path side;
  File dst;
  for (int64_t ms = now_ms;; ++ms) {
    side = path;
    side += ".damaged-" + std::to_string(ms);
    auto f = File::open(side, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (f.ok()) {
      dst = std::move(f).value();
      break;
    }
    if (f.error().kind != ErrorKind::kAlreadyExists) return named(std::move(f).error(), "creating", side);
  }
  std::string buf(std::min<uint64_t>(*size - from, 1 << 20), '\0');
  for (uint64_t at = from; at < *size;) {
    auto got = src->pread(buf.data(), std::min<uint64_t>(buf.size(), *size - at), at);
    if (!got.ok()) return named(std::move(got).error(), "reading", path);
    if (*got == 0) break;  // the file shrank meanwhile
    if (Status st = dst.write_all(std::string_view(buf.data(), *got)); !st.ok()) {
      return named(std::move(st).error(), "writing", side);
    }
    at += *got;
  }
  if (Status st = dst.sync(); !st.ok()) return named(std::move(st).error(), "syncing", side);
  if (Status st = dst.close(); !st.ok()) return named(std::move(st).error(), "closing", side);
  const std::string dir = parent_dir(side.string());
  if (Status st = sync_dir(dir); !st.ok()) return named(std::move(st).error(), "syncing", dir);
  return std::optional<std::filesystem::path>(std::move(side));
}

// ---- WalWriter --------------------------------------------------------------

WalWriter::WalWriter(File file, bool binary) : file_(std::move(file)), binary_(binary) {
  buf_.reserve(kWalBufferSize);
}

WalWriter& WalWriter::operator=(WalWriter&& o) noexcept {
  if (this != &o) {
    if (file_.is_open()) (void)write_out();
    file_ = std::move(o.file_);
    buf_ = std::move(o.buf_);
    binary_ = o.binary_;
    writes_ = o.writes_;
    syncs_ = o.syncs_;
    held_ = o.held_;
    held_entries_ = o.held_entries_;
    begin_len_ = o.begin_len_;
    spilled_from_ = o.spilled_from_;
  }
  return *this;
}

WalWriter::~WalWriter() {
  if (file_.is_open()) (void)write_out();
}

Result<WalWriter> WalWriter::open_with_format(const std::filesystem::path& path, bool binary,
                                              const std::optional<DirStamp>& stamp) {
  VK_ASSIGN_OR_RETURN(File file, File::open_regular(path, O_RDWR | O_APPEND | O_CREAT, 0666));
  VK_ASSIGN_OR_RETURN(uint64_t size, file.size());
  if (size >= kHeaderLen) {
    VK_ASSIGN_OR_RETURN(Head head, read_head(file));
    return WalWriter(std::move(file), head == Head::kBinary);
  }
  // New, or too short to hold a header: stray bytes of a torn header would
  // sit in front of it, so the file starts over.
  if (size > 0) VK_RETURN_IF_ERROR(file.truncate(0));
  WalWriter w(std::move(file), binary);
  w.buf_.append(binary ? kMagicBinary : kMagicJson, 4);
  put_u32(&w.buf_, kVersion);
  if (stamp) w.buf_ += stamp_frame(*stamp, binary);
  Status s = w.write_out();
  if (!s.ok()) {
    w.buf_.clear();
    return std::move(s).error();
  }
  return w;
}

Status WalWriter::add_frame(const WalEntry& entry) {
  const size_t at = buf_.size();
  buf_.append(kFrameHeadLen, '\0');
  Status s = encode_entry_to(entry, binary_, &buf_);
  if (!s.ok()) {
    buf_.resize(at);
    return s;
  }
  char* head = buf_.data() + at;
  const uint32_t len = static_cast<uint32_t>(buf_.size() - at - kFrameHeadLen);
  std::memcpy(head + 4, &len, 4);
  const uint32_t crc = crc32(std::string_view(head + 4, 4 + static_cast<size_t>(len)));
  std::memcpy(head, &crc, 4);
  return {};
}

Status WalWriter::append(const WalEntry& entry) {
  VK_RETURN_IF_ERROR(add_frame(entry));
  if (held_) {
    ++held_entries_;
    return spill_held();
  }
  return write_out();
}

Status WalWriter::append_batch(std::span<const WalEntry> entries) {
  for (const WalEntry& e : entries) VK_RETURN_IF_ERROR(add(e));
  return write_out();
}

Status WalWriter::add(const WalEntry& entry) {
  VK_RETURN_IF_ERROR(add_frame(entry));
  if (held_) {
    ++held_entries_;
    return spill_held();
  }
  if (buf_.size() >= kBatchWriteLimit) return write_out();
  return {};
}

Status WalWriter::spill_held() {
  // A group of one entry may still lose its TxnBegin at release: it stays
  // whole in memory.
  if (buf_.size() < kHeldSpillSize || held_entries_ < 2) return {};
  if (!spilled_from_) {
    // Nothing reached the file since hold(): the group begins at its end.
    VK_ASSIGN_OR_RETURN(uint64_t end, file_.size());
    spilled_from_ = end;
  }
  ++writes_;
  size_t done = 0;
  Status st = file_.write_all(buf_, &done);
  buf_.erase(0, done);
  return st;
}

Status WalWriter::hold() {
  VK_RETURN_IF_ERROR(write_out());
  VK_RETURN_IF_ERROR(add_frame(WalEntry::TxnBegin{}));
  begin_len_ = buf_.size();
  held_ = true;
  held_entries_ = 0;
  return {};
}

void WalWriter::release(bool wrap) {
  if (!held_) return;
  held_ = false;
  if (wrap || held_entries_ > 1) {
    // A marker always encodes.
    (void)add_frame(WalEntry::TxnEnd{});
  } else {
    buf_.erase(0, begin_len_);
  }
  spilled_from_.reset();
}

Status WalWriter::discard() {
  if (!held_) return {};
  held_ = false;
  buf_.clear();
  if (!spilled_from_) return {};
  const uint64_t from = *spilled_from_;
  spilled_from_.reset();
  return file_.truncate(from);
}

void WalWriter::reserve_puts(size_t count, size_t body_bytes) {
  // A binary frame adds a few varints and its checksum; a JSON line adds
  // its member names and escapes.
  const size_t n = binary_ ? body_bytes + count * 32 : body_bytes + body_bytes / 4 + count * 64;
  // Grown geometrically: a held group gets a reserve per batch.
  const size_t want = buf_.size() + std::min(n, kBatchWriteLimit);
  if (want > buf_.capacity()) buf_.reserve(std::max(want, 2 * buf_.capacity()));
}

Status WalWriter::write_out() {
  if (held_) return {};
  if (!buf_.empty()) ++writes_;
  size_t done = 0;
  Status st = file_.write_all(buf_, &done);
  if (!st.ok()) {
    buf_.erase(0, done);
    return st;
  }
  buf_.clear();
  if (buf_.capacity() > kKeepCapacity) {
    buf_.shrink_to_fit();
    buf_.reserve(kWalBufferSize);
  }
  return {};
}

Status WalWriter::sync_data() {
  if (held_) return {};
  ++syncs_;
  return file_.sync_data();
}

Status WalWriter::sync() {
  VK_RETURN_IF_ERROR(write_out());
  return sync_data();
}

// ---- WalReader --------------------------------------------------------------

Result<WalReader> WalReader::open(const std::filesystem::path& path) {
  VK_ASSIGN_OR_RETURN(File file, File::open_regular(path, O_RDONLY));
  VK_ASSIGN_OR_RETURN(uint64_t size, file.size());
  VK_ASSIGN_OR_RETURN(Head head, read_head(file));
  uint64_t start = head == Head::kNone ? 0 : kHeaderLen;
  std::optional<DirStamp> stamp;
  bool other_form = false;
  if (head != Head::kNone) {
    VK_ASSIGN_OR_RETURN(auto found, read_stamp_frame(file, kHeaderLen, head == Head::kBinary, &other_form));
    if (found) {
      stamp = found->first;
      start += found->second;
    }
  }
  WalReader r(std::move(file), head == Head::kBinary, start, size);
  r.stamp_ = stamp;
  r.stamp_other_form_ = other_form;
  return r;
}

namespace {

// Sequential reads through a fixed buffer; `file_pos()` is the offset of the
// first unconsumed byte.
class FrameSource {
 public:
  FrameSource(const File& file, uint64_t start) : file_(file), off_(start), buf_(new char[kWalBufferSize]) {}

  uint64_t file_pos() const { return off_; }
  size_t available() const { return hi_ - lo_; }
  const char* data() const { return buf_.get() + lo_; }
  void consume(size_t n) {
    lo_ += n;
    off_ += n;
  }

  // Makes at least n (<= kWalBufferSize) bytes available unless the file
  // ends first.
  Status fill(size_t n) {
    if (available() >= n) return {};
    if (lo_ > 0) {
      std::memmove(buf_.get(), buf_.get() + lo_, available());
      hi_ -= lo_;
      lo_ = 0;
    }
    VK_ASSIGN_OR_RETURN(size_t got, file_.pread(buf_.get() + hi_, kWalBufferSize - hi_, off_ + hi_));
    hi_ += got;
    return {};
  }

  // Reads n bytes into `out`: what is buffered, then the rest straight from
  // the file. False when the file ends first or a read fails.
  bool read_large(size_t n, std::string* out) {
    out->resize(n);
    const size_t from_buf = std::min(n, available());
    std::memcpy(out->data(), data(), from_buf);
    consume(from_buf);
    auto got = file_.pread(out->data() + from_buf, n - from_buf, off_);
    if (!got.ok() || *got != n - from_buf) return false;
    off_ += n - from_buf;
    return true;
  }

 private:
  const File& file_;
  uint64_t off_;  // file offset of buf_[lo_]
  std::unique_ptr<char[]> buf_;
  size_t lo_ = 0;
  size_t hi_ = 0;
};

}  // namespace

ReplayResult WalReader::replay_all(ReplayContext& ctx) && {
  ReplayResult res;
  // A file too short for a header holds no entry; it is started over.
  res.good_end = size_ < kHeaderLen ? 0 : start_;
  if (stamp_other_form_) {
    res.form_mismatch = true;
    (void)file_.close();
    return res;
  }
  FrameSource src(file_, start_);
  std::string large;  // payloads that do not fit the buffer
  std::optional<uint64_t> txn_begin;

  auto apply = [&](WalEntry&& e) {
    if (is_node_write(e)) ctx.node_writes = true;
    ctx.apply(std::move(e));
  };

  for (;;) {
    // A stopped replay ends here; its caller must not take it for the log's end.
    if (interrupt::poll(interrupt::kDoc)) break;
    const uint64_t frame_at = src.file_pos();
    if (!src.fill(kFrameHeadLen).ok()) {
      res.corrupted = true;
      break;
    }
    if (src.available() < kFrameHeadLen) break;  // clean end: nothing, or a torn head
    const uint32_t stored_crc = load_u32(src.data());
    const uint32_t len = load_u32(src.data() + 4);
    // Checked before any room is reserved for the payload.
    const uint64_t rest = size_ > frame_at + kFrameHeadLen ? size_ - frame_at - kFrameHeadLen : 0;
    if (len > kMaxPayloadLen || len > rest) {
      res.corrupted = true;
      break;
    }
    uint32_t crc = crc32(std::string_view(src.data() + 4, 4));
    src.consume(kFrameHeadLen);

    std::string_view payload;
    if (len <= kWalBufferSize) {
      if (!src.fill(len).ok() || src.available() < len) {
        res.corrupted = true;
        break;
      }
      payload = std::string_view(src.data(), len);
    } else {
      if (!src.read_large(len, &large)) {
        res.corrupted = true;
        break;
      }
      payload = large;
    }
    crc = crc32(payload, crc);
    if (crc != stored_crc) {
      res.corrupted = true;
      break;
    }
    char crc_bytes[4];
    std::memcpy(crc_bytes, &stored_crc, 4);  // little-endian host
    const uint32_t digest = crc32(std::string_view(crc_bytes, 4), res.digest);
    // Puts, most of a log, are handed over in place.
    if (binary_ && ctx.apply_put && !ctx.txn) {
      if (std::optional<PutView> put = binary_put_view(payload)) {
        ctx.node_writes = true;
        ctx.apply_put(*put);
        if (len <= kWalBufferSize) src.consume(len);
        res.good_end = src.file_pos();
        res.digest = digest;
        if (ctx.at_unit_end) ctx.at_unit_end(res.good_end, res.digest);
        continue;
      }
    }
    auto decoded = decode_entry(payload, binary_);
    if (frame_at == start_ && start_ >= kHeaderLen && declares_other_form(decoded, payload, binary_)) {
      res.form_mismatch = true;
      break;
    }
    if (!decoded.ok()) {
      res.corrupted = true;
      break;
    }
    if (len <= kWalBufferSize) src.consume(len);
    res.good_end = src.file_pos();
    const uint32_t digest_before = res.digest;
    res.digest = digest;

    WalEntry entry = std::move(decoded).value();
    switch (entry.kind()) {
      case WalKind::kUnknown:
        // The stamp of a log joined to this one.
        if (len <= kMaxStampPayload) {
          if (std::optional<DirStamp> joined = parse_stamp_payload(payload, binary_)) {
            if (!stamp_ || joined->identity == stamp_->identity) {
              res.joined_stamp = std::max(res.joined_stamp.value_or(0), joined->generation);
            }
          }
        }
        break;
      case WalKind::kTxnBegin:
        // A TxnBegin inside an open transaction drops its entries; the cut
        // point stays at the first one, whose entries never took effect.
        if (!ctx.txn) {
          txn_begin = frame_at;
          res.open_txn_digest = digest_before;
        }
        ctx.txn.emplace();
        break;
      case WalKind::kTxnEnd:
        if (ctx.txn) {
          std::deque<WalEntry> entries = std::move(*ctx.txn);
          ctx.txn.reset();
          txn_begin.reset();
          constexpr size_t kAhead = 16;
          for (size_t i = 0; i < entries.size(); ++i) {
            if (interrupt::poll(interrupt::kDoc)) break;  // the loop above stops the replay
            if (ctx.prefetch && i + kAhead < entries.size()) ctx.prefetch(entries[i + kAhead]);
            apply(std::move(entries[i]));
          }
        }
        break;
      default:
        if (ctx.txn) {
          ctx.txn->push_back(std::move(entry));
        } else {
          apply(std::move(entry));
        }
    }
    if (ctx.at_unit_end && !ctx.txn) ctx.at_unit_end(res.good_end, res.digest);
  }
  if (ctx.txn) res.open_txn_begin = txn_begin;
  (void)file_.close();
  return res;
}

Result<std::optional<uint64_t>> highest_stamp(const std::filesystem::path& path) {
  VK_ASSIGN_OR_RETURN(WalReader reader, WalReader::open(path));
  if (!reader.stamp()) return std::optional<uint64_t>();
  const DirStamp first = *reader.stamp();
  VK_ASSIGN_OR_RETURN(File file, File::open_regular(path, O_RDONLY));
  VK_ASSIGN_OR_RETURN(uint64_t size, file.size());
  uint64_t highest = first.generation;
  FrameSource src(file, reader.start());
  std::string large;
  for (;;) {
    if (interrupt::poll(interrupt::kDoc)) return interrupt::error();
    const uint64_t frame_at = src.file_pos();
    VK_RETURN_IF_ERROR(src.fill(kFrameHeadLen));
    if (src.available() < kFrameHeadLen) break;
    const uint32_t stored_crc = load_u32(src.data());
    const uint32_t len = load_u32(src.data() + 4);
    const uint64_t rest = size > frame_at + kFrameHeadLen ? size - frame_at - kFrameHeadLen : 0;
    if (len > kMaxPayloadLen || len > rest) break;
    uint32_t crc = crc32(std::string_view(src.data() + 4, 4));
    src.consume(kFrameHeadLen);
    std::string_view payload;
    if (len <= kWalBufferSize) {
      VK_RETURN_IF_ERROR(src.fill(len));
      if (src.available() < len) break;
      payload = std::string_view(src.data(), len);
    } else {
      if (!src.read_large(len, &large)) break;
      payload = large;
    }
    if (crc32(payload, crc) != stored_crc) break;
    const bool stamp_like = reader.binary() ? !payload.empty() && static_cast<uint8_t>(payload[0]) == kStampTag
                                            : payload.find(kStampOp) != std::string_view::npos;
    if (len <= kMaxStampPayload && stamp_like) {
      const std::optional<DirStamp> joined = parse_stamp_payload(payload, reader.binary());
      if (joined && joined->identity == first.identity) highest = std::max(highest, joined->generation);
    }
    if (len <= kWalBufferSize) src.consume(len);
  }
  return std::optional<uint64_t>(highest);
}

}  // namespace velkora::storage::wal
