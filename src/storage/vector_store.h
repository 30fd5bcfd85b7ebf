// The vectors of one vector field: for each node id, one list of 32-bit floats.
//
// Two kinds. A memory store keeps the vectors one after another in one
// array (a slot per id, freed slots reused), so that reading many of them
// walks contiguous memory. A disk store
// keeps them in "vectors_<field>.bin", an append-only log of records read in
// place through a memory map:
//
//   offset 0   node id, u64 little-endian
//   offset 8   dimension d, u16 little-endian
//   offset 10  u16 0
//   offset 12  d floats, IEEE-754 binary32 little-endian
//
// A file begins with a 32-byte head naming the directory and generation
// ("VLVEC001" and the stamp, dir_stamp.h) when a compaction wrote it or a
// directory with identity made it; the records follow it. Files of
// directories written by earlier builds may have none. A later record for
// an id supersedes the earlier ones until `compact` rewrites the file with
// one record per id. A removed vector leaves its records in the file: whoever
// reads the file again names such ids (`dropped_ids`) to leave them out.
//
// Every vector of a store has the same length, `dim`: the length of the
// first vector stored or found in the file. Vectors of another length, of no
// element, of more than 65,535 elements or with a non-finite component are
// refused before anything is written.
//
// Not thread-safe: `put`, `remove`, `remap` and `compact` need exclusive
// access, `get` and `iter` shared access. Views handed out by `get` and `iter`
// point into the store and stay valid only until the store is next changed.
#ifndef VELKORA_STORAGE_VECTOR_STORE_H_
#define VELKORA_STORAGE_VECTOR_STORE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "storage/dir_stamp.h"
#include "storage/file_util.h"
#include "storage/mmap_view.h"
#include "storage/vector_access.h"
#include "util/large_page_allocator.h"
#include "util/status.h"

namespace velkora::storage {

inline constexpr size_t kMaxVectorFieldNameLen = 200;
inline constexpr size_t kMaxVectorDim = 65535;
inline constexpr uint64_t kVectorRecordHeaderLen = 12;
// The magic of the head of a vector file a compaction wrote.
inline constexpr std::string_view kVectorsHeadMagic = "VLVEC001";

// Whether `field` may name a vector field. Field names become file names
// ("vectors_<field>.bin"), so a name is refused when it is empty, is "." or
// "..", contains '/', '\\' or NUL, or is longer than 200 bytes. Everything that
// takes a vector field name from outside, or from a directory listing, checks
// it with this function.
Status check_vector_field_name(std::string_view field);

// Whether `vec` may be stored in a store of dimension `dim` (0: none yet):
// 1 to 65,535 finite components, exactly `dim` of them when `dim` is not 0.
Status check_vector(std::span<const float> vec, uint16_t dim);

class VectorStore final : public vector::VectorAccess {
 public:
  enum class Kind : uint8_t { kMemory, kDisk };
  class Iterator;
  class Range;

  // An empty memory store.
  VectorStore() = default;

  // A disk store over dir/"vectors_<field>.bin", created (mode 0666 before the
  // umask) when missing. Refuses a field name that fails
  // check_vector_field_name before touching the directory. Returns the I/O
  // error of opening, sizing, reading or cutting the file.
  //
  // The file is scanned from offset 0. The scan ends at a record with
  // dimension 0, one whose dimension differs from the first record's, or one
  // that runs past the end of the file; the file is then cut back to the end
  // of the last whole record, so that records appended later are found by the
  // next scan. Of several records of one id the last is kept. The whole file
  // is mapped.
  static Result<VectorStore> open_disk(const std::filesystem::path& dir, std::string_view field);

  // A disk store over dir/"vectors_<field>.bin" (created when missing) whose
  // bytes from `start` (behind the head, when the file has one) up to `base`
  // hold the records a compaction wrote (base 0: none). Those are scanned;
  // the file must hold at least `base` bytes, all of them whole records, or
  // the opening is refused with an invalid-data error naming the file. What
  // lies behind `base` is not read here: the store holds its writes (see
  // hold) from `base` on until `settle`. The ids in `dropped` hold no
  // vector, whatever records of theirs the file holds. Nothing is written.
  // With `head` (a stamped head, base and start 0) the store holds no
  // record yet and the file is to begin with the head: it is held with
  // the records, which follow it.
  static Result<VectorStore> open_disk_at(const std::filesystem::path& dir, std::string_view field, uint64_t base,
                                          uint64_t start = 0, std::span<const uint64_t> dropped = {},
                                          std::string_view head = {});

