// One result row of the query executors.
#ifndef VELKORA_CORE_HIT_H_
#define VELKORA_CORE_HIT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"

namespace velkora::core {

// A node key (empty for computed rows), an optional JSON payload, and the
// node id (0 for computed rows). `text`, when set, is the payload's compact
// JSON text standing in for `payload` (which is then absent): rows handed
// on as stored text rather than built.
struct Hit {
  std::string slug;
  std::optional<json::Value> payload;
  uint64_t id = 0;
  std::optional<std::string> text = std::nullopt;
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_HIT_H_
