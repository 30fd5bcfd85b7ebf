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

// Sets the entries of the members `ids` of the collection `coll` in `list`,
// each from its record: odd unless named by its key. Ids that are no longer
// members are left out.
void classify_members(const CoreDB& db, const std::string& coll, std::span<const uint64_t> ids,
                      KeyMembers::List* list) {
  static const std::string kKeyName[] = {"_key"};
  query::PayloadRecords records(db, ids);
  query::PayloadMembers members(kKeyName, &db.payload_store.field_table);
  for (size_t i = 0; i < ids.size(); ++i) {
    const NodeData* node = records.node(i);
    if (node == nullptr || node->coll == nullptr || *node->coll != coll) continue;
    const json::Value* key = records.read_tail_first(i, kKeyTailWindow, &members) ? members.get(0) : nullptr;
    list->set(ids[i], KeyMembers::entry_of(coll, node->slug, key));
  }
}

}  // namespace

std::vector<NodeId> CoreDB::members_with_key(uint64_t coll_id, std::string_view key) const {
  const MemberList* members = collection_members(coll_id);
  const std::string* coll = collection_name(coll_id);
  if (members == nullptr || coll == nullptr || members->empty()) return {};

  std::lock_guard<std::mutex> lock(key_members.mutex());
  const KeyMembers::List* list = key_members.find_locked(coll_id);
  // A list the writes did not settle is made from the records, once: it
  // stays unsettled when made within a unit that may be undone, or over
  // records the object store failed to give.
  if (list != nullptr && !list->settled) {
    KeyMembers::List& made = key_members.remake_locked(coll_id);
    classify_members(*this, *coll, members->to_vector(), &made);
    made.settled = journal_ == nullptr && !payload_store.has_read_failure();
    list = &made;
  }

  std::vector<NodeId> out;
  std::string node_key;
  node_key.reserve(coll->size() + 1 + key.size());
  node_key.append(*coll).push_back('/');
  node_key.append(key);
  const NodeId named = seahash(node_key);
  if (const NodeData* n = node_data(named); n != nullptr && n->coll != nullptr && *n->coll == *coll &&
                                            n->slug == node_key && (list == nullptr || !list->is_odd(named))) {
    out.push_back(named);
  }
  if (list != nullptr) {
    if (const std::vector<uint64_t>* odd = list->odd_with(key)) out.insert(out.end(), odd->begin(), odd->end());
  }
  if (out.size() > 1) {
    std::sort(out.begin(), out.end(),
              [this](NodeId a, NodeId b) { return nodes.at(a).member_slot < nodes.at(b).member_slot; });
  }
  return out;
}

}  // namespace velkora::core
