// The nine topology files of a directory database: their names in writing
// order and the images of the current graph.
#ifndef VELKORA_CORE_TOPOLOGY_FILES_H_
#define VELKORA_CORE_TOPOLOGY_FILES_H_

#include <array>
#include <string>
#include <utility>

#include "core/core_db.h"
#include "storage/topology.h"

namespace velkora::core {

inline constexpr std::array<const char*, 9> kTopologyFileNames = {
    "nodes.bin", "adj_fwd.bin", "adj_rev.bin",  "idx.bin",        "slugs.bin",
    "dict.bin",  "spatial.bin", "edgemeta.bin", "collections.bin"};

// The images of every node and of every edge whose two endpoints exist.
// Nodes are sorted by id; an edge type without a recorded name is named by
// its id in 16 lowercase hexadecimal digits. Edge metadata that is not an
// object is carried as it is.
// `moved`, when given, holds payload locations that replace the nodes' own.
Result<storage::TopologyBlob> topology_of(
    const CoreDB& db, const absl::flat_hash_map<NodeId, storage::PayloadLoc>* moved = nullptr);

// The name written for an edge type that has none recorded: its id as 16
// lowercase hexadecimal digits.
std::string edge_type_hex_name(uint64_t type_id);

// The images in file order.
std::array<const std::string*, 9> topology_images(const storage::TopologyBlob& blob);
std::array<std::string*, 9> topology_images(storage::TopologyBlob& blob);

// The nine files of `dir`. The first six are required; a missing
// spatial.bin, edgemeta.bin or collections.bin gives an empty image. Any
// other failure (a link or a file that is not a regular one included) is the
// error, naming the file.
Result<storage::TopologyBlob> read_topology_files(const std::filesystem::path& dir);

}  // namespace velkora::core

#endif  // VELKORA_CORE_TOPOLOGY_FILES_H_
