// The undo journal of one write unit (a statement outside a transaction, or
// a COMMIT): what the unit's writes replaced, recorded at the write
// primitives of CoreDB, so that a unit that fails can put memory back as it
// was before the unit began.
//
// Two kinds of record. Sequenced records (node records, member slots,
// field B-tree entries, B-tree slots) are undone latest first, each against
// the state its own change left. First-touch images (schemas, collection
// names, adjacency lists, edge-type names, vectors, vector stores) hold the
// value before the unit. The maps of shared index objects and the
// deferred-rebuild sets are copied when the unit begins. Undoing puts the
// catalog back first (index maps, deferred sets, schemas with their index
// declarations, collection names), then the sequenced records, then the
// other images: a node brought back is filed in the indexes declared before
// the unit only. Index objects changed in place are brought back node by
// node (GiST, spatial grid) or undo their own recorded changes (HNSW graphs,
// BM25, GIN and keyword search indexes).
//
// Recording costs a move of the replaced node record and a few small
// entries per write (a new node: its id); nothing is copied on the success
// path except the shallow maps at the start.
#ifndef VELKORA_CORE_UNDO_JOURNAL_H_
#define VELKORA_CORE_UNDO_JOURNAL_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "core/core_db.h"

namespace velkora::core {

class UndoJournal {
 public:
  // Takes the copies of the unit's start.
  explicit UndoJournal(const CoreDB& db);
  // A graph still recording (neither kept nor undone) stops recording.
  ~UndoJournal();
  UndoJournal(const UndoJournal&) = delete;
  UndoJournal& operator=(const UndoJournal&) = delete;

  // ---- Sequenced records.
  // The node record of `id` was replaced or erased; `before` is what it
  // held (none: no node).
  void node(NodeId id, std::optional<NodeData> before);
  // A kept node's payload (and collection) changed in place.
  void payload_moved(NodeId id, const NodeData& before) {
    ops_.emplace_back(LocOp{id, before.payload_offset, before.coll, before.payload_len, before.plain_key != 0});
    node_run_ = kNoRun;
  }
  void member_pushed(uint64_t coll, bool created);
  void member_erased(uint64_t coll, size_t slot) {
    ops_.emplace_back(MemberEraseOp{coll, slot});
    push_run_ = kNoRun;
    to_settle(coll);
  }
  void btree_added(const BTreeKey& key, const FieldKey& fk, NodeId id) {
    ops_.emplace_back(BtreeAddOp{tree_ref(key), key_ref(fk), id});
  }
  void btree_erased(const BTreeKey& key, const FieldKey& fk, NodeId id, size_t pos) {
    ops_.emplace_back(BtreeEraseOp{tree_ref(key), key_ref(fk), id, pos});
  }
  void unkeyed_changed(const BTreeKey& key, int delta) { ops_.emplace_back(UnkeyedOp{tree_ref(key), delta}); }
  // The key-list entry of member `id` of `coll` changed; `before` is what
  // it was.
  void key_entry(uint64_t coll, NodeId id, KeyMembers::Entry before) {
    ops_.emplace_back(KeyOp{coll, id, before.odd ? std::make_unique<KeyMembers::Entry>(std::move(before)) : nullptr});
  }
  // The B-tree of `key` (and its unkeyed count) is about to be replaced or
  // dropped: they are moved here by the caller.
  void btree_slot(BTreeKey key, std::optional<BTree> tree, std::optional<uint64_t> unkeyed) {
    ops_.emplace_back(std::make_unique<BtreeSlotOp>(BtreeSlotOp{std::move(key), std::move(tree), unkeyed}));
  }
  // Before a change that moves whole member lists and B-trees: copies them
  // (once per unit).
  void catalog(const CoreDB& db);

  // ---- First-touch images.
  void schemas(const CoreDB& db);
  void coll_name(const CoreDB& db, uint64_t coll);
  // The adjacency lists a write of the edge (from, to) changes.
  void edge(const CoreDB& db, uint64_t from, uint64_t to, uint64_t type_id);
  // The lists that removing `node`'s edges changes.
  void node_edges(const CoreDB& db, uint64_t node);
  // `id`'s vector in the store of `field`, which exists; holds the store's
  // file writes until the unit ends.
  void vector(const std::string& field, storage::VectorStore& store, uint64_t id);
  // The store of `field` is created by the unit; `file_existed`: its file
  // was there before.
  void store_created(const std::string& field, bool file_existed);
  // `graph` is about to change in place: it records what it changes from
  // now on (once per unit), for undo.
  void graph(const std::shared_ptr<vector::HnswGraph>& graph);
  // The same for a GIN or keyword search index.
  void gin(const std::shared_ptr<text_index::GINIndex>& index);
  void search(const std::shared_ptr<search::SearchIndex>& index);
  void bm25(const std::shared_ptr<bm25::Bm25Index>& index);

  // The unit keeps its writes: member lists are settled.
  void keep(CoreDB& db);
  // The unit failed: memory goes back to the unit's start.
  void undo(CoreDB& db);

