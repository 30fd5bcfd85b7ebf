/*
 * Takes back what one unit of writes did to a CoreDB, or lets the saved state go once the unit is
 * kept. CoreDB::begin_unit makes the journal, the writes report to it as they go, and
 * CoreDB::end_unit calls either keep or undo. Changes are saved in two ways: ops_ is an ordered
 * log that undo plays backwards, while adjacency lists, names, schemas and vectors are saved once,
 * at their first report, which must therefore come before the change. Index objects changed in
 * place record their own changes, and the journal lists them so that it can tell them to revert or
 * forget.
 */
#include "core/undo_journal.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "bm25/index.h"
#include "core/index_upkeep.h"
#include "geo/spatial_grid.h"
#include "search/search_index.h"
#include "text_index/gin.h"
#include "util/interrupt.h"
#include "util/overloaded.h"
#include "vector/hnsw_graph.h"

namespace velkora::core {

// The maps copied here settle which index objects the unit began with; changes inside those
// objects are covered by their own recordings. The payload end and the dead byte count are plain
// numbers to return to.
UndoJournal::UndoJournal(const CoreDB& db)
    : gin_(db.gin_indexes),
      gist_(db.gist_indexes),
      bm25_(db.bm25_indexes),
      search_(db.search_indexes),
      hnsw_(db.hnsw_indexes),
      hnsw_params_(db.hnsw_params),
      spatial_grid_(db.spatial_grid),
      deferred_bm25_(db.deferred_bm25),
      deferred_gin_(db.deferred_gin),
      deferred_search_(db.deferred_search),
      payload_end_(db.payload_store.end_offset()),
      dead_payload_bytes_(db.dead_payload_bytes_) {}

// Ends the recordings still open when a journal goes away without keep or undo; both of those
// empty the four lists, so after them nothing is left to do here.
UndoJournal::~UndoJournal() {
  for (const auto& g : graphs_) g->forget_changes();
  for (const auto& g : gins_) g->forget_changes();
  for (const auto& x : searches_) x->forget_changes();
  for (const auto& x : bm25s_) x->forget_changes();
}

void UndoJournal::graph(const std::shared_ptr<vector::HnswGraph>& graph) {
  // An index that is already recording is skipped, so repeated reports of one graph list it once.
  // The gin, search and bm25 methods work the same way.
  if (graph == nullptr || graph->recording()) return;
  graph->record_changes();
  graphs_.push_back(graph);
}

// `before` is the record as it was, or empty for a node the unit creates. Creations in a row share
// one CreatedRun, a range of created_: with five ids there already, three new nodes become the run
// {5, 3}, covering indexes 5 to 7. A node with an earlier record closes the run, so that undo
// meets the changes in their order.
void UndoJournal::node(NodeId id, std::optional<NodeData> before) {
  if (before) {
    ops_.emplace_back(NodeOp{id, std::make_unique<NodeData>(std::move(*before))});
    node_run_ = kNoRun;
    return;
  }
  if (node_run_ != kNoRun) {
    ++std::get<CreatedRun>(ops_[node_run_]).count;
  } else {
    // A run's start is kept in 32 bits, so created_ may not outgrow them.
    if (created_.size() >= UINT32_MAX) fatal("velkora: too many nodes in one write");
    node_run_ = ops_.size();
    ops_.emplace_back(CreatedRun{static_cast<uint32_t>(created_.size()), 1});
  }
  created_.push_back(id);
}

// Pushes in a row to one collection are counted in a single op. Its `created` flag is that of the
// first push, the one that may have made the list.
void UndoJournal::member_pushed(uint64_t coll, bool created) {
  if (push_run_ != kNoRun) {
    auto& run = std::get<MemberPushOp>(ops_[push_run_]);
    if (run.coll == coll && run.count < UINT32_MAX) {
      ++run.count;
      to_settle(coll);
      return;
    }
  }
  push_run_ = ops_.size();
  ops_.emplace_back(MemberPushOp{coll, 1, created});
  to_settle(coll);
}

// Ops hold a tree's index in trees_ instead of its key. Entries are only appended here, so an
// index handed out stays good.
uint32_t UndoJournal::tree_ref(const BTreeKey& key) {
  // A unit touches the trees of few indexes: the latest first.
  for (size_t i = trees_.size(); i-- > 0;) {
    if (trees_[i] == key) return static_cast<uint32_t>(i);
  }
  trees_.push_back(key);
  return static_cast<uint32_t>(trees_.size() - 1);
}

uint32_t UndoJournal::key_ref(const FieldKey& fk) {
  // Only the latest key is compared, which keeps this cheap for runs of changes under one key. A
  // key may be stored more than once: A, A, B, A gives 0, 0, 1, 2, and undo finds the right key
  // through each.
  if (!keys_.empty() && keys_.back() == fk) return static_cast<uint32_t>(keys_.size() - 1);
  if (keys_.size() >= UINT32_MAX) fatal("velkora: too many index changes in one write");
  keys_.push_back(fk);
  return static_cast<uint32_t>(keys_.size() - 1);
}

void UndoJournal::gin(const std::shared_ptr<text_index::GINIndex>& index) {
  if (index == nullptr || index->recording()) return;
  index->record_changes();
  gins_.push_back(index);
}

void UndoJournal::search(const std::shared_ptr<search::SearchIndex>& index) {
  if (index == nullptr || index->recording()) return;
  index->record_changes();
  searches_.push_back(index);
}

void UndoJournal::bm25(const std::shared_ptr<bm25::Bm25Index>& index) {
  if (index == nullptr || index->recording()) return;
  index->record_changes();
  bm25s_.push_back(index);
}

void UndoJournal::catalog(const CoreDB& db) {
  if (catalog_saved_) return;
  catalog_saved_ = true;
  // Later pushes must start an op of their own behind this copy. After three pushes, the copy and
  // two more pushes, a merged run would pop five members from a list the copy had brought back
  // with three.
  push_run_ = kNoRun;
  auto op = std::make_unique<CatalogOp>();
  op->btrees = db.btree_indexes;
  op->unkeyed = db.btree_unkeyed;
  op->members = db.coll_members;
  ops_.emplace_back(std::move(op));
  if (!all_coll_names_) all_coll_names_ = db.coll_names;
}

void UndoJournal::schemas(const CoreDB& db) {
  if (!schemas_) schemas_ = db.schemas;
}

// An entry left without a name says the collection had none, and undo erases it. Once the whole
// name table has been copied, single names need no saving.
void UndoJournal::coll_name(const CoreDB& db, uint64_t coll) {
  if (all_coll_names_ || last_coll_name_ == coll) return;
  last_coll_name_ = coll;
  auto [it, fresh] = coll_names_.try_emplace(coll);
  if (!fresh) return;
  if (auto n = db.coll_names.find(coll); n != db.coll_names.end()) it->second = n->second;
}

// `out` picks the node's outgoing or incoming list. The first save counts; later calls for the
// same list change nothing.
void UndoJournal::adj(const CoreDB& db, bool out, uint64_t node) {
  auto [it, fresh] = adj_.try_emplace(std::make_pair(out, node));
  if (fresh) it->second = db.edge_store.adj_list(out, node);
}

// An edge stands in two lists, the outgoing one of `from` and the incoming one of `to`, so both
// are saved, with the name its type had.
void UndoJournal::edge(const CoreDB& db, uint64_t from, uint64_t to, uint64_t type_id) {
  adj(db, true, from);
  adj(db, false, to);
  if (auto [it, fresh] = type_names_.try_emplace(type_id); fresh) it->second = db.edge_store.type_name(type_id);
}

// Saves every list that names the node, for a change that touches all its edges. With edges 1 to 2
// and 3 to 1, node 1 saves its own two lists, the incoming list of 2 and the outgoing list of 3.
void UndoJournal::node_edges(const CoreDB& db, uint64_t node) {
  const storage::AdjMap& fwd = db.edge_store.fwd();
  const storage::AdjMap& rev = db.edge_store.rev();
  auto out = fwd.find(node);
  auto in = rev.find(node);
  if (out == fwd.end() && in == rev.end()) return;
  adj(db, true, node);
  adj(db, false, node);
  if (out != fwd.end()) {
    for (const storage::AdjEntry& e : out->second) adj(db, false, e.neighbour);
  }
  if (in != rev.end()) {
    for (const storage::AdjEntry& e : in->second) adj(db, true, e.neighbour);
  }
}

void UndoJournal::vector(const std::string& field, storage::VectorStore& store, uint64_t id) {
  // A store already noted by store_created keeps that note, so undo still drops it instead of
  // restoring a dimension.
  auto [s, fresh_store] = stores_.try_emplace(field);
  if (fresh_store) {
    s->second.existed = true;
    s->second.dim = store.dim();
  }
  store.hold();
  auto [v, fresh] = vectors_.try_emplace(std::make_pair(field, id));
  if (fresh) v->second = store.save(id);
}

// `file_existed` decides whether undo may delete the store's file along with the store.
void UndoJournal::store_created(const std::string& field, bool file_existed) {
  StoreBefore& s = stores_[field];
  s.existed = false;
  s.file_existed = file_existed;
}

void UndoJournal::keep(CoreDB& db) {
  // Settling can give members new slots, while undoing an erase revives a member by its slot
  // number. It therefore waits until the unit is certain to stay.
  for (uint64_t coll : settle_) {
    if (auto it = db.coll_members.find(coll); it != db.coll_members.end()) {
      it->second.settle([&db](NodeId m, size_t slot) { db.member_moved(m, slot); });
    }
  }
  for (auto& [field, store] : db.vector_stores) store->release();
  for (const auto& g : graphs_) g->forget_changes();
  graphs_.clear();
  for (const auto& g : gins_) g->forget_changes();
  gins_.clear();
  for (const auto& x : searches_) x->forget_changes();
  searches_.clear();
  for (const auto& x : bm25s_) x->forget_changes();
  bm25s_.clear();
}

// Callers run this before they alter or erase the node's record, and index_in once the earlier
// record is back.
void UndoJournal::index_out(CoreDB& db, NodeId id) {
  db.bm25_delete_node(id);
  gist_remove(db, id);
  db.spatial_grid_remove(id);
}

void UndoJournal::index_in(CoreDB& db, NodeId id, const NodeData& d) {
  if (d.spatial_meta && db.spatial_grid) spatial_grid_insert(db, id, d);
  // The payload is read and parsed only when an index needs its text or values; the spatial grid
  // works from the record alone.
  if (db.bm25_indexes.empty() && db.gist_indexes.empty()) return;
  std::optional<json::Value> parsed = db.payload_store.get(d.payload_offset, d.payload_len);
  if (!parsed) return;
  db.bm25_store_node(id, *parsed);
  gist_store(db, id, *parsed);
}

// A node no longer in the map is passed over, so this also serves a NodeOp whose node the unit
// deleted.
void UndoJournal::undo_created(CoreDB& db, NodeId id) {
  if (auto cur = db.nodes.find(id); cur != db.nodes.end()) {
    index_out(db, id);
    db.nodes.erase(cur);
  }
}

void UndoJournal::undo_op(CoreDB& db, Op& op) {
  std::visit(
      Overloaded{
          [&](NodeOp& o) {
            undo_created(db, o.id);
            if (o.before) {
              auto [it, inserted] = db.nodes.insert_or_assign(o.id, std::move(*o.before));
              index_in(db, o.id, it->second);
            }
          },
          [&](CreatedRun& o) {
            // Newest first, like the log itself: the run {5, 3} removes indexes 7, 6 and 5.
            for (uint32_t i = o.count; i-- > 0;) undo_created(db, created_[o.begin + i]);
          },
          [&](LocOp& o) {
            auto cur = db.nodes.find(o.id);
            if (cur == db.nodes.end()) return;
            index_out(db, o.id);
            cur->second.payload_offset = o.offset;
            cur->second.payload_len = o.len;
            cur->second.plain_key = o.plain_key;
            cur->second.coll = o.coll;
            index_in(db, o.id, cur->second);
          },
          [&](MemberPushOp& o) {
            auto it = db.coll_members.find(o.coll);
            if (it == db.coll_members.end()) return;
            // Played backwards, the log has already taken back later changes to this list, so the
            // run's members are the last ones in it.
            for (uint32_t i = 0; i < o.count; ++i) it->second.pop_back();
            if (o.created && it->second.empty()) db.coll_members.erase(it);
          },
          [&](MemberEraseOp& o) {
            if (auto it = db.coll_members.find(o.coll); it != db.coll_members.end()) it->second.revive(o.slot);
          },
          [&](BtreeAddOp& o) {
            auto tree = db.btree_indexes.find(trees_[o.tree]);
            if (tree == db.btree_indexes.end()) return;
            auto ids = tree->second.find(keys_[o.fk]);
            if (ids == tree->second.end()) return;
            // The id is sought from the back, where an addition would have put it: undoing 4 in
            // {4, 7, 4} leaves {4, 7}. std::next(at).base() is the forward iterator to the element
            // that `at` refers to.
            auto at = std::find(ids->second.rbegin(), ids->second.rend(), o.id);
            if (at != ids->second.rend()) ids->second.erase(std::next(at).base());
            if (ids->second.empty()) tree->second.erase(ids);
          },
          [&](BtreeEraseOp& o) {
            auto tree = db.btree_indexes.find(trees_[o.tree]);
            if (tree == db.btree_indexes.end()) return;
            // Makes the key's list anew if the erase had emptied and dropped it. The position is
            // capped at the list's end.
            std::vector<NodeId>& ids = tree->second[keys_[o.fk]];
            ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(std::min(o.pos, ids.size())), o.id);
          },
          [&](UnkeyedOp& o) {
            auto it = db.btree_unkeyed.find(trees_[o.tree]);
            if (it == db.btree_unkeyed.end()) return;
            // The delta is signed: a count of 5 after a delta of 2 returns to 3, and 4 after a
            // delta of -1 returns to 5.
            it->second = static_cast<uint64_t>(static_cast<int64_t>(it->second) - o.delta);
          },
          [&](KeyOp& o) { db.key_members.set(o.coll, o.id, o.before ? std::move(*o.before) : KeyMembers::Entry()); },
          [&](std::unique_ptr<BtreeSlotOp>& p) {
            BtreeSlotOp& o = *p;
            // An empty optional means there was no tree, or no count, under this key before, so
            // the present one is erased.
            if (o.tree) {
              db.btree_indexes.insert_or_assign(o.key, std::move(*o.tree));
            } else {
              db.btree_indexes.erase(o.key);
            }
            if (o.unkeyed) {
              db.btree_unkeyed.insert_or_assign(o.key, *o.unkeyed);
            } else {
              db.btree_unkeyed.erase(o.key);
            }
          },
          [&](std::unique_ptr<CatalogOp>& o) {
            db.btree_indexes = std::move(o->btrees);
            db.btree_unkeyed = std::move(o->unkeyed);
            db.coll_members = std::move(o->members);
          },
      },
      op);
}

