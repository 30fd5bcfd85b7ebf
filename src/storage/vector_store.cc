/*
 * Keeps a field's vectors either in one in-memory float array or in an append-only file of
 * records. On disk, an index from id to record offset decides which record counts, so replacing or
 * removing a vector changes the index and never an old record. Opening rebuilds that index by
 * scanning, and compaction copies the indexed records to a new file that the store then adopts.
 * While a hold is on, new records gather in memory under the offsets they will have in the file.
 * Records appended to the file become readable once remap has covered them.
 */
#include "storage/vector_store.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "util/coding.h"
#include "util/interrupt.h"
#include "util/stoppable_sort.h"

namespace velkora::storage {

namespace {

// The scan at opening reads the file in chunks of this size.
constexpr size_t kScanChunk = size_t{1} << 20;
// A compaction copies at most this many adjacent records with one write.
constexpr size_t kCopyRun = 16384;

// Writes the header and the floats of one record at `offset` with as few
// system calls as the kernel allows, without first copying them together.
Status pwritev_all(int fd, const char* header, std::span<const float> vec, uint64_t offset) {
  // pwritev takes non-const pointers but only reads from the buffers, so casting const away
  // changes nothing.
  iovec iov[2] = {
      {const_cast<char*>(header), kVectorRecordHeaderLen},
      {const_cast<float*>(vec.data()), vec.size_bytes()},
  };
  int first = 0;
  while (first < 2) {
    ssize_t n = ::pwritev(fd, iov + first, 2 - first, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    // A return of 0 makes no progress; without this exit the loop could run forever.
    if (n == 0) return Error(ErrorKind::kWriteZero, "failed to write whole buffer");
    offset += static_cast<uint64_t>(n);
    size_t left = static_cast<size_t>(n);
    // Skips the buffers written in full, then moves into the partly written one. With a 12-byte
    // header and 16 bytes of floats, a write of 20 uses up the header, leaves 8, and the next call
    // starts 8 bytes into the floats.
    while (first < 2 && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

// What a scan found. With no whole record, `dim` stays 0 and `end` equals the offset the scan
// began at.
struct ScanResult {
  absl::flat_hash_map<uint64_t, uint64_t> index;
  uint16_t dim = 0;
  uint64_t end = 0;  // end of the last whole record
};

// Indexes the records of `file` from offset `from` up to `len`, stopping at
// the first record that is cut short, has dimension 0 or a dimension other
// than the first record's.
Result<ScanResult> scan(const File& file, uint64_t from, uint64_t len) {
  ScanResult res;
  std::string buf;
  buf.resize(static_cast<size_t>(std::min<uint64_t>(len, kScanChunk)));
  uint64_t buf_start = 0;
  uint64_t buf_len = 0;
  uint64_t off = from;
  while (len - off >= kVectorRecordHeaderLen) {
    // Only headers are needed, so the buffer is refilled when the next header isn't wholly inside
    // it, and the floats are never checked. With 28-byte records, a chunk of 1048576 bytes holds
    // 37449 of them; the next header starts at 1048572 and crosses the end, so the file is read
    // again from 1048572.
    if (off < buf_start || off + kVectorRecordHeaderLen > buf_start + buf_len) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(len - off, buf.size()));
      VK_ASSIGN_OR_RETURN(size_t got, file.pread(buf.data(), want, off));
      if (got < kVectorRecordHeaderLen) break;  // the file ended early
      buf_start = off;
      buf_len = got;
    }
    const char* h = buf.data() + (off - buf_start);
    uint64_t id = load_u64(h);
    uint16_t d = load_u16(h + 8);
    if (d == 0) break;
    if (res.dim == 0) {
      res.dim = d;
      // Bounded by the bytes the file really holds.
      res.index.reserve(static_cast<size_t>(std::min<uint64_t>(len / (kVectorRecordHeaderLen + 4 * d), 1 << 20)));
    } else if (d != res.dim) {
      break;  // a damaged header: what follows cannot be located
    }
    uint64_t rec = kVectorRecordHeaderLen + 4 * uint64_t{d};
    // The loop condition keeps `off` at or below `len`, so the subtraction can't wrap. Stopping
    // before the insert keeps a cut-off record out of the index.
    if (rec > len - off) break;
    // Records come in file order, so overwriting the entry leaves each id with its latest one.
    res.index.insert_or_assign(id, off);
    off += rec;
  }
  res.end = off;
  return res;
}

}  // namespace

Status check_vector_field_name(std::string_view field) {
  if (field.empty()) return Error::invalid_input("vector field name is empty");
  if (field.size() > kMaxVectorFieldNameLen) {
    return Error::invalid_input("vector field name is longer than 200 bytes");
  }
  if (field == "." || field == "..") return Error::invalid_input("vector field name must not be \".\" or \"..\"");
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  if (field.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Error::invalid_input("vector field name must not contain '/', '\\' or NUL");
  }
  return {};
}

Status check_vector(std::span<const float> vec, uint16_t dim) {
  if (vec.empty()) return Error::invalid_input("vector has no components");
  // This limit is what lets put narrow the size to 16 bits without loss.
  if (vec.size() > kMaxVectorDim) {
    return Error::invalid_input("vector has " + std::to_string(vec.size()) +
                                " components; at most 65535 are allowed");
  }
  if (dim != 0 && vec.size() != dim) {
    return Error::invalid_input("vector has " + std::to_string(vec.size()) +
                                " components; the field's vectors have " + std::to_string(dim));
  }
  for (size_t i = 0; i < vec.size(); ++i) {
    if (!std::isfinite(vec[i])) {
      return Error::invalid_input("vector component " + std::to_string(i) + " is not finite");
    }
  }
  return {};
}

// Shared first step of both ways to open. The name is checked before it becomes part of a path;
// index, tail and map are left for the caller to fill.
Result<VectorStore> VectorStore::open_disk_file(const std::filesystem::path& dir, std::string_view field) {
  VK_RETURN_IF_ERROR(check_vector_field_name(field));
  VectorStore store;
  store.kind_ = Kind::kDisk;
  store.path_ = dir / ("vectors_" + std::string(field) + ".bin");
  VK_ASSIGN_OR_RETURN(store.file_, File::open_regular(store.path_.string(), O_RDWR | O_CREAT, 0666));
  return store;
}

// The length used for tail and map is the one after the cut, so the next put lands directly behind
// the last whole record.
Result<VectorStore> VectorStore::open_disk(const std::filesystem::path& dir, std::string_view field) {
  VK_ASSIGN_OR_RETURN(VectorStore store, open_disk_file(dir, field));
  VK_ASSIGN_OR_RETURN(uint64_t len, store.file_.size());
  VK_ASSIGN_OR_RETURN(ScanResult scanned, scan(store.file_, 0, len));
  if (scanned.end < len) {
    // Cut off what the scan could not read, or records appended later would
    // lie behind it and be lost to every later scan.
    VK_RETURN_IF_ERROR(store.file_.truncate(scanned.end));
    len = scanned.end;
  }
  store.dim_ = scanned.dim;
  store.index_ = std::move(scanned.index);
  store.tail_ = len;
  store.map_ = MmapView::try_new(store.file_.fd(), len);
  return store;
}

Result<VectorStore> VectorStore::open_disk_at(const std::filesystem::path& dir, std::string_view field,
                                              uint64_t base, uint64_t start, std::span<const uint64_t> dropped,
                                              std::string_view head) {
  VK_ASSIGN_OR_RETURN(VectorStore store, open_disk_file(dir, field));
  VK_ASSIGN_OR_RETURN(uint64_t len, store.file_.size());
  if (len < base || base < start) {
    return Error::invalid_data(store.path_.string() + ": " + std::to_string(len) + " bytes, but the compaction wrote " +
                               std::to_string(std::max(base, start)) + "; the file was cut short");
  }
  VK_ASSIGN_OR_RETURN(ScanResult scanned, scan(store.file_, start, base));
  // The scan was limited to `base`, so stopping anywhere else means a bad header or a record that
  // crosses it. With three 28-byte records and base 84, a zero dimension in the second gives an
  // end of 28.
  if (scanned.end != base) {
    return Error::invalid_data(store.path_.string() + ": the record at offset " + std::to_string(scanned.end) +
                               " is damaged; the compaction wrote whole records up to " + std::to_string(base));
  }
  store.dim_ = scanned.dim;
  store.index_ = std::move(scanned.index);
  for (uint64_t id : dropped) {
    // Only ids that really had a record are noted as gone; the others need no mention to a later
    // reader.
    if (store.index_.erase(id) != 0) store.gone_.insert(id);
  }
  store.tail_ = base;
  store.start_ = start;
  store.map_ = MmapView::try_new(store.file_.fd(), base);
  // Starts the hold: with the tail at `base` too, the first put is kept in memory under exactly
  // that offset.
  store.held_base_ = base;
  // The head goes first into the held words, so it reaches the file together with the records. A
  // 32-byte head fills 8 words and puts the first record at offset 32; moving `start_` there keeps
  // the head out of dead_bytes.
  if (!head.empty() && base == 0) {
    store.held_.resize(head.size() / 4);
    std::memcpy(store.held_.data(), head.data(), store.held_.size() * 4);
    store.tail_ = store.start_ = store.held_.size() * 4;
  }
  return store;
}

// The index needs no change, since held records were already indexed under their file offsets. The
// tail is computed before the words are dropped, and the hold is ended before remap, which
// otherwise maps only up to the base.
void VectorStore::end_hold_written() {
  tail_ = held_base_ + held_.size() * 4;
  held_.clear();
  held_.shrink_to_fit();
  held_base_ = kNotHeld;
  remap();
}

Status VectorStore::settle() {
  if (kind_ != Kind::kDisk || !holding()) return {};
  const uint64_t base = held_base_;
  // A view into `held_`, so the held words must stay untouched until end_hold_written.
  const std::string_view want = held_bytes();
  VK_ASSIGN_OR_RETURN(uint64_t len, file_.size());
  // How much of `want` the file holds already, from the base on.
  uint64_t same = 0;
  // The stretch both sides have. With base 56, a file of 100 bytes and 56 held bytes it is 44; if
  // the first 30 agree, the remaining 26 are written from offset 86.
  const uint64_t there = len > base ? std::min<uint64_t>(len - base, want.size()) : 0;
  std::string buf(static_cast<size_t>(std::min<uint64_t>(there, kScanChunk)), '\0');
  while (same < there) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), there - same));
    VK_ASSIGN_OR_RETURN(size_t got, file_.pread(buf.data(), n, base + same));
    if (got == 0) break;
    const size_t eq = static_cast<size_t>(
        std::mismatch(buf.data(), buf.data() + got, want.data() + same).first - buf.data());
    same += eq;
    if (eq < got) break;
  }
  if (same < want.size()) VK_RETURN_IF_ERROR(file_.pwrite_all(want.substr(same), base + same));
  // Bytes behind the held records would be taken for records by a later scan from the start. An
  // error here or above returns with the hold still on, so the records remain readable from
  // memory.
  if (len > base + want.size()) VK_RETURN_IF_ERROR(file_.truncate(base + want.size()));
  end_hold_written();
  return {};
}

