/*
 * Makes UUID text with libuuid, from random bytes or from a namespace and name. A source installed
 * for tests is shared process-wide and takes the place of libuuid's generator in uuid_v4.
 */
#include "scalar/uuid_funcs.h"

#include <utility>

#include <uuid/uuid.h>

namespace velkora::scalar {
namespace {

std::function<void(uint8_t out[16])>& installed_source() {
  static std::function<void(uint8_t out[16])> source;
  return source;
}

std::string unparse(const uuid_t u) {
  char text[UUID_STR_LEN];
  uuid_unparse_lower(u, text);
  // UUID_STR_LEN counts the terminating null, which is left out of the string.
  return std::string(text, UUID_STR_LEN - 1);
}

}  // namespace

std::string uuid_v4() {
  uuid_t u;
  if (const auto& source = installed_source()) {
    source(u);
    u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
    u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  } else {
    uuid_generate_random(u);
  }
  return unparse(u);
}

std::string uuid_v5(std::string_view ns, std::string_view name) {
  uuid_t space;
  // The range form takes an end pointer, so ns needs no terminating null.
  if (uuid_parse_range(ns.data(), ns.data() + ns.size(), space) != 0) {
    uuid_copy(space, *uuid_get_template("dns"));
  }
  uuid_t u;
  uuid_generate_sha1(u, space, name.data(), name.size());
  return unparse(u);
}

void set_uuid_random_for_testing(std::function<void(uint8_t out[16])> source) {
  installed_source() = std::move(source);
}

}  // namespace velkora::scalar
