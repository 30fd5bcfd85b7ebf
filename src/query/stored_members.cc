#include "query/stored_members.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "storage/compression.h"
#include "storage/vlbin.h"

namespace velkora::query {
namespace {

constexpr char kCompressedRecord = 0x01;
constexpr char kBinaryRecord = static_cast<char>(storage::vlbin::kRecordKind);
constexpr uint8_t kObjectTag = 8;
constexpr size_t npos = std::string_view::npos;
// Above this many names a hash map finds keys faster than comparing each.
constexpr size_t kLinearNames = 8;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes that end a number or literal: blanks, ',', ']' and '}'.
constexpr std::array<bool, 256> kEndsScalar = [] {
  std::array<bool, 256> t{};
  for (uint8_t c : {' ', '\t', '\n', '\r', ',', ']', '}'}) t[c] = true;
  return t;
}();

const char* skip_blanks(const char* p, const char* end) {
  while (p < end && is_blank(*p)) ++p;
  return p;
}

// Just past the closing quote of the string whose opening quote is at `p`;
// null when the text ends first.
const char* skip_string(const char* p, const char* end) {
  ++p;
  for (;;) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    if (q == nullptr) return nullptr;
    // A quote after an odd number of backslashes is escaped.
    const char* b = q;
    while (b > p && b[-1] == '\\') --b;
    if (((q - b) & 1) == 0) return q + 1;
    p = q + 1;
  }
}

// Just past the JSON value at `p`, delimited as json_value_extent delimits
// it (a number or literal ends at a blank, ',', ']' or '}'); null when the
// text ends inside a string or bracket, or no value starts at `p`.
const char* skip_value(const char* p, const char* end) {
  if (p >= end) return nullptr;
  switch (*p) {
    case '"':
      return skip_string(p, end);
    case '{':
    case '[': {
      int depth = 0;
      while (p < end) {
        const char c = *p;
        if (c == '"') {
          p = skip_string(p, end);
          if (p == nullptr) return nullptr;
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return p + 1;
        }
        ++p;
      }
      return nullptr;
    }
    case ',':
    case ':':
    case ']':
    case '}':
      return nullptr;
    default:
      break;
  }
  const char* start = p;
  while (p < end && !kEndsScalar[static_cast<uint8_t>(*p)]) ++p;
  return p == start ? nullptr : p;
}

// A plain decimal integer of at most 18 digits: the JSON integer it reads
// as (non-negative ones unsigned, negative ones signed); none for anything
// else, "-0" included (the reader makes it a float).
std::optional<json::Value> small_integer(std::string_view v) {
  const bool negative = !v.empty() && v[0] == '-';
  const std::string_view digits = v.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 18 || (digits[0] == '0' && (digits.size() > 1 || negative))) {
    return std::nullopt;
  }
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (negative) return json::Value(-static_cast<int64_t>(n));
  return json::Value(n);
}

// One literal or JSON value text, read as the reader reads it. Short ASCII
// strings without escapes and small integers are built directly.
std::optional<json::Value> parse_value(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"') {
    const std::string_view body = v.substr(1, v.size() - 2);
    bool plain = true;
    for (char c : body) {
      const auto b = static_cast<uint8_t>(c);
      plain &= b >= 0x20 && b < 0x80 && c != '\\';
    }
    if (plain) return json::Value(std::string(body));
  } else if (v == "true") {
    return json::Value(true);
  } else if (v == "false") {
    return json::Value(false);
  } else if (v == "null") {
    return json::Value(nullptr);
  } else if (auto n = small_integer(v)) {
    return n;
  }
  auto parsed = json::parse(v);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace

// ---- RecordSource -----------------------------------------------------------------

std::optional<std::string_view> lend_record(const core::CoreDB& db, const core::NodeData& nd) {
  if (const std::string* mem = db.payload_store.memory_bytes()) {
    if (nd.payload_offset > mem->size() || nd.payload_len > mem->size() - nd.payload_offset) {
      return std::nullopt;
    }
    return std::string_view(*mem).substr(nd.payload_offset, nd.payload_len);
  }
  if (const storage::MmapView* map = db.payload_store.disk_map()) {
    if (!map->contains(nd.payload_offset, nd.payload_len)) return std::nullopt;
    return map->view().substr(nd.payload_offset, nd.payload_len);
  }
  return std::nullopt;
}

RecordSource::RecordSource(const core::CoreDB& db, std::span<const uint64_t> ids,
                           std::span<const core::NodeData* const> nodes)
    : db_(db) {
  if (db.payload_store.memory_bytes() != nullptr) return;
  std::vector<uint64_t> unlent;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (nodes[i] != nullptr && !lend_record(db, *nodes[i])) unlent.push_back(ids[i]);
  }
  if (unlent.size() >= 2) batch_ = db.read_raw_payloads_batched(unlent);
}

std::optional<std::string_view> RecordSource::record(uint64_t id, const core::NodeData& nd) {
  if (auto lent = lend_record(db_, nd)) return lent;
  if (!batch_.empty()) {
    auto it = batch_.find(id);
    if (it != batch_.end()) return std::string_view(it->second);
  }
  auto raw = db_.payload_store.get_raw_at(nd.payload_offset, nd.payload_len);
  if (!raw) return std::nullopt;
  scratch_ = std::move(*raw);
  return std::string_view(scratch_);
}

