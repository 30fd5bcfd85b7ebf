// One result row of the query executors.
#ifndef VELKORA_CORE_HIT_H_
#define VELKORA_CORE_HIT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"

namespace velkora::core {

// A node key (empty for computed rows), an optional JSON payload, and the
// node id (0 for computed rows). Executors that write their rows straight
// to text give the payload as its compact JSON text in `payload_text`
// instead, `payload` left empty.
struct Hit {
  std::string slug;
  std::optional<json::Value> payload;
  uint64_t id = 0;
  std::optional<std::string> payload_text = std::nullopt;
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_HIT_H_
