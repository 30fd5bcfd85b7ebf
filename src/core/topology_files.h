// The nine topology files of a directory database: their names in writing
// order and the images of the current graph.
#ifndef VELKORA_CORE_TOPOLOGY_FILES_H_
#define VELKORA_CORE_TOPOLOGY_FILES_H_

#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "storage/mmap_view.h"
#include "storage/topology.h"

namespace velkora::core {

inline constexpr std::array<const char*, 9> kTopologyFileNames = {
    "nodes.bin", "adj_fwd.bin", "adj_rev.bin",  "idx.bin",        "slugs.bin",
    "dict.bin",  "spatial.bin", "edgemeta.bin", "collections.bin"};

// The images of every node and of every edge whose two endpoints exist.
// Nodes are sorted by id; an edge type without a recorded name is named by
// its id in 16 lowercase hexadecimal digits. Edge metadata that is not an
// object is carried as it is.
Result<storage::TopologyBlob> topology_of(const CoreDB& db);

// The same images, handed to `sink` as they are made (storage::build_into).
// `locs`, when not empty, holds per position of the node map the payload
// location that replaces the node's own.
Status write_topology_images(const CoreDB& db, std::span<const storage::PayloadLoc> locs, storage::ImageSink sink);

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

// The same nine files mapped, not read: their bytes in file order (an
// empty view for a missing optional one), valid while this lives.
struct TopologyImages {
  std::array<std::string_view, 9> images;
  std::vector<storage::WholeFile> files;
};
Result<TopologyImages> map_topology_files(const std::filesystem::path& dir);

}  // namespace velkora::core

#endif  // VELKORA_CORE_TOPOLOGY_FILES_H_
