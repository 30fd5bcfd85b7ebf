// Binding rows of matched paths: per path, the pattern's variables bound to
// their nodes' payloads and its edge variables to edge objects.
#ifndef VELKORA_GRAPH_GRAPH_PATH_ROWS_H_
#define VELKORA_GRAPH_GRAPH_PATH_ROWS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/graph_paths.h"
#include "plan/expr.h"
#include "plan/graph_stmt.h"
#include "plan/sql_error.h"
#include "util/json.h"

namespace velkora::core {
class CoreDB;
class NodeMap;
struct NodeData;
}  // namespace velkora::core

namespace velkora::query {

// The full key of a path's node that binding rows carry under `slot`
// (node_key_slot): the node at a hop index, or the start (kStartSlot).
struct NodeKeySlot {
  static constexpr size_t kStart = SIZE_MAX;
  std::string slot;
  size_t position = kStart;
};

// The slots of `vars` in a pattern: the last hop that binds a variable, else
// the start when it is `start_var`; none for a variable the pattern does
// not bind.
std::vector<NodeKeySlot> node_key_slots(std::span<const HopSpec> hops, const std::optional<std::string>& start_var,
                                        std::span<const std::string> vars);

// One row per path, in path order. The row binds:
//   - the start variable (when given) to the start node's payload;
//   - each hop's destination variable (all of them, or those in
//     `restriction` when given) to its node's payload;
//   - each hop's edge variable to an object of "_depth" (the destination's
//     index in the key sequence) and "_path_keys" (the keys up to it) and,
//     for a one-edge hop when `edge_attrs` is set, the members and
//     attributes of the very edge the path followed.
// A payload that cannot be read binds null. Each payload is read once, in
// storage order; with `members` given, an object payload is bound as an
// object of those of its members (a payload that is no object whole).
// Each row carries the node keys of `keys`.
std::vector<VarBindings> build_path_rows_from_raw(const core::CoreDB& db, std::span<const RawPath> paths,
                                                  std::span<const HopSpec> hops,
                                                  const std::optional<std::string>& start_var, bool edge_attrs,
                                                  const absl::flat_hash_set<std::string>* restriction = nullptr,
                                                  const std::vector<std::string>* members = nullptr,
                                                  std::span<const NodeKeySlot> keys = {});

// The rows of build_path_rows_from_raw one at a time, into one reused row
// that borrows the payloads: each payload is read once, and a row holds it
// only until the next path is bound (or the builder goes).
class PathRowStream {
 public:
  PathRowStream(const core::CoreDB& db, std::span<const RawPath> paths, std::span<const HopSpec> hops,
                const std::optional<std::string>& start_var, bool edge_attrs,
                const absl::flat_hash_set<std::string>* restriction,
                const std::vector<std::string>* members = nullptr);
  // The same for paths walked by walk_one_edge_paths from `starts` (the
  // walk's work checked), visited again by bind.
  PathRowStream(const core::CoreDB& db, std::span<const uint64_t> starts, std::span<const HopSpec> hops,
                const std::optional<std::string>& start_var, bool edge_attrs,
                const absl::flat_hash_set<std::string>* restriction, const std::vector<std::string>* members,
                const HopTests* tests = nullptr);
  // The same for paths whose bound nodes are `ids` (repeats allowed).
  PathRowStream(const core::CoreDB& db, std::vector<uint64_t> ids, std::span<const HopSpec> hops,
                const std::optional<std::string>& start_var, bool edge_attrs,
                const absl::flat_hash_set<std::string>* restriction, const std::vector<std::string>* members);
  ~PathRowStream();
  PathRowStream(const PathRowStream&) = delete;
  PathRowStream& operator=(const PathRowStream&) = delete;

  // Rows carry the node keys of `keys` from here on.
  void carry_node_keys(std::vector<NodeKeySlot> keys) { keys_ = std::move(keys); }

  // The row of `path` (one of the paths given), as build_path_rows_from_raw
  // makes it. Valid until the next call.
  const VarBindings& bind(const RawPath& path);
  // The same for a walked path of one-edge hops, with its keys collected.
  const VarBindings& bind(const PathView& path);
  // Takes back the payloads the row borrows (the row names them by strings
  // of the statement): what is left owns all it refers to.
  void give_back();

 private:
  void bind_node(const std::string& var, uint64_t id);
  void unbind(const std::string& var);

  const core::CoreDB& db_;
  std::span<const HopSpec> hops_;
  std::optional<std::string> start_var_;
  bool edge_attrs_;
  const absl::flat_hash_set<std::string>* restriction_;
  absl::flat_hash_map<uint64_t, json::Value> payloads_;
  VarBindings row_;
  // The row's variables (names owned by the statement) that hold a payload
  // lent by payloads_.
  std::vector<std::pair<const std::string*, uint64_t>> lent_;
  std::vector<NodeKeySlot> keys_;
};

// Some members of the payloads of many nodes, each node read once: per
// node whose payload reads, its values of `fields` (none when the payload
// is no object) and, when asked, a payload that is no object whole. A
// member is taken from its collection's value column where the cache holds
// a complete one (core/value_cache.h), from the stored record otherwise;
// a node whose members all come from columns is not read. Members read
// from records are left in the columns' stale cells for later reads.
class NodeMembers {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The nodes `ids` (repeats allowed).
  NodeMembers(const core::CoreDB& db, std::vector<uint64_t> ids, std::span<const std::string> fields,
              bool keep_non_objects);
  // The nodes at `places` in the node map (repeats allowed; kNoPosition
  // left out).
  struct AtPlaces {
    std::vector<uint32_t> places;
    // Whether distinct_keys() is to be answered (else always false).
    bool compare_keys = false;
    // Whether a `_key` member taken from its node's key is made a value
    // only when member() asks for it (member_or_text writes it without).
    bool keys_later = false;
  };
  NodeMembers(const core::CoreDB& db, AtPlaces at, std::span<const std::string> fields, bool keep_non_objects);

