#include "graph/graph_path_rows.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "core/core_db.h"
#include "graph/match_return.h"
#include "graph/plain_keys.h"
#include "query/member_reader.h"
#include "query/value_columns.h"
#include "util/interrupt.h"
#include "util/release_later.h"
#include "util/seahash.h"
#include "util/stoppable_sort.h"

namespace velkora::query {
namespace {

// The payloads of `ids` (distinct afterwards), read in storage order: whole,
// or only `members` of those that are objects.
absl::flat_hash_map<uint64_t, json::Value> load_payloads(const core::CoreDB& db, std::vector<uint64_t> ids,
                                                         const std::vector<std::string>* members) {
  distinct_in_storage_order(db, &ids);
  absl::flat_hash_map<uint64_t, json::Value> out;
  out.reserve(ids.size());
  if (members != nullptr) {
    MemberNeeds needs;
    for (const std::string& m : *members) needs.add_member(m);
    MemberReader reader(db, ids, needs);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (interrupt::poll(interrupt::kDoc)) break;
      if (const json::Value* row = reader.row(i)) out.emplace(ids[i], *row);
    }
    return out;
  }
  for (uint64_t id : ids) {
    if (interrupt::poll(interrupt::kDoc)) break;
    if (auto payload = db.get_payload(id)) out.emplace(id, std::move(*payload));
  }
  return out;
}

json::Value payload_or_null(const absl::flat_hash_map<uint64_t, json::Value>& payloads, uint64_t id) {
  auto it = payloads.find(id);
  return it != payloads.end() ? it->second : json::Value(nullptr);
}

bool binds_dest(const absl::flat_hash_set<std::string>* restriction, const HopSpec& hop) {
  return restriction == nullptr || restriction->contains(hop.dest_var);
}

// The ids whose payloads the rows of `paths` bind.
std::vector<uint64_t> bound_ids(std::span<const RawPath> paths, std::span<const HopSpec> hops, bool start,
                                const absl::flat_hash_set<std::string>* restriction) {
  std::vector<uint64_t> ids;
  for (const RawPath& p : paths) {
    if (interrupt::poll(4)) break;
    if (start) ids.push_back(p.start);
    for (size_t i = 0; i < hops.size() && i < p.nodes.size(); ++i) {
      if (binds_dest(restriction, hops[i])) ids.push_back(p.nodes[i]);
    }
  }
  return ids;
}

// The object an edge variable binds: "_depth", "_path_keys" and, for a
// one-edge hop when `edge_attrs` is set, the edge's members and attributes.
json::Value edge_binding(const core::CoreDB& db, const RawPath& p, size_t i, const HopSpec& hop, bool edge_attrs) {
  json::Value edge = json::Value::object();
  if (edge_attrs && hop.max_hops == 1 && i < p.edges.size()) {
    if (auto attrs = db.edge_all_attrs(p.edges[i])) edge = std::move(*attrs);
  }
  const uint32_t depth = i < p.depths.size() ? p.depths[i] : 0;
  edge["_depth"] = depth;
  json::Value keys = json::Value::array();
  for (size_t k = 0; k <= depth && k < p.keys.size(); ++k) keys.push_back(p.keys[k]);
  edge["_path_keys"] = std::move(keys);
  return edge;
}

// Sets the node key slots of one path's row.
void put_node_keys(const core::CoreDB& db, std::span<const NodeKeySlot> keys, uint64_t start,
                   std::span<const uint64_t> nodes, VarBindings* row) {
  for (const NodeKeySlot& k : keys) {
    const uint64_t id = k.position == NodeKeySlot::kStart ? start
                        : k.position < nodes.size()       ? nodes[k.position]
                                                          : 0;
    const core::NodeData* nd = id != 0 ? db.node_data(id) : nullptr;
    if (nd != nullptr) row->insert_or_assign(k.slot, json::Value(nd->slug));
  }
}

// The members of nodes that are known without their records: a `_key`
// that is the node key's part (NodeData::plain_key), and members of their
// collections' value columns. Only complete columns are read (no stale
// cell, one cell per slot), which no reader fills and no write changes
// while the statement runs.
class ColumnCells {
 public:
  // With `members_only`, only members of a collection are read this way
  // (their payloads are objects), also without fields. `reads`: the nodes
  // the caller reads, which bounds the records read to complete a column.
  ColumnCells(const core::CoreDB& db, std::span<const std::string> fields, bool members_only, size_t reads,
              bool keys_later = false)
      : db_(db), fields_(fields), members_only_(members_only), keys_later_(keys_later), reads_(reads) {
    usable_ = (members_only || !fields.empty()) && std::all_of(fields.begin(), fields.end(), [](const std::string& f) {
                return f == "_key" || column_field(f);
              });
    for (const std::string& f : fields) key_.push_back(f == "_key");
  }

