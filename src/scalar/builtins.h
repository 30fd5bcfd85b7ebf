// The table of scalar SQL functions: one dispatcher over the text, date,
// UUID and JSON functions, evaluated row by row on JSON values.
#ifndef VELKORA_SCALAR_BUILTINS_H_
#define VELKORA_SCALAR_BUILTINS_H_

#include <optional>
#include <span>
#include <string_view>

#include "util/json.h"

namespace velkora::scalar {

// Calls the scalar function `name`, matched by its full Unicode upper-case
// form (upper, UPPER and Upper are the same function). Gives none when the
// name names no function, and JSON null when the function cannot produce a
// value: too few arguments or one of the wrong kind. Extra arguments are
// ignored.
//
// The arguments are final values: the caller has replaced member names by
// the row's members once; nothing is looked up in `row` again.
//
//   LEN, LENGTH       characters of a text
//   TRIM, LTRIM, RTRIM  a text without leading and/or trailing white space
//   LOWER, UPPER      Unicode case mapping of a text
//   CONCAT            the string arguments joined in order (others skipped)
//   REPLACE           text, search, replacement (all three strings)
//   SUBSTRING         text, start, length (see substring_call)
//   NOW               the current time, RFC 3339 in UTC
//   UUIDV4, UUIDV5    random / name-based UUID text (UUIDV5: namespace, name)
//   YEAR, QUARTER, MONTH, DAY, DOW, HOUR, MINUTE, SECOND
//                     a calendar field of an RFC 3339 text in UTC; 0 for a
//                     string that does not read, null for a non-string
//   AGE_DAYS, AGE_HOURS  whole days / hours from a time (see val_to_epoch)
//                     to now, truncated toward zero
//   DATE_TRUNC        unit, RFC 3339 text: the instant truncated to the unit
//   JSON_ARRAY_LENGTH the number of elements of an array
//
// Integer results are unsigned JSON integers when non-negative, signed ones
// otherwise.
std::optional<json::Value> eval_builtin(std::string_view name, std::span<const json::Value* const> args,
                                        const json::Value& row);
std::optional<json::Value> eval_builtin(std::string_view name, std::span<const json::Value> args,
                                        const json::Value& row);

}  // namespace velkora::scalar

#endif  // VELKORA_SCALAR_BUILTINS_H_