  // The record of `id`; kNone when its payload does not read.
  uint32_t record(uint64_t id) const;
  // The same for the node at `place` in the node map.
  uint32_t record_at(uint32_t place) const {
    if (!dense_.empty()) return place < dense_.size() ? dense_[place] : kNone;
    auto it = sparse_.find(place);
    return it == sparse_.end() ? kNone : it->second;
  }
  // The number of records: they are numbered from 0.
  size_t records() const { return fields_ == 0 ? 0 : members_.size() / fields_; }
  // Member fields[f] of a record; null when absent.
  const json::Value* member(uint32_t record, size_t f) const {
    const std::optional<json::Value>& v = members_[size_t{record} * fields_ + f];
    if (v) return &*v;
    return f == key_field_ && later_key(record) ? key_member(record) : nullptr;
  }
  // The same, except that a `_key` taken from its node's key and not yet
  // asked for by member() is written into `scratch` (a reused value), not
  // kept: the value is good until `scratch` changes.
  const json::Value* member_or_text(uint32_t record, size_t f, json::Value* scratch) const;
  // Fetches ahead what member_or_text reads of a record's `_key`: with
  // `far`, where its text is noted, else the text. Nothing for kNone.
  void fetch_key_ahead(uint32_t record, bool far) const {
    if (key_spans_.empty() || record == kNone) return;
    if (far) {
      __builtin_prefetch(&key_spans_[record]);
    } else {
      __builtin_prefetch(key_texts_.data() + key_spans_[record].at);
    }
  }
  // Whether member fields[f] differs between every two records: it is
  // "_key", and each record's comes from its node's key (PlainKeys). Only
  // answered when asked for at construction.
  bool distinct_keys(size_t f) const { return keys_distinct_ && f == key_field_; }
  // The payload of a record when it is no object and was kept; else null.
  const json::Value* non_object(uint32_t record) const {
    auto it = non_objects_.find(record);
    return it == non_objects_.end() ? nullptr : &it->second;
  }

 private:
  void read(const core::CoreDB& db, std::vector<uint32_t> places, std::span<const std::string> fields,
            bool keep_non_objects, bool compare_keys = false, bool keys_later = false);
  // A collection's missing column is made from the records read of at
  // least this share of its members (1 / kMakeShare).
  static constexpr size_t kMakeShare = 4;
  // Leaves the members read from the records of `read_records` ((index
  // among `unread`, record)) in their collections' columns.
  void keep_cells(const core::CoreDB& db, std::span<const std::string> fields,
                  std::span<const core::NodeData* const> unread, std::span<const uint32_t> unread_places,
                  std::span<const std::pair<uint32_t, uint32_t>> read_records) const;
  void set_record(uint32_t place, uint32_t record) {
    if (!dense_.empty()) {
      dense_[place] = record;
    } else {
      sparse_[place] = record;
    }
  }

  // Makes the `_key` member of a record from its node's key.
  const json::Value* key_member(uint32_t record) const;
  // Whether a record's `_key` is in key_texts_, not made yet.
  bool later_key(uint32_t record) const {
    return !key_spans_.empty() && key_spans_[record].size != KeySpan::kNone;
  }
  std::string_view later_text(uint32_t record) const {
    return std::string_view(key_texts_).substr(key_spans_[record].at, key_spans_[record].size);
  }

  const core::NodeMap* nodes_ = nullptr;
  size_t fields_;
  // Per place, its record: a dense array when the nodes are many among the
  // map's, else a hash map.
  std::vector<uint32_t> dense_;
  absl::flat_hash_map<uint32_t, uint32_t> sparse_;
  // Per record, per field. A `_key` member that is its node's key part
  // is made when member() first asks for it: until then its text is in
  // key_texts_, where key_spans_ (empty when there is none such) puts it.
  // The texts lie close together, in record order.
  mutable std::vector<std::optional<json::Value>> members_;
  struct KeySpan {
    static constexpr uint32_t kNone = UINT32_MAX;
    uint32_t at = 0;
    uint32_t size = kNone;
  };
  std::vector<KeySpan> key_spans_;
  std::string key_texts_;
  absl::flat_hash_map<uint32_t, json::Value> non_objects_;
  size_t key_field_ = SIZE_MAX;  // "_key" among the fields
  bool keys_distinct_ = false;
};

// Expansion with keys collected, then the rows of the paths (no edge
// attributes, every variable bound).
sql::SqlResult<std::vector<VarBindings>> collect_paths(const core::CoreDB& db, std::span<const uint64_t> starts,
                                                       std::span<const HopSpec> hops,
                                                       const std::optional<std::string>& start_var,
                                                       std::optional<size_t> limit, bool keep_trails);

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_GRAPH_PATH_ROWS_H_
