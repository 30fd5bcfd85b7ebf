// The schema catalog types: a collection's typed columns and its declared
// indexes.
#ifndef VELKORA_SQL_SCHEMA_H_
#define VELKORA_SQL_SCHEMA_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkora::sql {

enum class FieldType : uint8_t { kText, kInteger, kReal, kTimestamptz, kGeo, kVector, kJson };

// "Text", "Integer", ... (the JSON text and debug name).
std::string_view field_type_name(FieldType t);
// "TEXT", "INTEGER", ... (the SQL type word).
std::string_view field_type_sql(FieldType t);

struct FieldDef {
  std::string name;
  FieldType ty = FieldType::kText;
  bool is_primary_key = false;
  bool is_timestamptz = false;
  bool default_now = false;
  bool default_uuid4 = false;
  std::optional<std::pair<std::string, std::string>> default_uuid5;  // (namespace, name)
  bool operator==(const FieldDef&) const = default;
};

struct IndexHint {
  std::vector<std::string> hash{"_key"};
  std::vector<std::string> range;
  std::vector<std::string> fulltext;
  std::vector<std::string> bm25;
  std::vector<std::string> spatial;
  std::vector<std::string> vector;
  std::vector<std::vector<std::string>> search;
  std::map<std::string, uint32_t> build_versions;
  bool operator==(const IndexHint&) const = default;
};

struct TableSchema {
  std::string collection;
  std::vector<FieldDef> fields;
  IndexHint indexes;
  bool operator==(const TableSchema&) const = default;
};

enum class IndexMethod : uint8_t { kBtree, kHash, kGin, kGist, kBm25, kSpatial, kHnsw, kSearch };

// "btree", "hash", "gin", "gist", "bm25", "spatial", "hnsw", "search".
std::string_view spec_to_string(IndexMethod m);
// The method named by its text; none for any other text.
std::optional<IndexMethod> index_method_from_string(std::string_view s);

}  // namespace velkora::sql

#endif  // VELKORA_SQL_SCHEMA_H_
