// The database object: one value that owns every store, map, index and
// setting of one open database. Every operation of the database core is a
// method here; the executors of the query, graph and statement layers are
// free functions that borrow a CoreDB.
//
// Not thread-safe: readers need shared use, writers exclusive use (the
// Python layer's borrow counter enforces it).
#ifndef VELKORA_CORE_CORE_DB_H_
#define VELKORA_CORE_CORE_DB_H_

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/node_hash_set.h"
#include "core/checkpoint_child.h"
#include "core/dir_lock.h"
#include "core/field_key.h"
#include "core/hit.h"
#include "core/key_members.h"
#include "core/member_list.h"
#include "core/node_map.h"
#include "core/path_graph.h"
#include "core/value_cache.h"
#include "plan/sql_error.h"
#include "sql/schema.h"
#include "storage/dir_stamp.h"
#include "storage/edge_store.h"
#include "storage/file_util.h"
#include "storage/payload_store.h"
#include "storage/spatial_meta.h"
#include "storage/vector_store.h"
#include "storage/wal_entry.h"
#include "storage/wal_file.h"
#include "util/json.h"
#include "util/part_sink.h"
#include "util/status.h"

namespace velkora::json {
class StoredMembers;
}  // namespace velkora::json

namespace velkora::text_index {
class GINIndex;
class GiSTIndex;
}  // namespace velkora::text_index
namespace velkora::bm25 {
class Bm25Index;
}
namespace velkora::search {
class SearchIndex;
}
namespace velkora::vector {
class HnswGraph;
struct HnswForm;
}
namespace velkora::geo {
class SpatialGrid;
}
namespace velkora::query {
class Set;
class Step;
}  // namespace velkora::query
namespace velkora::sql {
class CompiledMutation;
struct LiteralRows;
}

namespace velkora::storage {
struct TopologyBlob;
}
namespace velkora::engine {
class RemoteSync;
}

namespace velkora::core {

class UndoJournal;
struct Snapshot;
// What applying a snapshot leaves to build once the graph and the vector
// files are in place.
struct SnapshotIndexWork {
  bool had_btree_list = false;
  // Graphs to install (field, the graph's JSON text) and fields whose graph
  // is built afresh from the vectors.
  std::vector<std::pair<std::string, std::string>> hnsw_graphs;
  std::vector<std::string> hnsw_fields;
};
// One field B-tree index is keyed by (collection id, field name).
using BTreeKey = std::pair<uint64_t, std::string>;

// One edge of a shortest path.
struct EdgeHit {
  std::optional<std::string> from_slug;
  std::optional<std::string> to_slug;
  std::optional<std::string> edge_type;
  std::optional<json::Value> meta;
};

// The result of the shortest-path search.
struct BfsPath {
  std::vector<Hit> nodes;
  std::vector<EdgeHit> edges;
  uint64_t length = 0;
};

// Candidates a field B-tree gives for the step at `pos` of a plan tail (and
// for the range's other bound at `second`): exactly the ids that evaluating
// those steps keeps.
struct BTreeSeed {
  std::vector<uint64_t> ids;
  size_t pos = 0;
  std::optional<size_t> second;
};

// A collection's ids in the order of the Sort at `pos`, cut to a limit.
struct SortedSeed {
  std::vector<uint64_t> ids;
  size_t pos = 0;
};

// Which vectors of the node it replaces a node write keeps. A put of a
// whole document keeps none but those of `fields` (the members an INSERT
// assigns a vector); an UPDATE keeps them all (`all`) and drops those of
// the members it assigns anything else itself.
struct KeptVectors {
  bool all = false;
  std::span<const std::string> fields;
};

// How put_raw_inner treats the system members of the text: `_updated_unix`
// replaced by the current time and absent ones added (kStamp); an
// `_updated_unix` kept and absent ones added (kKeepStamped: texts stamped
// before they were logged, read back at replay); or the text stored as it
// stands (kAsLogged: rows an UPDATE rewrote in place, which adds nothing
// but `_updated_unix`).
enum class StampMode : uint8_t { kStamp, kKeepStamped, kAsLogged };

// Where the stamps of a text with none of the four system fields went in
// the stored text: (offset, length) of each member's name and value, in the
// order written; the creation time stamped.
struct StampSpans {
  std::array<std::pair<size_t, size_t>, 4> names{};
  std::array<std::pair<size_t, size_t>, 4> values{};
  int64_t created = 0;
};

// The group under which the spatial grid lists a node of `collection`: the
// collection's id, or 0 for a node in no collection (read as "not said").
uint64_t spatial_group(std::string_view collection);

class CoreDB {
 public:
  // An empty in-memory database: no files, no log, no lock.
  CoreDB();
  ~CoreDB();
  CoreDB(const CoreDB&) = delete;
  CoreDB& operator=(const CoreDB&) = delete;

  // Closes `db`: its log is written out, and every descriptor it opened
  // (its files, its lock, those of the files its commits dropped) closed
  // before this returns; a large database is then freed on the release
  // worker (util/release_later.h), so that closing does not take the
  // hundreds of milliseconds freeing it does.
  static void close(std::unique_ptr<CoreDB> db);
  // The same for any size, the memory always freed on the worker.
  static void close_freeing_later(std::unique_ptr<CoreDB> db);

