// Storing nodes: put (checked, stamped, logged) and put_raw_inner (unlogged).
#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/core_db.h"
#include "core/index_upkeep.h"
#include "core/undo_journal.h"
#include "query/member_reader.h"
#include "query/raw_json.h"
#include "query/value_columns.h"
#include "storage/vlbin.h"
#include "util/clock.h"
#include "util/growing_bytes.h"
#include "util/json_members.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

const json::Value* top_member(const json::Value& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// The collection a `_collection` member names: a non-empty string.
const std::string* collection_named(const json::Value* c) {
  if (c == nullptr || !c->is_string()) return nullptr;
  const std::string& s = c->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

// The collection a payload names: its top-level `_collection` when that is a
// non-empty string.
const std::string* collection_of(const json::Value& parsed) {
  return collection_named(top_member(parsed, "_collection"));
}

std::optional<int64_t> as_i64(const json::Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

// The top-level members the write path reads when no index reads payload
// fields: the collection and the system fields.
constexpr std::string_view kWriteMembers[] = {"_collection", "_updated_unix", "_created_unix", "_id", "_key"};

size_t write_member_slot(std::string_view name) {
  for (size_t i = 0; i < std::size(kWriteMembers); ++i) {
    if (kWriteMembers[i] == name) return i;
  }
  return std::size(kWriteMembers);
}

// The object of the write members found.
json::Value write_members_object(std::span<std::optional<json::Value>> found) {
  json::Value members = json::Value::object();
  for (size_t i = 0; i < std::size(kWriteMembers); ++i) {
    if (found[i]) members[std::string(kWriteMembers[i])] = std::move(*found[i]);
  }
  return members;
}

// Whether the text of an object has no members before its closing brace.
bool no_members_before(std::string_view text, size_t close) {
  for (size_t i = 0; i < close; ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '{') return false;
  }
  return true;
}

// The decimal digits of `v`, written into `digits`.
std::string_view decimal(int64_t v, char (&digits)[24]) {
  return std::string_view(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof(digits), v).ptr - digits));
}

// The text of `s` between the quotes of a JSON string: `s` itself unless it
// needs escapes, which are written into `buf`.
std::string_view escaped(std::string_view s, std::string* buf) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
      json::write_string(s, buf);
      return std::string_view(*buf).substr(1, buf->size() - 2);
    }
  }
  return s;
}

json::JsonError io_error(ErrorKind kind, std::string text) { return json::JsonError::io(Error(kind, std::move(text))); }

// Whether `text` holds the member name `name` spelled out: the search
// skips to the name's first letter, rare in JSON, rather than to quotes.
bool holds_name(std::string_view text, std::string_view name) {
  for (size_t at = text.find(name, 1); at != std::string_view::npos; at = text.find(name, at + 1)) {
    if (text[at - 1] == '"' && at + name.size() < text.size() && text[at + name.size()] == '"') return true;
  }
  return false;
}

}  // namespace

BasicStatus<json::JsonError> CoreDB::check_node_write(NodeId id, std::string_view key,
                                                      const json::Value& parsed) const {
  return check_node_write(id, node_data(id), key, parsed);
}

BasicStatus<json::JsonError> CoreDB::check_node_write(NodeId id, const NodeData* stored, std::string_view key,
                                                      const json::Value& parsed) const {
  if (!parsed.is_object()) return io_error(ErrorKind::kInvalidData, "payload must be a JSON object");
  return check_write_target(id, stored, key, collection_of(parsed));
}

