// SHOW statements: collections, edge types, field profiles and CREATE TABLE
// texts, recomputed from the in-memory state on every call.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "core/core_db.h"
#include "sql/show.h"
#include "storage/compression.h"
#include "storage/vlbin.h"
#include "util/json_cursor.h"
#include "util/seahash.h"
#include "util/overloaded.h"

namespace velkora::core {
namespace {

// The first byte of a stored record picks its decoder in profile_record; a record that starts with
// neither marker byte is taken as plain JSON text.
constexpr char kCompressedRecord = static_cast<char>(storage::kCompressedKind);
constexpr char kBinaryRecord = 0x02;
// Bound of 256 KiB given to the decompressor. A record whose decompression fails adds no fields to
// the profile.
constexpr size_t kMaxDecompressed = 262144;
// Payloads that cannot be read in place are fetched this many at a time.
constexpr size_t kReadChunk = 1024;

// Wraps a payload as one result row; the other members of Hit keep their defaults.
Hit row(json::Value payload) {
  Hit h;
  h.payload = std::move(payload);
  return h;
}

// Whether a node's collection is the one named: the name's SeaHash, compared
// once per interned collection name.
class CollectionMatch {
 public:
  explicit CollectionMatch(std::string_view name) : hash_(seahash(name)) {}

  // The cache is keyed by the address of the interned name, so the name's text is hashed only the
  // first time that address turns up. With 10,000 nodes of one collection this costs one hash and
  // 10,000 map lookups. The interned strings must stay in place for as long as the matcher is
  // used.
  bool operator()(const NodeData& node) {
    // A node without a collection matches no name, not even an empty one.
    if (node.collection().empty()) return false;
    auto [it, inserted] = cache_.try_emplace(node.coll, false);
    // The false put in by try_emplace is only a placeholder, replaced here on first sight of the
    // name.
    if (inserted) it->second = seahash(node.collection()) == hash_;
    return it->second;
  }