  // Opens or creates the directory database at `path`.
  static Result<std::unique_ptr<CoreDB>> open(const std::filesystem::path& path);
  // Test seam: the size from which an opening moves a snapshot's graph into
  // the topology files; 0 restores the default.
  static void set_oversized_snapshot_bytes(uint64_t bytes);
  // Test seam: the log size past which the upkeep of the directories opened
  // from now on runs (wal_compact_threshold); 0 restores the default.
  static void set_upkeep_log_bytes(uint64_t bytes);
  // Opens read-only the compacted database laid out under the fetcher's
  // prefix: payloads are read on demand through a block cache of
  // `cache_budget_bytes` (in memory, or in block files under
  // `<cache_dir>/payloads`). "no manifest found on remote" when the prefix
  // holds no manifest; otherwise the failing step's message.
  static Result<std::unique_ptr<CoreDB>> open_s3(engine::RemoteSync& sync, uint64_t cache_budget_bytes,
                                                 const std::optional<std::string>& cache_dir);

  // Ok, or the I/O error that refuses a write to a read-only database.
  Status check_writable() const;
  // A database opened from an object store: why a payload could not be read
  // since the last call ("reading payloads.bin: ..."), and forgets it. A call
  // that met one has answered as if the payload were missing, so its answer
  // must be replaced by this error. None for every other database.
  std::optional<Error> take_read_failure() const { return payload_store.take_read_failure(); }

  // ---- Failure state ------------------------------------------------------
  // After a fatal storage failure memory and disk may disagree: every later
  // call is refused until the database is reopened.
  void mark_failed(std::string fatal_message);
  // Ok, or the I/O error that refuses calls: after a fatal failure, and in
  // a child forked from the process that opened a directory database (both
  // would append to the same files at their own offsets).
  Status check_usable() const;

  // ---- Node writes --------------------------------------------------------
  // Checks, stamps the system fields, logs the stored text, then stores it.
  // A text whose log entry would pass the frame limit is refused (invalid
  // input) before anything changes.
  // The vectors of a node it replaces go, except those `keep` names; each
  // removal is logged after the put, in one group with it. With
  // `keep_place`, a node replaced within its collection keeps its place in
  // the member order (an UPDATE), as put_raw_inner.
  BasicStatus<json::JsonError> put(std::string_view key, std::string_view text, KeptVectors keep = {},
                                   bool keep_place = false);
  // Stores a node without logging; the node id, or an error.
  // With `keep_place`, a node replaced within its collection keeps its
  // place in the member order (an UPDATE); otherwise it moves to the end.
  Result<NodeId, json::JsonError> put_raw_inner(std::string_view key, std::string_view text,
                                                json::Value parsed, StampMode mode = StampMode::kStamp,
                                                bool keep_place = false);

  // ---- Removal and vectors ------------------------------------------------
  // REQUIRES (remove, link, unlink): check_log_entry passed for the entry
  // they log; an entry over the frame limit is fatal here.
  void remove(std::string_view key);
  void remove_raw(std::string_view key);
  // Refuses a bad field name or vector before logging; the store's error.
  Status put_vector(std::string_view key, std::string_view field, std::vector<float> vec);
  static std::optional<std::vector<float>> value_as_f32_vec(const json::Value& v);
  // The fields whose store holds a vector of `id`, in name order.
  std::vector<std::string> vector_fields_of(NodeId id) const;
  // Forgets the vector of `id` in the store of `field` and, unless
  // replaying, takes the node out of the field's graph; nothing is logged.
  // Whether there was one.
  bool drop_vector(const std::string& field, NodeId id);
  // drop_vector, logged (a RemoveVector entry first) when there was one.
  void remove_vector(std::string_view key, const std::string& field);

  // ---- Reads --------------------------------------------------------------
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  const NodeData* node_data(NodeId id) const;
  std::vector<NodeId> all_hashes() const;
  std::optional<storage::PayloadLoc> payload_loc(NodeId id) const;
  std::optional<json::Value> get_payload(NodeId id) const;
  // A view of the record's last `n` stored bytes (the whole record when n is
  // at least its length); valid until the next write. None when the bytes
  // are not held in memory.
  std::optional<std::string_view> payload_tail_slice(NodeId id, size_t n) const;
  std::optional<std::pair<std::string, std::string>> get_payload_head_tail(NodeId id, size_t head,
                                                                          size_t tail) const;
  absl::flat_hash_map<NodeId, std::string> read_raw_payloads_batched(std::span<const NodeId> ids) const;
  size_t node_count() const { return nodes.size(); }

  // ---- Stored field extraction -------------------------------------------
  std::optional<json::Value> extract_stored_field(std::string_view record, std::string_view name) const;
  json::Value extract_stored_fields(std::string_view record, std::span<const std::string> names) const;
  std::optional<json::Value> try_vlbin_node_fields(NodeId id, std::span<const std::string> names) const;