Status VectorStore::settle_onto_end() {
  if (kind_ != Kind::kDisk || !holding()) return {};
  const uint64_t base = held_base_;
  const std::string_view want = held_bytes();
  // A file shorter than the held bytes can't end with them, so they are simply appended.
  if (base < want.size()) {
    release();
    return {};
  }
  std::string found(want.size(), '\0');
  VK_ASSIGN_OR_RETURN(size_t got, file_.pread(found.data(), found.size(), base - want.size()));
  if (got != found.size() || found != want) {
    release();
    return {};
  }
  // The file's last records are the held ones: read them there.
  for (auto& [id, off] : index_) {
    // Held offsets move back onto the copies already in the file; the rest stay. With base 56 and
    // one held 28-byte record, offset 56 becomes 28.
    if (off >= base) off -= want.size();
  }
  tail_ = base;
  held_.clear();
  held_.shrink_to_fit();
  held_base_ = kNotHeld;
  remap();
  return {};
}

// In memory the order is that of the places, so an id that took over a freed place appears where
// the old one stood. On disk it is the order of the current records, so a replaced vector moves to
// the end.
std::vector<uint64_t> VectorStore::ids_in_order() const {
  std::vector<uint64_t> ids;
  ids.reserve(size());
  if (kind_ == Kind::kMemory) {
    for (uint64_t owner : owners_) {
      if (owner != 0) ids.push_back(owner - 1);
    }
    return ids;
  }
  std::vector<std::pair<uint64_t, uint64_t>> order;  // (offset, id)
  order.reserve(index_.size());
  for (const auto& [id, off] : index_) order.emplace_back(off, id);
  std::sort(order.begin(), order.end());
  for (const auto& [off, id] : order) ids.push_back(id);
  return ids;
}

