// The schema catalog types: a collection's typed columns and its declared
// indexes.
#ifndef VELKORA_SQL_SCHEMA_H_
#define VELKORA_SQL_SCHEMA_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json_cursor.h"

namespace velkora::sql {

enum class FieldType : uint8_t { kText, kInteger, kReal, kTimestamptz, kGeo, kVector, kJson };

// "Text", "Integer", ... (the JSON text and debug name).
std::string_view field_type_name(FieldType t);
// The seven JSON texts in type order.
std::span<const std::string_view> field_type_names();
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
  // The members of `fulltext` declared with gist last: their LIKE is served
  // by the GiST indexes, and they get no GIN index.
  std::vector<std::string> gist;
  bool operator==(const IndexHint&) const = default;

  // Whether `fulltext` holds `field` as a GIN declaration.
  bool declares_gin(std::string_view field) const;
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

// One ALTER TABLE operation.
struct AlterTableOp {
  struct AddColumn {
    FieldDef def;
    bool operator==(const AddColumn&) const = default;
  };
  struct DropColumn {
    std::string name;
    bool if_exists = false;
    bool operator==(const DropColumn&) const = default;
  };
  struct RenameColumn {
    std::string old_name;
    std::string new_name;
    bool operator==(const RenameColumn&) const = default;
  };
  struct RenameTable {
    std::string new_name;
    bool operator==(const RenameTable&) const = default;
  };
  struct AlterColumnType {
    std::string name;
    FieldType ty = FieldType::kText;
    bool operator==(const AlterColumnType&) const = default;
  };
  using Variant = std::variant<AddColumn, DropColumn, RenameColumn, RenameTable, AlterColumnType>;
  Variant op;
  bool operator==(const AlterTableOp&) const = default;
};

// ---- JSON form ----------------------------------------------------------------
//
// Compact objects with the members in declaration order. FieldDef writes all
// seven members (default_uuid5 null or [namespace, name]); IndexHint writes
// hash, range, fulltext, bm25 and spatial always, vector, search,
// build_versions and gist only when not empty. AlterTableOp is {"op":"add_column",...}.
//
// Readers take the object form (any member order, unknown members skipped,
// "duplicate field `x`", "missing field `x`") or the positional array form,
// where trailing optional members may be left out. FieldType is "Text" or
// {"Text":null}. AlterTableOp's "op" may stand anywhere in the object; its
// array form is ["drop_column", name, if_exists].

void write_table_schema(const TableSchema& s, std::string* out);
std::string table_schema_to_json(const TableSchema& s);
std::string alter_op_to_json(const AlterTableOp& op);

// One value at the cursor (inside a larger text).
json::JResult<TableSchema> read_table_schema(json::Cursor& c);
// A whole text: one value and white space ("trailing characters" otherwise).
json::JResult<TableSchema> table_schema_from_json(std::string_view text);
json::JResult<AlterTableOp> alter_op_from_json(std::string_view text);

}  // namespace velkora::sql

#endif  // VELKORA_SQL_SCHEMA_H_
