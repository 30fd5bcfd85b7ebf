// Checking JSON values against the column types of a collection's schema
// before rows are written. A schema only constrains the JSON kind of the
// columns it declares: missing columns and undeclared fields pass, and null
// fits every type.
#ifndef VELKORA_CORE_ROW_VALIDATION_H_
#define VELKORA_CORE_ROW_VALIDATION_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "plan/sql_error.h"
#include "sql/schema.h"
#include "util/json.h"

namespace velkora::core {

// Whether `v` may be stored in a column of type `ty`.
bool value_fits_type(const json::Value& v, sql::FieldType ty);

// The first declared column whose value in `payload` does not fit, as
// InvalidValue "field '{}': expected {Type}, got {json}". A payload that is
// not an object passes.
sql::SqlStatus validate_payload_against_schema(std::span<const sql::FieldDef> fields, const json::Value& payload);

// The first assignment (in list order) whose value does not fit the first
// column of its name.
sql::SqlStatus validate_updates_against_schema(std::span<const sql::FieldDef> fields,
                                               std::span<const std::pair<std::string, json::Value>> updates);

// Whether `updates` assigns `_key` or `_id`, a node's identity.
bool assigns_identity(std::span<const std::pair<std::string, json::Value>> updates);

// Refuses an assignment of `_key` or `_id` that would give the node stored
// under `slug` another value than its own: the text of `slug` after its
// first "/" (all of it without one) for `_key`, `slug` for `_id`, or the
// value the node's member holds already (`held(name)`, none when missing).
// A key names its node, so UPDATE cannot rename one; the error, an
// InvalidValue, names the member.
sql::SqlStatus check_identity_assignments(std::string_view slug,
                                          std::span<const std::pair<std::string, json::Value>> updates,
                                          absl::FunctionRef<std::optional<json::Value>(std::string_view)> held);

}  // namespace velkora::core

#endif  // VELKORA_CORE_ROW_VALIDATION_H_
