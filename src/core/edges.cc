// Edge writes and reads. Every write is: log, change the edge store, then
// let automatic compaction look at the log.
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "core/undo_journal.h"
#include "util/seahash.h"

namespace velkora::core {

using storage::AdjEntry;
using storage::AdjList;
using storage::ColVal;
using storage::wal::WalEntry;

void CoreDB::link(std::string_view from, std::string_view to, std::string_view edge_type) {
  if (wal) wal_write(WalEntry::Link{std::string(from), std::string(to), std::string(edge_type)});
  if (journal_) journal_->edge(*this, seahash(from), seahash(to), seahash(edge_type));
  edge_store.link(seahash(from), seahash(to), seahash(edge_type), edge_type);
  autocompact_after_write();
}

BasicStatus<json::JsonError> CoreDB::link_meta(std::string_view from, std::string_view to,
                                               std::string_view edge_type, std::string_view meta) {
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

void CoreDB::link_meta_value(std::string_view from, std::string_view to, std::string_view edge_type,
                             json::Value meta) {
  const uint64_t from_id = seahash(from);
  const uint64_t to_id = seahash(to);
  const uint64_t type_id = seahash(edge_type);
  if (journal_) journal_->edge(*this, from_id, to_id, type_id);
  if (!meta.is_object()) {
    // Kept whole; edge_meta is its only read path.
    edge_store.link_meta(from_id, to_id, type_id, edge_type, std::move(meta));
    return;
  }
  // Booleans and numbers become typed attributes, the rest stays in the
  // bag. Members come in ascending bytewise key order; the attribute names
  // point into `meta`, which outlives the store call.
  std::vector<std::pair<std::string_view, ColVal>> attrs;
  json::Value bag = json::Value::object();
  auto& members = meta.get_ref<json::Value::object_t&>();
  for (auto& [name, value] : members) {
    if (value.is_boolean()) {
      attrs.emplace_back(name, ColVal::boolean(value.get<bool>()));
    } else if (value.is_number()) {
      attrs.emplace_back(name, ColVal::num(value.get<double>()));
    } else {
      bag.emplace(name, std::move(value));
    }
  }
  std::optional<json::Value> bag_opt;
  if (!bag.empty()) bag_opt = std::move(bag);
  edge_store.link_with_attrs(from_id, to_id, type_id, edge_type, attrs, std::move(bag_opt));
}

void CoreDB::unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  if (wal) wal_write(WalEntry::Unlink{std::string(from), std::string(to), std::string(edge_type)});
  if (journal_) journal_->edge(*this, seahash(from), seahash(to), seahash(edge_type));
  edge_store.unlink(seahash(from), seahash(to), seahash(edge_type));
  autocompact_after_write();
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

// Only object metadata contributes. A non-object value (a string, an array,
// ...) is reachable through edge_meta alone: the snapshot and topology
// writers must take it from there, or it is lost at compaction.
std::optional<json::Value> CoreDB::edge_all_attrs(const AdjEntry& e) const {
  json::Value out = json::Value::object();
  if (auto meta = edge_meta(e); meta && meta->is_object()) out = std::move(*meta);
  if (e.meta_idx != storage::kNoMeta) {
    // A typed attribute wins over a bag member of the same name.
    for (auto& [name, value] : edge_store.edge_cols(e.type_id, e.meta_idx)) {
      out[std::string(name)] = std::move(value);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

uint64_t CoreDB::edge_count() const {
  uint64_t n = 0;
  for (const auto& [id, list] : edge_store.fwd()) n += list.size();
  return n;
}

}  // namespace velkora::core
