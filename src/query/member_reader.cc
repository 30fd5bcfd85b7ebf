#include "query/member_reader.h"

#include <cstring>
#include <type_traits>

#include "query/projection.h"
#include "storage/compression.h"
#include "storage/vlbin.h"
#include "storage/vlbin_field.h"

namespace velkora::query {
namespace {

constexpr char kCompressedRecord = 0x01;
constexpr char kBinaryRecord = static_cast<char>(storage::vlbin::kRecordKind);

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The member a JSON path form starts at, when `text` is one.
std::optional<std::string_view> path_head(std::string_view text) {
  std::string_view rest;
  if (starts_with(text, kJsonPathTextPrefix)) {
    rest = text.substr(kJsonPathTextPrefix.size());
  } else if (starts_with(text, kJsonPathPrefix)) {
    rest = text.substr(kJsonPathPrefix.size());
  } else {
    return std::nullopt;
  }
  return rest.substr(0, rest.find(kPartSeparator));
}

json::Value::object_t& object_of(json::Value& v) { return v.get_ref<json::Value::object_t&>(); }

// ---- Top-level scan of JSON text without backslashes ----------------------------
//
// Without a backslash in the text no string holds an escape, so every string
// ends at the next quote and a key's bytes are its name.

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class TopScanner {
 public:
  explicit TopScanner(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}

  // Sets spans[i] to the value text of the last top-level member named
  // names[i]; false when the text is not one object at its top level.
  bool scan(std::span<const std::string> names, std::span<std::string_view> spans) {
    blanks();
    if (!eat('{')) return false;
    blanks();
    if (!eat('}')) {
      for (;;) {
        std::string_view key;
        if (!string(&key)) return false;
        blanks();
        if (!eat(':')) return false;
        blanks();
        const char* value = p_;
        if (!skip_value()) return false;
        for (size_t i = 0; i < names.size(); ++i) {
          if (names[i] == key) spans[i] = std::string_view(value, static_cast<size_t>(p_ - value));
        }
        blanks();
        if (eat(',')) {
          blanks();
          continue;
        }
        if (eat('}')) break;
        return false;
      }
    }
    blanks();
    return p_ == end_;
  }

 private:
  void blanks() {
    while (p_ < end_ && is_blank(*p_)) ++p_;
  }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // A string from its opening quote; `*text` its bytes.
  bool string(std::string_view* text) {
    if (p_ == end_ || *p_ != '"') return false;
    const size_t rest = static_cast<size_t>(end_ - p_ - 1);
    const char* close = static_cast<const char*>(std::memchr(p_ + 1, '"', rest));
    if (close == nullptr) return false;
    *text = std::string_view(p_ + 1, static_cast<size_t>(close - p_ - 1));
    p_ = close + 1;
    return true;
  }
  bool literal(std::string_view lit) {
    if (static_cast<size_t>(end_ - p_) < lit.size() || std::string_view(p_, lit.size()) != lit) return false;
    p_ += lit.size();
    return true;
  }
  // Moves past one value. Nested values are only delimited here; the one
  // that is taken is checked when it is parsed.
  bool skip_value() {
    if (p_ == end_) return false;
    std::string_view ignored;
    switch (*p_) {
      case '"':
        return string(&ignored);
      case '{':
      case '[': {
        int depth = 0;
        while (p_ < end_) {
          const char c = *p_;
          if (c == '"') {
            if (!string(&ignored)) return false;
            continue;
          }
          if (c == '{' || c == '[') {
            ++depth;
          } else if ((c == '}' || c == ']') && --depth == 0) {
            ++p_;
            return true;
          }
          ++p_;
        }
        return false;
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return false;
        while (p_ < end_ && !is_blank(*p_) && *p_ != ',' && *p_ != '}' && *p_ != ']') ++p_;
        return true;
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

// ---- MemberNeeds --------------------------------------------------------------

void MemberNeeds::add_member(std::string_view name) {
  for (const std::string& n : names_) {
    if (n == name) return;
  }
  names_.emplace_back(name);
}

void MemberNeeds::add_path_operand(std::string_view text) {
  if (auto head = path_head(text)) {
    add_member(*head);
  } else {
    add_member(text);
  }
}

void MemberNeeds::add_condition_operand(std::string_view text) {
  if (starts_with(text, kFuncPrefix)) {
    whole_ = true;
  } else {
    add_path_operand(text);
  }
}

void MemberNeeds::add_condition(const Step& step) {
  std::visit(
      [this](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Step::WhereNot>) {
          add_condition(s.step.get());
        } else if constexpr (std::is_same_v<T, Step::WhereOr>) {
          for (const std::vector<Step>& group : s.branches) {
            for (const Step& inner : group) add_condition(inner);
          }
        } else if constexpr (std::is_same_v<T, Step::WhereEq> || std::is_same_v<T, Step::WhereNeq> ||
                             std::is_same_v<T, Step::WhereGt> || std::is_same_v<T, Step::WhereLt> ||
                             std::is_same_v<T, Step::WhereGte> || std::is_same_v<T, Step::WhereLte> ||
                             std::is_same_v<T, Step::WhereBetween> || std::is_same_v<T, Step::WhereIn> ||
                             std::is_same_v<T, Step::ArrayContains> || std::is_same_v<T, Step::Like> ||
                             std::is_same_v<T, Step::WhereIsNull>) {
          add_condition_operand(s.field);
        }
      },
      step.variant());
}

// ---- Records ------------------------------------------------------------------

std::optional<json::Value> decode_payload_record(const core::CoreDB& db, std::string_view record) {
  if (!record.empty() && record[0] == kBinaryRecord) {
    return storage::vlbin::decode_record(record, db.payload_store.field_table);
  }
  std::optional<std::string> text;
  if (!record.empty() && record[0] == kCompressedRecord) {
    text = storage::zstd_decompress_bounded(record.substr(1), storage::kMaxRecordDecompressed);
    if (!text) return std::nullopt;
    record = *text;
  }
  auto parsed = json::parse(record);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

// ---- MemberReader -------------------------------------------------------------

MemberReader::MemberReader(const core::CoreDB& db, std::span<const uint64_t> ids, const MemberNeeds& needs)
    : db_(db), ids_(ids), needs_(needs), row_(json::Value::object()) {
  // The node map is probed a few ids ahead: its slots are the misses here,
  // the records themselves lie mostly in list order.
  constexpr size_t kAhead = 16;
  locs_.resize(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) db.nodes.prefetch(ids[i + kAhead]);
    if (const core::NodeData* d = db.node_data(ids[i])) {
      locs_[i] = Loc{d->payload_offset, d->payload_len, true};
    }
  }
  if (db.payload_store.memory_bytes() != nullptr) return;
  std::vector<uint64_t> unlent;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (locs_[i].exists && !lend(locs_[i])) unlent.push_back(ids[i]);
  }
  if (!unlent.empty()) batch_ = db.read_raw_payloads_batched(unlent);
}

std::optional<std::string_view> MemberReader::lend(const Loc& loc) const {
  if (loc.length == 0) return std::string_view();
  if (const std::string* mem = db_.payload_store.memory_bytes()) {
    if (loc.offset > mem->size() || loc.length > mem->size() - loc.offset) return std::nullopt;
    return std::string_view(*mem).substr(loc.offset, loc.length);
  }
  if (const storage::MmapView* map = db_.payload_store.disk_map()) {
    if (!map->contains(loc.offset, loc.length)) return std::nullopt;
    return map->view().substr(loc.offset, loc.length);
  }
  return std::nullopt;
}

std::optional<std::string_view> MemberReader::record(size_t i) const {
  const Loc& loc = locs_[i];
  if (!loc.exists) return std::nullopt;
  if (auto lent = lend(loc)) return lent;
  auto it = batch_.find(ids_[i]);
  if (it == batch_.end()) return std::nullopt;
  return std::string_view(it->second);
}

void MemberReader::set_member(const std::string& name, std::optional<json::Value> v) {
  json::Value::object_t& obj = object_of(row_);
  auto it = obj.find(name);
  if (v) {
    if (it == obj.end()) {
      obj.emplace(name, std::move(*v));
    } else {
      it->second = std::move(*v);
    }
  } else if (it != obj.end()) {
    obj.erase(it);
  }
}

bool MemberReader::fill_from_text(std::string_view text) {
  const std::span<const std::string> names = needs_.names();
  const bool escaped = !text.empty() && std::memchr(text.data(), '\\', text.size()) != nullptr;
  if (!escaped) {
    spans_.assign(names.size(), std::string_view());
    if (TopScanner(text).scan(names, spans_)) {
      for (size_t i = 0; i < names.size(); ++i) {
        std::optional<json::Value> v;
        if (spans_[i].data() != nullptr) {
          auto parsed = json::parse(spans_[i]);
          if (parsed.ok()) v = std::move(parsed).value();
        }
        set_member(names[i], std::move(v));
      }
      return true;
    }
  }
  // Escapes can spell a member name in other bytes; a text that does not
  // scan is read by the parser, which decides whether it is readable.
  auto parsed = json::parse(text);
  if (!parsed.ok() || !parsed.value().is_object()) return false;
  json::Value::object_t& doc = object_of(parsed.value());
  for (const std::string& name : names) {
    auto it = doc.find(name);
    set_member(name, it == doc.end() ? std::nullopt : std::optional<json::Value>(std::move(it->second)));
  }
  return true;
}

const json::Value* MemberReader::row(size_t i) {
  const std::optional<std::string_view> rec = record(i);
  if (!rec) return nullptr;
  if (needs_.whole()) {
    auto doc = decode_payload_record(db_, *rec);
    if (!doc) return nullptr;
    row_ = std::move(*doc);
    return &row_;
  }
  if (!row_.is_object()) row_ = json::Value::object();
  if (!rec->empty() && (*rec)[0] == kBinaryRecord) {
    const storage::FieldTable& table = db_.payload_store.field_table;
    for (const std::string& name : needs_.names()) {
      set_member(name, storage::vlbin::get_field(*rec, name, table));
    }
    return &row_;
  }
  if (!rec->empty() && (*rec)[0] == kCompressedRecord) {
    auto text = storage::zstd_decompress_bounded(rec->substr(1), storage::kMaxRecordDecompressed);
    if (!text) return nullptr;
    text_ = std::move(*text);
    return fill_from_text(text_) ? &row_ : nullptr;
  }
  return fill_from_text(*rec) ? &row_ : nullptr;
}

}  // namespace velkora::query
