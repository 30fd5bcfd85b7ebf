// Payload maps of the grouped MATCH strategies: the few fields they need of
// many nodes, from the field indexes when those hold every field, else read
// from the payloads.
#ifndef VELKORA_GRAPH_GRAPH_PAYLOAD_MAP_H_
#define VELKORA_GRAPH_GRAPH_PAYLOAD_MAP_H_

#include <cstdint>
#include <span>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "util/json.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// Node id to its payload, or to an object of some of its members.
using PayloadMap = absl::flat_hash_map<uint64_t, json::Value>;

// Fills `out` for `ids` from the field B-tree indexes of the collection
// `collection_id` when every field has one (a node in no index gets an
// empty object); false, writing nothing, otherwise.
bool try_resolve_from_btree_index(const core::CoreDB& db, uint64_t collection_id, std::span<const uint64_t> ids,
                                  std::span<const std::string> fields, PayloadMap* out);

// Reads the payloads of `ids` into `out`: whole (in the given order), or
// with `fields_only` an object of those of `fields` each payload has, read
// in storage order of the records' last bytes, from those bytes when they
// settle every field and from the whole record otherwise. Nodes without a
// readable payload get no entry.
void batch_load_payloads(const core::CoreDB& db, std::span<const uint64_t> ids, PayloadMap* out,
                         std::span<const std::string> fields, bool fields_only);

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_GRAPH_PAYLOAD_MAP_H_
