/*
 * Answers a one-field GROUP BY with COUNT(*) from the field's tree entries and the collection's
 * member list. index_group_rows checks the plan's shape, then the select items, then the tree's
 * keys, and a failed check gives none before any row is built. It then maps node ids to tree
 * entries and walks the members, emitting a row for an entry when its first member turns up. Sort,
 * skip and take run last, in that order, whatever their order in the plan.
 */
#include "query/index_grouping.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "query/group_acc.h"
#include "query/projection.h"

namespace velkora::query {
namespace {

// One select item: the grouped field or COUNT(*), under its output name.
struct Item {
  std::string out;
  bool count = false;
};

}  // namespace

std::optional<std::vector<core::Hit>> index_group_rows(const core::CoreDB& db, std::span<const Step> steps) {
  const Step::Collection* coll = nullptr;
  const Step::GroupBy* group = nullptr;
  const Step::Select* select = nullptr;
  const Step::Sort* sort = nullptr;
  const Step::Skip* skip = nullptr;
  const Step::Take* take = nullptr;
  for (const Step& s : steps) {
    if (const auto* c = s.get_if<Step::Collection>()) {
      if (coll != nullptr) return std::nullopt;
      coll = c;
    } else if (const auto* g = s.get_if<Step::GroupBy>()) {
      if (group != nullptr) return std::nullopt;
      group = g;
    } else if (const auto* sel = s.get_if<Step::Select>()) {
      if (select != nullptr) return std::nullopt;
      select = sel;
    } else if (const auto* o = s.get_if<Step::Sort>()) {
      // For sort, skip and take the first step counts and later ones are ignored, unlike the steps
      // above, where a second one declines the plan.
      if (sort == nullptr) sort = o;
    } else if (const auto* k = s.get_if<Step::Skip>()) {
      if (skip == nullptr) skip = k;
    } else if (const auto* t = s.get_if<Step::Take>()) {
      if (take == nullptr) take = t;
    } else {
      // An unlisted step, such as Like, could change which members are counted, so the plan is
      // declined.
      return std::nullopt;
    }
  }
  if (coll == nullptr || group == nullptr || select == nullptr || group->fields.size() != 1) return std::nullopt;
  const std::string& field = group->fields[0];

  std::vector<Item> items;
  bool any_count = false;
  for (const std::string& text : select->items) {
    if (auto agg = agg_inner(text)) {
      const AggParts parts = split_agg(*agg);
      std::string name(parts.name);
      // The cast to unsigned char keeps toupper defined for bytes above 127.
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (name != "COUNT" || parts.field != "*") return std::nullopt;
      items.push_back({field_output_key(text), true});
      any_count = true;
      continue;
    }
    auto alias = split_alias(text);
    // An aliased item is compared by its inner text, so the alias changes the output name but not
    // the field check.
    if ((alias ? alias->inner : std::string_view(text)) != field) return std::nullopt;
    items.push_back({field_output_key(text), false});
  }
  if (!any_count) return std::nullopt;

  const core::BTree* tree = db.field_index(coll->id, field);
  const core::MemberList* members = db.collection_members(coll->id);
  // The empty check also guards begin() and rbegin() below, which must not be dereferenced on an
  // empty tree.
  if (tree == nullptr || members == nullptr || tree->empty()) return std::nullopt;
  // Text and boolean keys have one written form each; a number key may
  // stand for several (1 and 1.0), and Null for absent and null members.
  if (!tree->begin()->first.is_bool() && !tree->begin()->first.is_str()) return std::nullopt;
  if (!tree->rbegin()->first.is_str() && !tree->rbegin()->first.is_bool()) return std::nullopt;
  // The end checks alone would miss number keys lying between booleans and text, as in true, 1,
  // "a". A key sorted between the two bounds makes them land on different entries.
  if (tree->lower_bound(core::FieldKey::number(-std::numeric_limits<double>::infinity())) !=
      tree->lower_bound(core::FieldKey::str(""))) {
    return std::nullopt;
  }
  // Arrays and objects would form groups of their own.
  if (db.btree_unkeyed_count(coll->id, field) != 0) return std::nullopt;
  const size_t indexed = members->size();

  // Groups come in the order their first member is met.
  std::vector<const core::BTree::value_type*> entries;
  entries.reserve(tree->size());
  absl::flat_hash_map<uint64_t, uint32_t> group_of;
  group_of.reserve(indexed);
  for (const auto& entry : *tree) {
    // entries.size() is the index this entry is about to get, so the entry is pushed only after
    // its ids are mapped.
    for (uint64_t id : entry.second) group_of.emplace(id, static_cast<uint32_t>(entries.size()));
    entries.push_back(&entry);
  }
  std::vector<char> met(entries.size(), 0);
  std::vector<core::Hit> rows;
  rows.reserve(entries.size());
  for (uint64_t id : *members) {
    auto g = group_of.find(id);
    // If members 7, 3 and 9 fall in groups b, a and b, the rows come out as b, then a; 9 is passed
    // over because b is already met.
    if (g == group_of.end() || met[g->second]) continue;
    met[g->second] = 1;
    const auto& [key, ids] = *entries[g->second];
    json::Value row = json::Value::object();
    for (const Item& item : items) {
      if (item.count) {
        row[item.out] = static_cast<uint64_t>(ids.size());
      } else {
        // The key checks above left booleans and text, so a key that is not a boolean can be read
        // as text.
        row[item.out] = key.is_bool() ? json::Value(key.as_bool()) : json::Value(key.as_str());
      }
    }
    core::Hit& hit = rows.emplace_back();
    hit.payload = std::move(row);
  }

  if (sort != nullptr) sort_group_rows(sort->keys, &rows);
  // Clamping keeps the erase inside the vector: a skip of 10 over 4 rows removes all 4.
  const size_t begin = skip != nullptr ? std::min<uint64_t>(skip->count, rows.size()) : 0;
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(begin));
  if (take != nullptr && take->count < rows.size()) rows.resize(take->count);
  return rows;
}

}  // namespace velkora::query
