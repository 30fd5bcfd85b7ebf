// cells.bin: what an opening would otherwise derive from every record of
// the members it loads (core/loaded_cells.h), saved by the compaction or
// checkpoint that writes the generation: per collection, its members' key
// flags and key-list entries and the typed value columns held at that
// point, cells in member order (tombstones left out). It is derived: the
// opening takes it only when it belongs to the generation it loads (the
// tag of base_tag, and the manifest listing these very bytes) and its
// member counts are those loaded, and reads the records otherwise.
//
// Layout (integers little-endian; n: a collection's member count):
//   "VLCELLS1", u32 version 1, u32 0
//   u32 length + the base tag
//   u64 collections; per collection:
//     u64 collection id, u64 n, u8 key list settled
//     ceil(n / 8) bytes: bit i set when member i's _key is its key's part
//     u64 odd members; per: u64 member index, u8 has a _key string,
//         [u32 length + bytes]
//     u32 refused fields; per: u32 length + bytes
//     u32 columns; per: u32 length + field, n kind bytes, n f64, n u64,
//         u32 dictionary size; per string (in code order): u32 length + bytes
//   u32 CRC-32 of every byte before it
#ifndef VELKORA_CORE_SAVED_CELLS_H_
#define VELKORA_CORE_SAVED_CELLS_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/core_db.h"
#include "engine/manifest.h"
#include "storage/dir_stamp.h"

namespace velkora::core {

inline constexpr std::string_view kCellsFile = "cells.bin";

// What ties a saved structure to the generation it was written with: the
// directory's identity and the generation (dir_stamp.h), and the checksums
// of the node and member files it describes.
std::string base_tag(const storage::DirStamp& stamp, uint32_t nodes_crc, uint32_t collections_crc);
// The tag of the generation `stamp` (the directory's, as its opening found
// it) whose files `manifest` lists; empty without a stamp or without
// topology files listed.
std::string base_tag(const std::optional<storage::DirStamp>& stamp, const engine::Manifest& manifest);

// Whether the file for the state of `db` would leave the next opening, or
// its first queries, to read records: a collection with members but no
// column (none made, none refused) while the cache may hold columns, or a
// column with cells not read yet.
bool cells_missing(const CoreDB& db);

// Reads from their records the cells of the columns that are not read yet,
// as a query would before it scans them.
void complete_cells(const CoreDB& db);

// How many bytes open the file written with `tag`, the tag last among
// them (its other bytes do not depend on it).
size_t saved_cells_head_len(std::string_view tag);

// Hands the file's bytes for the state of `db` to `sink` in parts of about
// a MiB, so that the whole file is never held; the first failing status of
// `sink` is returned. With `make_in`, a collection whose cells were never
// read (no column, none refused) gets the columns a fill from its records
// would make, made one at a time through a scratch file without a name in
// that directory and dropped once written: one column is held at a time
// (a file system without unnamed files leaves them unread).
// Needs exclusive use of `db` then.
Status write_saved_cells(const CoreDB& db, std::string_view tag,
                         const std::function<Status(std::string_view)>& sink,
                         const std::filesystem::path* make_in = nullptr);

// Loads a saved file into `db`, whose members were just loaded from the
// topology files of the generation `tag` names (no cells, key lists
// unsettled). False, with `db` unchanged, when the bytes do not read, are
// of another tag, their member counts differ from the loaded ones, or a
// collection has neither columns nor refused fields (its records are read
// instead, which make them).
bool load_saved_cells(CoreDB& db, std::string_view bytes, std::string_view tag);

}  // namespace velkora::core

#endif  // VELKORA_CORE_SAVED_CELLS_H_