// The order matters: index maps and declarations first, then the log, which files nodes into those
// indexes, then lists and vectors, then the payload end, and last the indexes that revert
// themselves.
void UndoJournal::undo(CoreDB& db) {
  // Member slots and payloads go back under the columns.
  db.value_cache.clear();
  // The index objects the unit replaced come back first, so that the node
  // records below bring back the entries changed in place.
  db.gin_indexes = std::move(gin_);
  db.gist_indexes = std::move(gist_);
  db.bm25_indexes = std::move(bm25_);
  db.search_indexes = std::move(search_);
  db.hnsw_indexes = std::move(hnsw_);
  db.hnsw_params = std::move(hnsw_params_);
  db.spatial_grid = std::move(spatial_grid_);
  db.deferred_bm25 = std::move(deferred_bm25_);
  db.deferred_gin = std::move(deferred_gin_);
  db.deferred_search = std::move(deferred_search_);
  // So do the declarations: a record's undo files the node in the indexes
  // that were declared before the unit, never in one the unit declared.
  if (schemas_) db.schemas = std::move(*schemas_);
  // The full copy goes in first and the single names over it, since those were saved before the
  // copy was taken and are the older state.
  if (all_coll_names_) db.coll_names = std::move(*all_coll_names_);
  for (auto& [coll, name] : coll_names_) {
    if (name) {
      db.coll_names.insert_or_assign(coll, std::move(*name));
    } else {
      db.coll_names.erase(coll);
    }
  }

  // Every change of a BM25 index in place was recorded: the indexes take
  // back their own, and sit out the node records (which would index each
  // node's text again).
  for (const auto& x : bm25s_) x->undo_changes();
  bm25s_.clear();
  auto bm25 = std::exchange(db.bm25_indexes, {});
  // Backwards, because each op expects the state that its own change left behind.
  for (auto op = ops_.rbegin(); op != ops_.rend(); ++op) undo_op(db, *op);
  db.bm25_indexes = std::move(bm25);

  for (auto& [key, list] : adj_) db.edge_store.restore_adj_list(key.first, key.second, std::move(list));
  for (auto& [type_id, name] : type_names_) db.edge_store.restore_type_name(type_id, std::move(name));

  for (auto& [key, saved] : vectors_) {
    auto store = db.vector_stores.find(key.first);
    if (store != db.vector_stores.end() && store->second) store->second->restore(key.second, std::move(saved));
  }
  for (auto& [field, before] : stores_) {
    auto store = db.vector_stores.find(field);
    if (store == db.vector_stores.end()) continue;
    if (!before.existed) {
      // The path is taken before the store is erased, as it is read from the store object. A
      // failed removal of the file is ignored.
      const std::filesystem::path path = store->second && store->second->is_disk() ? store->second->path() : "";
      db.vector_stores.erase(store);
      if (!before.file_existed && !path.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      }
      continue;
    }
    if (!store->second) continue;
    store->second->discard_held();
    store->second->restore_dim(before.dim);
    store->second->remap();
  }
  for (auto& [field, store] : db.vector_stores) store->release();

  // Cut only after the log has run: a node changed twice in the unit passes through a record whose
  // payload lies past this end, and index_in reads it.
  db.payload_store.truncate_to(payload_end_);
  db.dead_payload_bytes_ = dead_payload_bytes_;

  // Indexes changed in place, whether the unit kept them in the map or not.
  for (const auto& g : graphs_) g->undo_changes();
  graphs_.clear();
  // A GIN index that could not keep all it changed is built again, when it
  // is the one the unit began with.
  for (const auto& g : gins_) {
    // False means the recording was incomplete. The rebuild comes this late so that nodes, members
    // and payloads are already back as they were.
    if (g->undo_changes()) continue;
    auto it = db.gin_indexes.find(g->field());
    if (it != db.gin_indexes.end() && it->second == g) db.build_gin_index(g->field());
  }
  gins_.clear();
  for (const auto& x : searches_) x->undo_changes();
  searches_.clear();
}

