// Single top-level fields of a binary record, read without decoding the rest.
#ifndef VELKORA_STORAGE_VLBIN_FIELD_H_
#define VELKORA_STORAGE_VLBIN_FIELD_H_

#include <optional>
#include <string_view>

#include "storage/field_table.h"
#include "util/json.h"

namespace velkora::storage::vlbin {

// The value of the top-level field `name` of a binary record whose document
// is an object, or none: when the table does not know the name, the record's
// kind or checksum is wrong, the document is no object, the field is absent
// or its value does not decode. The pairs before the wanted one are skipped
// unbuilt; the pairs after it are not read. Nested objects are not searched.
std::optional<json::Value> get_field(std::string_view record, std::string_view name, const FieldTable& table);

}  // namespace velkora::storage::vlbin

#endif  // VELKORA_STORAGE_VLBIN_FIELD_H_
