#include "query/member_reader.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "query/projection.h"
#include "query/raw_json.h"
#include "storage/compression.h"
#include "storage/vlbin.h"
#include "util/json_members.h"

namespace velkora::query {
namespace {

constexpr char kCompressedRecord = static_cast<char>(storage::kCompressedKind);
constexpr char kBinaryRecord = static_cast<char>(storage::vlbin::kRecordKind);
constexpr uint8_t kBinaryObjectTag = 8;
constexpr size_t npos = std::string_view::npos;
// Above this many names a hash map finds keys faster than comparing each.
constexpr size_t kLinearNames = 8;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

// ---- Walking back from the end of a JSON text ---------------------------------

// Whether the quote at `q` delimits a string (an even number of backslashes
// before it). None when the backslashes run back to the start of the bytes,
// where an earlier byte could change the count.
std::optional<bool> quote_delimits(std::string_view t, size_t q) {
  size_t k = 0;
  while (k < q && t[q - 1 - k] == '\\') ++k;
  if (k == q) return std::nullopt;
  return k % 2 == 0;
}

// The opening quote of the string whose closing quote is at `close`; none
// when it lies before the bytes or cannot be told.
std::optional<size_t> string_start(std::string_view t, size_t close) {
  size_t end = close;
  while (end > 0) {
    const void* p = memrchr(t.data(), '"', end);
    if (p == nullptr) return std::nullopt;
    const size_t q = static_cast<size_t>(static_cast<const char*>(p) - t.data());
    const std::optional<bool> d = quote_delimits(t, q);
    if (!d) return std::nullopt;
    if (*d) return q;
    end = q;
  }
  return std::nullopt;
}

// The key the string t[open..close] spells, decoded into `*decoded` when it
// holds an escape; none when it does not decode.
std::optional<std::string_view> tail_key(std::string_view t, size_t open, size_t close, std::string* decoded) {
  const std::string_view key = t.substr(open + 1, close - open - 1);
  if (key.find('\\') == npos) return key;
  auto parsed = json::parse(t.substr(open, close - open + 1));
  if (!parsed.ok() || !parsed.value().is_string()) return std::nullopt;
  *decoded = parsed.value().get<std::string>();
  return std::string_view(*decoded);
}

}  // namespace

// ---- MemberNeeds --------------------------------------------------------------

void MemberNeeds::add_member(std::string_view name) {
  constexpr size_t kScanned = 16;
  if (!seen_.empty()) {
    if (!seen_.emplace(name).second) return;
    names_.emplace_back(name);
    return;
  }
  for (const std::string& n : names_) {
    if (n == name) return;
  }
  names_.emplace_back(name);
  if (names_.size() > kScanned) seen_.insert(names_.begin(), names_.end());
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

// ---- PayloadMembers -----------------------------------------------------------

PayloadMembers::PayloadMembers(std::span<const std::string> names, const storage::FieldTable* table)
    : names_(names), table_(table), values_(names.size()) {
  if (names.size() > kLinearNames) {
    for (size_t i = 0; i < names.size(); ++i) by_name_.emplace(names[i], i);
  }
}

void PayloadMembers::clear() {
  for (std::optional<json::Value>& v : values_) v.reset();
}

size_t PayloadMembers::slot_of(std::string_view key) const {
  if (!by_name_.empty()) {
    auto it = by_name_.find(key);
    return it == by_name_.end() ? kNoSlot : it->second;
  }
  for (size_t i = 0; i < names_.size(); ++i) {
    const std::string& n = names_[i];
    // The first byte settles most mismatches without a call.
    if (n.size() == key.size() &&
        (key.empty() || (n[0] == key[0] && std::memcmp(n.data(), key.data(), key.size()) == 0))) {
      return i;
    }
  }
  return kNoSlot;
}

bool PayloadMembers::read(std::string_view record) { return read_record(record, false); }

bool PayloadMembers::read_stored(std::string_view record) { return read_record(record, true); }

bool PayloadMembers::read_record(std::string_view record, bool stored) {
  if (!record.empty() && record[0] == kBinaryRecord) return read_binary(record);
  if (!record.empty() && record[0] == kCompressedRecord) {
    auto text = storage::zstd_decompress_bounded(record.substr(1), storage::kMaxRecordDecompressed);
    if (!text) {
      clear();
      is_object_ = false;
      return false;
    }
    text_ = std::move(*text);
    record = text_;
  }
  if (stored) {
    clear();
    auto slot = [this](std::string_view key) { return slot_of(key); };
    if (json::read_top_members_stored(record, slot, values_, &is_object_)) return true;
  }
  return read_text(record);
}

bool PayloadMembers::read_text(std::string_view text) {
  clear();
  if (json::read_top_members(
          text, [this](std::string_view key) { return slot_of(key); }, values_, &is_object_)) {
    return true;
  }
  clear();
  is_object_ = false;
  return false;
}

void PayloadMembers::read_value(const json::Value& payload) {
  clear();
  is_object_ = payload.is_object();
  if (!is_object_) return;
  const auto& map = payload.get_ref<const json::Value::object_t&>();
  for (size_t i = 0; i < names_.size(); ++i) {
    auto it = map.find(names_[i]);
    if (it != map.end()) values_[i] = it->second;
  }
}

bool PayloadMembers::read_binary(std::string_view record) {
  clear();
  is_object_ = false;
  // The checksum is checked once for all members.
  const auto body = table_ != nullptr ? storage::vlbin::record_body(record) : std::nullopt;
  if (!body || body->empty()) return false;
  size_t pos = 0;
  if (static_cast<uint8_t>((*body)[0]) != kBinaryObjectTag) return storage::vlbin::skip_value(*body, &pos);
  if (by_field_id_.size() != table_->names.size()) {
    // Members are named by field id; a table may list a name twice.
    by_field_id_.resize(table_->names.size());
    for (size_t id = 0; id < table_->names.size(); ++id) by_field_id_[id] = slot_of(table_->names[id]);
  }
  pos = 1;
  const auto count = storage::vlbin::get_uv(*body, &pos);
  if (!count) return false;
  // Every pair takes bytes: a count beyond them ends at the input's end.
  for (uint64_t n = 0; n < *count; ++n) {
    const auto id = storage::vlbin::get_uv(*body, &pos);
    if (!id || *id >= by_field_id_.size()) {
      clear();
      return false;
    }
    const size_t slot = by_field_id_[*id];
    if (slot == kNoSlot) {
      if (!storage::vlbin::skip_value(*body, &pos)) {
        clear();
        return false;
      }
      continue;
    }
    auto v = storage::vlbin::dec_value(*body, &pos, *table_);
    if (!v) {
      clear();
      return false;
    }
    values_[slot] = std::move(v);  // a repeated id keeps its last value
  }
  is_object_ = true;
  return true;
}

bool PayloadMembers::read_tail(std::string_view t) {
  clear();
  is_object_ = false;
  size_t remaining = names_.size();
  size_t i = t.size();
  while (i > 0 && is_blank(t[i - 1])) --i;
  if (i == 0 || t[i - 1] != '}') return false;
  --i;
  int depth = 1;        // inside the top-level object
  size_t colon = npos;  // a top-level ':' whose key comes next
  std::string decoded;
  while (remaining > 0) {
    if (i == 0) return false;
    const char c = t[--i];
    switch (c) {
      case '"': {
        const std::optional<bool> d = quote_delimits(t, i);
        if (!d || !*d) return false;
        const std::optional<size_t> open = string_start(t, i);
        if (!open) return false;
        if (depth == 1 && colon != npos) {
          const std::optional<std::string_view> key = tail_key(t, *open, i, &decoded);
          if (!key) return false;
          const size_t slot = slot_of(*key);
          // Met walking back, the first occurrence of a name is its last.
          if (slot != kNoSlot && !values_[slot]) {
            size_t v = colon + 1;
            while (v < t.size() && is_blank(t[v])) ++v;
            const std::optional<size_t> len = json_value_extent(t, v);
            if (!len) return false;
            auto parsed = json::parse(t.substr(v, *len));
            if (!parsed.ok()) return false;
            values_[slot] = std::move(parsed).value();
            --remaining;
          }
          colon = npos;
        }
        i = *open;
        break;
      }
      case ':':
        if (depth == 1) colon = i;
        break;
      case '}':
      case ']':
        ++depth;
        break;
      case '{':
      case '[':
        // Back at the object's opening brace: the whole object was seen.
        if (--depth == 0) {
          is_object_ = c == '{';
          return is_object_;
        }
        break;
      default:
        break;
    }
  }
  is_object_ = true;
  return true;
}

// ---- PayloadRecords -----------------------------------------------------------

PayloadRecords::PayloadRecords(const core::CoreDB& db, std::span<const uint64_t> ids, uint32_t batch_limit)
    : PayloadRecords(db, ids, {}, batch_limit) {}

PayloadRecords::PayloadRecords(const core::CoreDB& db, std::span<const uint64_t> ids,
                               std::span<const uint32_t> positions, uint32_t batch_limit)
    : db_(db) {
  // The node map is probed a few ids ahead: its slots are the misses here,
  // the records themselves lie mostly in list order.
  constexpr size_t kAhead = 16;
  if (positions.size() != ids.size()) positions = {};
  locs_.resize(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const core::NodeData* d = nullptr;
    if (!positions.empty()) {
      if (i + kAhead < ids.size()) db.nodes.prefetch_position(positions[i + kAhead]);
      d = db.nodes.at_position(positions[i], ids[i]);
    } else if (i + kAhead < ids.size()) {
      db.nodes.prefetch(ids[i + kAhead]);
    }
    if (d == nullptr) d = db.node_data(ids[i]);
    if (d != nullptr) locs_[i] = Loc{d, d->payload_offset, d->payload_len};
  }
  read_unlent(batch_limit);
}

PayloadRecords::PayloadRecords(const core::CoreDB& db, std::span<const core::NodeData* const> nodes,
                               uint32_t batch_limit)
    : db_(db) {
  locs_.resize(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (const core::NodeData* d = nodes[i]) locs_[i] = Loc{d, d->payload_offset, d->payload_len};
  }
  read_unlent(batch_limit);
}

void PayloadRecords::read_unlent(uint32_t batch_limit) {
  if (db_.payload_store.memory_bytes()) return;
  std::vector<size_t> unlent;
  for (size_t i = 0; i < locs_.size(); ++i) {
    const Loc& loc = locs_[i];
    if (loc.node != nullptr && loc.length <= batch_limit && !lend(loc)) unlent.push_back(i);
  }
  if (!unlent.empty()) read_batch(std::move(unlent));
}

void PayloadRecords::read_batch(std::vector<size_t> at) {
  // Neighbouring records are read together while the hole between them
  // stays small and the run short.
  constexpr uint64_t kRunGap = 16384;
  constexpr uint64_t kRunSpan = 33554432;
  std::sort(at.begin(), at.end(), [this](size_t a, size_t b) { return locs_[a].offset < locs_[b].offset; });
  batched_.assign(locs_.size(), nullptr);
  size_t i = 0;
  while (i < at.size()) {
    const uint64_t start = locs_[at[i]].offset;
    uint64_t end = start + locs_[at[i]].length;
    size_t j = i + 1;
    while (j < at.size()) {
      const Loc& l = locs_[at[j]];
      const uint64_t rec_end = l.offset + l.length;
      const uint64_t gap = l.offset > end ? l.offset - end : 0;
      if (gap > kRunGap || rec_end - start > kRunSpan) break;
      end = std::max(end, rec_end);
      ++j;
    }
    // A run that cannot be read leaves its records to be read one by one.
    if (auto buf = db_.payload_store.get_raw_at(start, static_cast<uint32_t>(end - start))) {
      const std::string& run = runs_.emplace_back(std::move(*buf));
      for (size_t k = i; k < j; ++k) {
        const Loc& l = locs_[at[k]];
        const uint64_t rel = l.offset - start;
        if (rel + l.length <= run.size()) batched_[at[k]] = run.data() + rel;
      }
    }
    i = j;
  }
}

std::optional<std::string_view> PayloadRecords::lend(const Loc& loc) const {
  if (loc.length == 0) return std::string_view();
  if (const std::optional<std::string_view> mem = db_.payload_store.memory_bytes()) {
    if (loc.offset > mem->size() || loc.length > mem->size() - loc.offset) return std::nullopt;
    return mem->substr(loc.offset, loc.length);
  }
  if (const storage::MmapView* map = db_.payload_store.disk_map()) {
    if (!map->contains(loc.offset, loc.length)) return std::nullopt;
    return map->view().substr(loc.offset, loc.length);
  }
  return std::nullopt;
}

void PayloadRecords::prefetch(size_t i) const {
  const Loc& loc = locs_[i];
  if (loc.node == nullptr || loc.length == 0) return;
  if (const std::optional<std::string_view> lent = lend(loc)) {
    // The first lines, where small records lie whole.
    for (size_t at = 0; at < std::min<size_t>(lent->size(), 256); at += 64) __builtin_prefetch(lent->data() + at);
  }
}

std::optional<std::string_view> PayloadRecords::record(size_t i) {
  const Loc& loc = locs_[i];
  if (loc.node == nullptr) return std::nullopt;
  std::optional<std::string_view> bytes = lend(loc);
  if (!bytes && !batched_.empty() && batched_[i] != nullptr) bytes = std::string_view(batched_[i], loc.length);
  if (!bytes) {
    auto raw = db_.payload_store.get_raw_at(loc.offset, loc.length);
    if (!raw) return std::nullopt;
    scratch_ = std::move(*raw);
    bytes = scratch_;
  }
  // Another copy's record is refused (the store keeps why).
  if (!db_.payload_store.holds_key(loc.offset, *bytes, loc.node->slug)) return std::nullopt;
  return bytes;
}

// The last bytes of a large JSON text record settle most reads (system
// fields and members set later are appended at the end); whatever they do
// not settle, and every binary or compressed record, is read from the whole
// record. The first bytes are not searched: a key found there may be
// repeated further on, and the last occurrence is the member.
bool PayloadRecords::read_tail_first(size_t i, uint32_t window, PayloadMembers* members) {
  const Loc& loc = locs_[i];
  if (loc.node == nullptr) return false;
  const std::optional<std::string_view> lent = lend(loc);
  char kind = 0;
  std::string_view tail;
  if (lent) {
    if (lent->empty()) return false;
    kind = lent->front();
    tail = lent->substr(lent->size() - std::min<size_t>(lent->size(), window));
  } else {
    const uint32_t n = std::min(loc.length, window);
    auto head = db_.payload_store.get_raw_at(loc.offset, 1);
    auto t = db_.payload_store.get_raw_at(loc.offset + loc.length - n, n);
    if (!head || head->size() != 1 || !t || t->size() != n) return false;
    kind = head->front();
    scratch_ = std::move(*t);
    tail = scratch_;
  }
  if (kind != kCompressedRecord && kind != kBinaryRecord && members->read_tail(tail)) return true;
  std::optional<std::string_view> whole = lent;
  if (!whole) {
    if (auto read = db_.payload_store.get_raw_at(loc.offset, loc.length)) {
      scratch_ = std::move(*read);
      whole = scratch_;
    }
  }
  if (whole && !db_.payload_store.holds_key(loc.offset, *whole, loc.node->slug)) return false;
  if (whole) {
    members->read_stored(*whole);
  } else {
    members->read(std::string_view());  // no members
  }
  return true;
}

// ---- MemberReader -------------------------------------------------------------

MemberReader::MemberReader(const core::CoreDB& db, std::span<const uint64_t> ids, const MemberNeeds& needs)
    : db_(db),
      needs_(needs),
      records_(db, ids),
      members_(needs.names(), &db.payload_store.field_table),
      row_(json::Value::object()) {}

const json::Value* MemberReader::row(size_t i) {
  const std::optional<std::string_view> rec = records_.record(i);
  if (!rec) return nullptr;
  if (!needs_.whole()) {
    if (!members_.read_stored(*rec)) return nullptr;
    if (members_.is_object()) {
      if (!row_.is_object()) row_ = json::Value::object();
      json::Value::object_t& obj = row_.get_ref<json::Value::object_t&>();
      const std::span<const std::string> names = needs_.names();
      for (size_t k = 0; k < names.size(); ++k) {
        std::optional<json::Value>& v = members_.value(k);
        if (v) {
          obj.insert_or_assign(names[k], std::move(*v));
        } else {
          obj.erase(names[k]);
        }
      }
      return &row_;
    }
  }
  // The whole payload: asked for, or one that is no object (a path operand
  // may then still find something in it).
  auto doc = decode_payload_record(db_, *rec);
  if (!doc) return nullptr;
  row_ = std::move(*doc);
  return &row_;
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

}  // namespace velkora::query