  // ---- Edges --------------------------------------------------------------
  // Ok, or the refusal (invalid input) of an edge-type name longer than the
  // stored files can carry (65,535 bytes). link_meta checks it itself.
  static Status check_edge_type(std::string_view edge_type);
  // REQUIRES: check_edge_type passed.
  void link(std::string_view from, std::string_view to, std::string_view edge_type);
  // The unlogged edge without metadata (replay and loading).
  void link_raw(std::string_view from, std::string_view to, std::string_view edge_type);
  BasicStatus<json::JsonError> link_meta(std::string_view from, std::string_view to,
                                         std::string_view edge_type, std::string_view meta);
  BasicStatus<json::JsonError> link_meta_raw(std::string_view from, std::string_view to,
                                             std::string_view edge_type, std::string_view meta);
  // Removes every edge of the triple (parallel edges included); the number
  // removed.
  uint64_t unlink(std::string_view from, std::string_view to, std::string_view edge_type);
  const storage::AdjList& fwd_edges(NodeId id) const;
  const storage::AdjList& rev_edges(NodeId id) const;
  // The place in `nodes` of the node an entry leads to; NodeMap::kNoPosition
  // when the neighbour is no node. The entry's hint spares the look-up by
  // id while it is current.
  uint32_t neighbour_place(const storage::AdjEntry& e) const { return nodes.position(e.neighbour, e.place); }
  std::optional<json::Value> edge_meta(const storage::AdjEntry& e) const;
  // (meta index or none, metadata value or none) of the first matching edge.
  std::optional<std::pair<std::optional<uint32_t>, std::optional<json::Value>>> edge_locate(
      NodeId from, NodeId to, uint64_t type_id) const;
  // The edge's whole metadata as it was written: the bag merged with the
  // typed attributes, or a value that is not an object kept whole (null
  // among them); none for an edge without metadata. Every writer of edges
  // to files and every reader of their attributes goes through it.
  std::optional<json::Value> edge_value(const storage::AdjEntry& e) const;
  // edge_value when it is an object with members, else none.
  std::optional<json::Value> edge_all_attrs(const storage::AdjEntry& e) const;
  uint64_t edge_count() const;

  // ---- Shortest path ------------------------------------------------------
  std::optional<BfsPath> bfs_shortest_path(NodeId start, NodeId target) const;

  // ---- Catalog ------------------------------------------------------------
  const std::string* collection_name(uint64_t coll_id) const;
  std::vector<std::string> collection_names() const;
  const MemberList* collection_members(uint64_t coll_id) const;
  // The members of the collection whose `_key` member is the string `key`,
  // in member order: the node "<collection>/<key>" when its document agrees,
  // and the members stored under other keys that hold it (key_members.h).
  std::vector<NodeId> members_with_key(uint64_t coll_id, std::string_view key) const;
  std::vector<std::string> edge_types_from_collection(std::string_view name) const;
  std::vector<std::tuple<std::string, std::string, std::string>> edge_schema() const;

  // ---- SQL queries --------------------------------------------------------
  // Parses a query with no `$n` values (query) or with `params` bound to $1,
  // $2, ... (query_params). A plain SELECT comes back as a lazy set whose
  // plan runs when collected and sees the database as it is then; the set
  // borrows the database. Parse errors and plans this build cannot run are
  // refused here; running reports no errors.
  sql::SqlResult<query::Set> query(std::string_view sql) const;
  sql::SqlResult<query::Set> query_params(std::string_view sql, std::vector<json::Value> params) const;

  // ---- SQL statements -----------------------------------------------------
  // Parses and runs one data-changing, schema, transaction or setting
  // statement: the number of rows it affected. `$n` values bind from `params`.
  sql::SqlResult<uint64_t> execute(std::string_view sql);
  sql::SqlResult<uint64_t> execute_params(std::string_view sql, std::vector<json::Value> params);
  // Runs one parsed statement; inside a transaction data and schema
  // statements are queued (0 rows) and run at COMMIT. A data or schema
  // statement that fails changes nothing (see begin_unit).
  sql::SqlResult<uint64_t> execute_mutation(sql::CompiledMutation m);
  // UPDATE without parsing documents: each assignment, then `_updated_unix`
  // = now_ms, is spliced into the stored texts of the rows `steps` select;
  // logged as one put per row, or (logical mode) as the statement itself.
  sql::SqlResult<uint64_t> update_fast_path(std::vector<query::Step> steps,
                                            const std::vector<std::pair<std::string, json::Value>>& assignments,
                                            int64_t now_ms);
  // Stores rows (key, JSON object) as one batch: every row is checked and
  // completed first, then all are logged in one write and stored. The first
  // refused row ends the call before anything changed. A replaced node's
  // vectors go (logged in the batch), except those of the members
  // `vector_members[i]` names for row i (the ones its INSERT assigns).
  Result<uint64_t, json::JsonError> put_value_bulk(std::vector<std::pair<std::string, json::Value>> rows,
                                                   const std::vector<std::vector<std::string>>* vector_members = nullptr);
  // As put_value_bulk for the rows of a collection without a schema or
  // field B-trees, writing each payload's text straight from the values.
  Result<uint64_t, json::JsonError> put_literal_bulk(std::string_view collection, const sql::LiteralRows& rows);
  // Records an index declaration in the collection's schema (creating an
  // empty schema when there is none) and builds the declared index.
  void apply_index(std::string_view collection, sql::IndexMethod method, const std::vector<std::string>& fields);
  // Rebuilds the text indexes deferred by batch writes; clears the defer flag.
  void flush_deferred_indexes();
  // One ALTER TABLE operation without logging: the schema, the documents
  // holding the changed member and the indexes that depend on it. The
  // count of rewritten documents (moved ids for RENAME TO), or the refusal;
  // a refused operation changes nothing.
  sql::SqlResult<uint64_t> alter_table_raw(std::string_view table, const sql::AlterTableOp& op);
  // Declares the columns of `schema` for its collection without logging:
  // a schema already there keeps its index declarations and only takes
  // the new column list.
  void create_table_raw(sql::TableSchema schema);
  // Removes the table's rows, schema, search index and field B-trees
  // without logging; the number of rows removed.
  uint64_t drop_table_raw(std::string_view table);
  // Removes `field` from the declaration list of `method` (for search: each
  // field list naming it) and drops or rebuilds the built index; whether
  // the declaration existed.
  bool drop_index_raw(std::string_view table, sql::IndexMethod method, const std::string& field);

