/*
 * Makes directory stamps and converts them to and from hex text and binary heads. A salt of 0
 * stands for "none" throughout, and that one value decides the layout: stamped_head picks the
 * plain or salted magic by it, and encode_to appends or omits the last eight bytes by it. Reading
 * runs the other way, with read_stamped_head choosing the layout from the magic and passing it to
 * decode. The two directions must therefore change together.
 */
#include "storage/dir_stamp.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>

#include "util/coding.h"

namespace velkora::storage {

namespace {

// Draws again on 0, because a stamp with that salt would be written in the unsalted layout.
uint64_t random_salt() {
  for (;;) {
    uuid_t u;
    uuid_generate_random(u);
    uint64_t v;
    std::memcpy(&v, u, sizeof v);
    if (v != 0) return v;
  }
}

}  // namespace

DirStamp DirStamp::fresh() {
  DirStamp s;
  uuid_t u;
  uuid_generate_random(u);
  static_assert(sizeof(u) == 16);
  std::memcpy(s.identity.data(), u, 16);
  s.salt = random_salt();
  return s;
}

DirStamp DirStamp::next(uint64_t gen) const { return DirStamp{identity, gen, random_salt()}; }

std::string DirStamp::salt_hex() const {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(salt));
  return buf;
}

std::optional<uint64_t> DirStamp::parse_salt(std::string_view hex) {
  // Leading zeros are required, as salt_hex pads to 16 digits.
  if (hex.size() != 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : hex) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    // Upper-case digits end here too, so only the spelling salt_hex produces is accepted.
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  if (v == 0) return std::nullopt;
  return v;
}

std::string DirStamp::identity_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : identity) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<std::array<uint8_t, 16>> DirStamp::parse_identity(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; ++i) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit of a pair is the high half: "a7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string DirStamp::describe() const {
  std::string out = "directory " + identity_hex() + " generation " + std::to_string(generation);
  if (salt != 0) out += " (salt " + salt_hex() + ")";
  return out;
}

void DirStamp::encode_to(std::string* out) const {
  out->append(reinterpret_cast<const char*>(identity.data()), identity.size());
  put_u64(out, generation);
  if (salt != 0) put_u64(out, salt);
}

std::optional<DirStamp> DirStamp::decode(std::string_view bytes, bool salted) {
  // Only a minimum is checked, so bytes after the stamp are allowed and ignored.
  if (bytes.size() < (salted ? kSaltedStampLen : kStampLen)) return std::nullopt;
  DirStamp s;
  std::memcpy(s.identity.data(), bytes.data(), 16);
  s.generation = load_u64(bytes.data() + 16);
  if (salted) {
    s.salt = load_u64(bytes.data() + 24);
    // encode_to never writes a zero salt, so a salted stamp holding one is refused.
    if (s.salt == 0) return std::nullopt;
  }
  return s;
}

std::string salted_magic(std::string_view magic) {
  std::string out(magic);
  // For example, "VLPAYID1" becomes "VLPAYID2".
  if (!out.empty()) out.back() = static_cast<char>(out.back() + 1);
  return out;
}

std::string describe_owner(const std::optional<DirStamp>& stamp) {
  return stamp ? stamp->describe() : "no directory identity";
}

std::string stamped_head(std::string_view magic, const DirStamp& stamp) {
  std::string out = stamp.salt != 0 ? salted_magic(magic) : std::string(magic);
  stamp.encode_to(&out);
  return out;
}

std::optional<DirStamp> read_stamped_head(std::string_view bytes, std::string_view magic) {
  if (bytes.size() < magic.size()) return std::nullopt;
  const std::string_view head = bytes.substr(0, magic.size());
  if (head == magic) return DirStamp::decode(bytes.substr(magic.size()));
  if (head == salted_magic(magic)) return DirStamp::decode(bytes.substr(magic.size()), true);
  return std::nullopt;
}

size_t stamped_head_len(std::string_view bytes, std::string_view magic) {
  const std::optional<DirStamp> found = read_stamped_head(bytes, magic);
  // A decoded salt is nonzero exactly when the magic was salted, so the length computed from the
  // stamp matches the bytes read: with an 8-byte magic, 32 or 40.
  return found ? stamped_head_len(magic, *found) : 0;
}

size_t stamped_head_len(std::string_view magic, const DirStamp& stamp) { return magic.size() + stamp.encoded_len(); }

}  // namespace velkora::storage