  // Sets `out` (one value per field, none when absent) for the node `id`
  // (record `d`); false when some member is not known that way. With
  // `keys_later`, a `_key` that is the node key's part is left out.
  bool read(uint64_t id, const core::NodeData& d, std::span<std::optional<json::Value>> out) {
    if (!usable_) return false;
    // Every member first known to be there, then read.
    const Coll* c = nullptr;
    auto member = [&] {
      if (d.coll == nullptr) return false;
      c = &coll(d.coll);
      return c->list->holds_at(d.member_slot, id);
    };
    if (members_only_ && !member()) return false;
    for (size_t f = 0; f < fields_.size(); ++f) {
      if (key_[f] && d.plain_key) continue;
      if (c == nullptr && !member()) return false;
      const core::ValueColumn* col = c->cols[f].get();
      if (col == nullptr || !holds_value(col->kind[d.member_slot])) return false;
    }
    for (size_t f = 0; f < fields_.size(); ++f) {
      if (key_[f] && d.plain_key) {
        if (keys_later_) {
          out[f].reset();
        } else {
          out[f] = json::Value(std::string(d.key_part()));
        }
      } else {
        out[f] = cell_value(*c->cols[f], d.member_slot);  // none for kMissing
      }
    }
    return true;
  }

 private:
  struct Coll {
    const core::MemberList* list = nullptr;
    std::vector<std::shared_ptr<const core::ValueColumn>> cols;  // per field; null: none complete
  };

  const Coll& coll(const std::string* name) {
    if (name == last_name_) return *last_;
    auto [it, fresh] = colls_.try_emplace(name);
    if (fresh) it->second = load(*name);
    last_name_ = name;
    last_ = &it->second;
    return it->second;
  }

  Coll load(const std::string& name) const {
    static const core::MemberList kNoMembers;
    Coll c;
    c.cols.resize(fields_.size());
    const uint64_t coll_id = seahash(name);
    c.list = db_.collection_members(coll_id);
    if (c.list == nullptr) {
      c.list = &kNoMembers;
      return c;
    }
    // A column left with few stale cells (by earlier reads of records) is
    // completed when that reads fewer records than half the caller's.
    std::vector<std::shared_ptr<const core::ValueColumn>> held = held_columns(db_, coll_id, fields_, reads_ / 2);
    for (size_t f = 0; f < fields_.size(); ++f) {
      std::shared_ptr<const core::ValueColumn>& col = held[f];
      if (col != nullptr && col->stale == 0 && col->size() == c.list->slot_count()) c.cols[f] = std::move(col);
    }
    return c;
  }

  // Whether a cell gives the member as reading the record would: a value,
  // or the member's absence (kMissing). Stale, dead and unread cells, and
  // arrays and objects (whose values columns do not hold), do not.
  static bool holds_value(core::CellKind k) {
    switch (k) {
      case core::CellKind::kMissing:
      case core::CellKind::kNull:
      case core::CellKind::kFalse:
      case core::CellKind::kTrue:
      case core::CellKind::kInt:
      case core::CellKind::kUint:
      case core::CellKind::kFloat:
      case core::CellKind::kString:
        return true;
      default:
        return false;
    }
  }