BasicStatus<json::JsonError> CoreDB::check_write_target(NodeId id, const NodeData* stored, std::string_view key,
                                                        const std::string* coll) const {
  if (stored != nullptr && stored->slug != key) {
    return io_error(ErrorKind::kAlreadyExists,
                    "hash collision: '" + std::string(key) + "' and existing '" + stored->slug +
                        "' both hash to " + std::to_string(id) + "; refusing to overwrite (rename one key)");
  }
  // The stored files carry collection names with 16-bit lengths; a longer
  // name would make every compaction fail. Logged names replay as they are.
  if (coll != nullptr && coll->size() > 0xFFFF && !replaying) {
    return io_error(ErrorKind::kInvalidInput, "collection name of " + std::to_string(coll->size()) +
                                                  " bytes is too long (at most 65535)");
  }
  return {};
}

bool CoreDB::reads_write_members_only(std::string_view text) const {
  // A GeoJSON member needs a "coordinates" key, which the text spells out
  // unless it escapes it.
  const bool maybe_geometry = holds_name(text, "coordinates") || text.find("\\u") != std::string_view::npos;
  return btree_indexes.empty() && bm25_indexes.empty() && gin_indexes.empty() && gist_indexes.empty() &&
         schemas.empty() && spatial_grid == nullptr && !maybe_geometry;
}

Result<json::Value, json::JsonError> CoreDB::parse_node_text(std::string_view text, bool logged) const {
  if (reads_write_members_only(text)) {
    std::optional<json::Value> found[std::size(kWriteMembers)];
    bool is_object = false;
    const bool read = logged ? json::read_top_members_stored(text, write_member_slot, found, &is_object)
                             : json::read_top_members(text, write_member_slot, found, &is_object);
    if (read && is_object) return write_members_object(found);
  }
  // The whole tree, or the parse error.
  return json::parse(text);
}

bool CoreDB::replay_stamped_put(std::string& key, std::string_view text) {
  if (!reads_write_members_only(text)) return false;
  // One pass over the text: the system fields here, the others for the
  // collection's cells.
  std::optional<json::Value> found[std::size(kWriteMembers)];
  json::StoredMembers members;
  if (!members.read(text)) return false;
  for (const auto& [name, value] : members.list()) {
    const size_t i = write_member_slot(name);
    if (i == std::size(kWriteMembers)) continue;
    std::optional<json::Value>& v = found[i];
    if (!json::read_scalar_stored(
            value, [&v](json::Value&& x) { v = std::move(x); }, [&v](std::string_view x) { v = std::string(x); })) {
      return false;
    }
  }
  // Stamping keeps a text that has all four system fields as it is.
  for (size_t i = 1; i < std::size(kWriteMembers); ++i) {
    if (!found[i]) return false;
  }
  const NodeId id = seahash(key);
  // A key sharing the id of a stored one is refused, as put_raw_inner does.
  if (auto it = nodes.find(id); it != nodes.end() && it->second.slug != key) return true;
  const std::string* coll = nullptr;
  if (found[0] && found[0]->is_string() && !found[0]->get_ref<const std::string&>().empty()) {
    coll = &found[0]->get_ref<const std::string&>();
  }
  // No index reads the document, and without "coordinates" it holds no
  // geometry.
  static const json::Value kUnread;
  store_record(id, std::move(key), text, coll, nullptr, kUnread, false, found[4] ? &*found[4] : nullptr, &members);
  return true;
}

