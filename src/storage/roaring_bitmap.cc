/*
 * Holds a CRoaring bitmap as an owning value type and adds two readers of its own for the portable
 * serialization. Deserializing first walks every section and container of the bytes and passes
 * them to CRoaring only if the walk succeeds. The membership query decodes nothing: it goes from
 * the headers straight to one container and searches there. Both readers parse the same sequence
 * of cookie, run flags, key and cardinality headers, optional offsets and containers, so a layout
 * rule changed in one must change in the other.
 */
#include "storage/roaring_bitmap.h"

#include <roaring/roaring.h>

#include <bit>
#include <new>
#include <utility>

#include "util/coding.h"

namespace velkora::storage {

namespace {

// Portable format constants.
constexpr uint32_t kCookieNoRun = 12346;
constexpr uint32_t kCookieRun = 12347;
constexpr uint32_t kNoOffsetThreshold = 4;
// The largest cardinality stored as an array. 4096 two-byte values take 8192 bytes, the size of a
// bitset, so beyond it the bitset is the smaller form.
constexpr uint32_t kMaxArrayCard = 4096;
constexpr size_t kBitsetBytes = 8192;

roaring_bitmap_t* checked(roaring_bitmap_t* r) {
  if (r == nullptr) throw std::bad_alloc();
  return r;
}

Error bad(std::string what) { return Error::invalid_data("invalid roaring bitmap: " + std::move(what)); }

// Checks one container at bytes[pos, ...) and returns the position after it.
Result<size_t> check_container(std::string_view bytes, size_t pos, bool is_run, uint32_t card, size_t index) {
  // Callers pass a `pos` no larger than the buffer, so this cannot wrap.
  const size_t left = bytes.size() - pos;
  const char* p = bytes.data() + pos;
  // Only a failure spells out where it is.
  auto fail = [index](const char* what) { return bad(what + (" in container " + std::to_string(index))); };
  if (is_run) {
    if (left < 2) return fail("run count past the end");
    const uint32_t nruns = load_u16(p);
    if (left - 2 < size_t{nruns} * 4) return fail("runs past the end");
    uint64_t total = 0;
    // Starting at -1 lets the first run begin at 0.
    int64_t prev_end = -1;
    for (uint32_t i = 0; i < nruns; ++i) {
      const uint32_t start = load_u16(p + 2 + 4 * i);
      const uint32_t len = load_u16(p + 4 + 4 * i);
      // The stored length is one less than the number of values: start 10 with length 4 covers 10
      // to 14, five values. The sum is therefore the last value itself and may be 0xFFFF.
      if (start + len > 0xFFFF) return fail("run past the container's range");
      if (static_cast<int64_t>(start) <= prev_end) return fail("runs out of order");
      prev_end = start + len;
      total += len + 1;
    }
    // The header's cardinality is at least 1, so a run container with no runs fails here too.
    if (total != card) return fail("run cardinality mismatch");
    return pos + 2 + size_t{nruns} * 4;
  }
  // Without a run flag nothing in the container tells its form; the cardinality alone decides
  // between bitset and array.
  if (card > kMaxArrayCard) {
    if (left < kBitsetBytes) return fail("bitset past the end");
    uint64_t total = 0;
    for (size_t i = 0; i < kBitsetBytes; i += 8) total += std::popcount(load_u64(p + i));
    if (total != card) return fail("bitset cardinality mismatch");
    return pos + kBitsetBytes;
  }
  if (left / 2 < card) return fail("array past the end");
  for (uint32_t i = 1; i < card; ++i) {
    // Strictly ascending, so duplicates are refused as well; the binary search in
    // portable_contains depends on this order.
    if (load_u16(p + 2 * i) <= load_u16(p + 2 * (i - 1))) return fail("array values out of order");
  }
  return pos + size_t{card} * 2;
}

}  // namespace

// Walks the buffer once, front to back. Each section is measured against the bytes left before
// `pos` moves past it, which keeps every later `bytes.size() - pos` from wrapping.
Status validate_portable_roaring(std::string_view bytes) {
  if (bytes.size() < 4) return bad("header past the end");
  const uint32_t cookie = load_u32(bytes.data());
  size_t pos = 4;
  uint32_t count;
  bool has_runs;
  if (cookie == kCookieNoRun) {
    if (bytes.size() < 8) return bad("container count past the end");
    count = load_u32(bytes.data() + 4);
    // Keys are the high 16 bits of the values, so there can be no more than 65,536 distinct ones.
    if (count > 65536) return bad("too many containers");
    pos = 8;
    has_runs = false;
  } else if ((cookie & 0xFFFF) == kCookieRun) {
    // The high half holds the count less one: cookie 0x0002303B has 0x303B (12347) below and 2
    // above, giving 3 containers. The result lies between 1 and 65,536 and needs no limit check.
    count = (cookie >> 16) + 1;
    has_runs = true;
  } else {
    return bad("unknown cookie");
  }
  const char* run_flags = bytes.data() + pos;
  if (has_runs) {
    // One bit per container, rounded up to whole bytes: 9 containers take 2.
    const size_t flag_bytes = (size_t{count} + 7) / 8;
    if (bytes.size() - pos < flag_bytes) return bad("run flags past the end");
    pos += flag_bytes;
  }
  if ((bytes.size() - pos) / 4 < count) return bad("container headers past the end");
  const char* headers = bytes.data() + pos;
  pos += size_t{count} * 4;
  const bool has_offsets = !has_runs || count >= kNoOffsetThreshold;
  const char* offsets = bytes.data() + pos;
  if (has_offsets) {
    if ((bytes.size() - pos) / 4 < count) return bad("container offsets past the end");
    pos += size_t{count} * 4;
  }
  int64_t prev_key = -1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t key = load_u16(headers + 4 * i);
    // Stored less one, so that a full container of 65,536 values fits in 16 bits.
    const uint32_t card = uint32_t{load_u16(headers + 4 * i + 2)} + 1;
    if (static_cast<int64_t>(key) <= prev_key) return bad("container keys out of order");
    prev_key = key;
    // Offsets count from the start of the buffer. Requiring equality with the running position
    // rules out gaps and overlaps between containers.
    if (has_offsets && load_u32(offsets + 4 * i) != pos) return bad("container offset mismatch");
    const bool is_run = has_runs && ((static_cast<uint8_t>(run_flags[i / 8]) >> (i % 8)) & 1);
    VK_ASSIGN_OR_RETURN(pos, check_container(bytes, pos, is_run, card, i));
  }
  // An empty set passes with exactly 8 bytes: the cookie without runs and a count of 0.
  if (pos != bytes.size()) return bad("trailing bytes");
  return {};
}

