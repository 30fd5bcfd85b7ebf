// Builds of the fuzzy keyword search index of a collection.
#include "core/core_db.h"
#include "core/index_upkeep.h"
#include "search/search_index.h"
#include "util/seahash.h"
#include "util/interrupt.h"

namespace velkora::core {

sql::SqlStatus check_search_declaration(std::span<const std::string> fields) {
  Status st = search::check_search_fields(fields);
  if (!st.ok()) return sql::SqlError::invalid_value(st.error().message);
  return {};
}

void CoreDB::build_search_index(std::string_view collection, const std::vector<std::string>& fields) {
  const MemberList* members = collection_members(seahash(collection));
  if (members == nullptr) return;
  std::vector<search::SearchDoc> docs;
  docs.reserve(members->size());
  for (NodeId id : *members) {
    if (interrupt::poll(interrupt::kDoc)) return;
    auto loc = payload_loc(id);
    if (!loc) continue;
    auto payload = payload_store.get(loc->offset, loc->length);
    if (!payload) continue;
    search::SearchDoc doc;
    doc.node_id = id;
    doc.texts.reserve(fields.size());
    for (const std::string& field : fields) {
      const json::Value* v = nullptr;
      if (payload->is_object()) {
        auto it = payload->find(field);
        if (it != payload->end()) v = &*it;
      }
      doc.texts.push_back(v != nullptr && v->is_string() ? v->get<std::string>() : std::string());
    }
    docs.push_back(std::move(doc));
  }
  auto index = std::make_shared<search::SearchIndex>(search::SearchIndex::build(fields, docs));
  // A stopped build installs nothing.
  if (interrupt::stopped()) return;
  search_indexes.insert_or_assign(std::string(collection), std::move(index));
}

void CoreDB::rebuild_search_for_collection(std::string_view collection) {
  auto it = schemas.find(absl::string_view(collection.data(), collection.size()));
  if (it == schemas.end()) return;
  const std::vector<std::vector<std::string>> lists = it->second.indexes.search;
  for (const std::vector<std::string>& fields : lists) build_search_index(collection, fields);
}

}  // namespace velkora::core