 private:
  uint64_t hash_;
  absl::flat_hash_map<const std::string*, bool> cache_;
};

// ---- SHOW TABLES -----------------------------------------------------------

std::vector<Hit> show_tables(const CoreDB& db) {
  // The keys are views into db.coll_names and db.schemas, so neither may change before the rows
  // are built. The ordered map also sorts the output by table name.
  std::map<std::string_view, std::pair<uint64_t, uint64_t>> tables;  // name -> (count, size)
  for (const auto& [coll_id, name] : db.coll_names) {
    uint64_t count = 0;
    uint64_t size = 0;
    // A known name without a member list is still listed, with zero count and size.
    if (const MemberList* members = db.collection_members(coll_id)) {
      count = members->size();
      for (NodeId id : *members) {
        // A member without node data is part of the count but adds no bytes.
        if (const NodeData* d = db.node_data(id)) size += d->payload_len;
      }
    }
    tables.try_emplace(name, count, size);
  }
  // This must come after the counted collections: try_emplace leaves an existing entry alone, so a
  // schema only adds tables that have no entry yet, with zeros. In the other order the zeros would
  // win over the real counts.
  for (const auto& [name, schema] : db.schemas) tables.try_emplace(name, 0, 0);

  std::vector<Hit> out;
  out.reserve(tables.size());
  for (const auto& [name, cs] : tables) {
    json::Value p = json::Value::object();
    p["name"] = name;
    p["count"] = cs.first;
    p["size_bytes"] = cs.second;
    out.push_back(row(std::move(p)));
  }
  return out;
}

// ---- SHOW EDGES ------------------------------------------------------------

// (source collection, type, target collection) triples with their counts,
// ordered by source, then type, then target.
std::vector<Hit> show_edge_triples(const CoreDB& db) {
  const auto& type_names = db.edge_store.type_names();
  // Counted on interned names and type ids; merged by text below.
  absl::flat_hash_map<std::tuple<const std::string*, uint64_t, const std::string*>, uint64_t> counts;
  // Only the forward lists are walked, which are keyed by source node, so the source is looked up
  // once for its whole list.
  for (const auto& [src, list] : db.edge_store.fwd()) {
    const NodeData* from = db.node_data(src);
    if (from == nullptr || from->collection().empty()) continue;
    for (const storage::AdjEntry& e : list) {
      // Edges whose type id has no name are left out here, which lets the merge below use the
      // result of find without a check.
      if (!type_names.contains(e.type_id)) continue;
      const NodeData* to = db.node_data(e.neighbour);
      // An edge counts only when both ends have node data and a collection, so the counts can add
      // up to less than the number of stored edges.
      if (to == nullptr || to->collection().empty()) continue;
      ++counts[{from->coll, e.type_id, to->coll}];
    }
  }
  std::map<std::tuple<std::string_view, std::string_view, std::string_view>, uint64_t> triples;
  for (const auto& [key, n] : counts) {
    const auto& [from, type_id, to] = key;
    // Keys that differ by pointer or type id but read the same fall together here: two entries
    // with the same three texts and counts 3 and 4 give one row with 7.
    triples[{*from, type_names.find(type_id)->second, *to}] += n;
  }

  std::vector<Hit> out;
  out.reserve(triples.size());
  for (const auto& [key, n] : triples) {
    json::Value p = json::Value::object();
    p["from"] = std::get<0>(key);
    p["type"] = std::get<1>(key);
    p["to"] = std::get<2>(key);
    p["count"] = n;
    out.push_back(row(std::move(p)));
  }
  return out;
}

// Edge types leaving collection `from`, and with `to` only those entering
// collection `to`; ordered by type.
std::vector<Hit> show_edge_types(const CoreDB& db, const std::string& from, const std::string* to) {
  const auto& type_names = db.edge_store.type_names();
  CollectionMatch from_match(from);
  std::optional<CollectionMatch> to_match;
  // Without a target name the optional stays empty, and the loop below then skips the target
  // lookup altogether.
  if (to != nullptr) to_match.emplace(*to);

  absl::flat_hash_map<uint64_t, uint64_t> counts;  // type id -> edges
  for (const auto& [src, list] : db.edge_store.fwd()) {
    const NodeData* node = db.node_data(src);
    // The source is tested once per adjacency list, before its edges are looked at.
    if (node == nullptr || !from_match(*node)) continue;
    for (const storage::AdjEntry& e : list) {
      if (to_match) {
        const NodeData* target = db.node_data(e.neighbour);
        if (target == nullptr || !(*to_match)(*target)) continue;
      }
      // Unnamed type ids are not counted, so each id in counts has a name when it is looked up
      // below.
      if (type_names.contains(e.type_id)) ++counts[e.type_id];
    }
  }
  std::map<std::string_view, uint64_t> types;
  for (const auto& [type_id, n] : counts) types[type_names.find(type_id)->second] += n;

  std::vector<Hit> out;
  out.reserve(types.size());
  for (const auto& [type, n] : types) {
    json::Value p = json::Value::object();
    p["from"] = from;
    if (to != nullptr) p["to"] = *to;
    p["type"] = type;
    p["count"] = n;
    out.push_back(row(std::move(p)));
  }
  return out;
}

// ---- SHOW t ----------------------------------------------------------------

// Field name -> inferred type name; the first non-null value met decides.
using Profile = std::map<std::string, const char*, std::less<>>;

// These names are kept out of inferred profiles only; a declared schema is listed as it stands.
bool is_system_field(std::string_view name) {
  return name == "_id" || name == "_created_unix" || name == "_updated_unix" || name == "_collection";
}

// The inferred type name of a value; null for JSON null.
const char* type_of(const json::Value& v) {
  // The result is a string literal or null, so it can be kept after the value is gone.
  switch (v.type()) {
    case json::Value::value_t::boolean: return "BOOLEAN";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned: return "INTEGER";
    case json::Value::value_t::number_float: return "REAL";
    case json::Value::value_t::string: return "TEXT";
    case json::Value::value_t::array:
      // [1, 2.5] is a VECTOR and [1, "a"] is JSON. An empty array is a VECTOR too, since all_of
      // holds over no elements; type_at starts from true to give the same answer.
      return std::all_of(v.begin(), v.end(), [](const json::Value& e) { return json::is_number(e); }) ? "VECTOR"
                                                                                                       : "JSON";
    case json::Value::value_t::object: return "JSON";
    case json::Value::value_t::binary: return json::is_integer_text(v) ? "INTEGER" : nullptr;
    default: return nullptr;
  }
}

// type_of for the value at the cursor, validated and moved past; strings,
// objects and array elements are not built.
json::JResult<const char*> type_at(json::Cursor& c) {
  VK_ASSIGN_OR_RETURN(json::Kind kind, c.peek());
  switch (kind) {
    case json::Kind::kNumber: {
      // The kind alone does not tell an integer from a real, so the number is read: 3 gives
      // INTEGER and 3.5 gives REAL.
      VK_ASSIGN_OR_RETURN(json::Value n, c.read_value());
      return n.is_number_float() ? "REAL" : "INTEGER";
    }
    case json::Kind::kArray: {
      VK_RETURN_IF_ERROR(c.begin_array());
      bool numbers = true;
      for (;;) {
        VK_ASSIGN_OR_RETURN(bool more, c.next_element());
        if (!more) break;
        // After the first element that is no number the answer is settled and peeking stops, but
        // the rest is still skipped over one by one, so that a malformed element further on is
        // reported and the cursor ends behind the array.
        if (numbers) {
          VK_ASSIGN_OR_RETURN(json::Kind k, c.peek());
          numbers = k == json::Kind::kNumber;
        }
        VK_RETURN_IF_ERROR(c.skip_value());
      }
      return numbers ? "VECTOR" : "JSON";
    }
    default:
      break;
  }
  // The value is passed before its type is named, so a malformed one returns an error and not a
  // type.
  VK_RETURN_IF_ERROR(c.skip_value());
  switch (kind) {
    case json::Kind::kBool: return "BOOLEAN";
    case json::Kind::kString: return "TEXT";
    case json::Kind::kObject: return "JSON";
    default: return nullptr;
  }
}

// Profiles one JSON text under the payload reader's rules, without building
// it: a text the reader would refuse, or that is no object, adds nothing.
json::JStatus profile_text(std::string_view text, Profile& profile) {
  json::Cursor c(text);
  VK_ASSIGN_OR_RETURN(json::Kind kind, c.peek());
  if (kind != json::Kind::kObject) return c.skip_value();
  VK_RETURN_IF_ERROR(c.begin_object());
  // Fields new to the profile, in text order; a repeated key keeps its last
  // value, as the reader does.
  std::vector<std::pair<std::string, const char*>> found;
  for (;;) {
    VK_ASSIGN_OR_RETURN(std::optional<std::string> key, c.next_key());
    if (!key) break;
    // A field that already has a type needs no second look, but its value is still skipped over so
    // that an error in it refuses the whole text.
    if (is_system_field(*key) || profile.contains(*key)) {
      VK_RETURN_IF_ERROR(c.skip_value());
      continue;
    }
    VK_ASSIGN_OR_RETURN(const char* type, type_at(c));
    // A null type is recorded as well, because a later null must hide an earlier value of the same
    // key: {"a":1,"a":null} adds nothing for a.
    found.emplace_back(std::move(*key), type);
  }
  // The profile is untouched up to here. Only a text that has been read to its end may add fields,
  // so one that breaks off halfway leaves no trace.
  VK_RETURN_IF_ERROR(c.finish());
  // The sort has to be stable: equal keys keep their text order, and the last of a run is then the
  // last one written.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < found.size(); ++i) {
    // For {"a":1,"b":true,"a":"x"} the sorted list is a INTEGER, a TEXT, b BOOLEAN; the first a is
    // passed over and a becomes TEXT.
    if (i + 1 < found.size() && found[i + 1].first == found[i].first) continue;
    // A field whose last value is null stays out of the profile, so a later record can still
    // decide its type.
    if (found[i].second != nullptr) profile.try_emplace(std::move(found[i].first), found[i].second);
  }
  return {};
}

// Profiles one stored record as the payload store would read it.
void profile_record(std::string_view record, const storage::FieldTable& table, Profile& profile) {
  if (!record.empty() && record[0] == kBinaryRecord) {
    auto doc = storage::vlbin::decode_record(record, table);
    if (!doc || !doc->is_object()) return;
    for (const auto& [key, value] : doc->items()) {
      if (is_system_field(key) || profile.contains(key)) continue;
      if (const char* type = type_of(value)) profile.try_emplace(key, type);
    }
    return;
  }
  if (!record.empty() && record[0] == kCompressedRecord) {
    // The marker byte is cut off before decompression. The text lives only in this block, which is
    // enough because the profile copies the field names.
    auto text = storage::zstd_decompress_bounded(record.substr(1), kMaxDecompressed);
    if (text) (void)profile_text(*text, profile);
    return;
  }
  (void)profile_text(record, profile);
}

std::vector<Hit> show_fields(const CoreDB& db, const std::string& name) {
  std::vector<Hit> out;
  // A declared schema answers alone, in the order of its fields, and no payload is read. Inference
  // below is for collections without one.
  if (auto schema = db.schemas.find(name); schema != db.schemas.end()) {
    out.reserve(schema->second.fields.size());
    for (const sql::FieldDef& f : schema->second.fields) {
      json::Value p = json::Value::object();
      p["field"] = f.name;
      p["type"] = sql::field_type_sql(f.ty);
      p["primary_key"] = f.is_primary_key;
      p["source"] = "declared";
      out.push_back(row(std::move(p)));
    }
    return out;
  }

  // The collection's nodes in payload order, for sequential reads.
  std::vector<std::pair<uint64_t, NodeId>> located;
  if (const MemberList* members = db.collection_members(seahash(name))) {
    CollectionMatch match(name);
    located.reserve(members->size());
    for (NodeId id : *members) {
      const NodeData* d = db.node_data(id);
      if (d != nullptr && match(*d)) located.emplace_back(d->payload_offset, id);
    }
  }
  // Pairs compare by offset first and by id on a tie. The order also decides results: where
  // records disagree on a field's type, the one at the lower offset wins.
  std::sort(located.begin(), located.end());

  // Holds its own field names and pointers to literals, so nothing in it refers to a chunk's
  // records once that chunk is done.
  Profile profile;
  std::vector<std::optional<std::string_view>> in_place;
  std::vector<NodeId> to_read;
  // With 2500 nodes the chunks are 0 to 1023, 1024 to 2047 and 2048 to 2499; only the records of
  // one chunk are held at a time.
  for (size_t start = 0; start < located.size(); start += kReadChunk) {
    const size_t end = std::min(located.size(), start + kReadChunk);
    // Records held in memory or in the map are read where they lie; the
    // others are fetched together.
    in_place.clear();
    to_read.clear();
    for (size_t i = start; i < end; ++i) {
      // One entry is pushed per node, empty or not, which keeps in_place[i - start] lined up with
      // located[i].
      in_place.push_back(db.payload_tail_slice(located[i].second, SIZE_MAX));
      if (!in_place.back()) to_read.push_back(located[i].second);
    }
    absl::flat_hash_map<NodeId, std::string> fetched;
    if (!to_read.empty()) fetched = db.read_raw_payloads_batched(to_read);
    // Both kinds of record are profiled in one pass in payload order, so how a record was fetched
    // does not affect which type wins. A node that was not fetched is passed over.
    for (size_t i = start; i < end; ++i) {
      if (const auto& view = in_place[i - start]) {
        profile_record(*view, db.payload_store.field_table, profile);
      } else if (auto it = fetched.find(located[i].second); it != fetched.end()) {
        profile_record(it->second, db.payload_store.field_table, profile);
      }
    }
  }

  out.reserve(profile.size());
  for (const auto& [field, type] : profile) {
    json::Value p = json::Value::object();
    p["field"] = field;
    p["type"] = type;
    p["source"] = "inferred";
    out.push_back(row(std::move(p)));
  }
  return out;
}

// ---- SHOW CREATE TABLE -----------------------------------------------------

std::vector<Hit> show_ddl(const CoreDB& db, const std::string& name) {
  // There is one row in either case; without a schema its text is an SQL comment.
  std::string text = db.schema_ddl(name).value_or("-- no CREATE TABLE declared for '" + name + "'");
  json::Value p = json::Value::object();
  p["ddl"] = std::move(text);
  std::vector<Hit> out;
  out.push_back(row(std::move(p)));
  return out;
}

}  // namespace

