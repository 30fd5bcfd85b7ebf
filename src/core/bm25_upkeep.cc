// The BM25 indexes of the database: builds over the stored payloads and
// upkeep of single nodes. A write changes only the written node's document,
// so the cost of a put does not grow with the number of documents.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "bm25/index.h"
#include "core/core_db.h"
#include "core/index_upkeep.h"
#include "core/undo_journal.h"
#include "util/interrupt.h"

namespace velkora::core {
namespace {

// The top-level string member `field` of the node's stored payload; none
// when the payload cannot be read or the member is absent or no string.
std::optional<std::string> stored_string(const CoreDB& db, const NodeData& node, const std::string& field) {
  auto record = db.payload_store.get_raw_at(node.payload_offset, node.payload_len);
  if (!record) return std::nullopt;
  auto value = db.extract_stored_field(*record, field);
  if (!value || !value->is_string()) return std::nullopt;
  return std::move(value->get_ref<std::string&>());
}

}  // namespace

void CoreDB::build_bm25_index(const std::string& field) {
  auto index = std::make_shared<bm25::Bm25Index>(field);
  for (const auto& [id, node] : nodes) {
    // A stopped build installs nothing.
    if (interrupt::poll(interrupt::kDoc)) return;
    if (auto text = stored_string(*this, node, field)) index->put(id, *text);
  }
  bm25_indexes.insert_or_assign(field, std::move(index));
  record_index_version("bm25", field, 1);
}

void CoreDB::rebuild_bm25_for_remaining(const std::string& field) {
  // Scored over the same documents as a first build and the upkeep of
  // writes: every node holding a string in the field.
  const bool declared = std::any_of(schemas.begin(), schemas.end(), [&field](const auto& entry) {
    const auto& list = entry.second.indexes.bm25;
    return std::find(list.begin(), list.end(), field) != list.end();
  });
  if (declared) {
    build_bm25_index(field);
  } else {
    bm25_indexes.erase(field);
  }
}

void CoreDB::rebuild_declared_bm25_indexes() {
  absl::flat_hash_set<std::string> seen;
  for (const auto& [name, schema] : schemas) {
    for (const std::string& field : schema.indexes.bm25) {
      if (seen.insert(field).second) build_bm25_index(field);
    }
  }
}

void CoreDB::bm25_store_node(NodeId id, const json::Value& parsed) {
  for (auto& [field, index] : bm25_indexes) {
    auto it = parsed.find(field);
    if (it != parsed.end() && it->is_string()) {
      index->put(id, it->get_ref<const std::string&>());
    } else {
      index->remove(id);
    }
  }
}

void bm25_upkeep(CoreDB& db, NodeId id, const json::Value* before, const json::Value* after) {
  UndoJournal* journal = db.journal();
  for (auto& [field, index] : db.bm25_indexes) {
    if (db.deferred_bm25.contains(field)) continue;
    if (journal != nullptr) journal->bm25(index);
    const std::string* old_text = string_member(before, field);
    const std::string* new_text = string_member(after, field);
    if (new_text != nullptr) {
      // An unchanged text that the index holds stays as it is.
      if (old_text == nullptr || *old_text != *new_text || !index->contains(id)) index->put(id, *new_text);
    } else {
      index->remove(id);
    }
  }
}

void CoreDB::bm25_delete_node(NodeId id) {
  for (auto& [field, index] : bm25_indexes) index->remove(id);
}

}  // namespace velkora::core