  // ---- SHOW ---------------------------------------------------------------
  // Answers one SHOW statement from the current state: rows with an empty
  // key, id 0 and a JSON object payload. Only parsing fails.
  sql::SqlResult<std::vector<Hit>> show(std::string_view sql) const;
  // The CREATE TABLE text of the collection's declared schema; none without
  // a schema.
  std::optional<std::string> schema_ddl(std::string_view collection) const;

  // ---- EXPLAIN ------------------------------------------------------------
  // The plan rows of a SELECT, without running it: empty key, id 0 and a
  // JSON object payload per row. `params` binds $1, $2, ... as for
  // query_params. Only parsing fails.
  sql::SqlResult<std::vector<Hit>> explain(std::string_view sql, std::vector<json::Value> params = {}) const;
  // Runs the query, then returns its plan rows followed by one summary row
  // {"rows": count, "step": "Actual Results", "time_ms": "t.ttt"}. The first
  // parse error is returned, with no summary.
  sql::SqlResult<std::vector<Hit>> explain_analyze(std::string_view sql, std::vector<json::Value> params = {}) const;

  // ---- Log and files ------------------------------------------------------
  // Ok when `entry` fits one frame of the log (always without a log), else
  // the refusal naming the frame limit (invalid input). Writes check their
  // entry before they change anything, so a refusal leaves all as it was.
  Status check_log_entry(const storage::wal::WalEntry& entry) const;
  // Appends one entry (and syncs outside a batch); a failure is fatal.
  void wal_write(storage::wal::WalEntry entry);
  // Appends entries that replay must apply all or none of: in transaction
  // markers of their own when several are written outside a write unit.
  void wal_write_group(std::vector<storage::wal::WalEntry> entries);
  // Writes out and syncs the log; a failure is fatal.
  void wal_flush();
  // Whether a batch of `n` entries written at once gets transaction markers
  // of its own (replay then applies all of it or none): when it has several
  // entries and no write unit, whose markers hold it already, is running.
  bool wants_txn_markers(size_t n) const { return journal_ == nullptr && n > 1; }

  // ---- Write units (undo_journal.cc) -----------------------------------------
  // A statement outside a transaction, or a COMMIT, runs as one unit: its
  // log entries are held and written as one group (in transaction markers
  // when there are several, or with `wrap`), vector files are written only
  // after the log is synced, and a unit that fails is undone in memory and
  // leaves nothing in the files. Units do not nest.
  void begin_unit();
  void end_unit(bool keep, bool wrap);
  // The running unit's journal; null outside a unit (and while replaying).
  UndoJournal* journal() { return journal_.get(); }
  // Applies one logged entry without logging (log replay).
  void replay(storage::wal::WalEntry entry);
  // The same for a put read in place.
  void replay_put(const storage::wal::PutView& put);
  // Replaces dir/name atomically.
  static Status write_atomic(const std::filesystem::path& dir, std::string_view name, std::string_view bytes);
  void shrink_maps();

  // ---- Index upkeep points -------------------------------------------------
  // Files every member of the collection under the key of its `field` value
  // (absent or unreadable: Null; arrays and objects are left out), replacing
  // the field B-tree of (collection, field); stamps B-tree version 1.
  void build_field_index(std::string_view collection, const std::string& field);
  void build_gin_index(const std::string& field);
  // Indexes the string in `field` of every node (an empty index when none
  // has one), replacing the field's BM25 index; stamps BM25 version 1.
  void build_bm25_index(const std::string& field);
  // The field's BM25 index over the members of the collections that still
  // declare it; removed when none does or none of them has a string there.
  void rebuild_bm25_for_remaining(const std::string& field);
  // The same for the GIN index and the vector graph of the field.
  void rebuild_gin_for_remaining(const std::string& field);
  void rebuild_hnsw_for_remaining(const std::string& field);
  // Stamps `version` for ("btree", "bm25" or "gin", field) into every schema
  // declaring the field for that kind; other kinds change nothing.
  void record_index_version(std::string_view kind, std::string_view field, uint32_t version);
  // Rebuilds the collection's search index (now, or at the end of the
  // statement while builds are deferred) when its schema declares one.
  void touch_search_index(std::string_view collection);
  // Builds the collection's search index over `fields` from its members and
  // installs it; nothing when the collection has no member list.
  void build_search_index(std::string_view collection, const std::vector<std::string>& fields);
  // Builds every declared field list of the collection in order; the last
  // one stays.
  void rebuild_search_for_collection(std::string_view collection);
  // The upkeep after a counted write or a kept unit (checkpoint.cc): once
  // the log passes its size, a checkpoint in a child process, or a
  // compaction when the payloads hold more dead bytes than live ones.
  void autocompact_after_write();
  // A checkpoint child that ended: committed when it wrote its files, its
  // files removed otherwise; a running one is left alone, or with `stop`
  // killed first (a finished one is still committed).
  void settle_checkpoint(bool stop);
  void rebuild_spatial_grid();
  void rebuild_declared_bm25_indexes();
  void rebuild_declared_gin_indexes();
  // Every declared vector graph, and every graph kept for a field no
  // schema declares any more, built afresh from the field's vectors.
  void rebuild_declared_hnsw_indexes();
  void rebuild_declared_search_indexes();
  void ensure_vector_store(const std::string& field);
  // Upkeep of one node in the spatial grid, the vector graphs and the BM25
  // indexes; each does nothing for an index that is absent.
  void spatial_grid_remove(NodeId id);
  void hnsw_remove_node(NodeId id);
  // Tidies the vector graphs whose removed nodes passed their share (held
  // back while a statement ran).
  void tidy_hnsw_graphs();
  void bm25_delete_node(NodeId id);
  // Brings every BM25 index up to the node's new payload: its string in the
  // index's field replaces the node's document, anything else removes it.
  void bm25_store_node(NodeId id, const json::Value& parsed);
  // Inserts the node's vector of `field` into the field's graph; a missing
  // graph is first registered with m = `m`, m_max0 = 2m, level_mult = 1/ln m.
  void hnsw_insert(const std::string& field, NodeId id, size_t m, size_t ef_construction);
  // Brings the field's graph up to the vectors just stored for `ids`: each
  // is inserted (again) into it. A field without a graph gets one built
  // from its store when a schema declares its index.
  void hnsw_put_nodes(const std::string& field, std::span<const NodeId> ids);
  // Builds the field's vector graph from its vector store and installs it
  // with its (m, ef_construction); fails without a store for the field.
  Status build_hnsw_index(const std::string& field, size_t m, size_t ef_construction);
  // Installs a graph read from a snapshot when it is sound (its nodes take
  // copies of their vectors from the field's store), else builds the
  // field's graph anew from its vectors.
  void load_hnsw_graph(const std::string& field, const vector::HnswForm& form, size_t m, size_t ef_construction);
  // Compaction of a directory database; nothing for an in-memory one.
  // Crash-safe: every new file is written under a temporary name and synced,
  // then one marker file commits the new generation, and the temporary files
  // are renamed into place (again at the next opening when interrupted).
  Status compact();

