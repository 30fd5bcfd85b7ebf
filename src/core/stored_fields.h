// Strings of a document by dotted path, for the text index builders.
#ifndef VELKORA_CORE_STORED_FIELDS_H_
#define VELKORA_CORE_STORED_FIELDS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "util/json.h"

namespace velkora::core {

// Path -> (node id, text) pairs, in the order they were added.
using StringFields = absl::flat_hash_map<std::string, std::vector<std::pair<uint64_t, std::string>>>;

// Adds every string inside `value` under its path: a top-level key is its
// own path, a member of an object at p is p.key, an element of an array at
// p is p[i]; a string at the very top is filed under "<root>".
void extract_string_fields(const json::Value& value, const std::string& path, StringFields& out, uint64_t id);

}  // namespace velkora::core

#endif  // VELKORA_CORE_STORED_FIELDS_H_
