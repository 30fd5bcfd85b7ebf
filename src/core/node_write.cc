// Storing nodes: put (checked, stamped, logged) and put_raw_inner (unlogged).
#include <algorithm>

#include "core/core_db.h"
#include "core/index_upkeep.h"
#include "query/raw_json.h"
#include "util/clock.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

const json::Value* top_member(const json::Value& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// The collection a payload names: its top-level `_collection` when that is a
// non-empty string.
const std::string* collection_of(const json::Value& parsed) {
  const json::Value* c = top_member(parsed, "_collection");
  if (c == nullptr || !c->is_string()) return nullptr;
  const std::string& s = c->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

// The part of the key after its first '/', or the whole key.
std::string_view key_part(std::string_view key) {
  const size_t slash = key.find('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

std::optional<int64_t> as_i64(const json::Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

void erase_all(std::vector<NodeId>& ids, NodeId id) { std::erase(ids, id); }

json::JsonError io_error(ErrorKind kind, std::string text) { return json::JsonError::io(Error(kind, std::move(text))); }

}  // namespace

BasicStatus<json::JsonError> CoreDB::check_node_write(NodeId id, std::string_view key,
                                                      const json::Value& parsed) const {
  if (!parsed.is_object()) return io_error(ErrorKind::kInvalidData, "payload must be a JSON object");
  auto it = nodes.find(id);
  if (it != nodes.end() && it->second.slug != key) {
    return io_error(ErrorKind::kAlreadyExists,
                    "hash collision: '" + std::string(key) + "' and existing '" + it->second.slug +
                        "' both hash to " + std::to_string(id) + "; refusing to overwrite (rename one key)");
  }
  return {};
}

std::string CoreDB::stamp_system_fields(NodeId id, std::string_view key, std::string_view text,
                                        json::Value& parsed, StampMode mode) {
  const int64_t now = now_ms();
  std::string out(text);
  auto splice = [&out](std::string_view field, std::string_view value) {
    if (auto s = query::splice_json_field(out, field, value)) out = std::move(*s);
  };

  if (mode == StampMode::kStamp || !parsed.contains("_updated_unix")) {
    splice("_updated_unix", std::to_string(now));
    parsed["_updated_unix"] = now;
  }
  if (!parsed.contains("_created_unix")) {
    int64_t created = now;
    auto it = nodes.find(id);
    if (it != nodes.end()) {
      if (auto old = payload_store.get_raw(it->second.payload_offset, it->second.payload_len)) {
        if (auto v = query::extract_field_by_search(*old, "_created_unix")) {
          if (auto c = as_i64(*v)) created = *c;
        }
      }
    }
    splice("_created_unix", std::to_string(created));
    parsed["_created_unix"] = created;
  }
  if (!parsed.contains("_id")) {
    std::string quoted;
    json::write_string(key, &quoted);
    splice("_id", quoted);
    parsed["_id"] = std::string(key);
  }
  if (!parsed.contains("_key")) {
    const std::string_view part = key_part(key);
    std::string quoted;
    json::write_string(part, &quoted);
    splice("_key", quoted);
    parsed["_key"] = std::string(part);
  }
  return out;
}

BasicStatus<json::JsonError> CoreDB::put(std::string_view key, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return std::move(parsed).error();
  json::Value& value = parsed.value();
  const NodeId id = seahash(key);
  if (auto st = check_node_write(id, key, value); !st.ok()) return st;

  const bool existed = nodes.contains(id);

  // The GIN fields of the node's collection, with the payload's text at each.
  std::vector<std::pair<std::string, std::optional<std::string>>> gin_fields;
  if (const std::string* coll = collection_of(value)) {
    const uint64_t ch = seahash(*coll);
    for (const auto& [name, schema] : schemas) {
      if (seahash(schema.collection) != ch) continue;
      for (const std::string& field : schema.indexes.fulltext) {
        std::optional<std::string> t;
        if (const json::Value* v = top_member(value, field.c_str()); v && v->is_string()) {
          t = v->get<std::string>();
        }
        gin_fields.emplace_back(field, std::move(t));
      }
    }
  }

  std::string stored = stamp_system_fields(id, key, text, value, StampMode::kStamp);
  storage::wal::WalEntry entry = storage::wal::WalEntry::Put{std::string(key), stored};
  if (Status st = check_log_entry(entry); !st.ok()) return json::JsonError::io(st.error());
  wal_write(std::move(entry));
  store_node(id, key, stored, value);

  for (auto& [field, t] : gin_fields) {
    if (defer_index_builds) {
      deferred_gin.insert(field);
    } else if (existed || (t && !gin_indexes.contains(field))) {
      // store_node added a new document to an existing index.
      build_gin_index(field);
    }
  }
  autocompact_after_write();
  return {};
}

Result<NodeId, json::JsonError> CoreDB::put_raw_inner(std::string_view key, std::string_view text,
                                                      json::Value parsed, StampMode mode) {
  const NodeId id = seahash(key);
  if (auto st = check_node_write(id, key, parsed); !st.ok()) return std::move(st).error();
  std::string stored = stamp_system_fields(id, key, text, parsed, mode);
  return store_node(id, key, stored, parsed);
}

void CoreDB::leave_collection(NodeId id, const NodeData& old) {
  const uint64_t c_old = seahash(old.collection());
  if (auto it = coll_members.find(c_old); it != coll_members.end()) erase_all(it->second, id);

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
      if (auto u = btree_unkeyed.find(k); u != btree_unkeyed.end() && u->second > 0) --u->second;
      continue;
    }
    auto t = tree.find(*fk);
    if (t == tree.end()) continue;
    erase_all(t->second, id);
    if (t->second.empty()) tree.erase(t);
  }
}

void CoreDB::join_collection(NodeId id, const std::string& coll, const json::Value& parsed) {
  const uint64_t c = seahash(coll);
  // A node is listed in at most one collection, and leave_collection took
  // it out of its old list: appending keeps the ids unique without a scan.
  coll_members[c].push_back(id);
  coll_names.try_emplace(c, coll);
  for (auto& [k, tree] : btree_indexes) {
    if (k.first != c) continue;
    const json::Value* v = top_member(parsed, k.second.c_str());
    auto fk = FieldKey::from_json(v ? *v : json::Value(nullptr));
    if (!fk) {
      ++btree_unkeyed[k];
      continue;
    }
    tree[*fk].push_back(id);
  }
}

NodeId CoreDB::store_node(NodeId id, std::string_view key, std::string_view stored,
                          const json::Value& parsed) {
  std::unique_ptr<geo::SpatialMeta> spatial = extract_spatial_meta(parsed);

  if (auto old = nodes.find(id); old != nodes.end() && old->second.coll != nullptr) {
    leave_collection(id, old->second);
  }
  const std::string* coll = collection_of(parsed);
  if (coll) join_collection(id, *coll, parsed);

  const storage::PayloadLoc loc = payload_store.append(stored);
  slugs.insert_or_assign(std::string(key), id);
  NodeData data;
  data.slug = std::string(key);
  data.coll = coll ? intern_collection(*coll) : nullptr;
  data.payload_offset = loc.offset;
  data.payload_len = loc.length;
  const bool has_spatial = spatial != nullptr;
  data.spatial_meta = std::move(spatial);
  nodes.insert_or_assign(id, std::move(data));
  text_index_store(*this, id, parsed);

  bm25_store_node(id, parsed);
  if (spatial_grid) {
    spatial_grid_remove(id);
    if (has_spatial) spatial_grid_insert(*this, id, *nodes.at(id).spatial_meta);
  }
  if (!replaying) touch_search_index(coll ? std::string_view(*coll) : std::string_view());
  return id;
}

}  // namespace velkora::core
