// Reading and setting top-level members of raw JSON object text without
// parsing the whole document. Values are delimited by a small scanner; only
// members at the top level of the object are ever matched, so a nested
// member of the same name is never read or changed.
#ifndef VELKORA_QUERY_RAW_JSON_H_
#define VELKORA_QUERY_RAW_JSON_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "util/json.h"

namespace velkora::query {

// Replaces the value of the top-level member `key` (its last occurrence) by
// `value` (JSON text inserted verbatim), or inserts `"key":value` before the
// last '}' when there is no such member. None when the text has no closing
// brace or the old value cannot be delimited.
std::optional<std::string> splice_json_field(std::string_view text, std::string_view key,
                                             std::string_view value);

// The splices of `members` (key, JSON value text), made in order by
// splice_json_field, in one pass into `*out`: each name's last value
// replaces that of its member, and the names no member has are added at
// the end in the order first named. Costs the text's length and the
// members' number, however many they are. False when the text is no object
// closed by its last '}', or the value of a member named cannot be
// delimited (`*out` is then unspecified): the splices are then to be made
// one by one.
bool splice_json_fields(std::string_view text, std::span<const std::pair<std::string_view, std::string_view>> members,
                        std::string* out);

// The same members prepared once for the texts of many rows: the names in
// the order first named with their last values, how they are looked up,
// and their escaped forms.
class MemberSplices {
 public:
  explicit MemberSplices(std::span<const std::pair<std::string_view, std::string_view>> members);
  // splice_json_fields(text, members, out).
  bool apply(std::string_view text, std::string* out) const;

 private:
  size_t index_of(std::string_view key) const;

  std::vector<std::string_view> keys_;
  std::vector<std::string_view> values_;
  std::vector<std::string_view> escaped_;  // the keys as written, without quotes
  std::vector<std::string> escapes_;       // those that hold escapes
  // By name, once there are many; the lengths of the names (63: that or
  // longer), which most members of a text do not have.
  absl::flat_hash_map<std::string_view, size_t> index_;
  uint64_t lengths_ = 0;
};

// The top-level members named in `names` that can be read from `text`: an
// object mapping each found name to its value. Never fails; a name whose
// member is missing or whose value does not parse is absent.
json::Value extract_fields_by_search(std::string_view text, std::span<const std::string> names);
json::Value extract_fields_by_search(std::string_view text, std::span<const std::string_view> names);

// One member's value, as above; none when absent or unreadable.
std::optional<json::Value> extract_field_by_search(std::string_view text, std::string_view name);

// The extent of the JSON value starting at `pos`: its length, or none when
// it cannot be delimited (unterminated string or bracket, bad literal, an
// unexpected first byte).
std::optional<size_t> json_value_extent(std::string_view text, size_t pos);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_RAW_JSON_H_
