// Edge writes and reads. Every write is: log, change the edge store, then
// let automatic compaction look at the log.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "core/undo_journal.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

// Whether a float column gives the number back as written: integers of
// 2^53 and beyond read back as floats, or rounded.
bool exact_as_double(const json::Value& v) {
  constexpr double kTwoPow53 = 9007199254740992.0;
  if (v.is_number_float()) return true;
  return std::fabs(v.get<double>()) < kTwoPow53;
}

}  // namespace

using storage::AdjEntry;
using storage::AdjList;
using storage::ColVal;
using storage::wal::WalEntry;

Status CoreDB::check_edge_type(std::string_view edge_type) {
  // The stored files carry edge-type names with 16-bit lengths; a longer
  // name would make every compaction fail.
  if (edge_type.size() <= 0xFFFF) return {};
  return Error::invalid_input("edge type name of " + std::to_string(edge_type.size()) +
                              " bytes is too long (at most 65535)");
}

void CoreDB::link(std::string_view from, std::string_view to, std::string_view edge_type) {
  if (wal) wal_write(WalEntry::Link{std::string(from), std::string(to), std::string(edge_type)});
  if (journal_) journal_->edge(*this, seahash(from), seahash(to), seahash(edge_type));
  link_raw(from, to, edge_type);
  autocompact_after_write();
}

void CoreDB::link_raw(std::string_view from, std::string_view to, std::string_view edge_type) {
  const uint64_t from_id = seahash(from);
  const uint64_t to_id = seahash(to);
  const storage::EndPlaces places = note_edge_ends(from, from_id, to, to_id);
  edge_store.link(from_id, to_id, seahash(edge_type), edge_type, places);
}

storage::EndPlaces CoreDB::note_edge_ends(std::string_view from, NodeId from_id, std::string_view to, NodeId to_id) {
  const storage::EndPlaces places{nodes.position(from_id), nodes.position(to_id)};
  if (places.from == NodeMap::kNoPosition) edge_end_keys.try_emplace(from_id, from);
  if (places.to == NodeMap::kNoPosition) edge_end_keys.try_emplace(to_id, to);
  return places;
}

void CoreDB::node_created(NodeId id) {
  // The key of an edge end stays when its node comes: a failed unit can
  // take the node back and leave the edges, which the topology files then
  // store by that key. Compaction drops the keys of ends with a node.
  // The edges there now lead to a node: copies of the lists that mark
  // nodes are stale.
  if (edge_store.fwd().contains(id) || edge_store.rev().contains(id)) edge_store.touch();
}

BasicStatus<json::JsonError> CoreDB::link_meta(std::string_view from, std::string_view to,
                                               std::string_view edge_type, std::string_view meta) {
  if (Status st = check_edge_type(edge_type); !st.ok()) return json::JsonError::io(st.error());
  auto parsed = json::parse(meta);
  if (!parsed.ok()) return std::move(parsed).error();
  if (wal) {
    WalEntry entry = WalEntry::LinkMeta{std::string(from), std::string(to), std::string(edge_type), std::string(meta)};
    if (Status st = check_log_entry(entry); !st.ok()) return json::JsonError::io(st.error());
    wal_write(std::move(entry));
  }
  link_meta_value(from, to, edge_type, std::move(parsed).value());
  autocompact_after_write();
  return {};
}

BasicStatus<json::JsonError> CoreDB::link_meta_raw(std::string_view from, std::string_view to,
                                                   std::string_view edge_type, std::string_view meta) {
  auto parsed = json::parse(meta);
  if (!parsed.ok()) return std::move(parsed).error();
  link_meta_value(from, to, edge_type, std::move(parsed).value());
  return {};
}

bool CoreDB::fits_column(uint64_t type_id, std::string_view name, bool is_bool) const {
  const storage::EdgeColumn* col = edge_store.edge_column(type_id, name);
  return col == nullptr || col->is_bool == is_bool;
}

void CoreDB::link_meta_value(std::string_view from, std::string_view to, std::string_view edge_type,
                             json::Value meta) {
  const uint64_t from_id = seahash(from);
  const uint64_t to_id = seahash(to);
  const uint64_t type_id = seahash(edge_type);
  if (journal_) journal_->edge(*this, from_id, to_id, type_id);
  const storage::EndPlaces places = note_edge_ends(from, from_id, to, to_id);
  add_edge(from_id, to_id, type_id, edge_type, std::move(meta), places);
}

