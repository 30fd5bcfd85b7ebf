// A compressed set of unsigned 32-bit values (CRoaring), with the standard
// portable Roaring serialization and a deserializer that checks the bytes
// itself before CRoaring reads them, so damaged input gives an error value.
//
// Not thread-safe for writers; const methods may run concurrently.
#ifndef VELKORA_STORAGE_ROARING_BITMAP_H_
#define VELKORA_STORAGE_ROARING_BITMAP_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

struct roaring_bitmap_s;

namespace velkora::storage {

class RoaringBitmap {
 public:
  RoaringBitmap();
  RoaringBitmap(std::initializer_list<uint32_t> values);
  explicit RoaringBitmap(std::span<const uint32_t> values);
  ~RoaringBitmap();
  RoaringBitmap(const RoaringBitmap& other);
  RoaringBitmap& operator=(const RoaringBitmap& other);
  RoaringBitmap(RoaringBitmap&& other) noexcept;
  RoaringBitmap& operator=(RoaringBitmap&& other) noexcept;

  void add(uint32_t v);
  void add_many(std::span<const uint32_t> values);
  void remove(uint32_t v);
  // The same, telling whether the set changed.
  bool add_checked(uint32_t v);
  bool remove_checked(uint32_t v);
  // Removes every value from `lo` on.
  void remove_from(uint32_t lo);
  bool contains(uint32_t v) const;
  uint64_t cardinality() const;
  bool empty() const;
  void clear();

  // In-place intersection and union.
  RoaringBitmap& operator&=(const RoaringBitmap& other);
  RoaringBitmap& operator|=(const RoaringBitmap& other);
  // In-place difference: removes the values of `other`.
  RoaringBitmap& operator-=(const RoaringBitmap& other);
  friend RoaringBitmap operator&(const RoaringBitmap& a, const RoaringBitmap& b);
  friend RoaringBitmap operator|(const RoaringBitmap& a, const RoaringBitmap& b);
  friend bool operator==(const RoaringBitmap& a, const RoaringBitmap& b);

  // Calls fn(value) for each value in ascending order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    Iter it(*this);
    while (it.valid()) {
      fn(it.value());
      it.next();
    }
  }
  std::vector<uint32_t> to_vector() const;

  // Converts containers to runs where smaller; the set stays the same.
  void run_optimize();

  // Portable serialization: its size, appended to *out, or as a new string.
  size_t portable_size() const;
  void serialize_to(std::string* out) const;
  std::string serialize() const;

  // Reads exactly one portable serialization filling all of `bytes`.
  // Invalid data (with a text saying what is wrong) for any damage.
  static Result<RoaringBitmap> deserialize(std::string_view bytes);

  // Forward iteration in ascending order; the bitmap must outlive it and
  // stay unchanged.
  class Iter {
   public:
    explicit Iter(const RoaringBitmap& bm);
    bool valid() const { return has_value_; }
    uint32_t value() const { return value_; }
    void next();

   private:
    alignas(8) unsigned char state_[64];
    uint32_t value_ = 0;
    bool has_value_ = false;
  };

 private:
  explicit RoaringBitmap(roaring_bitmap_s* r) : r_(r) {}
  roaring_bitmap_s* r_;
};

// Checks that `bytes` are exactly one well-formed portable serialization:
// header, container count, ascending keys, cardinalities, offsets, container
// contents and sizes, all against the buffer length. Reads only `bytes`.
Status validate_portable_roaring(std::string_view bytes);

// Whether the portable serialization `bytes` holds `v`, read in place
// without decoding the set. Bounds-checked: damaged bytes answer false.
bool portable_contains(std::string_view bytes, uint32_t v);

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_ROARING_BITMAP_H_
