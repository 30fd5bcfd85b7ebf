// Top-level members of a JSON object text read from its last bytes alone,
// for stored payloads too large to read whole. The bytes are walked
// backwards from the object's closing brace, keeping exact track of strings
// and nesting, so only members of the top-level object are met, and the
// first one met of a name is its last occurrence (the one a reader of the
// whole text keeps). The walk stops where the bytes can no longer tell
// (a string or a run of backslashes reaching their start); a member counts
// only when its key and value lie wholly within them.
#ifndef VELKORA_QUERY_TAIL_MEMBERS_H_
#define VELKORA_QUERY_TAIL_MEMBERS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace velkora::query {

// `tail`: the last bytes of a JSON object text, or all of it. Sets
// (*values)[i] to the member names[i] when the tail holds it, and leaves it
// empty otherwise. True when every name is settled: found, or known to be
// absent because the tail holds the whole object. False leaves the rest to
// a read of the whole text; so does text that is not a JSON object.
bool read_tail_members(std::string_view tail, std::span<const std::string> names,
                       std::vector<std::optional<json::Value>>* values);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_TAIL_MEMBERS_H_
