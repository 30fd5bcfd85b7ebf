// The trigram text indexes of the database: GIN builds, GiST builds, their
// upkeep on node writes, and the candidate look-ups of the query executor.
#include <algorithm>
#include <memory>

#include "core/core_db.h"
#include "core/index_upkeep.h"
#include "core/stored_fields.h"
#include "core/undo_journal.h"
#include "text_index/gin.h"
#include "text_index/gist.h"
#include "util/interrupt.h"

namespace velkora::core {

// Maintains two kinds of text index over node payloads: GIN, one per requested top-level field,
// and GiST, one per path at which a string occurs. Full builds scan the nodes and replace the old
// indexes only if not interrupted, while node writes are applied one at a time by the upkeep
// functions. Both paths get GIN text through this helper, which gives null for a missing payload,
// a non-object, or an absent or non-string field. Its pointer reaches into the payload and must
// not outlive it.
const std::string* string_member(const json::Value* payload, const std::string& field) {
  if (payload == nullptr || !payload->is_object()) return nullptr;
  auto it = payload->find(field);
  if (it == payload->end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

namespace {

// Stamps the GIN build version into every schema that declares the field.
void stamp_gin_version(CoreDB& db, const std::string& field) {
  // Indexes are keyed by field name alone, so one build serves each schema that lists the field.
  for (auto& [name, schema] : db.schemas) {
    const auto& list = schema.indexes.fulltext;
    if (std::find(list.begin(), list.end(), field) != list.end()) {
      schema.indexes.build_versions["gin:" + field] = text_index::kGinRecordVersion;
    }
  }
}

}  // namespace

void CoreDB::build_gin_index(const std::string& field) {
  std::vector<std::pair<uint64_t, std::string>> docs;
  for (const auto& [id, node] : nodes) {
    if (interrupt::poll(interrupt::kDoc)) return;
    std::optional<json::Value> payload = get_payload(id);
    if (!payload) continue;
    // The text is copied because the pointer refers to `payload`, which is destroyed at the end of
    // this iteration.
    if (const std::string* text = string_member(&*payload, field)) docs.emplace_back(id, *text);
  }
  auto built = std::make_shared<text_index::GINIndex>(text_index::GINIndex::build(docs, field));
  // A stopped build installs nothing.
  if (interrupt::stopped()) return;
  // Installed also when empty: an earlier index would offer stale candidates.
  gin_indexes.insert_or_assign(field, std::move(built));
  stamp_gin_version(*this, field);
}

void CoreDB::rebuild_text_indexes() {
  StringFields by_path;
  for (const auto& [id, node] : nodes) {
    if (interrupt::poll(interrupt::kDoc)) return;
    std::optional<json::Value> payload = get_payload(id);
    if (payload) extract_string_fields(*payload, std::string(), by_path, id);
  }
  absl::flat_hash_map<std::string, std::shared_ptr<text_index::GiSTIndex>> built;
  built.reserve(by_path.size());
  for (auto& [path, docs] : by_path) {
    built.emplace(path, std::make_shared<text_index::GiSTIndex>(text_index::GiSTIndex::build(docs, path)));
  }
  if (interrupt::stopped()) return;
  // The whole map is replaced, so paths that no longer occur in any payload disappear with their
  // indexes.
  gist_indexes = std::move(built);
}

std::vector<NodeId> CoreDB::gin_ilike(const std::string& field, std::string_view pattern,
                                      std::optional<size_t> limit) const {
  auto it = gin_indexes.find(field);
  if (it == gin_indexes.end() || it->second == nullptr) return {};
  std::vector<NodeId> ids = it->second->ilike(pattern, limit);
  // Matches whose node is no longer present are dropped after the look-up, so fewer than `limit`
  // ids can come back.
  std::erase_if(ids, [this](NodeId id) { return !nodes.contains(id); });
  return ids;
}

std::optional<std::vector<NodeId>> CoreDB::text_index_candidates_with_limit(const std::string& field,
                                                                           std::string_view pattern,
                                                                           std::optional<size_t> limit) const {
  auto it = gist_indexes.find(field);
  // Nullopt tells the caller that no index covers this path, which differs from an index that
  // returns no candidates.
  if (it == gist_indexes.end() || it->second == nullptr) return std::nullopt;
  return it->second->ilike_candidates(pattern, limit);
}

// A null `before` acts as an insert and a null `after` as a removal. Changing "a" to "b" passes
// both texts to the index, while a write that leaves the field's text alone skips it.
void gin_upkeep(CoreDB& db, NodeId id, const json::Value* before, const json::Value* after) {
  for (auto& [field, index] : db.gin_indexes) {
    if (index == nullptr || db.deferred_gin.contains(field)) continue;
    const std::string* old_text = string_member(before, field);
    const std::string* new_text = string_member(after, field);
    if (old_text == nullptr && new_text == nullptr) continue;
    if (old_text != nullptr && new_text != nullptr && *old_text == *new_text) continue;
    // The journal is handed the index before update_doc changes it; keep this order.
    if (UndoJournal* j = db.journal()) j->gin(index);
    auto view = [](const std::string* t) { return t ? std::optional<std::string_view>(*t) : std::nullopt; };
    index->update_doc(id, view(old_text), view(new_text));
  }
}

bool gist_declared(const CoreDB& db) {
  return std::any_of(db.schemas.begin(), db.schemas.end(),
                     [](const auto& entry) { return !entry.second.indexes.gist.empty(); });
}

void drop_gist_if_undeclared(CoreDB& db) {
  if (!db.gist_indexes.empty() && !gist_declared(db)) db.gist_indexes.clear();
}

// Existing indexes are always kept up, but a declaration alone starts them only outside replay:
// with an empty map and a declared index, this is false while replaying and true otherwise.
bool gist_kept(const CoreDB& db) { return !db.gist_indexes.empty() || (!db.replaying && gist_declared(db)); }

void gist_store(CoreDB& db, NodeId id, const json::Value& payload) {
  if (!gist_kept(db)) return;
  // Old entries go first, since the new payload may lack their paths: going from {"a":"x"} to
  // {"b":"y"} must clear the id under "a".
  gist_remove(db, id);
  StringFields by_path;
  extract_string_fields(payload, std::string(), by_path, id);
  for (auto& [path, docs] : by_path) {
    // A new path gets a null slot here, filled on the next line. The reference is not used past
    // this iteration, as a later insertion may move the map's slots.
    std::shared_ptr<text_index::GiSTIndex>& index = db.gist_indexes[path];
    if (index == nullptr) index = std::make_shared<text_index::GiSTIndex>(text_index::GiSTIndex::build({}, path));
    for (const auto& [doc_id, text] : docs) index->add(doc_id, text);
  }
}

void gist_remove(CoreDB& db, NodeId id) {
  // Each path is visited because the id's former paths aren't passed in. An index left without
  // entries stays in the map, so gist_kept still holds.
  for (auto& [path, index] : db.gist_indexes) {
    if (index != nullptr) index->remove(id);
  }
}

}  // namespace velkora::core
