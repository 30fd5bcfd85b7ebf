// Conditions of a MATCH pattern that read one node: `v.f op literal` on a
// variable that names exactly one node of the pattern (its start or one
// hop's destination). They are tested on the node as the walk reaches it,
// before the walk goes on from it: a start that fails starts no walk, and a
// walk that ends a hop on a node that fails goes no further. Their meaning
// is CmpOp::apply on the node's payload member: a missing member, a payload
// that does not read or is no object fails whatever the operator.
#ifndef VELKORA_GRAPH_NODE_CONDITIONS_H_
#define VELKORA_GRAPH_NODE_CONDITIONS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "plan/graph_stmt.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// The node conditions of a pattern by the node they read, in written order.
struct NodeConditions {
  std::vector<DestWhere> start;
  std::vector<std::vector<DestWhere>> hops;  // per hop, on its destination

  bool empty() const;
};

// Takes the node conditions out of `*conditions` (the others stay, in
// order): those on the start variable `start_var` or on a hop's
// destination, when no other binding of the pattern (start, hop
// destination or edge variable) has the same name. A `_key` pin on the
// destination of a lone forward one-edge hop stays for the reverse anchor.
NodeConditions take_node_conditions(const std::optional<std::string>& start_var, std::span<const HopSpec> hops,
                                    std::vector<DestWhere>* conditions);

// The start set of `start`, in its order, of the nodes that satisfy every
// condition of `conds`. A field index of the start's collection answers
// where it has the member (a selective one finds the starts without a walk
// over the collection); otherwise the collection's value columns, or the
// members read from the stored records, one pass in storage order.
std::vector<uint64_t> starts_passing(const core::CoreDB& db, const MatchStart& start,
                                     std::span<const DestWhere> conds);

// The tests of hop destinations while a pattern is walked. Each node is
// decided once per hop (field index answers first, then its stored
// members) and remembered; decide() settles many at once, reading their
// records in storage order. For one statement on one thread.
class HopTests {
 public:
  HopTests(const core::CoreDB& db, std::vector<std::vector<DestWhere>> per_hop);
  HopTests(const HopTests&) = delete;
  HopTests& operator=(const HopTests&) = delete;

  // Whether hop `hop`'s destination has conditions.
  bool tests(size_t hop) const { return hop < hops_.size() && !hops_[hop].conds.empty(); }
  // Whether `node`, an existing node, passes the conditions on hop `hop`.
  bool holds(size_t hop, uint64_t node) const;
  // Settles the nodes `ids` for hop `hop` in one pass.
  void decide(size_t hop, std::span<const uint64_t> ids) const;

 private:
  struct Hop {
    std::vector<DestWhere> conds;
    std::vector<std::string> fields;  // distinct members the conditions read
    mutable absl::flat_hash_map<uint64_t, bool> known;
  };
  // What the field indexes of one collection say about one hop's nodes.
  struct IndexVerdicts;

  // The verdict of the indexes of `node`'s collection: none when they leave
  // it to the payload.
  std::optional<bool> by_index(size_t hop, uint64_t node) const;

  const core::CoreDB& db_;
  std::vector<Hop> hops_;
  mutable absl::flat_hash_map<std::pair<size_t, const std::string*>, std::shared_ptr<IndexVerdicts>> indexes_;
};

// A statement whose node conditions are taken out: the statement without
// them, the starts that pass those on the start (found on first use), and
// the tests of the hops (null when there are none). The WITH stages keep
// their conditions.
class NarrowedPattern {
 public:
  NarrowedPattern(const core::CoreDB& db, MatchAggStmt stmt);

  const MatchAggStmt& stmt() const { return stmt_; }
  const std::vector<uint64_t>& starts();
  const HopTests* tests() const { return tests_.get(); }
  // Whether the starts are every node of the database.
  bool all_starts() const { return all_starts_; }

 private:
  const core::CoreDB& db_;
  MatchAggStmt stmt_;
  std::vector<DestWhere> start_conds_;
  std::optional<std::vector<uint64_t>> starts_;
  std::unique_ptr<HopTests> tests_;
  bool all_starts_ = false;
};

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_NODE_CONDITIONS_H_
