/*
 * Answers for a query either from its plan or from rows built beforehand, and puts stored vectors
 * back into finished rows. A Set carries one of the two sources, and the presence of rows_ decides
 * which one is used. The vector functions work on rows and steps passed to them: the first
 * Collection step leads to a schema, whose vector fields name the stores read by row id.
 */
#include "query/result_set.h"

#include <algorithm>
#include <cmath>

#include "query/executor.h"
#include "query/projection.h"

namespace velkora::query {

Set Set::from_steps(const core::CoreDB& db, std::vector<Step> steps) {
  return Set(db, std::move(steps), std::nullopt);
}

Set Set::from_rows(const core::CoreDB& db, std::vector<core::Hit> rows) {
  return Set(db, {}, std::move(rows));
}

std::vector<uint64_t> Set::collect_hashes() && {
  // Presence is tested, not size: a set made from zero rows returns no ids and never runs its
  // empty plan.
  if (rows_) {
    std::vector<uint64_t> ids;
    ids.reserve(rows_->size());
    for (const core::Hit& h : *rows_) ids.push_back(h.id);
    return ids;
  }
  return execute(*db_, steps_);
}

bool plan_needs_grouping(std::span<const Step> steps) {
  bool select_seen = false;
  for (const Step& s : steps) {
    if (s.is<Step::GroupBy>() || s.is<Step::Having>()) return true;
    // Aggregates in a later Select are ignored, but the loop goes on, since a GroupBy or Having
    // may still follow.
    if (const auto* sel = s.get_if<Step::Select>(); sel != nullptr && !select_seen) {
      select_seen = true;
      for (const std::string& item : sel->items) {
        if (agg_inner(item)) return true;
      }
    }
  }
  return false;
}

bool Set::has_vector_columns(const core::CoreDB& db, std::span<const Step> steps) {
  if (db.vector_stores.empty()) return false;
  for (const Step& s : steps) {
    const auto* coll = s.get_if<Step::Collection>();
    if (coll == nullptr) continue;
    const std::string* name = db.collection_name(coll->id);
    // The first Collection step settles the answer; later ones are not tried when its name or
    // schema is missing.
    if (name == nullptr) return false;
    auto schema = db.schemas.find(*name);
    if (schema == db.schemas.end()) return false;
    for (const sql::FieldDef& f : schema->second.fields) {
      if (f.ty == sql::FieldType::kVector && db.vector_stores.contains(f.name)) return true;
    }
    return false;
  }
  return false;
}

void Set::resolve_vectors(const core::CoreDB& db, std::vector<core::Hit>* hits,
                          const std::vector<std::string>* select_items, std::span<const Step> steps) {
  if (db.vector_stores.empty()) return;
  const Step::Collection* coll = nullptr;
  for (const Step& s : steps) {
    if ((coll = s.get_if<Step::Collection>()) != nullptr) break;
  }
  if (coll == nullptr) return;
  const std::string* name = db.collection_name(coll->id);
  if (name == nullptr) return;
  auto schema = db.schemas.find(*name);
  if (schema == db.schemas.end()) return;

  // The kept vector fields with their stores, in declaration order.
  std::vector<std::pair<const std::string*, const storage::VectorStore*>> fields;
  for (const sql::FieldDef& f : schema->second.fields) {
    if (f.ty != sql::FieldType::kVector) continue;
    // A null list keeps every vector field, an empty one keeps none.
    if (select_items != nullptr &&
        std::find(select_items->begin(), select_items->end(), f.name) == select_items->end()) {
      continue;
    }
    auto store = db.vector_stores.find(f.name);
    if (store == db.vector_stores.end() || store->second == nullptr) continue;
    // Both pointers borrow from db, so its schemas and stores must stay unchanged until the rows
    // are filled.
    fields.emplace_back(&f.name, store->second.get());
  }
  if (fields.empty()) return;

  for (core::Hit& h : *hits) {
    if (!h.payload || !h.payload->is_object()) continue;
    for (const auto& [field, store] : fields) {
      auto vec = store->get(h.id);
      if (!vec) continue;
      json::Value arr = json::Value::array();
      arr.get_ref<json::Value::array_t&>().reserve(vec->size());
      for (float x : *vec) {
        // JSON has no NaN or infinity; null holds the place, so [1, NaN, 2] keeps three
        // components.
        if (std::isfinite(x)) {
          arr.push_back(static_cast<double>(x));
        } else {
          arr.push_back(nullptr);
        }
      }
      (*h.payload)[*field] = std::move(arr);
    }
  }
}

}  // namespace velkora::query
