// Checking JSON values against the column types of a collection's schema
// before rows are written. A schema only constrains the JSON kind of the
// columns it declares: missing columns and undeclared fields pass, and null
// fits every type.
#ifndef VELKORA_CORE_ROW_VALIDATION_H_
#define VELKORA_CORE_ROW_VALIDATION_H_

#include <span>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace velkora::core

#endif  // VELKORA_CORE_ROW_VALIDATION_H_
