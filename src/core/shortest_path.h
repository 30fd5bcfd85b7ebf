// The shortest-path search with a choice of which payloads to read.
#ifndef VELKORA_CORE_SHORTEST_PATH_H_
#define VELKORA_CORE_SHORTEST_PATH_H_

#include <cstdint>
#include <optional>

#include "core/core_db.h"

namespace velkora::core {

// Which nodes of the path carry their payload: every node (what
// CoreDB::bfs_shortest_path returns), or the start and the end only.
enum class PathPayloads : uint8_t { kAll, kEnds };

// CoreDB::bfs_shortest_path, reading only the payloads `payloads` asks for.
std::optional<BfsPath> find_shortest_path(const CoreDB& db, NodeId start, NodeId target, PathPayloads payloads);

}  // namespace velkora::core

#endif  // VELKORA_CORE_SHORTEST_PATH_H_
