// Applying logged entries again at opening, without logging.
#include <type_traits>

#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "plan/step.h"
#include "sql/schema.h"
#include "util/seahash.h"

namespace velkora::core {

namespace {

// A logically logged UPDATE: its step list runs again over the replayed
// state, stamped with the logged time. Texts that do not parse drop it.
void replay_update(CoreDB& db, const storage::wal::WalEntry::Update& e) {
  // Both texts are parsed and every pair is checked before the database is touched, so a bad pair
  // at any position drops the whole update rather than applying the part before it.
  // [["a",1],["b",2]] gives two assignments in that order; [["a",1],["b"]] applies nothing.
  auto steps = query::deserialize_steps(e.steps_json);
  auto updates = json::parse(e.updates_json);
  if (!steps.ok() || !updates.ok() || !updates.value().is_array()) return;
  std::vector<std::pair<std::string, json::Value>> assignments;
  for (json::Value& pair : updates.value()) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) return;
    assignments.emplace_back(pair[0].get<std::string>(), std::move(pair[1]));
  }
  (void)db.update_fast_path(std::move(steps).value(), assignments, e.now_ms);
}

}  // namespace

// Works on the view so that replay_stamped_put can finish the put with only the key copied; when
// that returns false, both texts are copied into an owned entry for replay.
void CoreDB::replay_put(const storage::wal::PutView& put) {
  // A put with keep_place set must not take this short way: replay has to pass the flag on and
  // store the row with StampMode::kAsLogged, and replay_stamped_put is given neither.
  if (!put.keep_place) {
    std::string key(put.slug);
    if (replay_stamped_put(key, put.payload)) return;
  }
  replay(storage::wal::WalEntry::Put{std::string(put.slug), std::string(put.payload), put.keep_place});
}

// Takes the entry by value because the visitor moves data out of it. Failed results are dropped
// and nothing is returned, so an entry that is refused does not keep the caller from replaying the
// next one.
void CoreDB::replay(storage::wal::WalEntry entry) {
  using E = storage::wal::WalEntry;
  std::visit(
      [this](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Put>) {
          if (!e.keep_place && replay_stamped_put(e.slug, e.payload)) return;
          auto parsed = parse_node_text(e.payload, true);
          if (parsed.ok()) {
            // A row rewritten in place was logged as stored.
            const StampMode mode = e.keep_place ? StampMode::kAsLogged : StampMode::kKeepStamped;
            (void)put_raw_inner(e.slug, e.payload, std::move(parsed).value(), mode, e.keep_place);
          }
        } else if constexpr (std::is_same_v<T, E::Remove>) {
          remove_raw(e.slug);
        } else if constexpr (std::is_same_v<T, E::Link>) {
          link_raw(e.from, e.to, e.edge_type);
        } else if constexpr (std::is_same_v<T, E::LinkMeta>) {
          (void)link_meta_raw(e.from, e.to, e.edge_type, e.meta);
        } else if constexpr (std::is_same_v<T, E::Unlink>) {
          edge_store.unlink(seahash(e.from), seahash(e.to), seahash(e.edge_type));
        } else if constexpr (std::is_same_v<T, E::PutVector>) {
          // The name is checked first so that a refused one creates no store. ensure_vector_store
          // must run before the at() below, which throws for a field the map does not hold.
          if (!storage::check_vector_field_name(e.field).ok()) return;
          ensure_vector_store(e.field);
          (void)vector_stores.at(e.field)->put(seahash(e.slug), std::move(e.data));
        } else if constexpr (std::is_same_v<T, E::RemoveVector>) {
          drop_vector(e.field, seahash(e.slug));
        } else if constexpr (std::is_same_v<T, E::CreateTable>) {
          auto schema = sql::table_schema_from_json(e.schema_json);
          if (schema.ok()) create_table_raw(std::move(schema).value());
        } else if constexpr (std::is_same_v<T, E::CreateIndex>) {
          // A method name that is not recognised gives an empty optional, and the entry is
          // skipped.
          if (auto method = sql::index_method_from_string(e.method)) apply_index(e.collection, *method, e.fields);
        } else if constexpr (std::is_same_v<T, E::Update>) {
          replay_update(*this, e);
        } else if constexpr (std::is_same_v<T, E::DropTable>) {
          drop_table_raw(e.collection);
        } else if constexpr (std::is_same_v<T, E::DropIndex>) {
          if (auto method = sql::index_method_from_string(e.method)) drop_index_raw(e.collection, *method, e.field);
        } else if constexpr (std::is_same_v<T, E::AlterTable>) {
          // A refused operation was logged before it failed: it fails again.
          if (auto op = sql::alter_op_from_json(e.op_json); op.ok()) (void)alter_table_raw(e.collection, op.value());
        }
        // Transaction markers and unknown entries never reach here.
      },
      entry.body);
}

}  // namespace velkora::core