// Splits `v` into a high half that selects the container and a low half looked up inside it;
// 131077 gives key 2 and low 5. Only bounds are checked here: the searches rely on the ascending
// order that validate_portable_roaring establishes.
bool portable_contains(std::string_view bytes, uint32_t v) {
  if (bytes.size() < 4) return false;
  const uint32_t cookie = load_u32(bytes.data());
  size_t pos = 4;
  uint32_t count;
  bool has_runs;
  if (cookie == kCookieNoRun) {
    if (bytes.size() < 8) return false;
    count = load_u32(bytes.data() + 4);
    if (count > 65536) return false;
    pos = 8;
    has_runs = false;
  } else if ((cookie & 0xFFFF) == kCookieRun) {
    count = (cookie >> 16) + 1;
    has_runs = true;
  } else {
    return false;
  }
  const char* run_flags = bytes.data() + pos;
  if (has_runs) {
    const size_t flag_bytes = (size_t{count} + 7) / 8;
    if (bytes.size() - pos < flag_bytes) return false;
    pos += flag_bytes;
  }
  if ((bytes.size() - pos) / 4 < count) return false;
  const char* headers = bytes.data() + pos;
  pos += size_t{count} * 4;
  // The container of the high half, by its key.
  const uint32_t key = v >> 16;
  // Lower bound: `lo` ends at the first key not below the wanted one, or at `count` when there is
  // none.
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (load_u16(headers + 4 * mid) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == count || load_u16(headers + 4 * lo) != key) return false;
  const size_t index = lo;
  auto is_run = [&](size_t i) { return has_runs && ((static_cast<uint8_t>(run_flags[i / 8]) >> (i % 8)) & 1); };
  auto card = [&](size_t i) { return uint32_t{load_u16(headers + 4 * i + 2)} + 1; };
  size_t at = pos;
  if (!has_runs || count >= kNoOffsetThreshold) {
    if ((bytes.size() - pos) / 4 < count) return false;
    at = load_u32(bytes.data() + pos + 4 * index);
  } else {
    // Fewer than four containers and no offsets: the sizes of those before.
    for (size_t i = 0; i < index; ++i) {
      if (is_run(i)) {
        // `at` may already lie past the end after adding an earlier container's size, so it is
        // compared before the subtraction, which would otherwise wrap.
        if (bytes.size() < at || bytes.size() - at < 2) return false;
        at += 2 + size_t{load_u16(bytes.data() + at)} * 4;
      } else {
        at += card(i) > kMaxArrayCard ? kBitsetBytes : size_t{card(i)} * 2;
      }
    }
  }
  if (at > bytes.size()) return false;
  const char* p = bytes.data() + at;
  const size_t left = bytes.size() - at;
  const uint32_t low = v & 0xFFFF;
  if (is_run(index)) {
    if (left < 2) return false;
    const uint32_t runs = load_u16(p);
    if ((left - 2) / 4 < runs) return false;
    // The last run starting at or before `low`.
    size_t a = 0, b = runs;
    // Ends with `a` as the number of runs starting at or before `low`, so the candidate is run `a
    // - 1`, and 0 means `low` precedes them all.
    while (a < b) {
      const size_t mid = (a + b) / 2;
      if (load_u16(p + 2 + 4 * mid) <= low) {
        a = mid + 1;
      } else {
        b = mid;
      }
    }
    // With start 10 and length 4, low 14 gives 4 <= 4 and is held, while 15 gives 5 and is not.
    return a != 0 && low - load_u16(p + 2 + 4 * (a - 1)) <= load_u16(p + 4 + 4 * (a - 1));
  }
  if (card(index) > kMaxArrayCard) {
    if (left < kBitsetBytes) return false;
    // Bits count from the lowest of each byte: low 13 is bit 5 of byte 1.
    return (static_cast<uint8_t>(p[low / 8]) >> (low % 8)) & 1;
  }
  const uint32_t n = card(index);
  if (left / 2 < n) return false;
  size_t a = 0, b = n;
  while (a < b) {
    const size_t mid = (a + b) / 2;
    if (load_u16(p + 2 * mid) < low) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  return a < n && load_u16(p + 2 * a) == low;
}

RoaringBitmap::RoaringBitmap() : r_(checked(roaring_bitmap_create())) {}

RoaringBitmap::RoaringBitmap(std::initializer_list<uint32_t> values) : RoaringBitmap() {
  add_many(std::span<const uint32_t>(values.begin(), values.size()));
}

RoaringBitmap::RoaringBitmap(std::span<const uint32_t> values) : RoaringBitmap() { add_many(values); }

RoaringBitmap::~RoaringBitmap() {
  if (r_ != nullptr) roaring_bitmap_free(r_);
}

RoaringBitmap::RoaringBitmap(const RoaringBitmap& other) : r_(checked(roaring_bitmap_copy(other.r_))) {}

RoaringBitmap& RoaringBitmap::operator=(const RoaringBitmap& other) {
  if (this != &other) {
    // Copied before the old bitmap is freed, so a failed allocation throws with this object
    // unchanged.
    roaring_bitmap_t* copy = checked(roaring_bitmap_copy(other.r_));
    roaring_bitmap_free(r_);
    r_ = copy;
  }
  return *this;
}

// A moved-from bitmap is empty and still usable.
RoaringBitmap::RoaringBitmap(RoaringBitmap&& other) noexcept : r_(std::exchange(other.r_, nullptr)) {
  other.r_ = roaring_bitmap_create();
}

// Swaps rather than frees: `other` is left with this bitmap's former values and releases them when
// it is destroyed.
RoaringBitmap& RoaringBitmap::operator=(RoaringBitmap&& other) noexcept {
  std::swap(r_, other.r_);
  return *this;
}

void RoaringBitmap::add(uint32_t v) { roaring_bitmap_add(r_, v); }

void RoaringBitmap::add_many(std::span<const uint32_t> values) {
  if (!values.empty()) roaring_bitmap_add_many(r_, values.size(), values.data());
}

void RoaringBitmap::remove(uint32_t v) { roaring_bitmap_remove(r_, v); }

bool RoaringBitmap::add_checked(uint32_t v) { return roaring_bitmap_add_checked(r_, v); }

bool RoaringBitmap::remove_checked(uint32_t v) { return roaring_bitmap_remove_checked(r_, v); }

// The end of the range is exclusive, so it must be 2^32, which needs 64 bits, for 0xFFFFFFFF to be
// removed too.
void RoaringBitmap::remove_from(uint32_t lo) { roaring_bitmap_remove_range(r_, lo, uint64_t{1} << 32); }

bool RoaringBitmap::contains(uint32_t v) const { return roaring_bitmap_contains(r_, v); }

uint64_t RoaringBitmap::cardinality() const { return roaring_bitmap_get_cardinality(r_); }

bool RoaringBitmap::empty() const { return roaring_bitmap_is_empty(r_); }

void RoaringBitmap::clear() { roaring_bitmap_clear(r_); }

RoaringBitmap& RoaringBitmap::operator&=(const RoaringBitmap& other) {
  roaring_bitmap_and_inplace(r_, other.r_);
  return *this;
}

RoaringBitmap& RoaringBitmap::operator|=(const RoaringBitmap& other) {
  roaring_bitmap_or_inplace(r_, other.r_);
  return *this;
}

RoaringBitmap& RoaringBitmap::operator-=(const RoaringBitmap& other) {
  roaring_bitmap_andnot_inplace(r_, other.r_);
  return *this;
}

RoaringBitmap operator&(const RoaringBitmap& a, const RoaringBitmap& b) {
  return RoaringBitmap(checked(roaring_bitmap_and(a.r_, b.r_)));
}

RoaringBitmap operator|(const RoaringBitmap& a, const RoaringBitmap& b) {
  return RoaringBitmap(checked(roaring_bitmap_or(a.r_, b.r_)));
}

bool operator==(const RoaringBitmap& a, const RoaringBitmap& b) { return roaring_bitmap_equals(a.r_, b.r_); }

std::vector<uint32_t> RoaringBitmap::to_vector() const {
  std::vector<uint32_t> out(cardinality());
  // The library writes one value per member without being given the vector's size, so `out` must
  // already have the full cardinality.
  if (!out.empty()) roaring_bitmap_to_uint32_array(r_, out.data());
  return out;
}

void RoaringBitmap::run_optimize() { roaring_bitmap_run_optimize(r_); }

size_t RoaringBitmap::portable_size() const { return roaring_bitmap_portable_size_in_bytes(r_); }

void RoaringBitmap::serialize_to(std::string* out) const {
  const size_t n = portable_size();
  const size_t start = out->size();
  out->resize(start + n);
  roaring_bitmap_portable_serialize(r_, out->data() + start);
}

std::string RoaringBitmap::serialize() const {
  std::string out;
  serialize_to(&out);
  return out;
}

// The check has to come first, since its errors name the damage, whereas the decoder only returns
// null. On success the new object takes ownership of `r`.
Result<RoaringBitmap> RoaringBitmap::deserialize(std::string_view bytes) {
  VK_RETURN_IF_ERROR(validate_portable_roaring(bytes));
  roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(bytes.data(), bytes.size());
  if (r == nullptr) return bad("rejected by the decoder");
  return RoaringBitmap(r);
}

// The header keeps the iterator in a raw 64-byte buffer so that it need not include CRoaring. This
// stops the build if the library's struct no longer fits.
static_assert(sizeof(roaring_uint32_iterator_t) <= 64 && alignof(roaring_uint32_iterator_t) <= 8);

RoaringBitmap::Iter::Iter(const RoaringBitmap& bm) {
  // Built in place in `state_`. The struct is plain C data, so no destructor has to run for it.
  auto* it = new (state_) roaring_uint32_iterator_t;
  roaring_init_iterator(bm.r_, it);
  // Copied out so that the inline accessors in the header work without the library's type.
  has_value_ = it->has_value;
  value_ = it->current_value;
}

void RoaringBitmap::Iter::next() {
  auto* it = std::launder(reinterpret_cast<roaring_uint32_iterator_t*>(state_));
  // Once this gives false the iteration is over and `value_` no longer stands for a member.
  has_value_ = roaring_advance_uint32_iterator(it);
  value_ = it->current_value;
}

}  // namespace velkora::storage