  const core::CoreDB& db_;
  std::span<const std::string> fields_;
  std::vector<bool> key_;  // per field: it is `_key`
  bool members_only_;
  bool keys_later_;
  size_t reads_;
  bool usable_ = false;
  absl::flat_hash_map<const std::string*, Coll> colls_;  // by interned collection name
  const std::string* last_name_ = nullptr;
  const Coll* last_ = nullptr;
};

}  // namespace

std::vector<NodeKeySlot> node_key_slots(std::span<const HopSpec> hops, const std::optional<std::string>& start_var,
                                        std::span<const std::string> vars) {
  std::vector<NodeKeySlot> out;
  for (const std::string& var : vars) {
    auto hop = std::find_if(hops.rbegin(), hops.rend(), [&](const HopSpec& h) { return h.dest_var == var; });
    if (hop != hops.rend()) {
      out.push_back(NodeKeySlot{node_key_slot(var), static_cast<size_t>(hops.rend() - hop) - 1});
    } else if (start_var == var) {
      out.push_back(NodeKeySlot{node_key_slot(var), NodeKeySlot::kStart});
    }
  }
  return out;
}

PathRowStream::PathRowStream(const core::CoreDB& db, std::span<const RawPath> paths, std::span<const HopSpec> hops,
                             const std::optional<std::string>& start_var, bool edge_attrs,
                             const absl::flat_hash_set<std::string>* restriction,
                             const std::vector<std::string>* members)
    : db_(db), hops_(hops), start_var_(start_var), edge_attrs_(edge_attrs), restriction_(restriction) {
  payloads_ = load_payloads(db, bound_ids(paths, hops, start_var.has_value(), restriction), members);
}

PathRowStream::PathRowStream(const core::CoreDB& db, std::span<const uint64_t> starts, std::span<const HopSpec> hops,
                             const std::optional<std::string>& start_var, bool edge_attrs,
                             const absl::flat_hash_set<std::string>* restriction,
                             const std::vector<std::string>* members, const HopTests* tests)
    : db_(db), hops_(hops), start_var_(start_var), edge_attrs_(edge_attrs), restriction_(restriction) {
  std::vector<uint64_t> ids;
  walk_one_edge_paths(
      db, starts, hops,
      [&](const PathView& p) {
        if (start_var) ids.push_back(p.start);
        for (size_t i = 0; i < hops.size(); ++i) {
          if (binds_dest(restriction, hops[i])) ids.push_back(p.nodes[i]);
        }
      },
      tests);
  payloads_ = load_payloads(db, std::move(ids), members);
}

PathRowStream::PathRowStream(const core::CoreDB& db, std::vector<uint64_t> ids, std::span<const HopSpec> hops,
                             const std::optional<std::string>& start_var, bool edge_attrs,
                             const absl::flat_hash_set<std::string>* restriction,
                             const std::vector<std::string>* members)
    : db_(db), hops_(hops), start_var_(start_var), edge_attrs_(edge_attrs), restriction_(restriction) {
  payloads_ = load_payloads(db, std::move(ids), members);
}

PathRowStream::~PathRowStream() {
  give_back();
  // Hundreds of thousands of payloads are freed between polls.
  interrupt::clear_map_polled(payloads_, 16);
}

void PathRowStream::give_back() {
  for (const auto& [var, id] : lent_) payloads_[id] = std::move(row_[*var]);
  lent_.clear();
}

void PathRowStream::unbind(const std::string& var) {
  for (auto it = lent_.begin(); it != lent_.end(); ++it) {
    if (*it->first == var) {
      payloads_[it->second] = std::move(row_[var]);
      lent_.erase(it);
      return;
    }
  }
}

// Binds `var` to the node's payload: lent when still at home, copied when
// another variable of the row holds it, null when unreadable. A later
// binding of the same name replaces the earlier one.
void PathRowStream::bind_node(const std::string& var, uint64_t id) {
  unbind(var);
  auto home = payloads_.find(id);
  if (home == payloads_.end()) {
    row_.insert_or_assign(var, json::Value(nullptr));
    return;
  }
  for (const auto& [other, lent_id] : lent_) {
    if (lent_id == id) {
      json::Value copy = row_.at(*other);
      row_.insert_or_assign(var, std::move(copy));
      return;
    }
  }
  row_.insert_or_assign(var, std::move(home->second));
  lent_.emplace_back(&var, id);
}