Status VectorStore::put(uint64_t id, std::vector<float> vec) {
  VK_RETURN_IF_ERROR(check_vector(vec, dim_));
  if (kind_ == Kind::kDisk) return put_disk(id, vec);
  dim_ = static_cast<uint16_t>(vec.size());
  // A known id keeps its slot and is overwritten in place below; only a new id needs a slot.
  auto [it, fresh] = slots_.try_emplace(id, 0);
  if (fresh) {
    if (free_slots_.empty()) {
      // Slots are stored as float offsets, not places: with dimension 4 the third vector has
      // offset 8 and place 2. `arena_` and `owners_` must grow together for the division by `dim_`
      // to find the owner.
      it->second = arena_.size();
      arena_.insert(arena_.end(), vec.begin(), vec.end());
      owners_.push_back(id + 1);
      return {};
    }
    // Reuses the slot freed last. This works because all slots of a store have the same length.
    it->second = free_slots_.back();
    free_slots_.pop_back();
    owners_[it->second / dim_] = id + 1;
  }
  std::copy(vec.begin(), vec.end(), arena_.begin() + static_cast<std::ptrdiff_t>(it->second));
  return {};
}

Status VectorStore::put_disk(uint64_t id, std::span<const float> vec) {
  // After a failed reopen `file_` is the old file without a name, so a record written there would
  // be lost.
  if (failure_) return *failure_;
  char header[kVectorRecordHeaderLen];
  uint16_t d = static_cast<uint16_t>(vec.size());
  uint16_t zero = 0;
  std::memcpy(header, &id, 8);
  std::memcpy(header + 8, &d, 2);
  std::memcpy(header + 10, &zero, 2);
  if (holding()) {
    // The 12-byte header takes 3 words, then one word per float. The position is kept as an index
    // because resize may move the array.
    const size_t at = held_.size();
    held_.resize(at + kVectorRecordHeaderLen / 4 + vec.size());
    std::memcpy(held_.data() + at, header, kVectorRecordHeaderLen);
    std::memcpy(held_.data() + at + kVectorRecordHeaderLen / 4, vec.data(), vec.size_bytes());
    dim_ = d;
    index_.insert_or_assign(id, tail_);
    tail_ += kVectorRecordHeaderLen + vec.size_bytes();
    return {};
  }
  // The write comes before the index and tail change, so no id ever points at a record that isn't
  // completely written. Until remap covers the new offset, get finds nothing for this id, even if
  // it had an older vector.
  Status st = pwritev_all(file_.fd(), header, vec, tail_);
  if (!st.ok()) fatal("velkora: vector disk write failed: " + st.error().message);
  dim_ = d;
  index_.insert_or_assign(id, tail_);
  tail_ += kVectorRecordHeaderLen + vec.size_bytes();
  return {};
}