void CoreDB::add_edge(uint64_t from_id, uint64_t to_id, uint64_t type_id, std::string_view edge_type,
                      json::Value meta, storage::EndPlaces places) {
  if (!meta.is_object()) {
    // Kept whole; edge_meta is its only read path.
    edge_store.link_meta(from_id, to_id, type_id, edge_type, std::move(meta), places);
    return;
  }
  // Booleans and numbers become typed attributes, the rest stays in the
  // bag. Members come in ascending bytewise key order; the attribute names
  // point into `meta`, which outlives the store call.
  // A value the column of its name cannot hold as written (a boolean in a
  // number column or the reverse, an integer a float does not carry
  // exactly) stays in the bag too, and readers merge it back.
  std::vector<std::pair<std::string_view, ColVal>> attrs;
  json::Value bag = json::Value::object();
  auto& members = meta.get_ref<json::Value::object_t&>();
  for (auto& [name, value] : members) {
    if (value.is_boolean() && fits_column(type_id, name, true)) {
      attrs.emplace_back(name, ColVal::boolean(value.get<bool>()));
    } else if (value.is_number() && exact_as_double(value) && fits_column(type_id, name, false)) {
      attrs.emplace_back(name, ColVal::num(value.get<double>(), value.is_number_float()));
    } else {
      bag.emplace(name, std::move(value));
    }
  }
  std::optional<json::Value> bag_opt;
  if (!bag.empty()) bag_opt = std::move(bag);
  edge_store.link_with_attrs(from_id, to_id, type_id, edge_type, attrs, std::move(bag_opt), places);
}

uint64_t CoreDB::unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  if (wal) wal_write(WalEntry::Unlink{std::string(from), std::string(to), std::string(edge_type)});
  if (journal_) journal_->edge(*this, seahash(from), seahash(to), seahash(edge_type));
  const uint64_t removed = edge_store.unlink(seahash(from), seahash(to), seahash(edge_type));
  autocompact_after_write();
  return removed;
}

namespace {
const AdjList& list_or_empty(const storage::AdjMap& map, NodeId id) {
  static const AdjList kEmpty;
  auto it = map.find(id);
  return it == map.end() ? kEmpty : it->second;
}
}  // namespace

const AdjList& CoreDB::fwd_edges(NodeId id) const { return list_or_empty(edge_store.fwd(), id); }

const AdjList& CoreDB::rev_edges(NodeId id) const { return list_or_empty(edge_store.rev(), id); }

std::optional<json::Value> CoreDB::edge_meta(const AdjEntry& e) const { return edge_store.edge_meta(e); }

std::optional<std::pair<std::optional<uint32_t>, std::optional<json::Value>>> CoreDB::edge_locate(
    NodeId from, NodeId to, uint64_t type_id) const {
  for (const AdjEntry& e : fwd_edges(from)) {
    if (e.neighbour != to || (type_id != 0 && e.type_id != type_id)) continue;
    std::optional<uint32_t> idx;
    if (e.meta_idx != storage::kNoMeta) idx = e.meta_idx;
    return std::make_pair(idx, edge_meta(e));
  }
  return std::nullopt;
}

std::optional<json::Value> CoreDB::edge_value(const AdjEntry& e) const {
  std::optional<json::Value> meta = edge_meta(e);
  if (!meta || !(meta->is_object() || meta->is_null())) return meta;
  // The bag (null when every member went to a column) and the typed
  // attributes; a typed attribute wins over a bag member of the same name.
  auto cols = edge_store.edge_cols(e.type_id, e.meta_idx);
  if (cols.empty()) return meta;
  if (meta->is_null()) *meta = json::Value::object();
  for (auto& [name, value] : cols) (*meta)[std::string(name)] = std::move(value);
  return meta;
}

std::optional<json::Value> CoreDB::edge_all_attrs(const AdjEntry& e) const {
  std::optional<json::Value> value = edge_value(e);
  if (!value || !value->is_object() || value->empty()) return std::nullopt;
  return value;
}

uint64_t CoreDB::edge_count() const {
  uint64_t n = 0;
  for (const auto& [id, list] : edge_store.fwd()) n += list.size();
  return n;
}

}  // namespace velkora::core
