// Builds of the fuzzy keyword search index of a collection.
#include "core/core_db.h"
#include "core/index_upkeep.h"
#include "core/undo_journal.h"
#include "search/search_index.h"
#include "util/seahash.h"
#include "util/interrupt.h"
#include "util/release_later.h"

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
  // A stopped build leaves its documents to the release worker.
  interrupt::ReleaseIfStopped<std::vector<search::SearchDoc>> release_docs(docs);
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
  // Freeing many documents takes longer than a stop may.
  if (docs.size() > 65536) interrupt::release_later(std::move(docs));
  // A stopped build installs nothing.
  if (interrupt::stopping()) return;
  search_indexes.insert_or_assign(std::string(collection), std::move(index));
}

namespace {

// The document a search index over `fields` takes from a payload: one text
// per field, the member's string or the empty text.
std::vector<std::string> search_texts(const json::Value& payload, const std::vector<std::string>& fields) {
  std::vector<std::string> texts;
  texts.reserve(fields.size());
  for (const std::string& field : fields) {
    const std::string* t = string_member(&payload, field);
    texts.push_back(t != nullptr ? *t : std::string());
  }
  return texts;
}

// Whether the two payloads give the index over `fields` the same document.
bool same_search_texts(const json::Value& a, const json::Value& b, const std::vector<std::string>& fields) {
  for (const std::string& field : fields) {
    const std::string* x = string_member(&a, field);
    const std::string* y = string_member(&b, field);
    if ((x == nullptr ? std::string_view() : std::string_view(*x)) !=
        (y == nullptr ? std::string_view() : std::string_view(*y))) {
      return false;
    }
  }
  return true;
}

// After a change to the collection's index: added documents past their
// share go into a new term map; removed ones past theirs, the index is
// built again over the same fields from the members.
void settle_search_index(CoreDB& db, std::string_view collection, search::SearchIndex& index) {
  if (index.wants_rebuild()) {
    const std::vector<std::string> fields = index.fields();
    db.build_search_index(collection, fields);
  } else if (index.wants_fold()) {
    index.fold_added();
  }
}

bool declares_search(const CoreDB& db, std::string_view collection) {
  auto it = db.schemas.find(absl::string_view(collection.data(), collection.size()));
  return it != db.schemas.end() && !it->second.indexes.search.empty();
}

}  // namespace

void search_upkeep(CoreDB& db, NodeId id, const json::Value* before, std::string_view coll_before,
                   const json::Value* after, std::string_view coll_after) {
  if (db.search_indexes.empty() && (db.schemas.empty() || coll_after.empty())) return;
  auto index_of = [&db](std::string_view coll) -> search::SearchIndex* {
    if (coll.empty()) return nullptr;
    auto it = db.search_indexes.find(absl::string_view(coll.data(), coll.size()));
    if (it == db.search_indexes.end() || it->second == nullptr) return nullptr;
    if (!db.deferred_search.empty() && db.deferred_search.contains(std::string(coll))) return nullptr;
    if (UndoJournal* j = db.journal()) j->search(it->second);
    return it->second.get();
  };
  const bool moved = coll_before != coll_after;
  if (moved || after == nullptr) {
    if (search::SearchIndex* old_index = index_of(coll_before)) {
      if (old_index->remove_doc(id)) settle_search_index(db, coll_before, *old_index);
    }
  }
  if (after == nullptr || coll_after.empty()) return;
  search::SearchIndex* index = index_of(coll_after);
  if (index == nullptr) {
    // A declared index of a collection that had no members is built with
    // its first one.
    if (declares_search(db, coll_after) &&
        !db.search_indexes.contains(absl::string_view(coll_after.data(), coll_after.size())) &&
        !db.deferred_search.contains(std::string(coll_after))) {
      db.rebuild_search_for_collection(coll_after);
    }
    return;
  }
  if (!moved && before != nullptr && index->doc_index().contains(id) &&
      same_search_texts(*before, *after, index->fields())) {
    return;
  }
  index->put_doc(id, search_texts(*after, index->fields()));
  settle_search_index(db, coll_after, *index);
}

void fold_search_indexes(CoreDB& db, bool merge_added) {
  std::vector<std::pair<std::string, std::vector<std::string>>> folds;
  for (const auto& [name, index] : db.search_indexes) {
    if (index == nullptr || index->pending_changes() == 0) continue;
    if (merge_added && index->writable()) continue;
    folds.emplace_back(name, index->fields());
  }
  for (const auto& [name, fields] : folds) db.build_search_index(name, fields);
}

void CoreDB::rebuild_search_for_collection(std::string_view collection) {
  auto it = schemas.find(absl::string_view(collection.data(), collection.size()));
  if (it == schemas.end()) return;
  // The last declaration is the collection's index (a schema of an earlier
  // build may list several).
  if (it->second.indexes.search.empty()) return;
  const std::vector<std::string> fields = it->second.indexes.search.back();
  build_search_index(collection, fields);
}

}  // namespace velkora::core