std::string CoreDB::stamp_system_fields(NodeId id, std::string_view key, std::string_view text,
                                        json::Value& parsed, StampMode mode) {
  if (mode == StampMode::kAsLogged) return std::string(text);
  const int64_t now = now_ms();
  const bool has_updated = parsed.contains("_updated_unix");
  const bool has_created = parsed.contains("_created_unix");
  const bool has_id = parsed.contains("_id");
  const bool has_key = parsed.contains("_key");
  if (!has_updated && !has_created && !has_id && !has_key) {
    if (const size_t close = text.rfind('}'); close != std::string_view::npos) {
      StampSpans spans;
      std::string out = append_system_fields(id, key, text, close, now, &spans);
      parsed["_updated_unix"] = now;
      parsed["_created_unix"] = spans.created;
      parsed["_id"] = std::string(key);
      parsed["_key"] = std::string(key_part(key));
      return out;
    }
  }
  std::string out(text);
  auto splice = [&out](std::string_view field, std::string_view value) {
    if (auto s = query::splice_json_field(out, field, value)) out = std::move(*s);
  };

  if (mode == StampMode::kStamp || !has_updated) {
    splice("_updated_unix", std::to_string(now));
    parsed["_updated_unix"] = now;
  }
  if (!has_created) {
    const int64_t created = created_time(id, now);
    splice("_created_unix", std::to_string(created));
    parsed["_created_unix"] = created;
  }
  if (!has_id) {
    std::string quoted;
    json::write_string(key, &quoted);
    splice("_id", quoted);
    parsed["_id"] = std::string(key);
  }
  if (!has_key) {
    const std::string_view part = key_part(key);
    std::string quoted;
    json::write_string(part, &quoted);
    splice("_key", quoted);
    parsed["_key"] = std::string(part);
  }
  return out;
}

int64_t CoreDB::created_time(NodeId id, int64_t now) const {
  const NodeData* old = node_data(id);
  if (old == nullptr) return now;
  // Read where the record lies, from its last bytes first: a write puts the
  // system fields last.
  constexpr size_t kTail = 256;
  static const std::string kName[] = {"_created_unix"};
  query::PayloadMembers members(kName, &payload_store.field_table);
  std::optional<std::string_view> rec;
  if (const std::optional<std::string_view> mem = payload_store.memory_bytes()) {
    if (old->payload_offset <= mem->size() && old->payload_len <= mem->size() - old->payload_offset) {
      rec = mem->substr(old->payload_offset, old->payload_len);
    }
  } else if (const storage::MmapView* map = payload_store.disk_map();
             map != nullptr && map->contains(old->payload_offset, old->payload_len)) {
    rec = map->view().substr(old->payload_offset, old->payload_len);
  }
  std::optional<std::string> copy;
  if (!rec) {
    copy = payload_store.get_raw_at(old->payload_offset, old->payload_len);
    if (!copy) return now;
    rec = *copy;
  }
  const bool text = !rec->empty() && static_cast<uint8_t>(rec->front()) != storage::kCompressedKind &&
                    static_cast<uint8_t>(rec->front()) != storage::vlbin::kRecordKind;
  if (!(text && members.read_tail(rec->substr(rec->size() - std::min(rec->size(), kTail)))) &&
      !members.read_stored(*rec)) {
    return now;
  }
  if (const json::Value* v = members.get(0)) {
    if (auto c = as_i64(*v)) return *c;
  }
  return now;
}

std::string CoreDB::append_system_fields(NodeId id, std::string_view key, std::string_view text, size_t close,
                                         int64_t now, StampSpans* spans) {
  // The four members go before the closing brace in one pass, in the
  // order and form the field-by-field splices give.
  spans->created = created_time(id, now);
  char now_digits[24];
  char created_digits[24];
  std::string escaped_key;
  std::string escaped_part;
  const std::string_view names[] = {"_updated_unix", "_created_unix", "_id", "_key"};
  const std::string_view now_text = decimal(now, now_digits);
  const std::string_view values[] = {now_text,
                                     spans->created == now ? now_text : decimal(spans->created, created_digits),
                                     escaped(key, &escaped_key), escaped(key_part(key), &escaped_part)};
  const bool comma = !no_members_before(text, close);
  // Three commas between the four, and quotes around two values.
  size_t size = text.size() + (comma ? 1 : 0) + 3 + 2 * 2;
  for (size_t i = 0; i < std::size(names); ++i) size += names[i].size() + values[i].size() + 3;
  std::string out(size, '\0');
  char* const buf = out.data();
  char* w = buf;
  auto copy = [&w](std::string_view v) {
    std::memcpy(w, v.data(), v.size());
    w += v.size();
  };
  copy(text.substr(0, close));
  for (size_t i = 0; i < std::size(names); ++i) {
    if (i != 0 || comma) *w++ = ',';
    *w++ = '"';
    spans->names[i] = {static_cast<size_t>(w - buf), names[i].size()};
    copy(names[i]);
    *w++ = '"';
    *w++ = ':';
    const size_t value_at = static_cast<size_t>(w - buf);
    const bool quoted = i >= 2;
    if (quoted) *w++ = '"';
    copy(values[i]);
    if (quoted) *w++ = '"';
    spans->values[i] = {value_at, static_cast<size_t>(w - buf) - value_at};
  }
  copy(text.substr(close));
  return out;
}

