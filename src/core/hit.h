// One result row of the query executors.
#ifndef VELKORA_CORE_HIT_H_
#define VELKORA_CORE_HIT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace velkora::core {

// A node key (empty for computed rows), an optional JSON payload, and the
// node id (0 for computed rows). Executors that write their rows straight
// to text give the payload as its compact JSON text in `payload_text`
// instead, `payload` left empty; a row of the node's `_key` alone may set
// `key_row` instead of writing it, the payload being {"_key": the key's text
// after its first "/"} (Hit::key_part).
struct Hit {
  std::string slug;
  std::optional<json::Value> payload;
  uint64_t id = 0;
  std::optional<std::string> payload_text = std::nullopt;
  bool key_row = false;

  // The key's text after its first "/" (the whole key without one).
  static std::string_view key_part(std::string_view slug) {
    const size_t slash = slug.find('/');
    return slash == std::string_view::npos ? slug : slug.substr(slash + 1);
  }
  // The compact JSON text of a key row's payload.
  static std::string key_row_text(std::string_view slug) {
    std::string text = "{\"_key\":";
    json::write_string(key_part(slug), &text);
    text.push_back('}');
    return text;
  }
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_HIT_H_