const VarBindings& PathRowStream::bind(const RawPath& p) {
  give_back();
  row_.clear();
  if (start_var_) bind_node(*start_var_, p.start);
  for (size_t i = 0; i < hops_.size() && i < p.nodes.size(); ++i) {
    const HopSpec& hop = hops_[i];
    if (hop.edge_var) {
      unbind(*hop.edge_var);
      row_.insert_or_assign(*hop.edge_var, edge_binding(db_, p, i, hop, edge_attrs_));
    }
    if (binds_dest(restriction_, hop)) bind_node(hop.dest_var, p.nodes[i]);
  }
  put_node_keys(db_, keys_, p.start, p.nodes, &row_);
  return row_;
}

const VarBindings& PathRowStream::bind(const PathView& p) {
  give_back();
  row_.clear();
  if (start_var_) bind_node(*start_var_, p.start);
  for (size_t i = 0; i < hops_.size() && i < p.nodes.size(); ++i) {
    const HopSpec& hop = hops_[i];
    if (hop.edge_var) {
      unbind(*hop.edge_var);
      // One edge per hop: hop i ends at depth i + 1 of the key sequence.
      json::Value edge = json::Value::object();
      if (edge_attrs_) {
        if (auto attrs = db_.edge_all_attrs(p.edges[i])) edge = std::move(*attrs);
      }
      edge["_depth"] = static_cast<uint32_t>(i + 1);
      json::Value keys = json::Value::array();
      keys.push_back(db_.node_data(p.start)->slug);
      for (size_t k = 0; k <= i; ++k) keys.push_back(db_.node_data(p.nodes[k])->slug);
      edge["_path_keys"] = std::move(keys);
      row_.insert_or_assign(*hop.edge_var, std::move(edge));
    }
    if (binds_dest(restriction_, hop)) bind_node(hop.dest_var, p.nodes[i]);
  }
  put_node_keys(db_, keys_, p.start, p.nodes, &row_);
  return row_;
}

std::vector<VarBindings> build_path_rows_from_raw(const core::CoreDB& db, std::span<const RawPath> paths,
                                                  std::span<const HopSpec> hops,
                                                  const std::optional<std::string>& start_var, bool edge_attrs,
                                                  const absl::flat_hash_set<std::string>* restriction,
                                                  const std::vector<std::string>* members,
                                                  std::span<const NodeKeySlot> keys) {
  std::vector<VarBindings> rows;
  // A stopped build answers nothing: its rows go to the release worker.
  const interrupt::ReleaseIfStopped release_rows(rows);
  if (paths.empty()) return rows;
  absl::flat_hash_map<uint64_t, json::Value> payloads =
      load_payloads(db, bound_ids(paths, hops, start_var.has_value(), restriction), members);
  size_t vars = (start_var ? 1 : 0) + keys.size();
  for (const HopSpec& hop : hops) vars += (hop.edge_var ? 1 : 0) + (binds_dest(restriction, hop) ? 1 : 0);

  rows.reserve(paths.size());
  for (const RawPath& p : paths) {
    if (interrupt::poll(16)) break;
    VarBindings& row = rows.emplace_back();
    row.reserve(vars);
    if (start_var) row[*start_var] = payload_or_null(payloads, p.start);
    for (size_t i = 0; i < hops.size() && i < p.nodes.size(); ++i) {
      const HopSpec& hop = hops[i];
      if (hop.edge_var) row[*hop.edge_var] = edge_binding(db, p, i, hop, edge_attrs);
      if (binds_dest(restriction, hop)) row[hop.dest_var] = payload_or_null(payloads, p.nodes[i]);
    }
    put_node_keys(db, keys, p.start, p.nodes, &row);
  }
  // The rows hold copies: hundreds of thousands of payloads are freed
  // between polls.
  interrupt::clear_map_polled(payloads, 16);
  return rows;
}