  // Ends the hold of open_disk_at: the file becomes the records up to the
  // base followed by the held ones, exactly. The bytes behind the base are
  // compared with the held records; from the first that differs the held
  // records are written, and what lies behind them is cut, so a file that
  // already holds them is left as it is. I/O errors are returned; the store
  // then still reads its held records.
  Status settle();
  // As settle for a store opened whole (open_disk) whose later records came
  // again: when the file already ends with the held records, they are read
  // from there and nothing is written; otherwise they are appended.
  Status settle_onto_end();

  VectorStore(VectorStore&&) noexcept = default;
  VectorStore& operator=(VectorStore&&) noexcept = default;
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;
  ~VectorStore() override = default;

  Kind kind() const { return kind_; }
  bool is_disk() const { return kind_ == Kind::kDisk; }
  // 0 until the first vector is stored or found in the file.
  uint16_t dim() const { return dim_; }
  // Number of ids holding a vector.
  size_t size() const { return is_disk() ? index_.size() : slots_.size(); }
  // Whether `id` holds a vector.
  bool contains(uint64_t id) const { return is_disk() ? index_.contains(id) : slots_.contains(id); }

  // Disk kind: the file, the offset of the next record, the bytes mapped.
  const std::filesystem::path& path() const { return path_; }
  uint64_t tail() const { return tail_; }
  // Where the records begin: behind the head of a file a compaction wrote.
  uint64_t records_start() const { return start_; }
  uint64_t mapped_len() const { return map_ ? map_->size() : 0; }
  // Disk kind: set when a compaction renamed its new file into place but could
  // not open it again. The store then still reads the old (now unnamed) file,
  // and every later put or compact fails with this error.
  const std::optional<Error>& failure() const { return failure_; }

  // Stores `vec` under `id`, replacing an earlier vector. A vector refused by
  // check_vector, or a put into a failed store, yields an error and changes
  // nothing. Disk kind: appends one record at `tail`; a failed write is fatal
  // ("velkora: vector disk write failed: ...") and leaves the store unchanged.
  // The new record is readable only after `remap`.
  Status put(uint64_t id, std::vector<float> vec);

  // Forgets the vector of `id`. Disk kind: its records stay in the file until
  // `compact`.
  void remove(uint64_t id);
  // Disk kind: the ids whose records the file holds (up to `tail`) though
  // they hold no vector, which the file read from its start would bring
  // back; in increasing order. Empty after `compact`.
  std::vector<uint64_t> dropped_ids() const;
  // Disk kind: the bytes of the records no id reads any more (replaced or
  // removed vectors), which `compact` would leave out.
  uint64_t dead_bytes() const;

  // The vector of `id`, borrowed from the store: none when the id has no
  // vector or (disk kind) its record lies outside the map. One hash lookup,
  // no copy.
  std::optional<vector::VectorView> get(uint64_t id) const override {
    if (kind_ == Kind::kMemory) {
      auto it = slots_.find(id);
      if (it == slots_.end()) return std::nullopt;
      return slot_view(it->second);
    }
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    return mapped_record(it->second);
  }

  // get(id), trying first the place after `*cursor` (the place of the
  // previous look-up; start with 0): ids read in the order their vectors
  // were first stored need no map look-up. Disk kind: get(id).
  std::optional<vector::VectorView> get_next(uint64_t id, uint64_t* cursor) const {
    if (kind_ == Kind::kDisk) return get(id);
    const uint64_t guess = *cursor;
    if (guess < owners_.size() && owners_[guess] == id + 1) {
      *cursor = guess + 1;
      return slot_view(guess * dim_);
    }
    auto it = slots_.find(id);
    if (it == slots_.end()) return std::nullopt;
    *cursor = it->second / dim_ + 1;
    return slot_view(it->second);
  }

