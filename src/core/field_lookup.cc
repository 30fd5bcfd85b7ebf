// Field B-tree answers for the executor: the candidates of one condition
// (or one range of two), and a collection already in the order of a
// one-key ORDER BY. Every answer equals what evaluating the steps per node
// gives; where it could not, there is no answer.
#include <algorithm>
#include <cmath>
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "core/core_db.h"
#include "plan/step.h"
#include "query/projection.h"

namespace velkora::core {
namespace {

using query::Step;

// Conditions compare a top-level member only when the text names no path
// or function.
bool plain_member(const std::string& field) {
  return query::FieldExpr::decode_condition(field).kind() == query::FieldExpr::Kind::kMember;
}

// Both zeros compare equal to 0 in a condition; the key order puts -0 first.
FieldKey low_key(double x) { return FieldKey::number(x == 0 ? -0.0 : x); }
FieldKey high_key(double x) { return FieldKey::number(x == 0 ? 0.0 : x); }

struct Bound {
  double x;
  bool inclusive;
};

// The ids of the Number keys within the bounds, key by key; NaN bounds
// match nothing, as the comparison does.
std::vector<NodeId> number_range(const BTree& tree, std::optional<Bound> lo, std::optional<Bound> hi,
                                 size_t* keys_seen) {
  std::vector<NodeId> out;
  *keys_seen = 0;
  if ((lo && std::isnan(lo->x)) || (hi && std::isnan(hi->x))) return out;
  auto first = lo ? (lo->inclusive ? tree.lower_bound(low_key(lo->x)) : tree.upper_bound(high_key(lo->x)))
                  : tree.lower_bound(FieldKey::number(-std::numeric_limits<double>::infinity()));
  auto last = hi ? (hi->inclusive ? tree.upper_bound(high_key(hi->x)) : tree.lower_bound(low_key(hi->x)))
                 : tree.lower_bound(FieldKey::str(""));
  if (first == tree.end()) return out;
  if (last != tree.end() && last->first < first->first) return out;  // crossing bounds
  for (auto it = first; it != last && it->first.is_number(); ++it) {
    out.insert(out.end(), it->second.begin(), it->second.end());
    ++*keys_seen;
  }
  return out;
}

const std::string* range_field(const Step& s) {
  if (const auto* v = s.get_if<Step::WhereGt>()) return &v->field;
  if (const auto* v = s.get_if<Step::WhereGte>()) return &v->field;
  if (const auto* v = s.get_if<Step::WhereLt>()) return &v->field;
  if (const auto* v = s.get_if<Step::WhereLte>()) return &v->field;
  return nullptr;
}

// (bound, is a lower bound) of a one-sided range step.
std::optional<std::pair<Bound, bool>> one_side(const Step& s) {
  if (const auto* v = s.get_if<Step::WhereGt>()) return std::pair(Bound{v->value, false}, true);
  if (const auto* v = s.get_if<Step::WhereGte>()) return std::pair(Bound{v->value, true}, true);
  if (const auto* v = s.get_if<Step::WhereLt>()) return std::pair(Bound{v->value, false}, false);
  if (const auto* v = s.get_if<Step::WhereLte>()) return std::pair(Bound{v->value, true}, false);
  return std::nullopt;
}

}  // namespace

const BTree* CoreDB::field_index(uint64_t coll_id, const std::string& field) const {
  auto it = btree_indexes.find(BTreeKey(coll_id, field));
  return it == btree_indexes.end() ? nullptr : &it->second;
}

uint64_t CoreDB::btree_unkeyed_count(uint64_t coll_id, const std::string& field) const {
  auto it = btree_unkeyed.find(BTreeKey(coll_id, field));
  return it == btree_unkeyed.end() ? 0 : it->second;
}

std::vector<NodeId> CoreDB::in_member_order(uint64_t coll_id, std::vector<NodeId> ids) const {
  const MemberList* members = collection_members(coll_id);
  if (members == nullptr || ids.size() < 2) return ids;
  // Put in order by their member slots, each once; ids of no member drop.
  std::vector<std::pair<uint32_t, NodeId>> at;
  at.reserve(ids.size());
  for (NodeId id : ids) {
    const NodeData* d = node_data(id);
    if (d != nullptr && members->holds_at(d->member_slot, id)) at.emplace_back(d->member_slot, id);
  }
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  ids.clear();
  for (const auto& [slot, id] : at) ids.push_back(id);
  return ids;
}

std::optional<BTreeSeed> CoreDB::btree_seed(uint64_t coll_id, std::span<const query::Step> steps) const {
  for (size_t pos = 0; pos < steps.size(); ++pos) {
    const Step& s = steps[pos];
    if (const auto* eq = s.get_if<Step::WhereEq>()) {
      // `= null` holds only for a present null, which the Null key does not tell apart.
      if (eq->value.is_null() || !plain_member(eq->field)) continue;
      const BTree* tree = field_index(coll_id, eq->field);
      auto key = FieldKey::from_json(eq->value);
      if (tree == nullptr || !key) continue;
      if (key->is_number() && key->as_number() == 0) {
        size_t keys = 0;
        std::vector<NodeId> ids = number_range(*tree, Bound{0, true}, Bound{0, true}, &keys);
        return BTreeSeed{keys > 1 ? in_member_order(coll_id, std::move(ids)) : std::move(ids), pos, {}};
      }
      auto it = tree->find(*key);
      return BTreeSeed{it == tree->end() ? std::vector<NodeId>{} : it->second, pos, {}};
    }
    if (const auto* ne = s.get_if<Step::WhereNeq>()) {
      if (ne->value.is_null() || !plain_member(ne->field)) continue;
      const BTree* tree = field_index(coll_id, ne->field);
      auto key = FieldKey::from_json(ne->value);
      if (tree == nullptr || !key) continue;
      absl::flat_hash_set<NodeId> excluded;
      if (key->is_number() && key->as_number() == 0) {
        size_t keys = 0;
        for (NodeId id : number_range(*tree, Bound{0, true}, Bound{0, true}, &keys)) excluded.insert(id);
      } else if (auto it = tree->find(*key); it != tree->end()) {
        excluded.insert(it->second.begin(), it->second.end());
      }
      std::vector<NodeId> ids;
      if (const MemberList* members = collection_members(coll_id)) {
        ids.reserve(members->size());
        for (NodeId id : *members) {
          if (!excluded.contains(id)) ids.push_back(id);
        }
      }
      return BTreeSeed{std::move(ids), pos, {}};
    }
    std::optional<Bound> lo;
    std::optional<Bound> hi;
    std::optional<size_t> second;
    const std::string* field = nullptr;
    if (const auto* b = s.get_if<Step::WhereBetween>()) {
      field = &b->field;
      lo = Bound{b->low, true};
      hi = Bound{b->high, true};
    } else if ((field = range_field(s))) {
      auto [bound, is_lower] = *one_side(s);
      (is_lower ? lo : hi) = bound;
      for (size_t j = pos + 1; j < steps.size(); ++j) {
        const std::string* other = range_field(steps[j]);
        if (other == nullptr || *other != *field) continue;
        auto [b2, lower2] = *one_side(steps[j]);
        if (lower2 == is_lower) continue;
        (lower2 ? lo : hi) = b2;
        second = j;
        break;
      }
    } else {
      continue;
    }
    if (!plain_member(*field)) continue;
    const BTree* tree = field_index(coll_id, *field);
    if (tree == nullptr) continue;
    size_t keys = 0;
    std::vector<NodeId> ids = number_range(*tree, lo, hi, &keys);
    // Several keys come in key order; the scan gives member order.
    if (keys > 1) ids = in_member_order(coll_id, std::move(ids));
    return BTreeSeed{std::move(ids), pos, second};
  }
  return std::nullopt;
}

std::optional<SortedSeed> CoreDB::btree_sorted_seed_from_steps(uint64_t coll_id, std::span<const query::Step> steps,
                                                              std::optional<uint64_t> limit) const {
  size_t pos = 0;
  while (pos < steps.size() && !steps[pos].is<Step::Sort>()) {
    // Only steps that keep the candidates as they are may come first.
    if (!steps[pos].is<Step::Select>() && !steps[pos].is<Step::ScoreProject>()) return std::nullopt;
    ++pos;
  }
  if (pos == steps.size()) return std::nullopt;
  const auto& sort = steps[pos].get_if<Step::Sort>()->keys;
  if (sort.size() != 1 || !plain_member(sort[0].field)) return std::nullopt;
  const BTree* tree = field_index(coll_id, sort[0].field);
  if (tree == nullptr) return std::nullopt;
  // A collection whose last member left has an empty member list, or none.
  const MemberList* members = collection_members(coll_id);
  const size_t member_count = members == nullptr ? 0 : members->size();

  // The keys' order (null, booleans, numbers, strings) is the per-node
  // sort's order of kinds. Arrays and objects have no key, and the two
  // zeros are two keys but one value: the per-node sort answers those.
  if (btree_unkeyed_count(coll_id, sort[0].field) != 0) return std::nullopt;
  if (tree->contains(FieldKey::number(-0.0)) && tree->contains(FieldKey::number(0.0))) return std::nullopt;
  // Null holds the absent values, which go before a present null.
  std::vector<NodeId> absent;
  std::vector<NodeId> nulls;
  if (auto it = tree->find(FieldKey::null()); it != tree->end()) {
    for (NodeId id : it->second) {
      std::optional<json::Value> payload = get_payload(id);
      const bool present = payload && payload->is_object() && payload->contains(sort[0].field);
      (present ? nulls : absent).push_back(id);
    }
  }

  const size_t cap = limit ? static_cast<size_t>(std::min<uint64_t>(*limit, member_count)) : member_count;
  std::vector<NodeId> ids;
  ids.reserve(cap);
  auto take = [&](const std::vector<NodeId>& key_ids) {
    for (NodeId id : key_ids) {
      if (ids.size() == cap) return false;
      ids.push_back(id);
    }
    return ids.size() < cap;
  };
  auto take_key = [&](const BTree::value_type& entry) {
    if (!entry.first.is_null()) return take(entry.second);
    return sort[0].ascending ? take(absent) && take(nulls) : take(nulls) && take(absent);
  };
  if (sort[0].ascending) {
    for (auto it = tree->begin(); it != tree->end() && take_key(*it); ++it) {}
  } else {
    for (auto it = tree->rbegin(); it != tree->rend() && take_key(*it); ++it) {}
  }
  return SortedSeed{std::move(ids), pos};
}

}  // namespace velkora::core