// ---- StoredMembers ----------------------------------------------------------------

StoredMembers::StoredMembers(const core::CoreDB& db, std::span<const std::string> names)
    : db_(db), names_(names), values_(names.size()) {
  absl::flat_hash_map<std::string_view, size_t> wanted;
  for (size_t i = 0; i < names.size(); ++i) wanted.emplace(names[i], i);
  // Binary records name members by field id; a table may list a name twice.
  const std::vector<std::string>& table = db.payload_store.field_table.names;
  for (size_t id = 0; id < table.size(); ++id) {
    auto it = wanted.find(table[id]);
    if (it != wanted.end()) by_field_id_.emplace(id, it->second);
  }
  if (names.size() > kLinearNames) by_name_ = std::move(wanted);
}

bool StoredMembers::read(std::string_view record) {
  for (std::optional<json::Value>& v : values_) v.reset();
  bool ok;
  if (!record.empty() && record[0] == kBinaryRecord) {
    ok = read_binary(record);
  } else if (!record.empty() && record[0] == kCompressedRecord) {
    auto text = storage::zstd_decompress_bounded(record.substr(1), storage::kMaxRecordDecompressed);
    if (!text) return false;
    text_ = std::move(*text);
    ok = read_text(text_);
  } else {
    ok = read_text(record);
  }
  if (!ok) {
    for (std::optional<json::Value>& v : values_) v.reset();
  }
  return ok;
}

std::optional<size_t> StoredMembers::match(std::string_view raw_key, bool may_escape) const {
  std::string decoded;
  std::string_view key = raw_key;
  if (may_escape && std::memchr(raw_key.data(), '\\', raw_key.size()) != nullptr) {
    std::string quoted;
    quoted.reserve(raw_key.size() + 2);
    quoted.push_back('"');
    quoted.append(raw_key);
    quoted.push_back('"');
    auto parsed = json::parse(quoted);
    if (!parsed.ok() || !parsed.value().is_string()) return std::nullopt;
    decoded = parsed.value().get<std::string>();
    key = decoded;
  }
  if (!by_name_.empty()) {
    auto it = by_name_.find(key);
    return it == by_name_.end() ? npos : it->second;
  }
  for (size_t i = 0; i < names_.size(); ++i) {
    const std::string& n = names_[i];
    // The first byte settles most mismatches without a call.
    if (n.size() == key.size() &&
        (key.empty() || (n[0] == key[0] && std::memcmp(n.data(), key.data(), key.size()) == 0))) {
      return i;
    }
  }
  return npos;
}

bool StoredMembers::read_text(std::string_view t) {
  const char* p = skip_blanks(t.data(), t.data() + t.size());
  const char* const end = t.data() + t.size();
  // Keys need decoding only in a text that holds a backslash somewhere.
  const bool may_escape = std::memchr(t.data(), '\\', t.size()) != nullptr;
  if (p == end) return false;
  if (*p != '{') {
    // A payload that is no object has no members, if it reads at all.
    return json::validate(t);
  }
  p = skip_blanks(p + 1, end);
  if (p < end && *p == '}') return skip_blanks(p + 1, end) == end;
  while (p < end) {
    if (*p != '"') return false;
    const char* key_end = skip_string(p, end);
    if (key_end == nullptr) return false;
    const std::string_view raw_key(p + 1, static_cast<size_t>(key_end - p - 2));
    p = skip_blanks(key_end, end);
    if (p == end || *p != ':') return false;
    const char* v = skip_blanks(p + 1, end);
    p = skip_value(v, end);
    if (p == nullptr) return false;
    const std::optional<size_t> slot = match(raw_key, may_escape);
    if (!slot) return false;
    if (*slot != npos) {
      auto value = parse_value(std::string_view(v, static_cast<size_t>(p - v)));
      if (!value) return false;
      values_[*slot] = std::move(value);  // a repeated key keeps its last value
    }
    p = skip_blanks(p, end);
    if (p == end) return false;
    if (*p == '}') return skip_blanks(p + 1, end) == end;
    if (*p != ',') return false;
    p = skip_blanks(p + 1, end);
  }
  return false;
}

bool StoredMembers::read_binary(std::string_view record) {
  const auto body = storage::vlbin::record_body(record);
  if (!body || body->empty()) return false;
  if (static_cast<uint8_t>((*body)[0]) != kObjectTag) return true;
  size_t pos = 1;
  const auto count = storage::vlbin::get_uv(*body, &pos);
  if (!count) return false;
  // Every pair takes bytes: a count beyond them ends at the input's end.
  for (uint64_t n = 0; n < *count; ++n) {
    const auto id = storage::vlbin::get_uv(*body, &pos);
    if (!id) return false;
    auto slot = by_field_id_.find(*id);
    if (slot == by_field_id_.end()) {
      if (!storage::vlbin::skip_value(*body, &pos)) return false;
      continue;
    }
    auto v = storage::vlbin::dec_value(*body, &pos, db_.payload_store.field_table);
    if (!v) return false;
    values_[slot->second] = std::move(v);
  }
  return true;
}

}  // namespace velkora::query