  // Memory kind: vectors sit at places 0, 1, ... of one array. How many of
  // `ids`, from the first, sit one after another from `place` on (0 for the
  // disk kind), and the first float of the vector at a place.
  size_t run_from(uint64_t place, std::span<const uint64_t> ids) const;
  const float* at_place(uint64_t place) const { return arena_.data() + place * dim_; }
  // Starts fetching the map entry that get(id) reads.
  void prefetch(uint64_t id) const override {
    if (kind_ == Kind::kMemory) {
      slots_.prefetch(id);
    } else {
      index_.prefetch(id);
    }
  }

  // Every (id, vector) pair, in no fixed order; disk kind: only the records
  // that lie inside the map (nothing while the file is not mapped).
  Range iter() const;

  // ---- Holding writes. Disk kind: after hold(), put keeps its records in
  // memory (readable as usual, at the offsets they will have in the file)
  // until release() writes them at the old tail in one write, or
  // discard_held() drops them (the caller first restores every id that
  // points at one). Nothing for the memory kind.
  void hold();
  bool holding() const { return held_base_ != kNotHeld; }
  // A failed write is fatal, as for put.
  void release();
  void discard_held();

  // What an id held before a change, for putting it back exactly.
  struct Saved {
    bool had = false;
    uint64_t offset = 0;        // disk kind: its record
    std::vector<float> vec;     // memory kind: a copy
  };
  Saved save(uint64_t id) const;
  void restore(uint64_t id, Saved saved);
  // After restoring: an empty store forgets a dimension it did not have.
  void restore_dim(uint16_t dim);

  // Disk kind: maps the file up to `tail` unless the map already covers it.
  // A failed mapping leaves the store without a map.
  void remap();

  // Every id holding a vector, in a fixed order: the order the vectors were
  // first stored in (memory kind; places freed and taken again aside), the
  // file order (disk kind).
  std::vector<uint64_t> ids_in_order() const;

  // ---- Compaction in two steps. Disk kind: write_compacted writes the
  // head of `stamp` (when given) and one record per id, in file order, to
  // `tmp` and syncs it, leaving the store as it is; it returns the new
  // file's length. Once the caller has renamed
  // `tmp` over the store's file, adopt_compacted takes the new file over
  // (the store is marked failed, see `failure`, when it cannot be opened).
  // Memory kind: nothing, length 0.
  Result<uint64_t> write_compacted(const std::filesystem::path& tmp,
                                   const std::optional<DirStamp>& stamp = std::nullopt);
  Status adopt_compacted();
  // Closes the file and a compacted one not adopted (the map stays
  // readable), for a store about to be dropped.
  void close_files();

  // Disk kind: rewrites the file with one record per id, in file order, through
  // "vectors_<field>.bin.tmp", which is synced and renamed over the file; the
  // directory is synced after the rename. Errors before the rename leave the
  // store unchanged (the temporary file is removed); a failure to reopen the
  // renamed file marks the store failed (see `failure`); an error of the
  // directory sync is returned after the store has taken over the new file.
  // Memory kind: nothing.
  Status compact();

 private:
  // A disk store of `field` under `dir` with its file opened (created when
  // missing), nothing read yet.
  static Result<VectorStore> open_disk_file(const std::filesystem::path& dir, std::string_view field);

  using SlotMap = absl::flat_hash_map<uint64_t, uint64_t>;  // id -> offset in arena_
  using IndexMap = absl::flat_hash_map<uint64_t, uint64_t>;

  vector::VectorView slot_view(uint64_t offset) const { return vector::VectorView(arena_.data() + offset, dim_); }

  uint64_t record_len() const { return kVectorRecordHeaderLen + 4 * uint64_t{dim_}; }

  // The `dim` floats of the record at `offset`, when the record lies inside
  // the map. Records start at multiples of 4, so the floats are aligned.
  std::optional<vector::VectorView> mapped_record(uint64_t offset) const {
    if (offset >= held_base_) {
      const uint64_t at = (offset - held_base_) / 4;
      if (at * 4 + record_len() > held_.size() * 4) return std::nullopt;
      return vector::VectorView(reinterpret_cast<const float*>(held_.data() + at + kVectorRecordHeaderLen / 4), dim_);
    }
    if (!map_ || !map_->contains(offset, record_len())) return std::nullopt;
    return vector::VectorView(
        reinterpret_cast<const float*>(map_->data() + offset + kVectorRecordHeaderLen), dim_);
  }