 private:
  // Records are kept small (a batch of a million rows writes a million of
  // them): bulky parts sit behind pointers or in the tables below, and runs
  // of new nodes and of member pushes share one record.
  struct NodeOp {
    NodeId id;
    std::unique_ptr<NodeData> before;  // null: there was no node
  };
  // Nodes created_[begin, begin + count) were new.
  struct CreatedRun {
    uint32_t begin;
    uint32_t count;
  };
  struct LocOp {
    NodeId id;
    uint64_t offset;
    const std::string* coll;
    uint32_t len;
    bool plain_key;
  };
  // `count` ids appended to the member list of `coll`; `created`: the list
  // did not exist before the first.
  struct MemberPushOp {
    uint64_t coll;
    uint32_t count;
    bool created;
  };
  struct MemberEraseOp {
    uint64_t coll;
    size_t slot;
  };
  // B-trees and field keys by their place in trees_ and keys_.
  struct BtreeAddOp {
    uint32_t tree;
    uint32_t fk;
    NodeId id;
  };
  struct BtreeEraseOp {
    uint32_t tree;
    uint32_t fk;
    NodeId id;
    size_t pos;
  };
  struct UnkeyedOp {
    uint32_t tree;
    int delta;
  };
  struct KeyOp {
    uint64_t coll;
    NodeId id;
    std::unique_ptr<KeyMembers::Entry> before;  // null: not listed
  };
  struct BtreeSlotOp {
    BTreeKey key;
    std::optional<BTree> tree;
    std::optional<uint64_t> unkeyed;
  };
  struct CatalogOp {
    absl::flat_hash_map<BTreeKey, BTree> btrees;
    absl::flat_hash_map<BTreeKey, uint64_t> unkeyed;
    absl::flat_hash_map<uint64_t, MemberList> members;
  };
  using Op = std::variant<NodeOp, CreatedRun, LocOp, MemberPushOp, MemberEraseOp, BtreeAddOp, BtreeEraseOp,
                          UnkeyedOp, KeyOp, std::unique_ptr<BtreeSlotOp>, std::unique_ptr<CatalogOp>>;
  static constexpr size_t kNoRun = SIZE_MAX;
  struct StoreBefore {
    bool existed = false;
    bool file_existed = false;
    uint16_t dim = 0;
  };

  void adj(const CoreDB& db, bool out, uint64_t node);
  void to_settle(uint64_t coll) {
    if (coll == last_settle_ && !settle_.empty()) return;
    last_settle_ = coll;
    settle_.insert(coll);
  }
  // Takes the node's entries out of the BM25, GiST and spatial indexes, or
  // puts those of `d` in (the GIN and search indexes undo their own).
  static void index_out(CoreDB& db, NodeId id);
  void index_in(CoreDB& db, NodeId id, const NodeData& d);
  void undo_op(CoreDB& db, Op& op);
  // Undoes the record of a node that was new.
  static void undo_created(CoreDB& db, NodeId id);
  uint32_t tree_ref(const BTreeKey& key);
  uint32_t key_ref(const FieldKey& fk);

  std::vector<Op> ops_;
  std::vector<NodeId> created_;
  // The CreatedRun and MemberPushOp that a next record of the same kind may
  // extend (kNoRun: none); a record that the run must not be undone across
  // ends it.
  size_t node_run_ = kNoRun;
  size_t push_run_ = kNoRun;
  std::vector<BTreeKey> trees_;
  std::vector<FieldKey> keys_;
  bool catalog_saved_ = false;
  absl::flat_hash_set<uint64_t> settle_;
  uint64_t last_settle_ = 0;
  // The collection whose name was recorded last (the common case of a batch).
  std::optional<uint64_t> last_coll_name_;

  // Copies of the unit's start.
  absl::flat_hash_map<std::string, std::shared_ptr<text_index::GINIndex>> gin_;
  absl::flat_hash_map<std::string, std::shared_ptr<text_index::GiSTIndex>> gist_;
  absl::flat_hash_map<std::string, std::shared_ptr<bm25::Bm25Index>> bm25_;
  absl::flat_hash_map<std::string, std::shared_ptr<search::SearchIndex>> search_;
  absl::flat_hash_map<std::string, std::shared_ptr<vector::HnswGraph>> hnsw_;
  absl::flat_hash_map<std::string, std::pair<size_t, size_t>> hnsw_params_;
  std::shared_ptr<geo::SpatialGrid> spatial_grid_;
  std::set<std::string> deferred_bm25_;
  std::set<std::string> deferred_gin_;
  std::set<std::string> deferred_search_;
  uint64_t payload_end_ = 0;
  uint64_t dead_payload_bytes_ = 0;

  // First-touch images.
  std::optional<absl::flat_hash_map<std::string, sql::TableSchema>> schemas_;
  absl::flat_hash_map<uint64_t, std::optional<std::string>> coll_names_;
  std::optional<absl::flat_hash_map<uint64_t, std::string>> all_coll_names_;
  std::map<std::pair<bool, uint64_t>, std::optional<storage::AdjList>> adj_;
  absl::flat_hash_map<uint64_t, std::optional<std::string>> type_names_;
  std::map<std::pair<std::string, uint64_t>, storage::VectorStore::Saved> vectors_;
  std::map<std::string, StoreBefore> stores_;
  std::vector<std::shared_ptr<vector::HnswGraph>> graphs_;
  std::vector<std::shared_ptr<text_index::GINIndex>> gins_;
  std::vector<std::shared_ptr<search::SearchIndex>> searches_;
  std::vector<std::shared_ptr<bm25::Bm25Index>> bm25s_;
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_UNDO_JOURNAL_H_
