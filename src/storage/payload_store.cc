/*
 * Stores records end to end and hands back the offset and length of each, in one of three places:
 * memory, a disk file, or a remote reader that can't be written. On disk, tail is the logical end
 * and counts bytes still in held, so the file proper ends at tail minus held.size(). Appends
 * encode a text, write the head if the file is empty, then reuse, hold or write the record. Reads
 * go through load, which finds the bytes, and decode, which tells the format from the first byte.
 * Replay calls reuse_from, appends the records again in order, then calls end_reuse.
 */
#include "storage/payload_store.h"

#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "storage/compression.h"
#include "storage/vlbin.h"

namespace velkora::storage {

namespace {

constexpr size_t kMaxCompressedText = 65536;
constexpr char kRemoteReadOnly[] = "velkora: cannot write to remote payload store (read-only)";
// Held writes go out in runs of about this many bytes.
constexpr size_t kHeldRun = size_t{8} << 20;

// Lengths are kept in 32 bits; a record of 4294967296 bytes would wrap to 0, so the process stops
// instead.
uint32_t record_length(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) {
    fatal("velkora: payload record too large (" + std::to_string(n) + " bytes)");
  }
  return static_cast<uint32_t>(n);
}

// Writes the held bytes at their place before the tail.
void write_held(PayloadStore::Disk& d) {
  if (d.held.empty()) return;
  // The tail already counts the held bytes: with a tail of 1000 and 200 held, they go to offset
  // 800.
  if (Status st = d.file.pwrite_all(d.held, d.tail - d.held.size()); !st.ok()) {
    fatal("velkora: payload disk write failed: " + st.error().message);
  }
  d.held.clear();
}

// Cuts the file at the tail: reused records end there, and the map must
// not cover bytes past the end of the file.
void stop_reuse(PayloadStore::Disk& d) {
  d.reuse_end = 0;
  // The map goes before the cut, since touching a mapped page past the end of the file faults.
  // Views taken from the old map end here.
  d.map.reset();
  if (Status st = d.file.truncate(d.tail); !st.ok()) {
    fatal("velkora: payload disk write failed: " + st.error().message);
  }
  if (d.tail != 0 && d.tail <= std::numeric_limits<size_t>::max()) {
    d.map = MmapView::try_new(d.file.fd(), static_cast<size_t>(d.tail));
  }
}

// An empty file gets its head before its first record.
void write_head(PayloadStore::Disk& d) {
  // A tail of 0 also means nothing is held, so the head comes first whether it is held or written
  // at once.
  if (d.tail != 0 || d.head.empty()) return;
  if (d.holding) {
    d.held.append(d.head);
  } else if (Status st = d.file.pwrite_all(d.head, 0); !st.ok()) {
    fatal("velkora: payload disk write failed: " + st.error().message);
  }
  d.tail = d.head.size();
}

// Whether the file already holds `bytes` at the tail, as a record reused
// during replay. Ends reuse at the first record that differs.
bool take_reused(PayloadStore::Disk& d, std::string_view bytes) {
  if (d.reuse_end <= d.tail) return false;
  // The record must fit before reuse_end, be covered by the map and match byte for byte. With the
  // tail at 100 and reuse_end at 150, a 60-byte record doesn't fit, so reuse ends. Having no map
  // counts as a difference too: the record is then simply written again.
  if (bytes.size() <= d.reuse_end - d.tail && d.map && d.map->contains(d.tail, bytes.size()) &&
      d.map->view().compare(d.tail, bytes.size(), bytes) == 0) {
    d.tail += bytes.size();
    return true;
  }
  stop_reuse(d);
  return false;
}

std::optional<json::Value> parse_text(std::string_view text) {
  auto r = json::parse(text);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

}  // namespace

// A record that isn't compressed only borrows the text, so the text must outlive it. Compression
// is tried just for texts that start with '{' and are within the size limit; a failed attempt
// falls back to the plain text.
PayloadRecord encode_payload_record(std::string_view text, bool compress_records) {
  if (compress_records && !text.empty() && text.size() <= kMaxCompressedText && text[0] == '{') {
    // The kind byte counts against the gain: for a 100-byte text, 98 compressed bytes are kept (99
    // in all), while 99 would save nothing.
    if (auto z = zstd_compress(text, 3); z && 1 + z->size() < text.size()) {
      std::string rec;
      rec.reserve(1 + z->size());
      rec.push_back(static_cast<char>(kCompressedKind));
      rec.append(*z);
      return PayloadRecord::owned(std::move(rec));
    }
  }
  return PayloadRecord::borrowed(text);
}

Result<PayloadStore> PayloadStore::open_file(const std::string& path) {
  VK_ASSIGN_OR_RETURN(File f, File::open_regular(path, O_RDWR | O_CREAT | O_TRUNC, 0666));
  return PayloadStore(Disk{std::move(f), 0, nullptr, {}, false, 0, {}, {}});
}

// The tail is set to len as given, even if the file is shorter. With len 1000 and a file of 600
// bytes, the map covers 600; a load beyond that falls to pread, comes up short and returns false.
Result<PayloadStore> PayloadStore::open_existing(const std::string& path, uint64_t len) {
  VK_ASSIGN_OR_RETURN(File f, File::open_regular(path, O_RDWR));
  std::unique_ptr<MmapView> map;
  if (len != 0) {
    // Map no byte the file does not hold: touching one would fault.
    if (auto size = f.size(); size.ok()) {
      const uint64_t n = std::min(len, *size);
      if (n <= std::numeric_limits<size_t>::max()) map = MmapView::try_new(f.fd(), static_cast<size_t>(n));
    }
  }
  return PayloadStore(Disk{std::move(f), len, std::move(map), {}, false, 0, {}, {}});
}

PayloadStore PayloadStore::remote(std::unique_ptr<BlockReader> reader) {
  auto cache = std::make_unique<Remote::Cache>();
  cache->reader = std::move(reader);
  return PayloadStore(Remote{std::move(cache)});
}

void PayloadStore::check_records(RecordCheck check) {
  auto* r = std::get_if<Remote>(&inner_);
  if (r == nullptr) return;
  // load uses the check under the same mutex, so it can't change in the middle of a read.
  std::lock_guard<std::mutex> lock(r->cache->mu);
  r->cache->check.emplace(std::move(check));
}

// Checks the records that a remote read overlaps; the caller holds the cache's mutex. The records
// must be sorted by offset and not overlap, or the binary search would miss some.
std::optional<Error> PayloadStore::check_touched(Remote::Cache& c, uint64_t offset, std::string_view bytes) const {
  const std::vector<PayloadLoc>& recs = c.check->records;
  const uint64_t end = offset + bytes.size();
  auto it = std::upper_bound(recs.begin(), recs.end(), offset,
                             [](uint64_t at, const PayloadLoc& r) { return at < r.offset; });
  // Take records at 0, 10 and 30 with lengths 10, 20 and 5, and a read of 20 bytes at 15. The
  // search lands on 30, but the record before it ends at 30, past 15, so the loop starts there.
  // That one is read whole; the last is cut from the bytes at position 15.
  if (it != recs.begin() && std::prev(it)->offset + std::prev(it)->length > offset) --it;
  for (; it != recs.end() && it->offset < end; ++it) {
    if (it->length == 0) continue;
    std::string whole;
    std::string_view rec;
    if (it->offset >= offset && it->length <= end - it->offset) {
      rec = bytes.substr(it->offset - offset, it->length);
    } else {
      // Only part of it was asked for: that part is right only when all is.
      Result<std::string> read = c.reader->read(it->offset, it->length);
      if (!read.ok()) return std::move(read).error();
      whole = std::move(read).value();
      rec = whole;
    }
    // The check gets the record's index in the list, its stored bytes and its decoded value, which
    // is empty when decoding fails.
    if (std::optional<Error> fault = c.check->check(static_cast<size_t>(it - recs.begin()), rec, decode(rec))) {
      return fault;
    }
  }
  return std::nullopt;
}

// Hands over the pending error and clears it, so a second call finds nothing until another read
// fails. A remote store can then read again, unless it is poisoned: this doesn't reset that.
std::optional<Error> PayloadStore::take_read_failure() const {
  const auto* r = std::get_if<Remote>(&inner_);
  if (r == nullptr) {
    // The atomic flag spares the lock in the common case of no refusal; the error itself is
    // touched only under the mutex.
    if (refused_ == nullptr || !refused_->set.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard<std::mutex> lock(refused_->mu);
    refused_->set.store(false, std::memory_order_release);
    return std::exchange(refused_->error, std::nullopt);
  }
  std::lock_guard<std::mutex> lock(r->cache->mu);
  return std::exchange(r->cache->failure, std::nullopt);
}

bool PayloadStore::has_read_failure() const {
  const auto* r = std::get_if<Remote>(&inner_);
  if (r == nullptr) return refused_ != nullptr && refused_->set.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> lock(r->cache->mu);
  return r->cache->failure.has_value();
}

// Returns true when the record must not be used. A matching key passes, and so does a record with
// neither key nor body; another key, or a body without a key, is refused.
bool PayloadStore::refuse_record(uint64_t offset, std::string_view record, std::string_view key) const {
  const std::optional<std::string_view> stored = vlbin::record_key(record);
  if (stored == key || (!stored && !vlbin::record_body(record))) return false;
  std::string msg = "reading payloads.bin (bytes " + std::to_string(offset) + "-" +
                    std::to_string(offset + record.size() - 1) + "): the record of '" + std::string(key) + "' ";
  msg += stored ? "holds that of '" + std::string(*stored) + "'" : std::string("names no key");
  msg += "; the bytes are not the file's (put back from another copy?)";
  std::lock_guard<std::mutex> lock(refused_->mu);
  // The first refusal is kept until it is taken; later ones don't replace it. The flag goes up
  // after the error is in place.
  if (!refused_->error) {
    refused_->error = Error::invalid_data(std::move(msg));
    refused_->set.store(true, std::memory_order_release);
  }
  return true;
}

PayloadLoc PayloadStore::append(std::string_view text) {
  const PayloadRecord rec = encode_payload_record(text, compress_records);
  const std::string_view bytes = rec.bytes();
  const uint32_t len = record_length(bytes.size());
  if (auto* m = std::get_if<Memory>(&inner_)) {
    const PayloadLoc loc{m->bytes.size(), len};
    m->bytes.append(bytes);
    return loc;
  }
  if (auto* d = std::get_if<Disk>(&inner_)) {
    // The head moves the tail, so it must come before the location is taken; otherwise the first
    // record's offset would be 0, where the head lies.
    write_head(*d);
    // Taken before take_reused, which moves the tail past the record when it matches.
    const PayloadLoc loc{d->tail, len};
    if (take_reused(*d, bytes)) return loc;
    if (d->holding) {
      // Flushing before the append keeps held within kHeldRun, except when one record alone is
      // larger.
      if (d->held.size() + bytes.size() > kHeldRun) write_held(*d);
      d->held.append(bytes);
      d->tail += len;
      return loc;
    }
    if (Status st = d->file.pwrite_all(bytes, d->tail); !st.ok()) {
      fatal("velkora: payload disk write failed: " + st.error().message);
    }
    d->tail += len;
    return loc;
  }
  fatal(kRemoteReadOnly);
}

namespace {

// The texts as one run of memory, when each begins where the one before ends.
template <class Text>
std::optional<std::string_view> back_to_back(std::span<const Text> texts) {
  // The list must not be empty. An empty text after the first fits wherever it points, as it adds
  // no bytes to the run.
  const char* end = std::string_view(texts.front()).data();
  const char* begin = end;
  for (const auto& t : texts) {
    const std::string_view v(t);
    if (v.data() != end && !v.empty()) return std::nullopt;
    end += v.size();
  }
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

}  // namespace

// Gives one location per text, in order. There are four paths: a direct write of adjoining texts,
// a record-by-record replay, a single growth in memory, and one joined write to disk.
template <class Text>
std::vector<PayloadLoc> PayloadStore::append_many(std::span<const Text> texts) {
  std::vector<PayloadLoc> locs;
  if (texts.empty()) return locs;
  // This path skips encoding and comparison, so it is closed while records are compressed or reuse
  // is still going on.
  if (auto* d = std::get_if<Disk>(&inner_); d != nullptr && !compress_records && d->reuse_end <= d->tail) {
    // Texts stored as they are and lying back to back are written from
    // where they lie.
    if (const std::optional<std::string_view> run = back_to_back(texts)) {
      // Head and held bytes must reach the file first: the run goes straight to the tail, and the
      // offsets below count from it.
      write_head(*d);
      write_held(*d);
      locs.reserve(texts.size());
      uint64_t off = d->tail;
      for (const auto& t : texts) {
        const uint32_t len = record_length(std::string_view(t).size());
        locs.push_back({off, len});
        off += len;
      }
      if (Status st = d->file.pwrite_all(*run, d->tail); !st.ok()) {
        fatal("velkora: payload batch write failed: " + st.error().message);
      }
      d->tail += run->size();
      return locs;
    }
  }
  std::vector<PayloadRecord> recs;
  recs.reserve(texts.size());
  size_t total = 0;
  for (const auto& t : texts) {
    recs.push_back(encode_payload_record(t, compress_records));
    total += recs.back().bytes().size();
  }
  if (std::holds_alternative<Remote>(inner_)) fatal(kRemoteReadOnly);

  locs.reserve(recs.size());
  if (auto* d = std::get_if<Disk>(&inner_)) write_head(*d);
  if (auto* d = std::get_if<Disk>(&inner_); d != nullptr && d->reuse_end > d->tail) {
    // Record by record: the first that differs ends reuse.
    for (const auto& r : recs) {
      const uint32_t len = record_length(r.bytes().size());
      if (take_reused(*d, r.bytes())) {
        // take_reused has already moved the tail past the record, so its start is len bytes back.
        locs.push_back({d->tail - len, len});
        continue;
      }
      const std::string_view bytes = r.bytes();
      locs.push_back({d->tail, len});
      if (d->holding) {
        if (d->held.size() + bytes.size() > kHeldRun) write_held(*d);
        d->held.append(bytes);
      } else if (Status st = d->file.pwrite_all(bytes, d->tail); !st.ok()) {
        fatal("velkora: payload batch write failed: " + st.error().message);
      }
      d->tail += len;
    }
    return locs;
  }
  if (auto* m = std::get_if<Memory>(&inner_)) {
    // Texts may be views into the store's own bytes: they are found again
    // where the one growth moved them.
    const char* before = m->bytes.data();
    const size_t held = m->bytes.size();
    m->bytes.reserve(held + total);
    // Addresses are compared as integers, because the old block may be gone after the growth.
    const auto base = reinterpret_cast<uintptr_t>(before);
    uint64_t off = held;
    for (const auto& r : recs) {
      std::string_view bytes = r.bytes();
      const uint32_t len = record_length(bytes.size());
      const auto at = reinterpret_cast<uintptr_t>(bytes.data());
      // If the old block began at address 1000 and held 50 bytes, a text at 1010 lies in it and is
      // found again 10 bytes into the new block. Texts from elsewhere keep their address.
      if (before != nullptr && at >= base && at < base + held) {
        bytes = std::string_view(m->bytes.data() + (at - base), bytes.size());
      }
      locs.push_back({off, len});
      m->bytes.append(bytes);
      off += len;
    }
    return locs;
  }
  // Held bytes go first, so that the file keeps record order.
  Disk& d = std::get<Disk>(inner_);
  write_held(d);
  std::string joined;
  joined.reserve(total);
  uint64_t off = d.tail;
  for (const auto& r : recs) {
    const uint32_t len = record_length(r.bytes().size());
    locs.push_back({off, len});
    joined.append(r.bytes());
    off += len;
  }
  if (Status st = d.file.pwrite_all(joined, d.tail); !st.ok()) {
    fatal("velkora: payload batch write failed: " + st.error().message);
  }
  // The tail moves only after the write has succeeded, here as in the other direct writes.
  d.tail += joined.size();
  return locs;
}

void PayloadStore::hold_writes() {
  if (auto* d = std::get_if<Disk>(&inner_)) d->holding = true;
}

void PayloadStore::release_writes() {
  auto* d = std::get_if<Disk>(&inner_);
  if (d == nullptr) return;
  // Later appends write directly again; what was held goes out now at the place its locations
  // already name.
  d->holding = false;
  write_held(*d);
}

// Steps the tail back so that replayed appends can claim bytes the file already has. With from 400
// and an end of 900, records are compared in 400 to 900. Held bytes would make the tail run ahead
// of the file, so the call does nothing then, nor while writes are being held.
void PayloadStore::reuse_from(uint64_t from) {
  auto* d = std::get_if<Disk>(&inner_);
  if (d == nullptr || d->holding || !d->held.empty()) return;
  const uint64_t end = d->tail;
  d->tail = std::min(from, end);
  d->reuse_end = end;
  // With from at or past the end there is nothing to compare, so reuse doesn't start.
  if (d->tail == end) d->reuse_end = 0;
}

void PayloadStore::end_reuse() {
  auto* d = std::get_if<Disk>(&inner_);
  if (d == nullptr || d->reuse_end == 0) return;
  // Replay stopped short of the old end: the leftover records are cut off. If it reached the end,
  // the file is already right.
  if (d->reuse_end > d->tail) {
    stop_reuse(*d);
  } else {
    d->reuse_end = 0;
  }
}

void PayloadStore::set_head(std::string head) {
  if (auto* d = std::get_if<Disk>(&inner_)) {
    // The keyed_ flag follows the head, so an empty head turns it off. Stores not on disk ignore
    // the call.
    keyed_ = !head.empty();
    d->head = std::move(head);
  }
}

std::string_view PayloadStore::head() const {
  const auto* d = std::get_if<Disk>(&inner_);
  return d != nullptr ? std::string_view(d->head) : std::string_view();
}

// Includes held bytes, so it is where the next record goes once the head is written. A remote
// store reports 0.
uint64_t PayloadStore::end_offset() const {
  if (const auto* m = std::get_if<Memory>(&inner_)) return m->bytes.size();
  if (const auto* d = std::get_if<Disk>(&inner_)) return d->tail;
  return 0;
}

void PayloadStore::truncate_to(uint64_t end) {
  if (auto* m = std::get_if<Memory>(&inner_)) {
    m->bytes.truncate(end);
    return;
  }
  auto* d = std::get_if<Disk>(&inner_);
  // A refused cut gives no error; callers can tell from end_offset() whether it took place.
  if (d == nullptr || d->holding || end >= d->tail) return;
  if (d->map && d->map->size() > end) return;  // never cut below the map
  d->tail = end;
  // Bytes the cut misses are unused; the next append writes over them.
  (void)d->file.truncate(end);
}

void PayloadStore::replace_memory_bytes(GrowingBytes bytes) {
  if (auto* m = std::get_if<Memory>(&inner_)) m->bytes = std::move(bytes);
}

void PayloadStore::close_file() {
  if (auto* disk = std::get_if<Disk>(&inner_)) (void)disk->file.close();
}

// Covers only what has reached the file, leaving out held bytes. The old map is dropped at once,
// so views into it must no longer be in use; extend_map is the call that keeps them valid.
void PayloadStore::remap() {
  auto* d = std::get_if<Disk>(&inner_);
  if (d == nullptr) return;
  d->map.reset();
  if (d->tail != 0 && d->tail <= std::numeric_limits<size_t>::max()) {
    d->map = MmapView::try_new(d->file.fd(), static_cast<size_t>(d->tail - d->held.size()));
  }
}

void PayloadStore::extend_map() {
  // The first map covers at least this much; later ones at least double.
  constexpr uint64_t kFirstStep = uint64_t{1} << 20;
  auto* d = std::get_if<Disk>(&inner_);
  if (d == nullptr || d->holding || d->reuse_end != 0) return;
  const uint64_t written = d->tail - d->held.size();
  const uint64_t mapped = d->map ? d->map->size() : 0;
  // With no map the first is made at 1 MiB written; a 1 MiB map is replaced at 2 MiB and a 2 MiB
  // one at 4. Doubling keeps the number of retired maps small.
  if (written <= mapped || written - mapped < std::max(kFirstStep, mapped)) return;
  if (written > std::numeric_limits<size_t>::max()) return;
  std::unique_ptr<MmapView> longer = MmapView::try_new(d->file.fd(), static_cast<size_t>(written));
  if (longer == nullptr) return;
  // Views handed out earlier may point into the old map, so it is kept rather than unmapped. If
  // the new mapping fails, the old one stays in use.
  if (d->map) d->retired.push_back(std::move(d->map));
  d->map = std::move(longer);
}

std::vector<PayloadLoc> PayloadStore::append_batch(std::span<const std::string> texts) {
  return append_many(texts);
}

std::vector<PayloadLoc> PayloadStore::append_batch(std::span<const std::string_view> texts) {
  return append_many(texts);
}

// On success *out views either the store's own bytes or *scratch, so scratch must live as long as
// the view, and a change to the store may end it. False means the range isn't there or the read
// failed.
bool PayloadStore::load(uint64_t offset, uint32_t len, std::string* scratch, std::string_view* out) const {
  if (len == 0) {
    *out = {};
    return true;
  }
  if (const auto* m = std::get_if<Memory>(&inner_)) {
    // Subtracting instead of adding offset and len keeps a huge offset from wrapping past the
    // test.
    if (offset > m->bytes.size() || len > m->bytes.size() - offset) return false;
    *out = m->bytes.view().substr(offset, len);
    return true;
  }
  if (const auto* d = std::get_if<Disk>(&inner_)) {
    if (d->map && d->map->contains(offset, len)) {
      *out = d->map->view().substr(offset, len);
      return true;
    }
    // Nothing lies past the tail; checking first also keeps a damaged length
    // from sizing the buffer.
    if (offset > d->tail || len > d->tail - offset) return false;
    const uint64_t held_at = d->tail - d->held.size();
    if (offset >= held_at) {
      *out = std::string_view(d->held).substr(offset - held_at, len);
      return true;
    }
    // Bytes in the file, then any that are still held.
    const size_t in_file = static_cast<size_t>(std::min<uint64_t>(len, held_at - offset));
    scratch->assign(len, '\0');
    auto n = d->file.pread(scratch->data(), in_file, offset);
    if (!n.ok() || *n != in_file) return false;
    std::copy_n(d->held.data(), len - in_file, scratch->data() + in_file);
    *out = *scratch;
    return true;
  }
  Remote::Cache& c = *std::get<Remote>(inner_).cache;
  std::lock_guard<std::mutex> lock(c.mu);
  // After a failure the call fails as a whole: no more waiting on the network.
  if (c.poisoned || c.failure) return false;
  std::optional<Result<std::string>> got;
  std::optional<Error> refused;
  try {
    got.emplace(c.reader->read(offset, len));
    if (got->ok() && c.check) refused = check_touched(c, offset, **got);
  } catch (...) {
    // An exception leaves no error to report, so the flag makes later loads return false without
    // calling the reader.
    c.poisoned = true;
    throw;
  }
  if (!got->ok()) {
    // Kept for take_read_failure(), since the caller of load sees only false.
    c.failure = std::move(*got).error();
    return false;
  }
  if (refused) {
    c.failure = std::move(refused);
    return false;
  }
  *scratch = std::move(*got).value();
  *out = *scratch;
  return true;
}

std::optional<std::string> PayloadStore::get_raw_at(uint64_t offset, uint32_t len) const {
  std::string scratch;
  std::string_view bytes;
  if (!load(offset, len, &scratch, &bytes)) return std::nullopt;
  // Bytes already in scratch are returned from it; a view into the store has to be copied out.
  if (bytes.data() == scratch.data()) return scratch;
  return std::string(bytes);
}

std::optional<json::Value> PayloadStore::get(uint64_t offset, uint32_t len,
                                             std::optional<std::string_view> key) const {
  std::string scratch;
  std::string_view rec;
  if (!load(offset, len, &scratch, &rec)) return std::nullopt;
  // The key is checked before decoding, so a refused record gives no value.
  if (key && !holds_key(offset, rec, *key)) return std::nullopt;
  return decode(rec);
}

// The first byte picks the format: a binary record, a compressed text after one kind byte, or else
// plain JSON text. Failure in any of them gives nullopt.
std::optional<json::Value> PayloadStore::decode(std::string_view rec) const {
  if (!rec.empty() && static_cast<uint8_t>(rec[0]) == vlbin::kRecordKind) {
    return vlbin::decode_record(rec, field_table);
  }
  if (!rec.empty() && static_cast<uint8_t>(rec[0]) == kCompressedKind) {
    // The bound keeps a small damaged record from expanding without limit.
    auto text = zstd_decompress_bounded(rec.substr(1), kMaxRecordDecompressed);
    if (!text) return std::nullopt;
    return parse_text(*text);
  }
  return parse_text(rec);
}

std::optional<std::string> PayloadStore::get_raw(uint64_t offset, uint32_t len,
                                                 std::optional<std::string_view> key) const {
  std::string scratch;
  std::string_view rec;
  if (!load(offset, len, &scratch, &rec)) return std::nullopt;
  if (key && !holds_key(offset, rec, *key)) return std::nullopt;
  if (!rec.empty() && static_cast<uint8_t>(rec[0]) == vlbin::kRecordKind) {
    // Binary records are turned back into JSON text, so callers get text whichever format was
    // stored. Doubling the size for the reserve is only a guess; the string can still grow.
    auto doc = vlbin::decode_record(rec, field_table);
    if (!doc) return std::nullopt;
    std::string out;
    out.reserve(rec.size() * 2);
    json::write(*doc, &out);
    return out;
  }
  if (!rec.empty() && static_cast<uint8_t>(rec[0]) == kCompressedKind) {
    return zstd_decompress_bounded(rec.substr(1), kMaxRecordDecompressed);
  }
  if (rec.data() == scratch.data()) return scratch;
  return std::string(rec);
}

// The view is good only until the store's bytes next change, as an append may move them.
std::optional<std::string_view> PayloadStore::memory_bytes() const {
  const auto* m = std::get_if<Memory>(&inner_);
  if (m == nullptr) return std::nullopt;
  return m->bytes.view();
}

// The pointer stays owned by the store, and remap or the end of reuse may destroy the map.
const MmapView* PayloadStore::disk_map() const {
  const auto* d = std::get_if<Disk>(&inner_);
  return d != nullptr ? d->map.get() : nullptr;
}

}  // namespace velkora::storage
