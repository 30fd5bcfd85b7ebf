// Top-level members of a stored payload read without building the rest of
// the document: a JSON text record is validated, then walked member by
// member, and only the wanted values are built; compressed and binary
// records are decoded whole. The result is exactly what reading the whole
// payload would give (a repeated key keeps its last value, escaped keys are
// decoded, nested members are never taken), and a record that would not read
// as a payload does not read here either.
#ifndef VELKORA_QUERY_TOP_MEMBERS_H_
#define VELKORA_QUERY_TOP_MEMBERS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// Reads the members `names` (no name twice) of one payload at a time.
// `names` must outlive the reader.
class TopMemberReader {
 public:
  explicit TopMemberReader(std::span<const std::string> names) : names_(names), values_(names.size()) {}

  // Reads node `id`'s payload. False when the node has no readable payload;
  // otherwise value(i) is the member names[i], or null when it is missing
  // (also for a payload that is no object).
  bool read_node(const core::CoreDB& db, uint64_t id);
  // The same for the record stored at (offset, length) of the payload store.
  bool read_record(const core::CoreDB& db, uint64_t offset, uint32_t length);
  // The same for a JSON text.
  bool read_text(std::string_view text);
  // The same for a parsed payload.
  void read_value(const json::Value& payload);

  const json::Value* value(size_t i) const { return values_[i] ? &*values_[i] : nullptr; }

 private:
  void clear();

  std::span<const std::string> names_;
  std::vector<std::optional<json::Value>> values_;
  std::string scratch_;
};

}  // namespace velkora::query

#endif  // VELKORA_QUERY_TOP_MEMBERS_H_
