// The members of a collection that a `_key` equality selects, without a
// scan: the node the key names, and the members key_members lists.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "query/member_reader.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

// The last bytes of a record that settle its `_key` in most documents: the
// system members are written at the end.
constexpr uint32_t kKeyTailWindow = 512;

// Classifies the members `ids` of the collection `coll` into `list`: odd
// unless the node key is "<coll>/<k>" and the `_key` member is the string
// k. Ids that are no longer members are dropped.
void classify_members(const CoreDB& db, const std::string& coll, std::span<const uint64_t> ids,
                      KeyMembers::List* list) {
  static const std::string kKeyName[] = {"_key"};
  query::PayloadRecords records(db, ids);
  query::PayloadMembers members(kKeyName, &db.payload_store.field_table);
  for (size_t i = 0; i < ids.size(); ++i) {
    const NodeData* node = records.node(i);
    if (node == nullptr || node->coll == nullptr || *node->coll != coll) {
      list->drop(ids[i]);
      continue;
    }
    std::optional<std::string> key;
    if (records.read_tail_first(i, kKeyTailWindow, &members)) {
      if (const json::Value* v = members.get(0); v != nullptr && v->is_string()) {
        key = v->get_ref<const std::string&>();
      }
    }
    const std::string_view slug = node->slug;
    const bool plain = key && slug.size() == coll.size() + 1 + key->size() && slug.starts_with(coll) &&
                       slug[coll.size()] == '/' && slug.ends_with(*key);
    list->classify(ids[i], !plain, std::move(key));
  }
}

}  // namespace

std::vector<NodeId> CoreDB::members_with_key(uint64_t coll_id, std::string_view key) const {
  const MemberList* members = collection_members(coll_id);
  const std::string* coll = collection_name(coll_id);
  if (members == nullptr || coll == nullptr || members->empty()) return {};

  std::lock_guard<std::mutex> lock(key_members.mutex());
  KeyMembers::List* list = key_members.find_locked(coll_id);
  if (list == nullptr) {
    list = &key_members.make_locked(coll_id);
    const std::vector<uint64_t> all = members->to_vector();
    classify_members(*this, *coll, all, list);
  } else if (!list->queued.empty()) {
    const std::vector<uint64_t> queued(list->queued.begin(), list->queued.end());
    list->queued.clear();
    classify_members(*this, *coll, queued, list);
  }

  std::vector<NodeId> out;
  std::string node_key;
  node_key.reserve(coll->size() + 1 + key.size());
  node_key.append(*coll).push_back('/');
  node_key.append(key);
  const NodeId named = seahash(node_key);
  if (const NodeData* n = node_data(named);
      n != nullptr && n->slug == node_key && n->coll != nullptr && *n->coll == *coll && !list->is_odd(named)) {
    out.push_back(named);
  }
  if (const std::vector<uint64_t>* odd = list->odd_with(key)) out.insert(out.end(), odd->begin(), odd->end());
  if (out.size() > 1) {
    std::sort(out.begin(), out.end(),
              [this](NodeId a, NodeId b) { return nodes.at(a).member_slot < nodes.at(b).member_slot; });
  }
  // A list made over records the object store failed to give is not kept.
  if (payload_store.has_read_failure()) key_members.forget_locked(coll_id);
  return out;
}

}  // namespace velkora::core