  Status put_disk(uint64_t id, std::span<const float> vec);
  // The held records as bytes.
  std::string_view held_bytes() const {
    return std::string_view(reinterpret_cast<const char*>(held_.data()), held_.size() * 4);
  }
  // Drops the hold after its records reached the file at the base.
  void end_hold_written();

  Kind kind_ = Kind::kMemory;
  uint16_t dim_ = 0;
  // Memory kind: `dim` floats per slot.
  std::vector<float, LargePageAllocator<float>> arena_;
  SlotMap slots_;
  std::vector<uint64_t> free_slots_;
  std::vector<uint64_t> owners_;  // per place: its id + 1, 0 while free
  // Disk kind.
  std::filesystem::path path_;
  File file_;
  IndexMap index_;  // id -> offset of its current record
  std::unique_ptr<MmapView> map_;
  uint64_t tail_ = 0;
  // Ids removed since the file was rewritten (and those the opening was
  // told of): a superset of the ids with records but no vector.
  absl::flat_hash_set<uint64_t> gone_;
  uint64_t start_ = 0;
  std::optional<Error> failure_;
  // Held records: they take the offsets from held_base_ on; the file ends there.
  static constexpr uint64_t kNotHeld = UINT64_MAX;
  uint64_t held_base_ = kNotHeld;
  std::vector<uint32_t> held_;  // whole records, as 32-bit words: the floats stay aligned
  // Between write_compacted and adopt_compacted: the new file's index and
  // length, and the file as it was written (held until the new one is open).
  struct Compacted {
    IndexMap index;
    uint64_t start = 0;
    uint64_t len = 0;
    File written;
  };
  std::optional<Compacted> compacted_;
};

// Iterates the pairs of one store; see VectorStore::iter.
class VectorStore::Iterator {
 public:
  using value_type = std::pair<uint64_t, vector::VectorView>;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::input_iterator_tag;
  using iterator_concept = std::forward_iterator_tag;
  using reference = value_type;

  Iterator() = default;

  value_type operator*() const {
    if (store_->kind_ == Kind::kMemory) return {mem_->first, store_->slot_view(mem_->second)};
    return {disk_->first, *store_->mapped_record(disk_->second)};
  }
  Iterator& operator++() {
    if (store_->kind_ == Kind::kMemory) {
      ++mem_;
    } else {
      ++disk_;
      skip_unmapped();
    }
    return *this;
  }
  Iterator operator++(int) {
    Iterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const Iterator& o) const {
    if (store_ == nullptr || o.store_ == nullptr) return store_ == o.store_;
    return store_->kind_ == Kind::kMemory ? mem_ == o.mem_ : disk_ == o.disk_;
  }

 private:
  friend class VectorStore;

  void skip_unmapped() {
    while (disk_ != store_->index_.end() && !store_->mapped_record(disk_->second)) ++disk_;
  }

  const VectorStore* store_ = nullptr;
  SlotMap::const_iterator mem_;
  IndexMap::const_iterator disk_;
};

// GCC cannot see that absl's iterators are set before they are copied.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
class VectorStore::Range {
 public:
  Iterator begin() const { return begin_; }
  Iterator end() const { return end_; }

 private:
  friend class VectorStore;
  Range(Iterator b, Iterator e) : begin_(b), end_(e) {}
  Iterator begin_;
  Iterator end_;
};

inline VectorStore::Range VectorStore::iter() const {
  Iterator b, e;
  b.store_ = e.store_ = this;
  if (kind_ == Kind::kMemory) {
    b.mem_ = slots_.begin();
    e.mem_ = slots_.end();
  } else {
    // Without a map nothing is listed.
    b.disk_ = map_ || !held_.empty() ? index_.begin() : index_.end();
    e.disk_ = index_.end();
    b.skip_unmapped();
  }
  return Range(b, e);
}
#pragma GCC diagnostic pop

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_VECTOR_STORE_H_
