// A flat copy of the edge store's adjacency for the shortest-path search.
//
// Nodes get dense indexes 0..n-1; the outgoing and incoming lists are
// neighbour indexes back to back (CSR), the outgoing ones in the store's
// order. Entry k of node u's outgoing range is entry k - out_begin[u] of
// u's outgoing list in the store, which is how a search recovers the edge
// (type, metadata) it took. Incoming ranges are the outgoing ones turned
// around, ordered by source index, not by the store's incoming lists.
//
// Memory: 8 bytes per edge (one u32 each way), 16 bytes per node for the
// ranges and ids, and the id -> index table: 17 bytes per edge on the
// 1,000,000-edge power-law graph of bench/graph_bench.cc (the store's lists
// take more than 48).
#ifndef VELKORA_CORE_PATH_GRAPH_H_
#define VELKORA_CORE_PATH_GRAPH_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "storage/edge_store.h"

namespace velkora::core {

class FlatAdjacency {
 public:
  // The copy of `store`'s lists, noting which of their ids are stored nodes
  // (`is_node`); null when there are too many nodes or edges for 32-bit
  // indexes, or when the call is stopped (the build polls).
  static std::shared_ptr<const FlatAdjacency> build(const storage::EdgeStore& store,
                                                    absl::FunctionRef<bool(uint64_t)> is_node);

  uint64_t version() const { return version_; }
  uint32_t node_count() const { return static_cast<uint32_t>(ids_.size()); }
  size_t memory_bytes() const;

  // The node's index, or none when it has no lists.
  std::optional<uint32_t> index_of(uint64_t id) const {
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  uint64_t id(uint32_t node) const { return ids_[node]; }
  // Whether a node is stored for the id at `node`; a search passes only
  // through those.
  bool is_node(uint32_t node) const { return (node_bits_[node / 64] >> (node % 64)) & 1; }

  // Where the node's outgoing (incoming) neighbours lie in out() (in()).
  uint32_t out_begin(uint32_t node) const { return out_begin_[node]; }
  uint32_t out_end(uint32_t node) const { return out_begin_[node + 1]; }
  uint32_t in_begin(uint32_t node) const { return in_begin_[node]; }
  uint32_t in_end(uint32_t node) const { return in_begin_[node + 1]; }
  const uint32_t* out() const { return out_.data(); }
  const uint32_t* in() const { return in_.data(); }
  [[gnu::always_inline]] void prefetch_out(uint32_t node) const { __builtin_prefetch(&out_begin_[node]); }
  [[gnu::always_inline]] void prefetch_in(uint32_t node) const { __builtin_prefetch(&in_begin_[node]); }

  // The store's entry at position `pos` of out(), which lies in the range of
  // `from`. Valid while the store has the copy's version.
  const storage::AdjEntry& entry(const storage::EdgeStore& store, uint32_t from, uint32_t pos) const {
    return store.fwd().find(ids_[from])->second[pos - out_begin_[from]];
  }

 private:
  uint64_t version_ = 0;
  std::vector<uint64_t> ids_;
  std::vector<uint64_t> node_bits_;  // one bit per index: is_node
  absl::flat_hash_map<uint64_t, uint32_t> index_;
  std::vector<uint32_t> out_begin_;  // n + 1
  std::vector<uint32_t> out_;
  std::vector<uint32_t> in_begin_;  // n + 1
  std::vector<uint32_t> in_;
};

// When the search uses the flat copy: as the rule below decides, always
// (rebuilt whenever stale) or never.
enum class FlatUse : uint8_t { kAuto, kAlways, kNever };

// The flat copy of one database's edge store, built lazily and never used
// stale. The store's version also changes when a node is stored for an id
// its lists name (EdgeStore::touch), so the copy's node marks stay current. Searches may run concurrently (readers share the database): the
// state is behind a mutex, the copy is handed out as a shared pointer that
// stays valid for the search that holds it, and one search at a time builds
// while the others go on over the store's lists.
//
// Rule (ski rental): after the lists change, searches run over the store's
// lists and count their work (lists looked up plus entries scanned) until
// it reaches what a rebuild costs in the same units; then the copy is
// built. Whatever the number of searches before the next write, the work
// spent is then at most about twice that of the better choice made with
// hindsight, and a workload whose searches between writes do less work
// than a rebuild never rebuilds. Measured on the power-law graph of bench/graph_bench.cc (one
// million edges, 380,000 lists): a rebuild takes 35 ms; a search over the
// lists does 2,000 units of work in 36 us, over the copy 24 us; so a
// rebuild costs about 1.5 units per edge and list (kRebuildWorkNum / Den).
class PathGraphCache {
 public:
  // A rebuild's cost in lists-search work, per edge and list: 3/2.
  static constexpr uint64_t kRebuildWorkNum = 3;
  static constexpr uint64_t kRebuildWorkDen = 2;

  // The current copy of `store`, building it when the rule says so; null:
  // search the lists and report the work with note_list_search.
  std::shared_ptr<const FlatAdjacency> acquire(const storage::EdgeStore& store,
                                               absl::FunctionRef<bool(uint64_t)> is_node);
  // Work of one lists search at `version`.
  void note_list_search(uint64_t version, uint64_t work);

  void set_use(FlatUse use);
  // Copies built so far.
  uint64_t builds() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const FlatAdjacency> graph_;
  FlatUse use_ = FlatUse::kAuto;
  bool building_ = false;
  uint64_t counted_version_ = 0;
  uint64_t list_work_ = 0;
  uint64_t builds_ = 0;
};

}  // namespace velkora::core

#endif  // VELKORA_CORE_PATH_GRAPH_H_