size_t VectorStore::run_from(uint64_t place, std::span<const uint64_t> ids) const {
  if (kind_ != Kind::kMemory || place >= owners_.size()) return 0;
  const size_t n = std::min<uint64_t>(ids.size(), owners_.size() - place);
  const uint64_t* own = owners_.data() + place;
  const uint64_t* want = ids.data();
  size_t i = 0;
  // Eight at a time without an early exit, which compiles to vector compares.
  for (; i + 8 <= n; i += 8) {
    uint64_t diff = 0;
    // The OR stays 0 only if all eight pairs match. On a difference `i` still stands at the start
    // of the block, and the loop below finds the exact place: owners 6, 7, 9 against ids 5, 6, 7
    // give 2.
    for (size_t j = 0; j < 8; ++j) diff |= own[i + j] ^ (want[i + j] + 1);
    if (diff != 0) break;
  }
  while (i < n && own[i] == want[i] + 1) ++i;
  return i;
}

// In memory the floats stay in the array and only the slot is released. On disk the id is noted as
// gone because its records could bring it back when the file is read again.
void VectorStore::remove(uint64_t id) {
  if (kind_ == Kind::kMemory) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    free_slots_.push_back(it->second);
    owners_[it->second / dim_] = 0;
    slots_.erase(it);
  } else if (index_.erase(id) != 0) {
    gone_.insert(id);
  }
}

