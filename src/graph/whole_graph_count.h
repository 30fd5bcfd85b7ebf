// The number of paths of a pattern that starts at every node of the
// database, without walking them: counted back from the pattern's end, a
// count per node and hop (matrix-vector products over the adjacency lists),
// and for a first hop of one edge, the sum over nodes of the edges into a
// node times the ways on from it (in-degree times out-degree for two hops,
// each read from the lists' counts per edge type where no node test or
// end without a node needs the entries).
#ifndef VELKORA_GRAPH_WHOLE_GRAPH_COUNT_H_
#define VELKORA_GRAPH_WHOLE_GRAPH_COUNT_H_

#include <span>

#include "graph/graph_paths.h"
#include "plan/graph_stmt.h"

namespace velkora::core {
class CoreDB;
}  // namespace velkora::core

namespace velkora::query {

// The number of paths collect_raw_paths_opts gives for `hops` from every
// node, as the PathCounts of collect_final_dest_counts add them up; the
// hops' edge types, directions, ranges and tests count as there. A stopped
// count gives what it has.
PathCount count_from_every_node(const core::CoreDB& db, std::span<const HopSpec> hops, const HopTests* tests);

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_WHOLE_GRAPH_COUNT_H_
