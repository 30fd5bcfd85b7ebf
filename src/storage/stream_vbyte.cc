#include "storage/stream_vbyte.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#define VK_SVB_SSSE3 1
#else
#define VK_SVB_SSSE3 0
#endif

namespace velkora::storage {

namespace {

constexpr uint64_t kMask[4] = {0xFF, 0xFFFF, 0xFFFFFFFF, ~uint64_t{0}};

// Where the values of a group of four start, relative to the group's first
// data byte, and how many data bytes the group takes, by control byte.
struct GroupShape {
  uint8_t off1, off2, off3, len;
};

constexpr std::array<GroupShape, 256> make_shapes() {
  std::array<GroupShape, 256> shapes{};
  for (unsigned c = 0; c < 256; ++c) {
    const unsigned w0 = 1u << (c & 3), w1 = 1u << ((c >> 2) & 3);
    const unsigned w2 = 1u << ((c >> 4) & 3), w3 = 1u << (c >> 6);
    shapes[c] = {static_cast<uint8_t>(w0), static_cast<uint8_t>(w0 + w1), static_cast<uint8_t>(w0 + w1 + w2),
                 static_cast<uint8_t>(w0 + w1 + w2 + w3)};
  }
  return shapes;
}

constexpr std::array<GroupShape, 256> kShapes = make_shapes();

// A group reads at most 3 * 8 + 8 bytes from its start.
constexpr size_t kGroupSlack = 32;

inline uint64_t load_word(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reads exactly `width` bytes (1, 2, 4 or 8).
inline uint64_t load_width(const uint8_t* p, size_t width) {
  switch (width) {
    case 1:
      return p[0];
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default:
      return load_word(p);
  }
}

// How far the whole-group loop got.
struct Progress {
  size_t groups;
  size_t pos;
  uint64_t acc;
};

// Whole groups while a full group's slack remains: every value is loaded as
// one unaligned word and masked to its width, with no branch on it.
template <bool kDelta>
Progress groups_scalar(const uint8_t* control, size_t groups, const uint8_t* data, size_t data_len, uint64_t acc,
                       uint64_t* out) {
  size_t g = 0, pos = 0;
  for (; g < groups && data_len - pos >= kGroupSlack; ++g) {
    const unsigned c = control[g];
    const GroupShape s = kShapes[c];
    const uint8_t* p = data + pos;
    uint64_t v0 = load_word(p) & kMask[c & 3];
    uint64_t v1 = load_word(p + s.off1) & kMask[(c >> 2) & 3];
    uint64_t v2 = load_word(p + s.off2) & kMask[(c >> 4) & 3];
    uint64_t v3 = load_word(p + s.off3) & kMask[c >> 6];
    if constexpr (kDelta) {
      v0 += acc;
      v1 += v0;
      v2 += v1;
      v3 += v2;
      acc = v3;
    }
    out[0] = v0;
    out[1] = v1;
    out[2] = v2;
    out[3] = v3;
    out += 4;
    pos += s.len;
  }
  return {g, pos, acc};
}

#if VK_SVB_SSSE3
// Byte shuffles that spread two values packed at the start of 16 bytes into
// two 64-bit lanes, by their pair of codes (first value in the low bits).
struct alignas(16) PairShuffle {
  uint8_t bytes[16];
};

constexpr std::array<PairShuffle, 16> make_pair_shuffles() {
  std::array<PairShuffle, 16> shuffles{};
  for (unsigned pair = 0; pair < 16; ++pair) {
    const unsigned wa = 1u << (pair & 3), wb = 1u << (pair >> 2);
    for (unsigned i = 0; i < 8; ++i) {
      shuffles[pair].bytes[i] = static_cast<uint8_t>(i < wa ? i : 0x80);
      shuffles[pair].bytes[8 + i] = static_cast<uint8_t>(i < wb ? wa + i : 0x80);
    }
  }
  return shuffles;
}

constexpr std::array<PairShuffle, 16> kPairShuffles = make_pair_shuffles();

// As groups_scalar, two values per shuffle. Values 0 and 1 of a group lie in
// its first 16 bytes, values 2 and 3 in the 16 bytes from the third value.
template <bool kDelta>
__attribute__((target("ssse3"))) Progress groups_ssse3(const uint8_t* control, size_t groups, const uint8_t* data,
                                                       size_t data_len, uint64_t acc, uint64_t* out) {
  size_t g = 0, pos = 0;
  __m128i sums = _mm_set1_epi64x(static_cast<long long>(acc));
  for (; g < groups && data_len - pos >= kGroupSlack; ++g) {
    const unsigned c = control[g];
    const GroupShape s = kShapes[c];
    const uint8_t* p = data + pos;
    __m128i lo = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                  _mm_load_si128(reinterpret_cast<const __m128i*>(kPairShuffles[c & 15].bytes)));
    __m128i hi = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s.off2)),
                                  _mm_load_si128(reinterpret_cast<const __m128i*>(kPairShuffles[c >> 4].bytes)));
    if constexpr (kDelta) {
      // Sums within the group first, so that only one add per group waits
      // on the previous group.
      lo = _mm_add_epi64(lo, _mm_slli_si128(lo, 8));
      hi = _mm_add_epi64(hi, _mm_slli_si128(hi, 8));
      hi = _mm_add_epi64(hi, _mm_unpackhi_epi64(lo, lo));
      lo = _mm_add_epi64(lo, sums);
      hi = _mm_add_epi64(hi, sums);
      sums = _mm_unpackhi_epi64(hi, hi);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2), hi);
    out += 4;
    pos += s.len;
  }
  return {g, pos, kDelta ? static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) : acc};
}