  // ---- Snapshots, topology files and index containers ----------------------
  // The state that the topology files do not carry, as one record.
  // Vector files are listed with the lengths in `vector_file_lens` when
  // given (a compaction), else with their stores' lengths.
  Snapshot build_snapshot(const absl::flat_hash_map<std::string, uint64_t>* vector_file_lens = nullptr) const;
  // Applies a record to a fresh database; the graph only with `with_graph`.
  // Then builds the declared indexes it could not supply, or, with `defer`,
  // leaves that work there for build_after_snapshot. Never fails.
  void load_snapshot_parts(Snapshot s, bool with_graph, SnapshotIndexWork* defer = nullptr);
  void load_snapshot(Snapshot s);
  void build_after_snapshot(const SnapshotIndexWork& work);
  // The nine topology files of the graph, each replaced atomically.
  Status write_topology_files(const std::filesystem::path& dir);
  Status load_topology_files(const std::filesystem::path& dir);
  Status load_topology_blob(const storage::TopologyBlob& blob);
  // The same from the images' bytes, in file order.
  Status load_topology_images(const std::array<std::string_view, 9>& images);
  // gin.bin and search.bin. Loaders leave the maps unchanged on false. The
  // images of the current indexes: none for search.bin without a search
  // index.
  Result<std::string> gin_binary_bytes() const;
  Result<std::optional<std::string>> search_binary_bytes() const;
  // The same images handed to `sink` in parts, never held whole; false,
  // with nothing handed on, without a search index. Search indexes with
  // changes not folded are refused before the first part.
  Status write_gin_binary(PartSink sink) const;
  Result<bool> write_search_binary(PartSink sink) const;
  // The log an opening replayed, as it keeps it: where it ends (the frames
  // cut behind a damaged or unfinished tail left out) and the digest of its
  // frames (see storage::wal::ReplayResult).
  struct LogMark {
    uint64_t end = 0;
    uint32_t digest = 0;
    bool operator==(const LogMark&) const = default;
  };
  // A saved container ends in a trailer carrying the directory stamp and
  // the mark of the log it reflects: "VLMARK02", the stamp (24 bytes), the
  // mark's end (u64) and digest (u32), and the CRC-32 of every byte before
  // it (u32); for a directory without identity "VLMARK01", the end, the
  // digest and the CRC. Loaders read the records before it, so earlier
  // builds skip it. `body` with the trailer; the stamp and mark of an
  // intact trailer (none without one); the bytes before it.
  struct ContainerMark {
    std::optional<storage::DirStamp> stamp;
    LogMark log;
  };
  static std::string marked_container(std::string body, const std::optional<storage::DirStamp>& stamp,
                                      const LogMark& mark);
  // The trailer but for its CRC, for a container written in parts.
  static std::string container_trailer_head(const std::optional<storage::DirStamp>& stamp, const LogMark& mark);
  static std::optional<ContainerMark> container_mark(std::string_view bytes);
  static std::string_view container_body(std::string_view bytes);
  Status save_gin_binary(const std::filesystem::path& path) const;
  bool load_gin_binary(const std::filesystem::path& path);
  Status save_search_binary(const std::filesystem::path& path) const;
  bool load_search_binary(const std::filesystem::path& path);
  // The same from the container's bytes.
  bool load_gin_bytes(std::string_view bytes);
  bool load_search_bytes(std::string_view bytes);
  // The same, the indexes reading their records in place: `owner` keeps
  // `bytes` as long as the last of them.
  bool load_search_bytes(std::shared_ptr<const void> owner, std::string_view bytes);
  // Puts a node record into the maps without reading its payload.
  void install_node(NodeId id, std::string slug, std::string_view collection, uint64_t payload_offset,
                    uint32_t payload_len, std::unique_ptr<geo::SpatialMeta> spatial);
  // ---- Field-index lookups (field_lookup.cc) --------------------------------
  const BTree* field_index(uint64_t coll_id, const std::string& field) const;
  // The seed of the first condition of `steps` (a plan tail after the scan
  // of the collection) that the collection's B-trees answer; none when no
  // condition is answered.
  std::optional<BTreeSeed> btree_seed(uint64_t coll_id, std::span<const query::Step> steps) const;
  // The collection's ids in the order of the tail's first Sort, when only
  // projections precede it, it has one key with a B-tree, and the per-node
  // sort would give the same order; the first `limit` only, when given.
  std::optional<SortedSeed> btree_sorted_seed_from_steps(uint64_t coll_id, std::span<const query::Step> steps,
                                                        std::optional<uint64_t> limit) const;
  // Members the field B-tree files under no key.
  uint64_t btree_unkeyed_count(uint64_t coll_id, const std::string& field) const;
  // `ids` (members of the collection) in member order.
  std::vector<NodeId> in_member_order(uint64_t coll_id, std::vector<NodeId> ids) const;
  // Adds member `id` to the ids of one B-tree key (kept in member order, so
  // a key's ids come as a scan would give them); nothing when listed.
  void insert_in_member_order(std::vector<NodeId>& ids, NodeId id) const;
  // Files member `id` of the index under `to` instead of `from` (none:
  // under no key); nothing when they are equal.
  void rekey_field_index(const BTreeKey& key, NodeId id, const std::optional<FieldKey>& from,
                         const std::optional<FieldKey>& to);

