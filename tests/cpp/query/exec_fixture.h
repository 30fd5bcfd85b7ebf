// A small database for the step executor tests: nodes by key, edges, and
// the payloads re-stored in another record form.
#ifndef VELKORA_TESTS_QUERY_EXEC_FIXTURE_H_
#define VELKORA_TESTS_QUERY_EXEC_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/core_db.h"
#include "plan/step.h"
#include "query/executor.h"
#include "storage/compression.h"
#include "storage/vlbin.h"
#include "util/clock.h"
#include "util/seahash.h"

namespace velkora::query::testing {

// How the payload records are stored.
enum class RecordForm { kText, kBinary, kCompressed };

inline uint64_t id_of(std::string_view key) { return seahash(key); }

// `key` is "coll/name"; `members` the JSON members after `_collection`.
inline std::string doc(std::string_view key, std::string_view members) {
  const std::string coll(key.substr(0, key.find('/')));
  std::string text = "{\"_collection\":\"" + coll + "\"";
  if (!members.empty()) text.append(",").append(members);
  text.push_back('}');
  return text;
}

inline void put(core::CoreDB& db, std::string_view key, std::string_view members) {
  auto st = db.put(key, doc(key, members));
  ASSERT_TRUE(st.ok()) << key;
}

// Appends every node's payload again in `form` and points the node at it.
inline void restore_as(core::CoreDB& db, RecordForm form) {
  if (form == RecordForm::kText) return;
  for (auto& [id, node] : db.nodes) {
    auto payload = db.get_payload(id);
    ASSERT_TRUE(payload.has_value());
    std::string rec;
    if (form == RecordForm::kBinary) {
      rec = storage::vlbin::encode(*payload, &db.payload_store.field_table, false);
    } else {
      auto z = storage::zstd_compress(json::to_string(*payload));
      ASSERT_TRUE(z.has_value());
      rec = "\x01" + *z;
    }
    const storage::PayloadLoc loc = db.payload_store.append(rec);
    node.payload_offset = loc.offset;
    node.payload_len = loc.length;
  }
}

// The keys of the ids, in order ("?" for an id without a node).
inline std::vector<std::string> keys_of(const core::CoreDB& db, const std::vector<uint64_t>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    const core::NodeData* d = db.node_data(id);
    out.push_back(d != nullptr ? d->slug : "?");
  }
  return out;
}

inline std::vector<std::string> run(const core::CoreDB& db, const std::vector<Step>& plan) {
  return keys_of(db, execute(db, plan));
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

inline Step coll(std::string_view name) { return Step::Collection{seahash(name)}; }

}  // namespace velkora::query::testing

#endif  // VELKORA_TESTS_QUERY_EXEC_FIXTURE_H_
