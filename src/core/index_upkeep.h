// The points where node writes reach the secondary indexes and the geo
// layer. Each forwards to the index's own operation; while an index layer
// is not built its maps stay empty and these points are never reached with
// an index present.
#ifndef VELKORA_CORE_INDEX_UPKEEP_H_
#define VELKORA_CORE_INDEX_UPKEEP_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_db.h"

namespace velkora::core {

// The spatial summary of a payload's geometry, when it has one.
std::unique_ptr<geo::SpatialMeta> extract_spatial_meta(const json::Value& payload);

// Adds one document's text to the GIN index of `field`, when there is one.
void gin_insert_doc(CoreDB& db, const std::string& field, NodeId id, std::string_view text);

// Refuses a search index declaration whose field list the index record
// cannot hold: more than 256 fields, or a field name over 65,535 bytes.
sql::SqlStatus check_search_declaration(std::span<const std::string> fields);
// Keeps the trigram indexes current for a node just stored with `payload`:
// every GIN index whose field the payload holds as a string gains the
// document (in any collection), and the node's strings replace its entries
// in the GiST indexes (new paths get an index) once GiST indexes are built.
void text_index_store(CoreDB& db, NodeId id, const json::Value& payload);

// Takes a removed node out of the GiST indexes. GIN indexes keep it until
// their next build; their look-ups skip nodes that no longer exist.
void text_index_remove(CoreDB& db, NodeId id);

// Records the geometry of node `id`, whose record is `node`, in the spatial
// grid (which exists), in the group of its collection (spatial_group).
// REQUIRES: node.spatial_meta.
void spatial_grid_insert(CoreDB& db, NodeId id, const NodeData& node);

// Builds the index that a declaration names, one call point per kind: the
// field B-tree (btree, hash), GIN (gin), GiST (gist), BM25, the spatial grid,
// the HNSW graph and the collection's search index. A kind whose layer is
// not part of this build has nothing to build: its map stays empty.
void build_declared_index(CoreDB& db, std::string_view collection, sql::IndexMethod method,
                          const std::vector<std::string>& fields);

// Builds the HNSW graph of `field` again when some schema declares it, with
// the field's recorded (M, ef_construction), else (16, 200).
void rebuild_hnsw_if_declared(CoreDB& db, const std::string& field);

}  // namespace velkora::core

#endif  // VELKORA_CORE_INDEX_UPKEEP_H_
