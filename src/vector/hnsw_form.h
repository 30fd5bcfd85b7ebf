// The vector graph as plain data: node id -> lists of neighbour ids per
// layer, its capacities and its entry point. This is the form snapshots
// store (as JSON) and the form in which a graph from outside is checked
// before it is used; HnswGraph converts from and to it.
#ifndef VELKORA_VECTOR_HNSW_FORM_H_
#define VELKORA_VECTOR_HNSW_FORM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "util/json_cursor.h"

namespace velkora::vector {

// Drawn levels never exceed this, whatever multiplier a graph brings.
inline constexpr size_t kMaxHnswLevel = 64;
// The largest link capacity above layer 0. Every node's block reserves room
// for 2m links on layer 0, so m also sets the memory a node takes.
inline constexpr uint64_t kMaxHnswM = 1024;

struct HnswForm {
  // Element 0 is layer 0; a node drawn at level L holds L + 1 lists. Most
  // nodes hold layer 0 only, whose list then sits in the map's slot.
  using Layers = absl::InlinedVector<std::vector<uint64_t>, 1>;
  using NodeMap = absl::flat_hash_map<uint64_t, Layers>;

  uint64_t m = 2;       // link capacity above layer 0
  uint64_t m_max0 = 4;  // link capacity on layer 0
  double level_mult = 0.0;
  NodeMap nodes;
  std::optional<std::pair<uint64_t, uint64_t>> entry_point;  // (node id, top layer)

  // The first defect that makes a graph from outside (a snapshot) unfit to
  // use, or none: m below 2 or above kMaxHnswM, m_max0 other than 2m, a
  // level multiplier that is not finite and positive, a node with more than
  // kMaxHnswLevel + 1 lists or a list longer than its layer's capacity, an
  // entry point that names no node or a layer the node lacks, or nodes
  // without an entry point.
  std::optional<std::string> defect() const;

  // The JSON form: {"m":..,"m_max0":..,"level_mult":..,"nodes":{"<id>":
  // [[ids of layer 0],[layer 1],..],..},"entry_point":null|[id,top]},
  // compact, nodes in map order.
  void write_json(std::string* out) const;
  std::string to_json() const;

  // Reads the JSON form: an object (members in any order, unknown ones
  // skipped, "entry_point" optional) or the five values as an array.
  // Checks the types only; see defect().
  static json::JResult<HnswForm> read_json(json::Cursor& c);
  static json::JResult<HnswForm> from_json(std::string_view text);
};

namespace internal {
// The JSON text of the members "m" to "nodes" and "entry_point", shared by
// the form and the graph's writer.
void write_u64(uint64_t v, std::string* out);
void write_form_head(uint64_t m, uint64_t m_max0, double level_mult, std::string* out);
void write_form_tail(const std::optional<std::pair<uint64_t, uint64_t>>& entry_point, std::string* out);
}  // namespace internal

}  // namespace velkora::vector

#endif  // VELKORA_VECTOR_HNSW_FORM_H_
