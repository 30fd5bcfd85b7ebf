// Byte layouts of the topology files. All integers little-endian, no
// alignment padding; every offset table holds absolute offsets from the start
// of its image.
//
// Header of every image (16 bytes):
//   magic[8] (ASCII name, zero-filled) | u32 version (2) | u32 reserved (0)
//
// nodes.bin        u64 N | N records of 32 bytes (version 2):
//                    u64 id | u64 payload offset | u32 payload len |
//                    u32 collection idx | u32 spatial idx | 4 zero bytes
//                  versions 0 and 1 (read only): 24-byte records without id:
//                    u64 payload offset | u32 len | u32 coll | u32 spatial | 4 unread
// adj_fwd.bin,     u64 K | u64 data start (40 + 8K) | K + 1 u64 offsets | blocks
// adj_rev.bin      block: LEB128 k | ceil(k/4) control | deltas | k u32 types | k u32 metas
//                  (K = N plus the edge ends without a node, whose blocks
//                  follow the nodes'; entries in the order the edges came,
//                  so deltas may wrap around)
// idx.bin          u64 N | N pairs (u64 id, u64 position), ascending id
// slugs.bin        u64 K | K + 1 u64 offsets | keys (UTF-8), concatenated
// dict.bin         two tables: u32 count | count x (u16 len | bytes);
//                  collection names, then edge-type names
// spatial.bin      u64 S | S records of six f64 (geo::SpatialMeta field order)
// edgemeta.bin     u64 M | M + 1 u64 offsets | texts, concatenated
// collections.bin  u64 C | C + 1 u64 offsets | member blocks:
//                  LEB128 k | ceil(k/4) control | deltas of the positions in
//                  member order (ascending in files of earlier builds)
#ifndef VELKORA_STORAGE_TOPOLOGY_FORMAT_H_
#define VELKORA_STORAGE_TOPOLOGY_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velkora::storage {

inline constexpr std::string_view kNodesMagic{"VLNODE\0\0", 8};
inline constexpr std::string_view kAdjFwdMagic{"VLADJF\0\0", 8};
inline constexpr std::string_view kAdjRevMagic{"VLADJR\0\0", 8};
inline constexpr std::string_view kIdxMagic{"VLIDX\0\0\0", 8};
inline constexpr std::string_view kSlugsMagic{"VLSLUG\0\0", 8};
inline constexpr std::string_view kDictMagic{"VLDICT\0\0", 8};
inline constexpr std::string_view kSpatialMagic{"VLSPAT\0\0", 8};
inline constexpr std::string_view kEdgeMetaMagic{"VLEMET\0\0", 8};
inline constexpr std::string_view kCollectionsMagic{"VLCOLL\0\0", 8};

// The version written; readers refuse anything newer.
inline constexpr uint32_t kTopologyVersion = 2;
inline constexpr size_t kHeaderSize = 16;

// Collection, spatial and meta index meaning "none".
inline constexpr uint32_t kNoIndex = 0xFFFFFFFF;
// Names carry u16 lengths.
inline constexpr size_t kMaxNameLen = 0xFFFF;

inline constexpr size_t kNodeRecordSize = 32;        // version 2
inline constexpr size_t kLegacyNodeRecordSize = 24;  // versions 0 and 1
inline constexpr size_t kSpatialRecordSize = 48;
inline constexpr size_t kIdxPairSize = 16;

// Where the offset tables start: behind the count, and in the adjacency
// images also behind the data-start field.
inline constexpr size_t kTableStart = 24;
inline constexpr size_t kAdjTableStart = 32;

}  // namespace velkora::storage

#endif  // VELKORA_STORAGE_TOPOLOGY_FORMAT_H_