NodeMembers::NodeMembers(const core::CoreDB& db, std::vector<uint64_t> ids, std::span<const std::string> fields,
                         bool keep_non_objects)
    : nodes_(&db.nodes), fields_(fields.size()) {
  std::vector<uint32_t> places;
  places.reserve(ids.size());
  for (uint64_t id : ids) {
    if (interrupt::poll(4)) break;
    const uint32_t place = db.nodes.position(id);
    if (place != core::NodeMap::kNoPosition) places.push_back(place);
  }
  read(db, std::move(places), fields, keep_non_objects);
}

NodeMembers::NodeMembers(const core::CoreDB& db, AtPlaces at, std::span<const std::string> fields,
                         bool keep_non_objects)
    : nodes_(&db.nodes), fields_(fields.size()) {
  read(db, std::move(at.places), fields, keep_non_objects, at.compare_keys, at.keys_later);
}

uint32_t NodeMembers::record(uint64_t id) const {
  const uint32_t place = nodes_->position(id);
  return place == core::NodeMap::kNoPosition ? kNone : record_at(place);
}

const json::Value* NodeMembers::key_member(uint32_t record) const {
  std::optional<json::Value>& v = members_[size_t{record} * fields_ + key_field_];
  v = json::Value(std::string(later_text(record)));
  return &*v;
}

const json::Value* NodeMembers::member_or_text(uint32_t record, size_t f, json::Value* scratch) const {
  // A key member() made since is the same text.
  if (f == key_field_ && later_key(record)) {
    if (!scratch->is_string()) *scratch = json::Value(std::string());
    scratch->get_ref<std::string&>().assign(later_text(record));
    return scratch;
  }
  const std::optional<json::Value>& v = members_[size_t{record} * fields_ + f];
  return v ? &*v : nullptr;
}

void NodeMembers::read(const core::CoreDB& db, std::vector<uint32_t> places, std::span<const std::string> fields,
                       bool keep_non_objects, bool compare_keys, bool keys_later) {
  if (places.empty()) return;
  // The distinct places in place order, which is mostly the order the
  // records were stored in.
  const size_t n = db.nodes.size();
  std::erase_if(places, [n](uint32_t p) { return p >= n; });
  if (places.size() >= n / 16) {
    constexpr uint32_t kMet = kNone - 1;
    dense_.assign(n, kNone);
    for (uint32_t p : places) dense_[p] = kMet;
    places.clear();
    for (uint32_t p = 0; p < n; ++p) {
      if (dense_[p] != kMet) continue;
      dense_[p] = kNone;
      places.push_back(p);
    }
  } else {
    stoppable_stable_sort(places.begin(), places.end(), std::less<>());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    sparse_.reserve(places.size());
  }
  members_.reserve(places.size() * fields_);
  uint32_t next = 0;
  key_field_ = static_cast<size_t>(std::find(fields.begin(), fields.end(), "_key") - fields.begin());
  std::optional<PlainKeys> keys;
  if (compare_keys && key_field_ < fields.size()) {
    keys.emplace();
    keys->reserve(places.size());
  }
  // Members the value columns hold need no record.
  std::vector<const core::NodeData*> unread;
  std::vector<uint32_t> unread_places;
  // (index among unread, record) of the objects read.
  std::vector<std::pair<uint32_t, uint32_t>> read_records;
  // A member of a collection is an object: when payloads that are no
  // object are kept, only members are read from the columns.
  ColumnCells cells(db, fields, keep_non_objects, places.size(), keys_later);
  std::vector<std::optional<json::Value>> values(fields_);
  for (uint32_t p : places) {
    if (interrupt::poll()) return;
    const core::NodeData& d = db.nodes.data_at(p);
    if (cells.read(db.nodes.id_at(p), d, values)) {
      if (keys) keys->add(d, true);
      if (keys_later && d.plain_key && key_field_ < fields_) {
        // The key's text is made a value when first asked for; the texts
        // are kept together (a span past 4 GiB of them makes it at once).
        const std::string_view text = d.key_part();
        if (key_spans_.empty()) key_spans_.resize(places.size());
        if (key_texts_.size() + text.size() < KeySpan::kNone) {
          key_spans_[next] = {static_cast<uint32_t>(key_texts_.size()), static_cast<uint32_t>(text.size())};
          key_texts_.append(text);
        } else {
          values[key_field_] = json::Value(std::string(text));
        }
      }
      set_record(p, next++);
      for (std::optional<json::Value>& v : values) members_.push_back(std::move(v));
      continue;
    }
    unread.push_back(&d);
    unread_places.push_back(p);
  }
  if (unread.empty()) {
    keys_distinct_ = keys && keys->distinct();
    return;
  }
  PayloadRecords records(db, unread);
  PayloadMembers reader(fields, &db.payload_store.field_table);
  for (size_t i = 0; i < unread.size(); ++i) {
    if (interrupt::poll(interrupt::kDoc)) break;
    const std::optional<std::string_view> rec = records.record(i);
    if (!rec || !reader.read_stored(*rec)) continue;
    // A payload that is no object reads when it decodes whole.
    std::optional<json::Value> whole;
    if (!reader.is_object()) {
      whole = decode_payload_record(db, *rec);
      if (!whole) continue;
    }
    if (keys) keys->add(*unread[i], reader.is_object());
    set_record(unread_places[i], next);
    for (size_t f = 0; f < fields_; ++f) {
      members_.push_back(reader.is_object() ? std::move(reader.value(f)) : std::nullopt);
    }
    if (whole && keep_non_objects) non_objects_.emplace(next, std::move(*whole));
    else if (!whole) read_records.emplace_back(static_cast<uint32_t>(i), next);
    ++next;
  }
  // A stopped read may have left nodes out.
  keys_distinct_ = keys && !interrupt::stopped() && keys->distinct();
  keep_cells(db, fields, unread, unread_places, read_records);
}