bool detect_ssse3() {
  __builtin_cpu_init();  // may run before the runtime's own initialiser
  return __builtin_cpu_supports("ssse3");
}

bool use_ssse3 = detect_ssse3();
#endif

template <bool kDelta>
std::optional<size_t> decode(std::string_view control_bytes, std::string_view data_bytes, size_t k,
                             uint64_t acc, uint64_t* out) {
  if (control_bytes.size() < svb_control_len(k)) return std::nullopt;
  const auto* control = reinterpret_cast<const uint8_t*>(control_bytes.data());
  const auto* data = reinterpret_cast<const uint8_t*>(data_bytes.data());
  const size_t data_len = data_bytes.size();

#if VK_SVB_SSSE3
  const Progress done = use_ssse3 ? groups_ssse3<kDelta>(control, k / 4, data, data_len, acc, out)
                                  : groups_scalar<kDelta>(control, k / 4, data, data_len, acc, out);
#else
  const Progress done = groups_scalar<kDelta>(control, k / 4, data, data_len, acc, out);
#endif
  size_t pos = done.pos;
  acc = done.acc;

  // The rest, near the end of the data: one checked value at a time.
  for (size_t j = done.groups * 4; j < k; ++j) {
    const unsigned code = (control[j >> 2] >> (2 * (j & 3))) & 3;
    const size_t width = svb_width(code);
    if (data_len - pos < width) return std::nullopt;
    uint64_t v = load_width(data + pos, width);
    pos += width;
    if constexpr (kDelta) {
      v += acc;
      acc = v;
    }
    out[j] = v;
  }
  return pos;
}

}  // namespace

void svb_encode(std::span<const uint64_t> values, std::string* control, std::string* data) {
  const size_t k = values.size();
  const size_t control_start = control->size();
  const size_t data_start = data->size();
  control->resize(control_start + svb_control_len(k));
  data->resize(data_start + 8 * k);
  const size_t used =
      svb_encode_into(k, [&](size_t j) { return values[j]; },
                      reinterpret_cast<uint8_t*>(control->data() + control_start),
                      reinterpret_cast<uint8_t*>(data->data() + data_start));
  data->resize(data_start + used);
}

void svb_set_simd_for_testing(bool on) {
#if VK_SVB_SSSE3
  use_ssse3 = on && detect_ssse3();
#else
  (void)on;
#endif
}

std::optional<size_t> svb_decode(std::string_view control, std::string_view data, size_t k, uint64_t* out) {
  return decode<false>(control, data, k, 0, out);
}

std::optional<size_t> svb_decode_delta(std::string_view control, std::string_view data, size_t k,
                                       uint64_t base, uint64_t* out) {
  return decode<true>(control, data, k, base, out);
}

}  // namespace velkora::storage