// Builds the text from the stored schema, not from the argument. Fields id (INTEGER, primary key)
// and name (TEXT) of table t give: CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT). An unknown
// collection gives nullopt.
std::optional<std::string> CoreDB::schema_ddl(std::string_view collection) const {
  auto it = schemas.find(absl::string_view(collection.data(), collection.size()));
  if (it == schemas.end()) return std::nullopt;
  const sql::TableSchema& schema = it->second;
  std::string out = "CREATE TABLE " + schema.collection + " (";
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const sql::FieldDef& f = schema.fields[i];
    if (i > 0) out += ", ";
    out += f.name;
    out += ' ';
    out += sql::field_type_sql(f.ty);
    if (f.is_primary_key) out += " PRIMARY KEY";
  }
  out += ')';
  return out;
}

// A statement that does not parse returns its error before the state is looked at; otherwise the
// parsed variant picks one of the functions above.
sql::SqlResult<std::vector<Hit>> CoreDB::show(std::string_view sql) const {
  VK_ASSIGN_OR_RETURN(sql::ShowStmt stmt, sql::parse_show(sql));
  return std::visit(Overloaded{
                        [&](const sql::ShowStmt::Tables&) { return show_tables(*this); },
                        [&](const sql::ShowEdgesStmt& e) {
                          // A TO without FROM narrows nothing.
                          if (!e.from) return show_edge_triples(*this);
                          // The pointer refers into stmt, which lives until the visit has
                          // returned.
                          return show_edge_types(*this, *e.from, e.to ? &*e.to : nullptr);
                        },
                        [&](const sql::ShowStmt::Table& t) { return show_fields(*this, t.name); },
                        [&](const sql::ShowStmt::Ddl& t) { return show_ddl(*this, t.name); },
                    },
                    stmt.v);
}

}  // namespace velkora::core
