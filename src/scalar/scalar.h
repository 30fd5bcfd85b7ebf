// The scalar SQL functions (UPPER, CONCAT, REPLACE, ...), evaluated row by
// row on JSON values. Nothing here fails: a function that cannot produce a
// value gives JSON null.
#ifndef VELKORA_SCALAR_SCALAR_H_
#define VELKORA_SCALAR_SCALAR_H_

#include <span>
#include <string>
#include <string_view>

#include "util/json.h"

namespace velkora::scalar {

// Calls the function `name` (any letter case) with `args`. The arguments are
// final values: the caller has already replaced member names by the row's
// members, once, and no argument is looked up in `row` again. A name that
// names no function, a missing argument or one of the wrong kind gives null.
json::Value eval_scalar_func(std::string_view name, std::span<const json::Value* const> args,
                             const json::Value& row);

// Every non-overlapping occurrence of `from` in `text` replaced by `to`, left
// to right; an empty `from` puts `to` before every character and at the end.
std::string str_replace(std::string_view text, std::string_view from, std::string_view to);

}  // namespace velkora::scalar

#endif  // VELKORA_SCALAR_SCALAR_H_
