// Result rows of a lone `_key` item, held compactly.
#ifndef VELKORA_QUERY_KEY_ROWS_H_
#define VELKORA_QUERY_KEY_ROWS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::query {

// Rows of a lone `_key` item, held compactly: the node keys one after
// another in `text`, key i ending at ends[i]. Each row's payload is
// {"_key": the key's text after its first "/"} (core::Hit::key_row_text).
struct KeyRows {
  std::string text;
  std::vector<size_t> ends;

  std::string_view key(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
};

}  // namespace velkora::query

#endif  // VELKORA_QUERY_KEY_ROWS_H_