BasicStatus<json::JsonError> CoreDB::put(std::string_view key, std::string_view text, KeptVectors keep,
                                         bool keep_place) {
  // A text of which the write path reads only the collection: its members
  // are listed in the pass that checks it, and fill the collection's value
  // cells.
  std::optional<json::StoredMembers> members;
  json::Value value;
  if (reads_write_members_only(text)) {
    std::optional<json::Value> found[std::size(kWriteMembers)];
    bool is_object = false;
    json::StoredMembers& listed = members.emplace();
    if (json::read_top_members_listed(text, write_member_slot, found, &is_object, &listed) && is_object) {
      if (std::none_of(found + 1, std::end(found), [](const auto& v) { return v.has_value(); })) {
        return put_listed(key, text, collection_named(found[0] ? &*found[0] : nullptr), listed, keep, keep_place);
      }
      value = write_members_object(found);
    } else {
      members.reset();
    }
  }
  if (!members) {
    auto parsed = json::parse(text);
    if (!parsed.ok()) return std::move(parsed).error();
    value = std::move(parsed).value();
  }
  const NodeId id = seahash(key);
  const NodeData* stored_node = node_data(id);
  if (auto st = check_node_write(id, stored_node, key, value); !st.ok()) return st;

  // The GIN fields the node's collection declares that have no index yet
  // and that the payload holds a text in: the write builds them.
  std::vector<std::string> missing_gin;
  const std::string* coll = collection_of(value);
  if (coll != nullptr && !schemas.empty()) {
    const uint64_t ch = seahash(*coll);
    for (const auto& [name, schema] : schemas) {
      if (seahash(schema.collection) != ch) continue;
      for (const std::string& field : schema.indexes.fulltext) {
        if (gin_indexes.contains(field) || !schema.indexes.declares_gin(field)) continue;
        if (const json::Value* v = top_member(value, field.c_str()); v && v->is_string()) missing_gin.push_back(field);
      }
    }
  }

  const std::vector<std::string> dropped = dropped_vectors(id, stored_node != nullptr, keep);
  std::string stored = stamp_system_fields(id, key, text, value, StampMode::kStamp);
  // The stored text's members, for the cells.
  if (members && !members->read(stored)) members.reset();
  if (auto st = log_put(key, stored, keep_place, dropped); !st.ok()) return st;
  store_node(id, key, stored, value, keep_place, members ? &*members : nullptr);
  for (const std::string& f : dropped) drop_vector(f, id);

  for (std::string& field : missing_gin) {
    if (defer_index_builds) {
      deferred_gin.insert(std::move(field));
    } else if (!gin_indexes.contains(field)) {
      build_gin_index(field);
    }
  }
  autocompact_after_write();
  return {};
}

