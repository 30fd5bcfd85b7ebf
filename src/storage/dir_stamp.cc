#include "storage/dir_stamp.h"

#include <uuid/uuid.h>

#include <cstring>

#include "util/coding.h"

namespace velkora::storage {

DirStamp DirStamp::fresh() {
  DirStamp s;
  uuid_t u;
  uuid_generate_random(u);
  static_assert(sizeof(u) == 16);
  std::memcpy(s.identity.data(), u, 16);
  return s;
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
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string DirStamp::describe() const {
  return "directory " + identity_hex() + " generation " + std::to_string(generation);
}

void DirStamp::encode_to(std::string* out) const {
  out->append(reinterpret_cast<const char*>(identity.data()), identity.size());
  put_u64(out, generation);
}

std::optional<DirStamp> DirStamp::decode(std::string_view bytes) {
  if (bytes.size() < kStampLen) return std::nullopt;
  DirStamp s;
  std::memcpy(s.identity.data(), bytes.data(), 16);
  s.generation = load_u64(bytes.data() + 16);
  return s;
}

std::string describe_owner(const std::optional<DirStamp>& stamp) {
  return stamp ? stamp->describe() : "no directory identity";
}

std::string stamped_head(std::string_view magic, const DirStamp& stamp) {
  std::string out(magic);
  stamp.encode_to(&out);
  return out;
}

std::optional<DirStamp> read_stamped_head(std::string_view bytes, std::string_view magic) {
  if (bytes.size() < magic.size() + kStampLen || bytes.substr(0, magic.size()) != magic) return std::nullopt;
  return DirStamp::decode(bytes.substr(magic.size()));
}

}  // namespace velkora::storage