  // ---- Trigram text indexes (text_indexes.cc) --------------------------------
  // Builds the GiST index of every string path of every payload, replacing
  // the whole map.
  void rebuild_text_indexes();
  // LIKE/ILIKE candidates of the field's GIN index, each once, without nodes
  // that no longer exist; empty when the field has none.
  std::vector<NodeId> gin_ilike(const std::string& field, std::string_view pattern,
                                std::optional<size_t> limit) const;
  // Candidates of the field path's GiST index; none when it has none.
  std::optional<std::vector<NodeId>> text_index_candidates_with_limit(const std::string& field,
                                                                      std::string_view pattern,
                                                                      std::optional<size_t> limit) const;

  // ---- State, grouped by concern -------------------------------------------
  // Nodes and collections.
  NodeMap nodes;
  absl::flat_hash_map<uint64_t, MemberList> coll_members;
  absl::flat_hash_map<uint64_t, std::string> coll_names;

  // Stores.
  storage::EdgeStore edge_store;
  // The key of every edge end that had no stored node when it was linked
  // (possibly stale: the id may have a node by now). Files name edge ends by
  // key, and such an end has no node to give it.
  absl::flat_hash_map<NodeId, std::string> edge_end_keys;
  // The flat copy of edge_store's lists for shortest-path searches.
  mutable PathGraphCache path_graph;
  // Typed member values per (collection, field) for scans; filled by
  // readers, kept current by the write points.
  mutable ValueCache value_cache;
  // The members a look-up by node key misses, per collection; kept with
  // value_cache, by the same write points.
  mutable KeyMembers key_members;
  storage::PayloadStore payload_store;
  absl::flat_hash_map<std::string, std::unique_ptr<storage::VectorStore>> vector_stores;

  // Field B-tree indexes and the schema catalog.
  absl::flat_hash_map<BTreeKey, BTree> btree_indexes;
  // Per field B-tree: how many members it files under no key (their field
  // holds an array or an object).
  absl::flat_hash_map<BTreeKey, uint64_t> btree_unkeyed;
  absl::flat_hash_map<std::string, sql::TableSchema> schemas;

  // Secondary indexes, by field name (search indexes by collection name).
  absl::flat_hash_map<std::string, std::shared_ptr<text_index::GINIndex>> gin_indexes;
  absl::flat_hash_map<std::string, std::shared_ptr<text_index::GiSTIndex>> gist_indexes;
  absl::flat_hash_map<std::string, std::shared_ptr<bm25::Bm25Index>> bm25_indexes;
  absl::flat_hash_map<std::string, std::shared_ptr<search::SearchIndex>> search_indexes;
  absl::flat_hash_map<std::string, std::shared_ptr<vector::HnswGraph>> hnsw_indexes;
  absl::flat_hash_map<std::string, std::pair<size_t, size_t>> hnsw_params;  // (M, ef_construction)
  std::shared_ptr<geo::SpatialGrid> spatial_grid;
  std::set<std::string> deferred_bm25;
  std::set<std::string> deferred_gin;
  std::set<std::string> deferred_search;

  // Log, directory and lock.
  std::optional<storage::wal::WalWriter> wal;
  std::optional<std::filesystem::path> data_dir;
  // The identity and generation of the directory (or of the object-store
  // prefix) the database was opened from: none for one without identity
  // (written by an older build and not compacted since) and in memory.
  std::optional<storage::DirStamp> dir_stamp;
  // The highest generation this process knows a log of the directory was
  // stamped with (a checkpoint's new log, a log joined to the present one):
  // a new generation is numbered above it, so that no number names two
  // states.
  uint64_t generations_taken = 0;
  // The head a vector file made now begins with: the directory's stamp
  // (empty for a directory without identity).
  std::string vectors_head() const;
  // Opened from an object store: every write is refused.
  bool read_only = false;
  DirLock lock_file;

