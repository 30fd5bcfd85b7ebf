#include "graph/graph_dest_filter.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "core/core_db.h"
#include "query/compare.h"
#include "query/member_reader.h"
#include "query/projection.h"
#include "text_index/like.h"
#include "util/seahash.h"
#include "util/interrupt.h"
#include "util/release_later.h"

namespace velkora::query {
namespace {

// One condition this filter applies: on the node a path binds at `pos`.
struct Active {
  const DestWhere* cond;
  size_t pos;
  const json::Value* value;
  // The index answer and the interned collection name it answers for.
  const std::string* index_coll = nullptr;
  std::optional<IndexAnswer> index;
};

// The index's verdict on `node`; none when the node lies outside the
// collection the index answers for (or there is no index).
std::optional<bool> by_index(const core::CoreDB& db, const Active& a, uint64_t node) {
  if (!a.index) return std::nullopt;
  const core::NodeData* nd = db.node_data(node);
  if (nd == nullptr || nd->coll != a.index_coll || a.index->unsure.contains(node)) return std::nullopt;
  return a.index->pass.contains(node);
}

using core::BTree;
using core::FieldKey;

void take_ids(BTree::const_iterator first, BTree::const_iterator last, IndexAnswer* out) {
  for (auto it = first; it != last; ++it) {
    // NaN keys compare unlike their place in the key order.
    const bool nan = it->first.is_number() && std::isnan(it->first.as_number());
    (nan ? out->unsure : out->pass).insert(it->second.begin(), it->second.end());
  }
}

// The keys of the literal's kind: where they begin and end in the tree.
std::pair<BTree::const_iterator, BTree::const_iterator> kind_range(const BTree& tree, const FieldKey& k) {
  if (k.is_bool()) return {tree.lower_bound(FieldKey::boolean(false)), tree.upper_bound(FieldKey::boolean(true))};
  if (k.is_number()) return {tree.upper_bound(FieldKey::boolean(true)), tree.lower_bound(FieldKey::str(""))};
  return {tree.lower_bound(FieldKey::str("")), tree.end()};
}

// The ids of every node of the collection listed under no key (members
// holding an array or an object).
void take_unkeyed(const core::CoreDB& db, uint64_t coll_id, const BTree& tree, IndexAnswer* out) {
  absl::flat_hash_set<uint64_t> keyed;
  for (const auto& [key, ids] : tree) keyed.insert(ids.begin(), ids.end());
  if (const core::MemberList* members = db.collection_members(coll_id)) {
    for (uint64_t id : *members) {
      if (!keyed.contains(id)) out->unsure.insert(id);
    }
  }
}

}  // namespace

VarPositions var_positions(std::span<const HopSpec> hops) {
  VarPositions out;
  for (size_t i = 0; i < hops.size(); ++i) out[hops[i].dest_var] = i;
  return out;
}

std::optional<IndexAnswer> index_candidates(const core::CoreDB& db, uint64_t collection_id, const DestWhere& cond) {
  const auto* value = std::get_if<json::Value>(&cond.value);
  if (collection_id == 0 || value == nullptr) return std::nullopt;
  if (FieldExpr::decode_condition(cond.field).kind() != FieldExpr::Kind::kMember) return std::nullopt;
  const BTree* tree = db.field_index(collection_id, cond.field);
  std::optional<FieldKey> key = FieldKey::from_json(*value);
  if (tree == nullptr || !key || (key->is_number() && std::isnan(key->as_number()))) return std::nullopt;

  IndexAnswer out;
  auto nulls = tree->find(FieldKey::null());
  if (key->is_null()) {
    // A present null is `= null`; a missing member is neither; anything
    // else, arrays and objects included, is `!= null`.
    if (cond.op == CmpOp::Eq && nulls != tree->end()) {
      out.unsure.insert(nulls->second.begin(), nulls->second.end());
    } else if (cond.op == CmpOp::Neq) {
      take_ids(nulls == tree->end() ? tree->begin() : std::next(nulls), tree->end(), &out);
      if (db.btree_unkeyed_count(collection_id, cond.field) != 0) take_unkeyed(db, collection_id, *tree, &out);
    }
    return out;
  }
  // Only values of the literal's kind compare; a present null is `!=` any
  // other value.
  const auto [first, last] = kind_range(*tree, *key);
  FieldKey low = *key;
  FieldKey high = *key;
  if (key->is_number() && key->as_number() == 0) {  // both zeros equal 0
    low = FieldKey::number(-0.0);
    high = FieldKey::number(0.0);
  }
  const auto eq_first = tree->lower_bound(low);
  const auto eq_last = tree->upper_bound(high);
  const bool ordered = !key->is_bool();
  switch (cond.op) {
    case CmpOp::Eq: take_ids(eq_first, eq_last, &out); break;
    case CmpOp::Neq:
      take_ids(first, eq_first, &out);
      take_ids(eq_last, last, &out);
      if (nulls != tree->end()) out.unsure.insert(nulls->second.begin(), nulls->second.end());
      break;
    case CmpOp::Lt: if (ordered) take_ids(first, eq_first, &out); break;
    case CmpOp::Lte: if (ordered) take_ids(first, eq_last, &out); break;
    case CmpOp::Gt: if (ordered) take_ids(eq_last, last, &out); break;
    case CmpOp::Gte: if (ordered) take_ids(eq_first, last, &out); break;
    case CmpOp::ILike:
      if (key->is_str()) {
        for (auto it = first; it != last; ++it) {
          if (text_index::ilike_matches(it->first.as_str(), key->as_str())) {
            out.pass.insert(it->second.begin(), it->second.end());
          }
        }
      }
      break;
  }
  return out;
}

std::vector<RawPath> filter_raw_by_dest_where(const core::CoreDB& db, std::vector<RawPath> paths,
                                              std::span<const DestWhere> conditions, const VarPositions& positions) {
  std::vector<Active> active;
  for (const DestWhere& cond : conditions) {
    auto it = positions.find(cond.var);
    const auto* value = std::get_if<json::Value>(&cond.value);
    if (it == positions.end() || value == nullptr) continue;
    active.push_back(Active{&cond, it->second, value, nullptr, std::nullopt});
  }
  if (active.empty()) return paths;

  // An index of the collection of the first node the condition binds.
  for (Active& a : active) {
    auto first = std::find_if(paths.begin(), paths.end(), [&](const RawPath& p) { return a.pos < p.nodes.size(); });
    if (first == paths.end()) continue;
    const core::NodeData* nd = db.node_data(first->nodes[a.pos]);
    if (nd == nullptr || nd->coll == nullptr) continue;
    a.index = index_candidates(db, seahash(*nd->coll), *a.cond);
    a.index_coll = nd->coll;
  }

  // Index verdicts first; then the payloads of the nodes no index decides.
  std::vector<RawPath> kept;
  std::vector<uint64_t> to_read;
  for (RawPath& p : paths) {
    if (interrupt::poll(4)) break;
    const bool pass = std::all_of(active.begin(), active.end(), [&](const Active& a) {
      return a.pos < p.nodes.size() && by_index(db, a, p.nodes[a.pos]).value_or(true);
    });
    if (!pass) continue;
    for (const Active& a : active) {
      if (!by_index(db, a, p.nodes[a.pos])) to_read.push_back(p.nodes[a.pos]);
    }
    kept.push_back(std::move(p));
  }
  if (to_read.empty()) return kept;
  distinct_in_storage_order(db, &to_read);

  MemberNeeds needs;
  for (const Active& a : active) needs.add_member(a.cond->field);
  MemberReader reader(db, to_read, needs);
  absl::flat_hash_map<uint64_t, json::Value> rows;
  rows.reserve(to_read.size());
  for (size_t i = 0; i < to_read.size(); ++i) {
    if (interrupt::poll(interrupt::kDoc)) break;
    if (const json::Value* row = reader.row(i)) rows.emplace(to_read[i], *row);
  }

  interrupt::erase_polled(kept, [&](const RawPath& p) {
    for (const Active& a : active) {
      const uint64_t node = p.nodes[a.pos];
      if (by_index(db, a, node)) continue;
      auto it = rows.find(node);
      if (it == rows.end() || !it->second.is_object()) return false;
      auto member = it->second.find(a.cond->field);
      if (member == it->second.end() || !apply(a.cond->op, *member, *a.value)) return false;
    }
    return true;
  });
  return kept;
}

}  // namespace velkora::query
