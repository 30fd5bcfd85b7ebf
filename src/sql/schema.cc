/*
 * Converts column types and index methods to their fixed texts and methods back again, using
 * arrays whose positions are the enum values, and tells GIN from GiST declarations.
 */
#include "sql/schema.h"

#include <algorithm>
#include <array>

namespace velkora::sql {
namespace {
// A new FieldType needs its entry at the same position here and in kTypeSql; read_field_type also
// casts a position in this array back to the enum.
constexpr std::array<std::string_view, 7> kTypeNames = {"Text", "Integer", "Real", "Timestamptz",
                                                        "Geo", "Vector", "Json"};
constexpr std::array<std::string_view, 7> kTypeSql = {"TEXT", "INTEGER", "REAL", "TIMESTAMPTZ",
                                                      "GEO", "VECTOR", "JSON"};
constexpr std::array<std::string_view, 8> kMethods = {"btree", "hash", "gin", "gist",
                                                      "bm25", "spatial", "hnsw", "search"};
}  // namespace

std::span<const std::string_view> field_type_names() { return kTypeNames; }
std::string_view field_type_name(FieldType t) { return kTypeNames[static_cast<size_t>(t)]; }
std::string_view field_type_sql(FieldType t) { return kTypeSql[static_cast<size_t>(t)]; }
std::string_view spec_to_string(IndexMethod m) { return kMethods[static_cast<size_t>(m)]; }

bool IndexHint::declares_gin(std::string_view field) const {
  auto holds = [field](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), field) != list.end();
  };
  // A field listed in both `fulltext` and `gist` gives false.
  return holds(fulltext) && !holds(gist);
}

std::optional<IndexMethod> index_method_from_string(std::string_view s) {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    // Exact, case-sensitive match: "gin" is at position 2, kGin, while "GIN" gives none.
    if (kMethods[i] == s) return static_cast<IndexMethod>(i);
  }
  return std::nullopt;
}

}  // namespace velkora::sql
