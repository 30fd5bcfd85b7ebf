// The snapshot record of a compacted database ("snapshot.json" after its
// 16-byte header, see snapshot_format.h) and its JSON form. Records are
// written compactly with their members in declaration order, optional
// members left out when absent; readers take any member order, skip unknown
// members, refuse repeats and missing required members, and accept the
// positional array form.
#ifndef VELKORA_CORE_SNAPSHOT_H_
#define VELKORA_CORE_SNAPSHOT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "core/field_key.h"
#include "engine/manifest.h"
#include "sql/schema.h"
#include "storage/dir_stamp.h"
#include "storage/spatial_meta.h"
#include "util/json.h"
#include "util/json_cursor.h"

namespace velkora::vector {
class HnswGraph;
}  // namespace velkora::vector

namespace velkora::core {

// A node by key, with its payload inline or its location in payloads.bin.
struct SnapNode {
  std::string slug;
  std::optional<json::Value> payload;
  std::optional<uint64_t> payload_offset;
  std::optional<uint32_t> payload_len;
  std::optional<std::string> collection;
  std::optional<geo::SpatialMeta> spatial_meta;
};

struct SnapEdge {
  std::string from;
  std::string to;
  std::string edge_type;
  std::optional<json::Value> meta;
};

struct SnapVector {
  std::string slug;
  std::string field;
  std::vector<float> data;
};

// The vector file of one field as the compaction wrote it: its records end
// at `len`; records behind that were appended since, from the log.
struct SnapVectorFile {
  std::string field;
  uint64_t len = 0;
  // "stamped": the file begins with a head naming the directory and
  // generation; its records follow it.
  bool stamped = false;
  // "dropped": ids whose records lie before `len` but which hold no vector
  // (removed since the file was last rewritten), in increasing order.
  std::vector<uint64_t> dropped;
};

// One HNSW graph. The graph is kept as its own JSON text, written and read
// as one value at its place in the record.
struct SnapHnsw {
  std::string field;
  uint32_t version = 0;
  uint64_t m = 16;
  uint64_t ef_construction = 200;
  std::string graph;
  // When set, the graph is written from this live index instead of `graph`
  // (no text of it made beforehand); it must outlive the writing.
  const vector::HnswGraph* live = nullptr;
};

// One field B-tree index, entries in ascending key order.
struct SnapBtree {
  uint64_t collection_hash = 0;
  std::string field;
  std::vector<std::pair<FieldKey, std::vector<uint64_t>>> entries;
  // When set, the entries are written from this live index instead of
  // `entries` (no copy of them made beforehand); it must outlive the writing.
  const BTree* live = nullptr;
};

struct Snapshot {
  uint32_t version = 3;
  bool is_disk_backed = false;
  bool has_vector_files = false;
  bool topology_in_files = false;
  std::vector<SnapNode> nodes;
  std::vector<SnapEdge> edges;
  std::optional<std::vector<sql::TableSchema>> schemas;
  std::optional<std::vector<SnapVector>> vectors;
  std::optional<std::vector<SnapHnsw>> hnsw_indexes;
  std::optional<std::vector<SnapBtree>> btree_indexes;
  // With has_vector_files: every field's vector file. Left out by earlier
  // builds, whose readers skip it.
  std::optional<std::vector<SnapVectorFile>> vector_files;
  // The length of payloads.bin at the state the snapshot holds: records
  // behind it were appended since, from the log. Left out by earlier
  // builds (their records end where the last located one ends).
  std::optional<uint64_t> payloads_len;
  // "identity" (hex) and "generation": the directory and generation the
  // snapshot belongs to. Left out for a directory without identity; earlier
  // builds skip them.
  std::optional<storage::DirStamp> stamp;
  // "files": the files the state is read from besides the snapshot, as the
  // manifest lists them (the topology files, cells.bin, payloads.bin and
  // the vector files up to the lengths named, payloads.crc), so that a
  // directory without its manifest holds them to the snapshot. Left out by
  // earlier builds, whose readers skip it.
  std::optional<std::vector<engine::Segment>> files;
};

void write_snap_node(const SnapNode& n, std::string* out);
void write_snap_edge(const SnapEdge& e, std::string* out);
void write_snap_vector(const SnapVector& v, std::string* out);
void write_snap_hnsw(const SnapHnsw& h, std::string* out);
void write_snap_btree(const SnapBtree& b, std::string* out);
void write_snap_vector_file(const SnapVectorFile& f, std::string* out);
// The whole record as compact JSON. Vector components that are not finite
// have no JSON form: the writer refuses them (invalid data) so that every
// written snapshot reads back.
Result<std::string> snapshot_to_json(const Snapshot& s);

json::JResult<SnapNode> read_snap_node(json::Cursor& c);
json::JResult<SnapEdge> read_snap_edge(json::Cursor& c);
json::JResult<SnapVector> read_snap_vector(json::Cursor& c);
json::JResult<SnapHnsw> read_snap_hnsw(json::Cursor& c);
json::JResult<SnapBtree> read_snap_btree(json::Cursor& c);
json::JResult<SnapVectorFile> read_snap_vector_file(json::Cursor& c);
// The record at the cursor; then only white space may follow.
json::JResult<Snapshot> snapshot_from_json(std::string_view text);

// The file: header for version 3, then the record.
Result<std::string> snapshot_file_bytes(const Snapshot& s);
// The same bytes handed to `pass` in pieces of about a megabyte, so that a
// large record is never held whole. Once `pass` fails nothing more is
// handed to it, and its failure is returned.
Status write_snapshot_file(const Snapshot& s, absl::FunctionRef<Status(std::string_view piece)> pass);

// The record of a snapshot file. Errors (invalid data): a header or record
// version above the supported one (the newer-format text), and a record
// that does not read ("parsing snapshot: " and the JSON error): a directory
// whose log was folded into an unreadable snapshot must not open without it.
Result<Snapshot> read_snapshot_file(std::string_view bytes);

}  // namespace velkora::core

#endif  // VELKORA_CORE_SNAPSHOT_H_
