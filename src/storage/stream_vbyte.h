// Stream-vbyte for 64-bit integers.
//
// Each value takes 1, 2, 4 or 8 bytes, chosen by a 2-bit code: 0 below 2^8,
// 1 below 2^16, 2 below 2^32, 3 otherwise. The codes of k values fill
// ceil(k / 4) control bytes, the code of value j at bits 2 * (j % 4) of byte
// j / 4 (unused bits of the last byte are 0). All control bytes come before
// the data: the values in order, each in its width, least significant byte
// first, no padding.
//
// Plain functions over bytes; no state, safe from any thread.
#ifndef VELKORA_STORAGE_STREAM_VBYTE_H_
#define VELKORA_STORAGE_STREAM_VBYTE_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkora::storage {

static_assert(std::endian::native == std::endian::little, "stream-vbyte assumes a little-endian host");

// Control bytes of k values: ceil(k / 4), without overflow for any k.
constexpr size_t svb_control_len(size_t k) { return k / 4 + (k % 4 != 0 ? 1 : 0); }

// The 2-bit code of a value and the width it selects.
constexpr unsigned svb_code(uint64_t v) {
  return static_cast<unsigned>(v > 0xFF) + static_cast<unsigned>(v > 0xFFFF) +
         static_cast<unsigned>(v > 0xFFFFFFFF);
}
constexpr size_t svb_width(unsigned code) { return size_t{1} << code; }

// Encodes k values, value j given by `value_at(j)`, into raw buffers.
// REQUIRES: `control` holds svb_control_len(k) zero bytes and `data` has room
// for 8 * k bytes (each value is written as a full word, then overlapped).
// Returns the number of data bytes the values take.
template <class ValueAt>
inline size_t svb_encode_into(size_t k, ValueAt&& value_at, uint8_t* control, uint8_t* data) {
  uint8_t* p = data;
  for (size_t j = 0; j < k; ++j) {
    const uint64_t v = value_at(j);
    const unsigned code = svb_code(v);
    control[j >> 2] |= static_cast<uint8_t>(code << (2 * (j & 3)));
    std::memcpy(p, &v, sizeof v);
    p += svb_width(code);
  }
  return static_cast<size_t>(p - data);
}

// Appends the control bytes of `values` to *control and their data bytes to
// *data.
void svb_encode(std::span<const uint64_t> values, std::string* control, std::string* data);

// Decodes k values into out[0, k) and returns the number of data bytes they
// took. Reads nothing outside `control` and `data`: none when `control` is
// shorter than svb_control_len(k) or `data` ends inside the values (out is
// then partly written). Bytes after the last value are not looked at.
// REQUIRES: out has room for k values.
std::optional<size_t> svb_decode(std::string_view control, std::string_view data, size_t k, uint64_t* out);

// As svb_decode, for delta-coded lists: out[j] = base + value 0 + ... +
// value j, with 64-bit wrap-around.
std::optional<size_t> svb_decode_delta(std::string_view control, std::string_view data, size_t k,
                                       uint64_t base, uint64_t* out);

// Decoding uses SSSE3 shuffles where the processor has them. Tests switch
// them off to check the portable loop; not thread-safe.
void svb_set_simd_for_testing(bool on);

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_STREAM_VBYTE_H_
