// Top-level fields of stored payload records, without a full parse.
#include "core/core_db.h"
#include "core/stored_fields.h"
#include "query/raw_json.h"
#include "storage/compression.h"
#include "storage/vlbin_field.h"

namespace velkora::core {
namespace {

// Reads named fields from a stored record by branching on its first byte. A compressed record is
// inflated and searched as text, a binary one goes to the vlbin reader with the store's field
// table, and anything else, an empty record included, is searched as it stands. The node variant
// starts from a payload location and answers only for binary records. The recursive walker works
// on parsed values instead and collects their strings by path.
constexpr size_t kMaxDecompressed = 262144;
constexpr char kCompressed = static_cast<char>(storage::kCompressedKind);
constexpr char kBinary = 0x02;

}  // namespace

std::optional<json::Value> CoreDB::extract_stored_field(std::string_view record, std::string_view name) const {
  if (!record.empty() && record[0] == kCompressed) {
    // The kind byte is cut off before inflating, whereas the binary branch passes the record
    // whole.
    auto text = storage::zstd_decompress_bounded(record.substr(1), kMaxDecompressed);
    if (!text) return std::nullopt;
    return query::extract_field_by_search(*text, name);
  }
  if (!record.empty() && record[0] == kBinary) {
    return storage::vlbin::get_field(record, name, payload_store.field_table);
  }
  return query::extract_field_by_search(record, name);
}

json::Value CoreDB::extract_stored_fields(std::string_view record, std::span<const std::string> names) const {
  if (!record.empty() && record[0] == kCompressed) {
    auto text = storage::zstd_decompress_bounded(record.substr(1), kMaxDecompressed);
    // A failed decompression yields an empty object, the same result as finding none of the names.
    if (!text) return json::Value::object();
    return query::extract_fields_by_search(*text, names);
  }
  if (!record.empty() && record[0] == kBinary) {
    json::Value out = json::Value::object();
    for (const std::string& name : names) {
      if (auto v = storage::vlbin::get_field(record, name, payload_store.field_table)) out[name] = std::move(*v);
    }
    return out;
  }
  return query::extract_fields_by_search(record, names);
}

std::optional<json::Value> CoreDB::try_vlbin_node_fields(NodeId id, std::span<const std::string> names) const {
  auto loc = payload_loc(id);
  if (!loc) return std::nullopt;
  // One byte is enough to turn away other formats before the whole record is fetched. An empty
  // object therefore means a binary record without these names, and nullopt means no answer from
  // here.
  auto first = payload_store.get_raw_at(loc->offset, 1);
  if (!first || first->empty() || (*first)[0] != kBinary) return std::nullopt;
  auto record = payload_store.get_raw_at(loc->offset, loc->length);
  if (!record) return std::nullopt;
  json::Value out = json::Value::object();
  for (const std::string& name : names) {
    if (auto v = storage::vlbin::get_field(*record, name, payload_store.field_table)) out[name] = std::move(*v);
  }
  return out;
}

void extract_string_fields(const json::Value& value, const std::string& path, StringFields& out, NodeId id) {
  switch (value.type()) {
    case json::Value::value_t::string:
      out[path.empty() ? std::string("<root>") : path].emplace_back(id, value.get<std::string>());
      break;
    case json::Value::value_t::array: {
      size_t i = 0;
      for (const auto& el : value) {
        // The index counts non-string elements too: [1, "x"] at the root files "x" under "[1]".
        extract_string_fields(el, path + "[" + std::to_string(i) + "]", out, id);
        ++i;
      }
      break;
    }
    case json::Value::value_t::object:
      for (const auto& [k, v] : value.items()) {
        extract_string_fields(v, path.empty() ? k : path + "." + k, out, id);
      }
      break;
    default:
      break;
  }
}

}  // namespace velkora::core
