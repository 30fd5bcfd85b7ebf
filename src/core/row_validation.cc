/*
 * Decides whether JSON values may be written to a row, by a per-type test of the value's JSON kind
 * and a separate guard on the members that hold a node's identity. Whole payloads are checked
 * column by column, update lists assignment by assignment, and both stop at the first misfit and
 * report it through one shared error builder. The identity guard does not look at the schema.
 * Nothing here changes a row or keeps state between calls.
 */
#include "core/row_validation.h"

#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "core/node_map.h"

namespace velkora::core {

namespace {

sql::SqlError mismatch(const sql::FieldDef& f, const json::Value& v) {
  return sql::SqlError::invalid_value("field '" + f.name + "': expected " + std::string(sql::field_type_name(f.ty)) +
                                      ", got " + json::to_string(v));
}

}  // namespace

// Null is accepted before the type is looked at, so the cases below need not allow for it. Integer
// and real columns share one test: whether a number is whole is not checked here.
bool value_fits_type(const json::Value& v, sql::FieldType ty) {
  if (v.is_null()) return true;
  switch (ty) {
    case sql::FieldType::kText:
      return v.is_string();
    case sql::FieldType::kInteger:
    case sql::FieldType::kReal:
      return json::is_number(v);
    case sql::FieldType::kTimestamptz:
      return json::is_number(v) || v.is_string();
    case sql::FieldType::kGeo:
      return v.is_array() || v.is_object();
    case sql::FieldType::kVector:
      // An empty list is no vector (a vector holds 1 to 65,535 numbers).
      return v.is_array() && !v.empty();
    case sql::FieldType::kJson:
      return true;
  }
  return true;
}

sql::SqlStatus validate_payload_against_schema(std::span<const sql::FieldDef> fields, const json::Value& payload) {
  if (!payload.is_object()) return {};
  for (const sql::FieldDef& f : fields) {
    auto it = payload.find(f.name);
    if (it == payload.end() || value_fits_type(*it, f.ty)) continue;
    return mismatch(f, *it);
  }
  return {};
}

sql::SqlStatus validate_updates_against_schema(std::span<const sql::FieldDef> fields,
                                               std::span<const std::pair<std::string, json::Value>> updates) {
  // Both lists long (a SET list over a wide table): the columns by name,
  // the first of each.
  constexpr size_t kScanned = 8;
  // The map is built only when both lists are longer than 8: 9 columns with 9 assignments use it,
  // while 200 columns with 3 assignments are scanned, at most 600 name comparisons.
  if (fields.size() > kScanned && updates.size() > kScanned) {
    absl::flat_hash_map<std::string_view, const sql::FieldDef*> by_name;
    by_name.reserve(fields.size());
    // emplace keeps the entry already there, so the first of two columns with one name wins, just
    // as the break in the scan below makes it.
    for (const sql::FieldDef& f : fields) by_name.emplace(f.name, &f);
    for (const auto& [name, value] : updates) {
      auto it = by_name.find(name);
      if (it != by_name.end() && !value_fits_type(value, it->second->ty)) return mismatch(*it->second, value);
    }
    return {};
  }
  for (const auto& [name, value] : updates) {
    for (const sql::FieldDef& f : fields) {
      if (f.name != name) continue;
      if (!value_fits_type(value, f.ty)) return mismatch(f, value);
      break;
    }
  }
  return {};
}

bool assigns_identity(std::span<const std::pair<std::string, json::Value>> updates) {
  for (const auto& [name, value] : updates) {
    if (name == "_key" || name == "_id") return true;
  }
  return false;
}

// For slug "users/42", `_key` may be set to "42" and `_id` to "users/42"; other values pass only
// if they equal what the node already holds.
sql::SqlStatus check_identity_assignments(std::string_view slug,
                                          std::span<const std::pair<std::string, json::Value>> updates,
                                          absl::FunctionRef<std::optional<json::Value>(std::string_view)> held) {
  for (const auto& [name, value] : updates) {
    std::string_view own;
    if (name == "_key") {
      own = key_part(slug);
    } else if (name == "_id") {
      own = slug;
    } else {
      continue;
    }
    // The string test must come first, since get_ref fails on a value of another kind. `held` is
    // asked only when this comparison does not settle it.
    if (value.is_string() && value.get_ref<const std::string&>() == own) continue;
    if (std::optional<json::Value> v = held(name); v && *v == value) continue;
    return sql::SqlError::invalid_value("field '" + name +
                                        "': UPDATE cannot change it, a node's key is its identity (INSERT the "
                                        "node under the new key and DELETE the old one)");
  }
  return {};
}

}  // namespace velkora::core