  // Settings and flags.
  // The upkeep runs once the log passes this size and a quarter of
  // compacted_payload_bytes.
  uint64_t wal_compact_threshold = 67108864;
  // payloads.bin at the last generation, compaction or checkpoint (0
  // before the first): checkpoints, whose work follows the node count, then
  // come at sizes that grow with the data, and the log stays within about a
  // quarter of it.
  uint64_t compacted_payload_bytes = 0;
  // The checkpoint child running (none: no checkpoint), payloads.bin's
  // length at the state it writes, and the stamp of the generation it writes.
  std::optional<CheckpointChild> checkpoint_child;
  uint64_t checkpoint_payload_len = 0;
  storage::DirStamp checkpoint_stamp;
  bool compacting = false;
  uint8_t wal_format = 0;  // 0 JSON, 1 binary
  bool replaying = false;
  // Node writes the replay applied, and whether it then left the text
  // indexes to one build at its end.
  uint64_t replayed_node_writes = 0;
  bool replay_text_deferred = false;
  bool batch_mode = false;
  bool defer_index_builds = false;
  uint8_t wal_mode = 0;     // 0 physical, 1 logical
  uint8_t wal_sync = 0;     // 0 full, 1 barrier, 2 os (every sync is an fdatasync)
  // The open transaction's queued statements; null outside a transaction.
  std::unique_ptr<std::vector<sql::CompiledMutation>> tx_queue;
  uint8_t autocompact = 0;  // 0 off, 2 on

 private:
  friend class UndoJournal;

  // Ends the checkpoint child, writes the log out and closes every
  // descriptor, the lock's last; the memory and maps stay until the object
  // goes.
  void close_files();
  // Carries out one parsed statement (no queueing, no unit of its own).
  sql::SqlResult<uint64_t> run_statement(sql::CompiledMutation m);

  // Field B-tree upkeep of one node, recorded in the journal: takes every
  // occurrence of `id` out of the list of `fk`, or adds it (when `unique`,
  // only when the list lacks it); counts a member filed under no key.
  void btree_erase_id(const BTreeKey& key, BTree& tree, const FieldKey& fk, NodeId id);
  void btree_add_id(const BTreeKey& key, BTree& tree, const FieldKey& fk, NodeId id, bool unique);
  void unkeyed_add(const BTreeKey& key, int delta);
  // Rewrites the in-memory payload bytes when dead records outweigh them.
  void reclaim_if_due();
  // Sets the log aside (wal.old), opens a fresh one and forks the child that
  // writes the checkpoint's files. An error when the log could not be set
  // aside or the child not started (a compaction is then due).
  Status start_checkpoint();
  // The node's record taken out of the map; none when absent.
  std::optional<NodeData> take_node(NodeId id);