BasicStatus<json::JsonError> CoreDB::put_listed(std::string_view key, std::string_view text,
                                                const std::string* coll, json::StoredMembers& members,
                                                const KeptVectors& keep, bool keep_place) {
  const NodeId id = seahash(key);
  const NodeData* stored_node = node_data(id);
  if (auto st = check_write_target(id, stored_node, key, coll); !st.ok()) return st;
  const std::vector<std::string> dropped = dropped_vectors(id, stored_node != nullptr, keep);
  StampSpans spans;
  std::string stored = append_system_fields(id, key, text, text.rfind('}'), now_ms(), &spans);
  // The stored text's members: the text's and the stamps behind them.
  const std::string_view view(stored);
  for (size_t i = 0; i < spans.names.size(); ++i) {
    members.add(view, view.substr(spans.names[i].first, spans.names[i].second),
                view.substr(spans.values[i].first, spans.values[i].second));
  }
  if (auto st = log_put(key, stored, keep_place, dropped); !st.ok()) return st;
  // No index reads the document: its collection and its `_key`, the key's
  // part, are all the write path wants of it.
  static const json::Value kNoMembers = json::Value::object();
  const json::Value key_member = json::Value(std::string(key_part(key)));
  store_record(id, std::string(key), stored, coll, nullptr, kNoMembers, keep_place, &key_member, &members);
  for (const std::string& f : dropped) drop_vector(f, id);
  autocompact_after_write();
  return {};
}

std::vector<std::string> CoreDB::dropped_vectors(NodeId id, bool existed, const KeptVectors& keep) const {
  std::vector<std::string> dropped;
  if (existed && !keep.all) {
    dropped = vector_fields_of(id);
    std::erase_if(dropped, [&keep](const std::string& f) {
      return std::find(keep.fields.begin(), keep.fields.end(), f) != keep.fields.end();
    });
  }
  return dropped;
}

BasicStatus<json::JsonError> CoreDB::log_put(std::string_view key, const std::string& stored, bool keep_place,
                                             std::span<const std::string> dropped) {
  // Without a log (a database in memory) nothing is logged or checked.
  if (!wal) return {};
  storage::wal::WalEntry entry = storage::wal::WalEntry::Put{std::string(key), stored, keep_place};
  if (Status st = check_log_entry(entry); !st.ok()) return json::JsonError::io(st.error());
  if (dropped.empty()) {
    wal_write(std::move(entry));
    return {};
  }
  std::vector<storage::wal::WalEntry> group;
  group.reserve(1 + dropped.size());
  group.push_back(std::move(entry));
  for (const std::string& f : dropped) {
    group.push_back(storage::wal::WalEntry::RemoveVector{std::string(key), f});
    if (Status st = check_log_entry(group.back()); !st.ok()) return json::JsonError::io(st.error());
  }
  wal_write_group(std::move(group));
  return {};
}

Result<NodeId, json::JsonError> CoreDB::put_raw_inner(std::string_view key, std::string_view text,
                                                      json::Value parsed, StampMode mode, bool keep_place) {
  const NodeId id = seahash(key);
  if (auto st = check_node_write(id, key, parsed); !st.ok()) return std::move(st).error();
  std::string stored = stamp_system_fields(id, key, text, parsed, mode);
  return store_node(id, key, stored, parsed, keep_place);
}

void CoreDB::insert_in_member_order(std::vector<NodeId>& ids, NodeId id) const {
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  auto slot_of = [this](NodeId x) {
    auto it = nodes.find(x);
    return it == nodes.end() ? UINT32_MAX : it->second.member_slot;
  };
  const uint32_t slot = slot_of(id);
  ids.insert(std::upper_bound(ids.begin(), ids.end(), slot, [&](uint32_t s, NodeId x) { return s < slot_of(x); }),
             id);
}

void CoreDB::rekey_field_index(const BTreeKey& key, NodeId id, const std::optional<FieldKey>& from,
                               const std::optional<FieldKey>& to) {
  if (from == to) return;
  BTree& tree = btree_indexes.at(key);
  if (from) {
    btree_erase_id(key, tree, *from, id);
  } else {
    unkeyed_add(key, -1);
  }
  if (!to) {
    unkeyed_add(key, 1);
    return;
  }
  std::vector<NodeId>& ids = tree[*to];
  const size_t before = ids.size();
  insert_in_member_order(ids, id);
  if (journal_ && ids.size() != before) journal_->btree_added(key, *to, id);
}

