/*
 * Finds one top-level field of a binary record by number rather than by text: the name becomes a
 * field id, then the pairs are walked in stored order, stepping over other values, until that id
 * turns up.
 */
#include "storage/vlbin_field.h"

#include "storage/vlbin.h"

namespace velkora::storage::vlbin {

namespace {
constexpr uint8_t kObjectTag = 8;
}  // namespace

std::optional<json::Value> get_field(std::string_view record, std::string_view name,
                                     const FieldTable& table) {
  if (table.ids.empty()) return std::nullopt;
  // Resolved before record_body checks the checksum, so an unknown name costs no pass over the
  // record.
  const auto want = table.id_of(name);
  if (!want) return std::nullopt;
  const auto body = record_body(record);
  if (!body || body->empty() || static_cast<uint8_t>((*body)[0]) != kObjectTag) return std::nullopt;

  size_t pos = 1;
  const auto count = get_uv(*body, &pos);
  if (!count) return std::nullopt;
  // A count larger than the pairs present ends at the input's end: every
  // pair consumes bytes.
  for (uint64_t i = 0; i < *count; ++i) {
    const auto id = get_uv(*body, &pos);
    if (!id) return std::nullopt;
    if (static_cast<uint32_t>(*id) == *want) return dec_value(*body, &pos, table);
    if (!skip_value(*body, &pos)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velkora::storage::vlbin
