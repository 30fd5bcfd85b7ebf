// The compact JSON text of a stored payload text, written straight from its
// bytes: what printing the parsed payload gives (members in ascending key
// order, numbers in the writer's form), without building the value. Rows
// whose text cannot be vouched for this way are built as values instead.
#ifndef VELKORA_QUERY_STORED_TEXT_H_
#define VELKORA_QUERY_STORED_TEXT_H_

#include <string>
#include <string_view>

#include "storage/field_table.h"

namespace velkora::query {

// Appends to `*out` the compact text json::write gives for the value that
// `text` (one JSON value, blanks around it allowed) parses to. False, with
// `*out` in an unspecified state, when the text holds something this does
// not handle: an escaped string or key, a repeated key, a number outside
// the integer ranges or that does not convert cleanly, damage of any kind,
// or deep nesting.
bool canonical_json_text(std::string_view text, std::string* out);

// The same for a binary record (storage/vlbin.h) over `table`: appends the
// compact text of the document it decodes to. False when it does not decode
// (with the decoder's checks: checksum, UTF-8, finite floats, known field
// ids) or holds a repeated or unordered key.
bool canonical_binary_text(std::string_view record, const storage::FieldTable& table, std::string* out);

}  // namespace velkora::query

#endif  // VELKORA_QUERY_STORED_TEXT_H_