void CoreDB::rekey_node(NodeId id, const NodeData& old, const json::Value& parsed) {
  const uint64_t c = seahash(old.collection());
  std::optional<json::Value> before;
  for (auto& [k, tree] : btree_indexes) {
    if (k.first != c) continue;
    if (!before) before = payload_store.get(old.payload_offset, old.payload_len).value_or(json::Value(nullptr));
    auto key_in = [&](const json::Value& doc) {
      const json::Value* v = doc.is_object() ? top_member(doc, k.second.c_str()) : nullptr;
      return FieldKey::from_json(v ? *v : json::Value(nullptr));
    };
    rekey_field_index(k, id, key_in(*before), key_in(parsed));
  }
}

void CoreDB::leave_collection(NodeId id, const NodeData& old) {
  const uint64_t c_old = seahash(old.collection());
  if (auto it = coll_members.find(c_old); it != coll_members.end()) {
    std::optional<size_t> slot;
    if (journal_) {
      // Slots stay put while the unit may be undone.
      if ((slot = it->second.mark_erased(id, old.member_slot))) journal_->member_erased(c_old, *slot);
    } else {
      slot = it->second.erase(id, old.member_slot, [this](NodeId m, size_t at) { member_moved(m, at); });
    }
    if (slot) value_cache.left(c_old, *slot);
  }
  set_key_entry(c_old, id, {});

  bool has_btree = false;
  for (const auto& [k, tree] : btree_indexes) {
    if (k.first == c_old) {
      has_btree = true;
      break;
    }
  }
  if (!has_btree) return;
  const json::Value payload =
      payload_store.get(old.payload_offset, old.payload_len).value_or(json::Value(nullptr));
  for (auto& [k, tree] : btree_indexes) {
    if (k.first != c_old) continue;
    const json::Value* v = payload.is_object() ? top_member(payload, k.second.c_str()) : nullptr;
    auto fk = FieldKey::from_json(v ? *v : json::Value(nullptr));
    if (!fk) {
      unkeyed_add(k, -1);
      continue;
    }
    btree_erase_id(k, tree, *fk, id);
  }
}

void CoreDB::btree_erase_id(const BTreeKey& key, BTree& tree, const FieldKey& fk, NodeId id) {
  auto t = tree.find(fk);
  if (t == tree.end()) return;
  std::vector<NodeId>& ids = t->second;
  if (journal_) {
    for (auto at = std::find(ids.begin(), ids.end(), id); at != ids.end(); at = std::find(at, ids.end(), id)) {
      journal_->btree_erased(key, fk, id, static_cast<size_t>(at - ids.begin()));
      at = ids.erase(at);
    }
  } else {
    std::erase(ids, id);
  }
  if (ids.empty()) tree.erase(t);
}

