#include "query/top_members.h"

#include <cstring>

#include "core/core_db.h"
#include "storage/vlbin.h"

namespace velkora::query {
namespace {

constexpr uint8_t kCompressedRecord = 0x01;

size_t skip_blanks(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// The closing quote of the well-formed string opening at `i`.
size_t string_end(std::string_view t, size_t i) {
  for (size_t j = i + 1;; ++j) {
    const void* q = std::memchr(t.data() + j, '"', t.size() - j);
    j = static_cast<const char*>(q) - t.data();
    size_t backslashes = 0;
    while (t[j - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return j;
  }
}

// The length of the well-formed value starting at `i`.
size_t value_length(std::string_view t, size_t i) {
  const char c = t[i];
  if (c == '"') return string_end(t, i) + 1 - i;
  if (c == '{' || c == '[') {
    size_t depth = 0;
    for (size_t j = i;; ++j) {
      const char d = t[j];
      if (d == '"') {
        j = string_end(t, j);
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return j + 1 - i;
      }
    }
  }
  size_t j = i;
  while (j < t.size() && t[j] != ',' && t[j] != '}' && t[j] != ']' && t[j] != ' ' && t[j] != '\t' &&
         t[j] != '\n' && t[j] != '\r') {
    ++j;
  }
  return j - i;
}

}  // namespace

void TopMemberReader::clear() {
  for (std::optional<json::Value>& v : values_) v.reset();
}

bool TopMemberReader::read_node(const core::CoreDB& db, uint64_t id) {
  const core::NodeData* node = db.node_data(id);
  return node != nullptr && read_record(db, node->payload_offset, node->payload_len);
}

bool TopMemberReader::read_record(const core::CoreDB& db, uint64_t offset, uint32_t length) {
  // The record in place where the store holds it, else a copy.
  std::string_view record;
  const std::string* memory = db.payload_store.memory_bytes();
  const storage::MmapView* map = db.payload_store.disk_map();
  if (memory != nullptr && offset <= memory->size() && length <= memory->size() - offset) {
    record = std::string_view(*memory).substr(offset, length);
  } else if (memory == nullptr && map != nullptr && map->contains(offset, length)) {
    record = map->view().substr(offset, length);
  } else {
    std::optional<std::string> copy = db.payload_store.get_raw_at(offset, length);
    if (!copy) return false;
    scratch_ = std::move(*copy);
    record = scratch_;
  }
  // A text record starts with its JSON text; any other kind byte (binary,
  // compressed) is decoded by the store.
  if (!record.empty() && (static_cast<uint8_t>(record[0]) == storage::vlbin::kRecordKind ||
                          static_cast<uint8_t>(record[0]) == kCompressedRecord)) {
    std::optional<json::Value> payload = db.payload_store.get(offset, length);
    if (!payload) return false;
    read_value(*payload);
    return true;
  }
  return read_text(record);
}

bool TopMemberReader::read_text(std::string_view text) {
  clear();
  // Validated first, the text is walked with the simple delimiting rules
  // of well-formed JSON.
  if (!json::validate(text)) return false;
  size_t i = skip_blanks(text, 0);
  if (text[i] != '{') return true;  // no object: no members
  ++i;
  for (;;) {
    i = skip_blanks(text, i);
    if (text[i] == '}') return true;
    if (text[i] == ',') i = skip_blanks(text, i + 1);
    const size_t key_end = string_end(text, i);
    std::string_view key = text.substr(i + 1, key_end - i - 1);
    std::string decoded;
    if (key.find('\\') != std::string_view::npos) {
      auto parsed = json::parse(text.substr(i, key_end + 1 - i));
      if (!parsed.ok()) return false;
      decoded = parsed.value().get<std::string>();
      key = decoded;
    }
    i = skip_blanks(text, key_end + 1) + 1;  // past the ':'
    i = skip_blanks(text, i);
    const size_t len = value_length(text, i);
    for (size_t k = 0; k < names_.size(); ++k) {
      if (names_[k] != key) continue;
      // A repeated key keeps its last value, as the reader does.
      const std::string_view raw = text.substr(i, len);
      if (raw[0] == '"' && raw.find('\\') == std::string_view::npos) {
        values_[k] = json::Value(raw.substr(1, len - 2));  // validated UTF-8, nothing escaped
      } else {
        auto value = json::parse(raw);
        if (!value.ok()) return false;
        values_[k] = std::move(value).value();
      }
      break;
    }
    i += len;
  }
}

void TopMemberReader::read_value(const json::Value& payload) {
  clear();
  if (!payload.is_object()) return;
  const auto& map = payload.get_ref<const json::Value::object_t&>();
  for (size_t i = 0; i < names_.size(); ++i) {
    auto it = map.find(names_[i]);
    if (it != map.end()) values_[i] = it->second;
  }
}

}  // namespace velkora::query
