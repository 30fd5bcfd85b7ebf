// The JSON form of a field B-tree key and of one (key, node ids) entry:
// "Null", {"Bool":true}, {"Number":1.5}, {"Str":"x"}; an entry is
// [key, [id, ...]].
#ifndef VELKORA_CORE_FIELD_KEY_JSON_H_
#define VELKORA_CORE_FIELD_KEY_JSON_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/field_key.h"
#include "util/json_cursor.h"

namespace velkora::core {

void write_field_key(const FieldKey& key, std::string* out);
void write_btree_entry(const FieldKey& key, const std::vector<uint64_t>& ids, std::string* out);

json::JResult<FieldKey> read_field_key(json::Cursor& c);
json::JResult<std::pair<FieldKey, std::vector<uint64_t>>> read_btree_entry(json::Cursor& c);

}  // namespace velkora::core

#endif  // VELKORA_CORE_FIELD_KEY_JSON_H_