void CoreDB::btree_add_id(const BTreeKey& key, BTree& tree, const FieldKey& fk, NodeId id, bool unique) {
  std::vector<NodeId>& ids = tree[fk];
  if (unique && std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(id);
  if (journal_) journal_->btree_added(key, fk, id);
}

void CoreDB::unkeyed_add(const BTreeKey& key, int delta) {
  if (delta < 0) {
    auto u = btree_unkeyed.find(key);
    if (u == btree_unkeyed.end() || u->second == 0) return;
    --u->second;
  } else {
    ++btree_unkeyed[key];
  }
  if (journal_) journal_->unkeyed_changed(key, delta);
}

void CoreDB::member_moved(NodeId id, size_t slot) {
  if (auto it = nodes.find(id); it != nodes.end()) {
    it->second.member_slot = NodeData::slot_field(slot);
    // A squeeze moves the slots under the collection's columns.
    if (!value_cache.empty() && it->second.coll != nullptr) {
      value_cache.drop_collection(seahash(*it->second.coll));
    }
  }
}

uint32_t CoreDB::join_collection(NodeId id, const std::string& coll, const json::Value& parsed, bool cells_set) {
  return join_collection(id, seahash(coll), coll, parsed, cells_set);
}

uint32_t CoreDB::join_collection(NodeId id, uint64_t c, const std::string& coll, const json::Value& parsed,
                                 bool cells_set) {
  if (journal_) {
    journal_->member_pushed(c, !coll_members.contains(c));
    journal_->coll_name(*this, c);
  }
  // A node is listed in at most one collection, and leave_collection took
  // it out of its old list: appending keeps the ids unique without a scan.
  const size_t slot = coll_members[c].push_back(id);
  if (!cells_set || slot >= NodeData::kFarSlot) value_cache.joined(c, slot);
  coll_names.try_emplace(c, coll);
  for (auto& [k, tree] : btree_indexes) {
    if (k.first != c) continue;
    const json::Value* v = top_member(parsed, k.second.c_str());
    auto fk = FieldKey::from_json(v ? *v : json::Value(nullptr));
    if (!fk) {
      unkeyed_add(k, 1);
      continue;
    }
    btree_add_id(k, tree, *fk, id, false);
  }
  // A slot past 32 bits is searched for on removal.
  return NodeData::slot_field(slot);
}

void CoreDB::set_key_entry(uint64_t coll_id, NodeId id, KeyMembers::Entry entry) {
  KeyMembers::Entry before = key_members.set(coll_id, id, entry);
  if (journal_ && before != entry) journal_->key_entry(coll_id, id, std::move(before));
}

void CoreDB::key_written(NodeId id, const std::string& coll, std::string_view slug, const json::Value* key) {
  set_key_entry(seahash(coll), id, KeyMembers::entry_of(coll, slug, key));
}

NodeId CoreDB::store_node(NodeId id, std::string_view key, std::string_view stored,
                          const json::Value& parsed, bool keep_place, const json::StoredMembers* members) {
  // Members read in the pass that checked the text come of a text whose
  // write path reads no other member: it spells out no geometry.
  return store_record(id, std::string(key), stored, collection_of(parsed),
                      members != nullptr ? nullptr : extract_spatial_meta(parsed), parsed, keep_place,
                      parsed.is_object() ? top_member(parsed, "_key") : nullptr, members);
}

NodeId CoreDB::store_record(NodeId id, std::string key, std::string_view stored, const std::string* coll,
                            std::unique_ptr<geo::SpatialMeta> spatial, const json::Value& parsed,
                            bool keep_place, const json::Value* key_member, const json::StoredMembers* members) {

  uint32_t dropped = 0;
  std::optional<uint32_t> kept_slot;
  // What the text indexes hold of the node until now.
  std::optional<json::Value> before;
  const std::string* coll_before = nullptr;
  // Found once: nothing below adds or erases a node before it is stored.
  const NodeMap::iterator old = nodes.find(id);
  const uint64_t coll_id = coll != nullptr ? seahash(*coll) : 0;
  if (old != nodes.end()) {
    dropped = old->second.payload_len;
    coll_before = old->second.coll;
    if (text_upkeep_reads_before(*this)) {
      before = payload_store.get(old->second.payload_offset, old->second.payload_len);
    }
    if (keep_place && old->second.coll != nullptr && coll != nullptr && *old->second.coll == *coll) {
      // Stays where it is among the members; only changed field keys move,
      // and the slot's cells take the new text's values below (a slot past
      // the field's reach has no cells of its own).
      rekey_node(id, old->second, parsed);
      kept_slot = static_cast<uint32_t>(old->second.member_slot);
      if (*kept_slot == NodeData::kFarSlot) value_cache.changed(coll_id, *kept_slot);
    } else if (old->second.coll != nullptr) {
      leave_collection(id, old->second);
    }
  } else {
    node_created(id);
  }
  const uint32_t member_slot = kept_slot ? *kept_slot : coll ? join_collection(id, coll_id, *coll, parsed, true) : 0;
  if (coll != nullptr) set_key_entry(coll_id, id, KeyMembers::entry_of(*coll, key, key_member));
  // The text is in hand: the collection's cells take its values now, and
  // the columns a first query would make are made here, as an INSERT's
  // rows and an opening's records make them.
  if (coll != nullptr && member_slot != NodeData::kFarSlot) {
    if (members != nullptr) {
      query::record_cells(*this, coll_id, member_slot, members, true);
    } else {
      query::record_cells(*this, coll_id, member_slot, stored, true);
    }
  }

  const storage::PayloadLoc loc = payload_store.append(stored);
  NodeData data;
  data.slug = std::move(key);
  data.coll = coll ? intern_collection(*coll) : nullptr;
  data.payload_offset = loc.offset;
  data.payload_len = loc.length;
  data.member_slot = member_slot;
  data.plain_key = is_plain_key(data.slug, key_member);
  const bool has_spatial = spatial != nullptr;
  data.spatial_meta = std::move(spatial);
  if (journal_) {
    journal_->node(id, take_node(id));
    nodes.insert_or_assign(id, std::move(data));
  } else if (old != nodes.end()) {
    old->second = std::move(data);
  } else {
    nodes.insert_new(id, std::move(data));
  }
  if (spatial_grid) {
    spatial_grid_remove(id);
    if (has_spatial) spatial_grid_insert(*this, id, nodes.at(id));
  }
  text_index_upkeep(*this, id, before ? &*before : nullptr,
                    coll_before ? std::string_view(*coll_before) : std::string_view(), &parsed,
                    coll ? std::string_view(*coll) : std::string_view());
  if (dropped != 0) payload_dropped(dropped);
  return id;
}

std::optional<NodeData> CoreDB::take_node(NodeId id) {
  auto it = nodes.find(id);
  if (it == nodes.end()) return std::nullopt;
  std::optional<NodeData> out(std::move(it->second));
  nodes.erase(it);
  return out;
}

void CoreDB::payload_dropped(uint64_t len) {
  // A file's dead records go at compaction, which they bring about once
  // they outweigh the live ones.
  dead_payload_bytes_ += len;
  if (!payload_store.memory_bytes()) return;
  reclaim_if_due();
}

void CoreDB::reclaim_if_due() {
  // Below this many dead bytes a rewrite is not worth its pass.
  constexpr uint64_t kMinReclaim = uint64_t{1} << 20;
  // A unit that may be undone still points at the records it replaced.
  if (journal_) return;
  const std::optional<std::string_view> mem = payload_store.memory_bytes();
  if (!mem) return;
  if (dead_payload_bytes_ >= kMinReclaim && dead_payload_bytes_ > mem->size() - dead_payload_bytes_) {
    reclaim_payload_bytes();
  }
}

void CoreDB::reclaim_payload_bytes() {
  const std::optional<std::string_view> mem = payload_store.memory_bytes();
  if (!mem) return;
  // Records keep their relative order, so scans still read forward.
  std::vector<NodeData*> live;
  live.reserve(nodes.size());
  uint64_t live_bytes = 0;
  for (auto& [id, d] : nodes) {
    live.push_back(&d);
    live_bytes += d.payload_len;
  }
  std::sort(live.begin(), live.end(),
            [](const NodeData* a, const NodeData* b) { return a->payload_offset < b->payload_offset; });
  GrowingBytes fresh;
  fresh.reserve(live_bytes);
  for (NodeData* d : live) {
    const uint64_t at = fresh.size();
    fresh.append(mem->substr(d->payload_offset, d->payload_len));
    d->payload_offset = at;
  }
  payload_store.replace_memory_bytes(std::move(fresh));
  dead_payload_bytes_ = 0;
}

}  // namespace velkora::core
