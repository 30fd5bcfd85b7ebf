// One result row of the query executors.
#ifndef VELKORA_CORE_HIT_H_
#define VELKORA_CORE_HIT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace velkora::core {

// Rows written as compact JSON text one after another into one block: row
// i is text[ends[i - 1], ends[i]) (from 0 for the first).
struct HitTexts {
  std::string text;
  std::vector<size_t> ends;

  size_t size() const { return ends.size(); }
  // Ends the row written since the last one ended.
  void end_row() { ends.push_back(text.size()); }
  std::string_view row(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
};

// A node key (empty for computed rows), an optional JSON payload, and the
// node id (0 for computed rows). Executors that write their rows straight
// to text give the payload as its compact JSON text instead, `payload` left
// empty: in `payload_text`, or as row `text_row` of a block the rows of one
// result share (`text_block`).
struct Hit {
  std::string slug;
  std::optional<json::Value> payload;
  uint64_t id = 0;
  std::optional<std::string> payload_text = std::nullopt;
  std::shared_ptr<const HitTexts> text_block = nullptr;
  size_t text_row = 0;

  // The row's text, when it was written as text.
  std::optional<std::string_view> text() const {
    if (payload_text) return std::string_view(*payload_text);
    if (text_block) return text_block->row(text_row);
    return std::nullopt;
  }
  // Drops the text, in either form.
  void drop_text() {
    payload_text.reset();
    text_block.reset();
  }
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_HIT_H_