  // The interned copy of a collection name.
  const std::string* intern_collection(std::string_view name);
  // The payload text read for storing: the whole tree, or only the
  // top-level members the write path reads when no index reads the others.
  // Write-path code that reads other members of the parsed payload must be
  // counted in its check. `logged`: a text read back from the log, checked
  // when it was logged, whose other members are skipped unchecked.
  Result<json::Value, json::JsonError> parse_node_text(std::string_view text, bool logged = false) const;
  // Stamps the system fields into `text`; updates `parsed` to match.
  std::string stamp_system_fields(NodeId id, std::string_view key, std::string_view text,
                                  json::Value& parsed, StampMode mode);
  // The stamps of a text with none of the four system fields, appended
  // before its closing brace at `close`; `spans` says where they went.
  std::string append_system_fields(NodeId id, std::string_view key, std::string_view text, size_t close,
                                   int64_t now, StampSpans* spans);
  // put() of a text object of which the write path reads only the
  // collection (`coll`, null: none) and that has no system field:
  // `members` lists its members (the stamps are added), which fill the
  // collection's value cells; no document tree is built.
  BasicStatus<json::JsonError> put_listed(std::string_view key, std::string_view text, const std::string* coll,
                                          json::StoredMembers& members, const KeptVectors& keep, bool keep_place);
  // The vectors of the node `id` a put replacing it drops (none when it
  // did not exist).
  std::vector<std::string> dropped_vectors(NodeId id, bool existed, const KeptVectors& keep) const;
  // Logs a put of the stored text and the removals of `dropped`, in one
  // group; refused before anything is logged when an entry is too long.
  BasicStatus<json::JsonError> log_put(std::string_view key, const std::string& stored, bool keep_place,
                                       std::span<const std::string> dropped);
  // The creation time an overwrite of `id` keeps, or `now`.
  int64_t created_time(NodeId id, int64_t now) const;
  BasicStatus<json::JsonError> check_node_write(NodeId id, std::string_view key,
                                                const json::Value& parsed) const;
  // The same for the node record `stored` of that id (null: none), found
  // by the caller.
  BasicStatus<json::JsonError> check_node_write(NodeId id, const NodeData* stored, std::string_view key,
                                                const json::Value& parsed) const;
  // The same for an object text of the collection `coll` (null: none).
  BasicStatus<json::JsonError> check_write_target(NodeId id, const NodeData* stored, std::string_view key,
                                                  const std::string* coll) const;
  // Stores a stamped text: membership, B-trees, payload, maps, indexes.
  // `members`: the stored text's top-level members when read already.
  NodeId store_node(NodeId id, std::string_view key, std::string_view stored, const json::Value& parsed,
                    bool keep_place = false, const json::StoredMembers* members = nullptr);
  // The same with the collection and spatial summary taken from `parsed`
  // by the caller; `key_member`: the stored `_key` (null: none).
  // `members`: the record's top-level members when read already.
  NodeId store_record(NodeId id, std::string key, std::string_view stored, const std::string* coll,
                      std::unique_ptr<geo::SpatialMeta> spatial, const json::Value& parsed, bool keep_place,
                      const json::Value* key_member, const json::StoredMembers* members = nullptr);
  // Records the entry of member `id` of `coll`, stored under the node key
  // `slug` with the `_key` member `key` (null: none), in the key lists
  // (key_members.h).
  void key_written(NodeId id, const std::string& coll, std::string_view slug, const json::Value* key);
  // Sets the entry of member `id` of the collection `coll_id` (an empty
  // entry: not listed, as for a member that leaves), recorded in the journal.
  void set_key_entry(uint64_t coll_id, NodeId id, KeyMembers::Entry entry);
  // Whether the write path reads only the collection and the system fields
  // of `text`: no index reads payload fields and it holds no geometry.
  bool reads_write_members_only(std::string_view text) const;
  // Replays a logged put whose text is stored as it is (it has all four
  // system fields, and nothing reads its other members); takes the key.
  // False, with nothing done, for any other put.
  bool replay_stamped_put(std::string& key, std::string_view text);
  // Moves a member kept in place from the B-tree keys of its old payload to
  // those of `parsed`, where they differ.
  void rekey_node(NodeId id, const NodeData& old, const json::Value& parsed);
  void leave_collection(NodeId id, const NodeData& old);
  // Counts `len` bytes of records no node uses any more; an in-memory store
  // is rewritten with the live records alone once dead bytes outweigh them,
  // which moves every record. REQUIRES: every node record already points at
  // its current record and no caller holds a location across the call.
  void payload_dropped(uint64_t len);
  void reclaim_payload_bytes();
  // Lists the node in `coll`; its slot in the member list.
  // `cells_set`: the caller sets the new slot's value cells itself.
  uint32_t join_collection(NodeId id, const std::string& coll, const json::Value& parsed, bool cells_set = false);
  // The same with the collection's id, seahash(coll).
  uint32_t join_collection(NodeId id, uint64_t coll_id, const std::string& coll, const json::Value& parsed,
                           bool cells_set);
  // Records a member's new slot after its list was squeezed.
  void member_moved(NodeId id, size_t slot);
  // Appends rewritten documents and points their node records at them (and
  // at collection `coll`, when given).
  void store_rewrites(std::vector<std::pair<NodeId, json::Value>> rows, const std::string* coll);
  // Brings the per-node indexes (spatial summary and grid, text indexes) up
  // to a node whose stored document `before` (null: none read) was replaced
  // by `parsed` in place: same key and collection, node record already
  // pointing at the new text. Without `texts_changed` (no member a GIN,
  // BM25 or search index reads was assigned) only the GiST indexes, which
  // read every string, take the document again.
  void node_rewritten(NodeId id, const json::Value* before, const json::Value& parsed, bool texts_changed = true);
  // Moves the vectors of the collection's members from the store of field
  // `from` to the store of field `to`.
  void move_vectors(uint64_t coll_id, const std::string& from, const std::string& to);
  // A checked and completed row of a bulk write, and the write of them all.
  struct BulkRow;
  // The value columns of the literal rows just stored at `slots` (the
  // rows `keep` marks), from the values in hand.
  void put_literal_cells(std::string_view collection, const sql::LiteralRows& rows, const std::vector<bool>& keep,
                         std::span<const uint32_t> slots);
  // The value columns of the documents of `work` just stored at `slots`,
  // from the values in hand: their members' and those the collection has.
  void put_value_cells(const std::vector<BulkRow>& work, std::span<const uint32_t> slots);
  // `texts` holds the rows' texts back to back (emptied). `slots`, when
  // given, gets each row's member slot (NodeData::kFarSlot for a row in no
  // collection).
  uint64_t store_bulk(std::vector<BulkRow>& work, std::string& texts, bool wrap, std::vector<uint32_t>* slots = nullptr);
  // The texts a bulk write prints, kept for the next one's room.
  std::string bulk_texts_;
  // Whether a typed value of this kind goes into the column of (type, name):
  // yes unless the column holds the other kind.
  bool fits_column(uint64_t type_id, std::string_view name, bool is_bool) const;
  // Records the keys of the ends that have no node; the places of the ends
  // that have one.
  storage::EndPlaces note_edge_ends(std::string_view from, NodeId from_id, std::string_view to, NodeId to_id);
  // Bookkeeping when a node is stored for an id that had none.
  void node_created(NodeId id);
  // The edge store write of parsed metadata: typed attributes and bag.
  // Records no end keys.
  void add_edge(uint64_t from_id, uint64_t to_id, uint64_t type_id, std::string_view edge_type, json::Value meta,
                storage::EndPlaces places = {});
  // The unlogged edge write of already parsed metadata.
  void link_meta_value(std::string_view from, std::string_view to, std::string_view edge_type,
                       json::Value meta);

  absl::node_hash_set<std::string> coll_intern_;
  std::unique_ptr<UndoJournal> journal_;
  bool unit_was_batch_ = false;
  uint64_t dead_payload_bytes_ = 0;
  // The first entry the replay of opening could not apply faithfully.
  std::optional<Error> replay_error;
  std::optional<std::string> failure_;
  // fork_generation() of the process that opened the directory database.
  uint64_t fork_generation_ = 0;
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_CORE_DB_H_