// ---- Units -----------------------------------------------------------------------------------------

void CoreDB::begin_unit() {
  // Made before anything else in the unit, so that its copies show the state to return to.
  journal_ = std::make_unique<UndoJournal>(*this);
  unit_was_batch_ = batch_mode;
  batch_mode = true;
  if (wal) {
    if (Status st = wal->hold(); !st.ok()) fatal("velkora: WAL write failed — disk error: " + st.error().message);
  }
}

void CoreDB::end_unit(bool keep, bool wrap) {
  // Either way the unit's end runs whole: a stop asked for meanwhile was
  // answered by not keeping the unit.
  std::optional<interrupt::Hold> hold(std::in_place);
  // journal_ is empty from here on, while the local pointer keeps the saved state alive until the
  // function returns.
  std::unique_ptr<UndoJournal> journal = std::move(journal_);
  if (keep) {
    if (wal) {
      wal->release(wrap);
      wal_flush();
    }
    // Vector files follow the log: their records are written only once the
    // entries they come from are synced.
    journal->keep(*this);
    // No undo cuts the records written so far: they can be read in place.
    payload_store.extend_map();
    batch_mode = unit_was_batch_;
    reclaim_if_due();
    // The unit is kept: a stop ends the compaction that may follow it.
    hold.reset();
    autocompact_after_write();
    return;
  }
  if (wal) {
    // A log left ending in the unit's open group would swallow the entries
    // appended after it.
    if (Status st = wal->discard(); !st.ok()) fatal("velkora: WAL write failed — disk error: " + st.error().message);
  }
  // The previous batch mode comes back only after the undo, which still runs in the unit's mode.
  journal->undo(*this);
  batch_mode = unit_was_batch_;
}

}  // namespace velkora::core
