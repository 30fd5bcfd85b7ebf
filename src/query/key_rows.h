// Result rows of a lone `_key` item, held compactly.
#ifndef VELKORA_QUERY_KEY_ROWS_H_
#define VELKORA_QUERY_KEY_ROWS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace velkora::query {

// Rows of a lone `_key` item, held compactly: the node keys one after
// another in `text`, key i ending at ends[i]. Each row's payload is
// {"_key": the key's text after its first "/"} (payload_text).
struct KeyRows {
  std::string text;
  std::vector<size_t> ends;

  std::string_view key(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }

  // The compact JSON text of the payload of the row of `key`.
  static std::string payload_text(std::string_view key) {
    const size_t slash = key.find('/');
    std::string text = "{\"_key\":";
    json::write_string(slash == std::string_view::npos ? key : key.substr(slash + 1), &text);
    text.push_back('}');
    return text;
  }
};

}  // namespace velkora::query

#endif  // VELKORA_QUERY_KEY_ROWS_H_
