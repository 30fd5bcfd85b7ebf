// Applying logged entries again at opening, without logging.
#include <type_traits>

#include "core/core_db.h"
#include "util/seahash.h"

namespace velkora::core {

void CoreDB::replay(storage::wal::WalEntry entry) {
  using E = storage::wal::WalEntry;
  std::visit(
      [this](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Put>) {
          auto parsed = parse_node_text(e.payload, true);
          if (parsed.ok()) {
            (void)put_raw_inner(e.slug, e.payload, std::move(parsed).value(), StampMode::kKeepStamped);
          }
        } else if constexpr (std::is_same_v<T, E::Remove>) {
          remove_raw(e.slug);
        } else if constexpr (std::is_same_v<T, E::Link>) {
          edge_store.link(seahash(e.from), seahash(e.to), seahash(e.edge_type), e.edge_type);
        } else if constexpr (std::is_same_v<T, E::LinkMeta>) {
          (void)link_meta_raw(e.from, e.to, e.edge_type, e.meta);
        } else if constexpr (std::is_same_v<T, E::Unlink>) {
          edge_store.unlink(seahash(e.from), seahash(e.to), seahash(e.edge_type));
        } else if constexpr (std::is_same_v<T, E::PutVector>) {
          auto it = vector_stores.find(e.field);
          if (it == vector_stores.end()) {
            if (!storage::check_vector_field_name(e.field).ok()) return;
            it = vector_stores.emplace(e.field, std::make_unique<storage::VectorStore>()).first;
          }
          (void)it->second->put(seahash(e.slug), std::move(e.data));
        } else if constexpr (std::is_same_v<T, E::CreateTable> || std::is_same_v<T, E::CreateIndex> ||
                             std::is_same_v<T, E::DropTable> || std::is_same_v<T, E::DropIndex> ||
                             std::is_same_v<T, E::AlterTable> || std::is_same_v<T, E::Update>) {
          // Schema, index and update statements are executed by the statement
          // layer, which this build does not have: such a log cannot be
          // replayed faithfully, so the opening fails.
          if (!replay_error) {
            replay_error = Error::invalid_data(
                "wal.log holds a schema, index or update entry, which this build cannot replay");
          }
        }
        // Transaction markers and unknown entries never reach here.
      },
      entry.body);
}

}  // namespace velkora::core
