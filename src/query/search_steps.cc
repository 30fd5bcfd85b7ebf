// The keyword search filter step.
#include "absl/container/flat_hash_set.h"
#include "query/executor_arms.h"
#include "search/search_index.h"

namespace velkora::query {

// Narrows the candidate ids to those the collection's search index finds for the step's query; an
// empty list is first seeded with the ids of all nodes.
void search_filter(const core::CoreDB& db, const Step::SearchFilter& step, std::optional<uint64_t> scope,
                   std::vector<uint64_t>* cands) {
  if (cands->empty()) *cands = db.all_hashes();
  const std::string* name = scope ? db.collection_name(*scope) : nullptr;
  auto it = name != nullptr ? db.search_indexes.find(*name) : db.search_indexes.end();
  // Without a scope, a name for it or an index under that name, nothing can match, so the list
  // ends empty.
  if (it == db.search_indexes.end()) {
    cands->clear();
    return;
  }
  const search::SearchIndex& index = *it->second;
  const std::vector<uint64_t>& doc_ids = index.doc_ids();
  absl::flat_hash_set<uint64_t> hits;
  index.search(step.query).for_each([&](uint32_t ordinal) {
    if (ordinal < doc_ids.size()) hits.insert(doc_ids[ordinal]);
  });
  std::erase_if(*cands, [&hits](uint64_t id) { return !hits.contains(id); });
}

}  // namespace velkora::query
