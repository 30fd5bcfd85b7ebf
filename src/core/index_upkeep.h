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

// Refuses a search index declaration whose field list the index record
// cannot hold: more than 256 fields, or a field name over 65,535 bytes.
sql::SqlStatus check_search_declaration(std::span<const std::string> fields);

// Keeps the text indexes current across one node's write, at the cost of
// the two documents: `before` is the node's payload before the write (null:
// no node, or none that reads) in collection `coll_before`, `after` its
// payload now (null: removed) in `coll_after`. Each GIN and BM25 index
// whose field either document holds as a string, and the keyword search
// indexes of the two collections, change by the node's document alone
// (nothing when its text there is unchanged); the node's strings replace
// its entries in the GiST indexes. Indexes marked for a rebuild at the end
// of the statement are left to it. REQUIRES: the node record (or its
// absence) and the member lists already show the write.
void text_index_upkeep(CoreDB& db, NodeId id, const json::Value* before, std::string_view coll_before,
                       const json::Value* after, std::string_view coll_after);
// Whether text_index_upkeep reads `before`: some GIN, BM25 or search index
// is kept row by row (is not marked for a rebuild).
bool text_upkeep_reads_before(const CoreDB& db);

// Whether some schema declares a gist index: the GiST indexes (of every
// string path) are then built.
bool gist_declared(const CoreDB& db);
// Drops the GiST indexes once no schema declares one.
void drop_gist_if_undeclared(CoreDB& db);
// Whether writes reach the GiST indexes: some are built, or one is declared
// (a declaration over documents without strings builds none yet). Not
// while replaying: the opening builds them after the replay.
bool gist_kept(const CoreDB& db);

// The node's strings replace its entries in the GiST indexes (new paths
// get an index), once GiST indexes are built; and the removal.
void gist_store(CoreDB& db, NodeId id, const json::Value& payload);
void gist_remove(CoreDB& db, NodeId id);

// The per-kind parts of text_index_upkeep.
void gin_upkeep(CoreDB& db, NodeId id, const json::Value* before, const json::Value* after);
void bm25_upkeep(CoreDB& db, NodeId id, const json::Value* before, const json::Value* after);
void search_upkeep(CoreDB& db, NodeId id, const json::Value* before, std::string_view coll_before,
                   const json::Value* after, std::string_view coll_after);

// Before a statement writes `rows` rows (of `collection`, when they are all
// of one; empty otherwise): marks for one rebuild at the statement's end
// every text index whose upkeep row by row would cost more, those the rows
// are more than a tenth of. The caller rebuilds what is marked once the
// rows are written (flush_deferred_indexes, unless an outer statement
// defers). Whether anything was marked.
bool defer_text_indexes(CoreDB& db, size_t rows, std::string_view collection);

// A declaration replayed from the log: its GIN, BM25 or keyword search
// index is left for the next flush_deferred_indexes (other kinds: nothing;
// the GiST indexes are built at the end of the opening).
void defer_declared_text_index(CoreDB& db, std::string_view collection, sql::IndexMethod method,
                               const std::vector<std::string>& fields);

// Builds the declared GIN, BM25 and keyword search indexes that do not
// exist; which kinds of saved index it built.
struct MissingBuilt {
  bool gin = false;
  bool search = false;
};
MissingBuilt build_missing_text_indexes(CoreDB& db);

// A replayed node write: once the replay has written more than a tenth of
// the nodes, every text index is left to one build at the replay's end.
void count_replayed_write(CoreDB& db);

// Folds the changes of every keyword search index that has any into a new
// build, before the indexes are written. With `merge_added`, an index whose
// changes are added documents only is left as it is: writing it merges
// their terms as it goes (SearchIndex::writable).
void fold_search_indexes(CoreDB& db, bool merge_added = false);

// The top-level string `field` of a payload; null when absent or no string.
const std::string* string_member(const json::Value* payload, const std::string& field);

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