// The members just read from records of collection members are left in
// the collections' value columns, which later reads then take them from.
void NodeMembers::keep_cells(const core::CoreDB& db, std::span<const std::string> fields,
                             std::span<const core::NodeData* const> unread, std::span<const uint32_t> unread_places,
                             std::span<const std::pair<uint32_t, uint32_t>> read_records) const {
  if (fields.empty() || read_records.empty() || db.value_cache.budget() == 0) return;
  struct Slots {
    const core::MemberList* list = nullptr;
    std::vector<uint32_t> slots;
    std::vector<const std::optional<json::Value>*> rows;
  };
  absl::flat_hash_map<const std::string*, Slots> by_coll;
  const std::string* last_name = nullptr;
  Slots* last = nullptr;
  for (const auto& [i, record] : read_records) {
    const core::NodeData& d = *unread[i];
    if (d.coll == nullptr || d.member_slot == core::NodeData::kFarSlot) continue;
    if (d.coll != last_name) {
      last_name = d.coll;
      auto [it, fresh] = by_coll.try_emplace(d.coll);
      if (fresh) it->second.list = db.collection_members(seahash(*d.coll));
      last = &it->second;
    }
    if (last->list == nullptr || !last->list->holds_at(d.member_slot, db.nodes.id_at(unread_places[i]))) continue;
    last->slots.push_back(static_cast<uint32_t>(d.member_slot));
    last->rows.push_back(&members_[size_t{record} * fields_]);
  }
  for (const auto& [name, s] : by_coll) {
    if (interrupt::stopped()) return;
    if (!s.slots.empty()) read_cells(db, seahash(*name), fields, s.slots, s.rows, kMakeShare);
  }
}

sql::SqlResult<std::vector<VarBindings>> collect_paths(const core::CoreDB& db, std::span<const uint64_t> starts,
                                                       std::span<const HopSpec> hops,
                                                       const std::optional<std::string>& start_var,
                                                       std::optional<size_t> limit, bool keep_trails) {
  ExpandOptions opts;
  opts.limit = limit;
  opts.keep_trails = keep_trails;
  opts.collect_keys = true;
  VK_ASSIGN_OR_RETURN(std::vector<RawPath> paths, collect_raw_paths_opts(db, starts, hops, opts));
  return build_path_rows_from_raw(db, paths, hops, start_var, false);
}

}  // namespace velkora::query
