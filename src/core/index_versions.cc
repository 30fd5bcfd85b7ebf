// Build versions of field-keyed indexes in the schema catalog.
#include <algorithm>
#include <string>

#include "core/core_db.h"
#include "core/undo_journal.h"

namespace velkora::core {

// A kind other than "btree", "bm25" or "gin" changes nothing. Kind "gin" and field "title" give
// the key "gin:title", written to every schema whose fulltext list names "title", over any earlier
// version.
void CoreDB::record_index_version(std::string_view kind, std::string_view field, uint32_t version) {
  std::vector<std::string> sql::IndexHint::*list = nullptr;
  if (kind == "btree") list = &sql::IndexHint::range;
  if (kind == "bm25") list = &sql::IndexHint::bm25;
  if (kind == "gin") list = &sql::IndexHint::fulltext;
  if (list == nullptr) return;
  const std::string key = std::string(kind) + ":" + std::string(field);
  // Runs before the loop, while the schemas still hold their old versions.
  if (journal_) journal_->schemas(*this);
  for (auto& [name, schema] : schemas) {
    const auto& declared = schema.indexes.*list;
    if (std::find(declared.begin(), declared.end(), field) == declared.end()) continue;
    schema.indexes.build_versions[key] = version;
  }
}

}  // namespace velkora::core