std::vector<uint64_t> VectorStore::dropped_ids() const {
  std::vector<uint64_t> ids;
  for (uint64_t id : gone_) {
    // An id stored again after its removal is still in `gone_`, but its latest record is valid, so
    // it is left out.
    if (!index_.contains(id)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// All records have one length, so the live bytes follow from the number of ids. With start 32,
// tail 172 and dimension 4 there are 140 bytes of records; 3 ids use 84, which leaves 56 dead.
// Held records count as well.
uint64_t VectorStore::dead_bytes() const {
  if (kind_ != Kind::kDisk) return 0;
  const uint64_t records = tail_ > start_ ? tail_ - start_ : 0;
  const uint64_t live = index_.size() * record_len();
  return records > live ? records - live : 0;
}

void VectorStore::remap() {
  if (kind_ == Kind::kMemory) return;
  // Held records are not in the file yet.
  const uint64_t file_len = holding() ? held_base_ : tail_;
  if (file_len == 0) {
    map_.reset();
    return;
  }
  // A map that is long enough is kept, and views into it with it; otherwise the old map goes
  // before the new one is made.
  if (map_ && map_->size() >= file_len) return;
  map_.reset();
  map_ = MmapView::try_new(file_.fd(), file_len);
}

// A second call during a hold keeps the first base, so records already held keep their offsets.
void VectorStore::hold() {
  if (kind_ == Kind::kDisk && !holding()) held_base_ = tail_;
}

void VectorStore::release() {
  if (!holding()) return;
  const uint64_t base = held_base_;
  if (!held_.empty()) {
    const std::string_view bytes(reinterpret_cast<const char*>(held_.data()), held_.size() * 4);
    // Writing at the old tail puts each held record at the offset its index entry already names,
    // so the index stays as it is.
    Status st = file_.pwrite_all(bytes, base);
    if (!st.ok()) fatal("velkora: vector disk write failed: " + st.error().message);
  }
  held_.clear();
  held_base_ = kNotHeld;
  remap();
}

void VectorStore::discard_held() {
  if (!holding()) return;
  // The offsets from the base on are handed out again, so an id still pointing at a dropped record
  // would later read whatever is put there.
  tail_ = held_base_;
  held_.clear();
  held_base_ = kNotHeld;
}

// On disk the offset is enough, because put only appends and leaves the old record intact. In
// memory a put overwrites the slot, so the floats must be copied.
VectorStore::Saved VectorStore::save(uint64_t id) const {
  Saved s;
  if (kind_ == Kind::kDisk) {
    if (auto it = index_.find(id); it != index_.end()) {
      s.had = true;
      s.offset = it->second;
    }
    return s;
  }
  if (auto v = get(id)) {
    s.had = true;
    s.vec.assign(v->begin(), v->end());
  }
  return s;
}

// On disk only the index changes and nothing is written. An id that was removed and comes back
// this way may stay in `gone_`, which dropped_ids allows for.
void VectorStore::restore(uint64_t id, Saved saved) {
  if (kind_ == Kind::kDisk) {
    if (saved.had) {
      index_.insert_or_assign(id, saved.offset);
    } else if (index_.erase(id) != 0) {
      gone_.insert(id);
    }
    return;
  }
  if (saved.had) {
    (void)put(id, std::move(saved.vec));
  } else {
    remove(id);
  }
}

// Freed slots are still cut to the old dimension, so they must go with it: an offset of 4 left
// from dimension 4 would not be a slot boundary for dimension 3.
void VectorStore::restore_dim(uint16_t dim) {
  if (dim != 0 || size() != 0) return;
  dim_ = 0;
  arena_.clear();
  slots_.clear();
  free_slots_.clear();
  owners_.clear();
}

Status VectorStore::compact() {
  if (kind_ == Kind::kMemory) return {};
  const std::string tmp_path = path_.string() + ".tmp";
  Result<uint64_t> written = write_compacted(tmp_path);
  Status st = written.ok() ? rename_file(tmp_path, path_.string()) : std::move(written).error();
  if (!st.ok()) {
    compacted_.reset();
    // A failure before the rename may leave the temporary file.
    ::unlink(tmp_path.c_str());
    return st;
  }
  return adopt_compacted();
}

// Builds the new file and its index beside the current ones, which go on serving reads. Nothing
// may be put or removed between this and adopt_compacted, as that replaces index and tail with the
// state captured here.
Result<uint64_t> VectorStore::write_compacted(const std::filesystem::path& tmp_path,
                                              const std::optional<DirStamp>& stamp) {
  compacted_.reset();
  if (kind_ == Kind::kMemory) return uint64_t{0};
  // Held records must be in the file first, since the copy below reads from the map or the file
  // only.
  release();
  if (failure_) return *failure_;
  VK_ASSIGN_OR_RETURN(File tmp, File::create_fresh(tmp_path.string(), O_RDWR, 0666));

  std::vector<std::pair<uint64_t, uint64_t>> order;  // (offset, id)
  order.reserve(index_.size());
  for (const auto& [id, off] : index_) {
    if (interrupt::poll(1)) return interrupt::error();
    order.emplace_back(off, id);
  }
  // Sorting by offset keeps the file order and brings adjacent records together, so they can be
  // copied in runs.
  stoppable_stable_sort(order.begin(), order.end(), std::less<>());
  if (interrupt::stopping()) return interrupt::error();

  const uint64_t rec = record_len();
  IndexMap index;
  index.reserve(order.size());
  std::string scratch;
  uint64_t out = 0;
  std::string head;
  if (stamp) {
    head = stamped_head(kVectorsHeadMagic, *stamp);
    VK_RETURN_IF_ERROR(tmp.pwrite_all(head, 0));
    out = head.size();
  }
  for (size_t i = 0; i < order.size();) {
    const uint64_t start = order[i].first;
    if (interrupt::poll(interrupt::kDoc)) return interrupt::error();
    if (map_ && map_->contains(start, rec)) {
      // Copy a run of adjacent mapped records with one write (of a bounded
      // length: a poll comes between two).
      uint64_t end = start + rec;
      size_t j = i + 1;
      // Extends the run while the next record starts where the last one ends. With 28-byte records
      // at 0, 28 and 84, the first write covers 0 to 56 and the record at 84 gets its own.
      while (j < order.size() && j - i < kCopyRun && order[j].first == end && map_->contains(end, rec)) {
        end += rec;
        ++j;
      }
      std::string_view bytes(reinterpret_cast<const char*>(map_->data() + start), end - start);
      VK_RETURN_IF_ERROR(tmp.pwrite_all(bytes, out));
      if (interrupt::poll(interrupt::kDoc * static_cast<int64_t>(j - i))) return interrupt::error();
      // Within a run the spacing is kept, so each record moves by the same distance from its old
      // offset.
      for (; i < j; ++i) index.emplace(order[i].second, out + (order[i].first - start));
      out += end - start;
    } else {
      scratch.resize(rec);
      // Records outside the map, such as those appended since the last remap, are read from the
      // file one at a time.
      VK_ASSIGN_OR_RETURN(size_t got, file_.pread(scratch.data(), rec, start));
      if (got != rec) return Error(ErrorKind::kUnexpectedEof, "failed to fill whole buffer");
      VK_RETURN_IF_ERROR(tmp.pwrite_all(scratch, out));
      index.emplace(order[i].second, out);
      out += rec;
      ++i;
    }
  }
  // The data must be durable before a caller renames this file over the old one; otherwise a crash
  // could leave the name on incomplete contents.
  VK_RETURN_IF_ERROR(tmp.sync());
  compacted_.emplace(Compacted{std::move(index), head.size(), out, std::move(tmp)});
  return out;
}

void VectorStore::close_files() {
  (void)file_.close();
  if (compacted_) (void)compacted_->written.close();
}

Status VectorStore::adopt_compacted() {
  if (kind_ == Kind::kMemory || !compacted_) return {};
  // Moved to a local, so the written file stays open until this method returns and the pending
  // state is cleared on every path.
  Compacted done = std::move(*compacted_);
  compacted_.reset();
  gone_.clear();
  const uint64_t len = done.len;
  const std::string path = path_.string();
  // From here on the old file has no name: puts must not go to it.
  Result<File> reopened = File::open_regular(path, O_RDWR);
  if (!reopened.ok()) {
    // File, map and index are left as they were, so reads go on from the old file while put_disk
    // and write_compacted return this error.
    failure_ = Error(reopened.error().kind,
                     "vector file could not be reopened after compaction: " + reopened.error().message);
    return reopened.error();
  }
  // Sync the directory while the new descriptor is held, so the rename is
  // durable before the store relies on it.
  Status dir_st = sync_dir(parent_dir(path));
  file_ = std::move(reopened).value();
  map_.reset();
  map_ = MmapView::try_new(file_.fd(), len);
  // The new offsets fit only the new file, so index, start and tail change together with the
  // descriptor and the map.
  index_ = std::move(done.index);
  start_ = done.start;
  tail_ = len;
  if (index_.empty()) map_.reset();
  return dir_st;
}

}  // namespace velkora::storage
