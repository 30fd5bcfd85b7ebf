// The graph's JSON form, as snapshots carry it, and the soundness check of
// a form from outside.
#include <charconv>
#include <cmath>
#include <limits>

#include "util/json.h"
#include "vector/hnsw_form.h"

namespace velkora::vector {

namespace internal {

void write_u64(uint64_t v, std::string* out) {
  // The longest uint64, 18446744073709551615, has 20 digits, so 24 bytes hold every value and the
  // error code of to_chars needs no look. to_chars writes no terminating zero, hence the append up
  // to res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, res.ptr);
}

// Leaves the nodes object open. The caller appends its members, separated by commas, and must then
// call write_form_tail, which closes both that object and the outer one.
void write_form_head(uint64_t m, uint64_t m_max0, double level_mult, std::string* out) {
  out->append("{\"m\":");
  write_u64(m, out);
  out->append(",\"m_max0\":");
  write_u64(m_max0, out);
  out->append(",\"level_mult\":");
  json::write_f64(level_mult, out);
  out->append(",\"nodes\":{");
}

// The entry point goes out as [id,layer], say [7,2], or as null when there is none.
void write_form_tail(const std::optional<std::pair<uint64_t, uint64_t>>& entry_point, std::string* out) {
  out->append("},\"entry_point\":");
  if (entry_point) {
    out->push_back('[');
    write_u64(entry_point->first, out);
    out->push_back(',');
    write_u64(entry_point->second, out);
    out->push_back(']');
  } else {
    out->append("null");
  }
  out->push_back('}');
}

}  // namespace internal

namespace {

using internal::write_u64;

void write_ids(const std::vector<uint64_t>& ids, std::string* out) {
  out->push_back('[');
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out->push_back(',');
    write_u64(ids[i], out);
  }
  out->push_back(']');
}

// Order and repeats are kept as they stand in the text, and [] gives an empty list. An error drops
// the ids read so far.
json::JResult<std::vector<uint64_t>> read_ids(json::Cursor& c) {
  std::vector<uint64_t> ids;
  VK_RETURN_IF_ERROR(c.begin_array());
  for (;;) {
    VK_ASSIGN_OR_RETURN(bool more, c.next_element());
    if (!more) break;
    VK_ASSIGN_OR_RETURN(uint64_t id, c.read_u64());
    ids.push_back(id);
  }
  return ids;
}

// A node id as the decimal text of an object key: digits only.
std::optional<uint64_t> parse_id(std::string_view key) {
  uint64_t v = 0;
  if (key.empty()) return std::nullopt;
  // For an unsigned value from_chars takes no sign and no leading space, and reports a number past
  // 64 bits in res.ec. It stops quietly at the first other character, so the end pointer has to be
  // compared: "12x" parses as 12 but ends one short. Leading zeros pass, so "007" and "7" name the
  // same node.
  auto res = std::from_chars(key.data(), key.data() + key.size(), v);
  if (res.ec != std::errc() || res.ptr != key.data() + key.size()) return std::nullopt;
  return v;
}

// Each member's value is an array of id lists whose position is the layer, layer 0 first. Nodes go
// into the map as they are read, so after an error it holds those before the bad one.
json::JStatus read_nodes(json::Cursor& c, HnswForm::NodeMap* nodes) {
  VK_RETURN_IF_ERROR(c.begin_object());
  for (;;) {
    VK_ASSIGN_OR_RETURN(std::optional<std::string> key, c.next_key());
    if (!key) break;
    const std::optional<uint64_t> id = parse_id(*key);
    if (!id) return c.error("invalid node id `" + *key + "`, expected an unsigned decimal integer");
    HnswForm::Layers layers;
    VK_RETURN_IF_ERROR(c.begin_array());
    for (;;) {
      VK_ASSIGN_OR_RETURN(bool more, c.next_element());
      if (!more) break;
      VK_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, read_ids(c));
      layers.push_back(std::move(ids));
    }
    // A repeated key leaves the later member.
    nodes->insert_or_assign(*id, std::move(layers));
  }
  return {};
}

json::JStatus read_entry_point(json::Cursor& c, std::optional<std::pair<uint64_t, uint64_t>>* ep) {
  VK_ASSIGN_OR_RETURN(bool null, c.read_null());
  if (null) {
    ep->reset();
    return {};
  }
  VK_RETURN_IF_ERROR(c.begin_array("a tuple of size 2"));
  // Both numbers are read before the pair is set, so an error on the way leaves *ep as it was. For
  // [7] the second round finds no element and reports length 1.
  uint64_t v[2];
  for (size_t i = 0; i < 2; ++i) {
    VK_ASSIGN_OR_RETURN(bool more, c.next_element());
    if (!more) return c.error("invalid length " + std::to_string(i) + ", expected a tuple of size 2");
    VK_ASSIGN_OR_RETURN(v[i], c.read_u64());
  }
  VK_RETURN_IF_ERROR(c.end_array());
  ep->emplace(v[0], v[1]);
  return {};
}

}  // namespace

// Appends to *out without clearing it, so the form can be written into a larger text. A node 5
// linked to 6 on layer 0 and to none on layer 1 becomes "5":[[6],[]], which keeps the empty layer
// and so the node's height.
void HnswForm::write_json(std::string* out) const {
  internal::write_form_head(m, m_max0, level_mult, out);
  bool first = true;
  for (const auto& [id, layers] : nodes) {
    if (!first) out->push_back(',');
    first = false;
    out->push_back('"');
    write_u64(id, out);
    out->append("\":[");
    for (size_t l = 0; l < layers.size(); ++l) {
      if (l > 0) out->push_back(',');
      write_ids(layers[l], out);
    }
    out->push_back(']');
  }
  internal::write_form_tail(entry_point, out);
}

std::string HnswForm::to_json() const {
  std::string out;
  write_json(&out);
  return out;
}

// Reads one object and leaves the cursor behind it, so a form can sit inside a larger document.
// Only the shape is checked here: whether the values make a sound graph is asked separately
// through defect().
json::JResult<HnswForm> HnswForm::read_json(json::Cursor& c) {
  HnswForm g;
  // The readers fill g by reference while read_record runs. An error returns before g does, so no
  // caller gets a half-read form.
  const json::FieldReader fields[] = {
      {"m", [&g](json::Cursor& c) -> json::JStatus { VK_ASSIGN_OR_RETURN(g.m, c.read_u64()); return {}; }},
      {"m_max0",
       [&g](json::Cursor& c) -> json::JStatus { VK_ASSIGN_OR_RETURN(g.m_max0, c.read_u64()); return {}; }},
      {"level_mult",
       [&g](json::Cursor& c) -> json::JStatus { VK_ASSIGN_OR_RETURN(g.level_mult, c.read_f64()); return {}; }},
      {"nodes", [&g](json::Cursor& c) { return read_nodes(c, &g.nodes); }},
      {"entry_point", [&g](json::Cursor& c) { return read_entry_point(c, &g.entry_point); }, false, true},
  };
  VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct HnswGraph"));
  return g;
}

// The text must hold the form alone, which finish() checks once the object is read.
json::JResult<HnswForm> HnswForm::from_json(std::string_view text) {
  json::Cursor c(text);
  VK_ASSIGN_OR_RETURN(HnswForm g, read_json(c));
  VK_RETURN_IF_ERROR(c.finish());
  return g;
}

// Returns the first defect found, or nullopt for a sound form. The ids inside the lists are not
// looked up among the nodes.
std::optional<std::string> HnswForm::defect() const {
  if (m < 2) return "m below 2";
  if (m > kMaxHnswM) return "m above " + std::to_string(kMaxHnswM);
  // The bounds on m are tested before this, because 2 * m wraps for a huge m: by this test alone m
  // = 2^63 with m_max0 = 0 would pass.
  if (m_max0 != 2 * m) return "m_max0 is not 2m";
  if (!std::isfinite(level_mult) || !(level_mult > 0.0)) return "level_mult is not finite and positive";
  for (const auto& [id, layers] : nodes) {
    // Layers count from 0, so a node whose top layer is kMaxHnswLevel has one list more than that
    // number.
    if (layers.size() > kMaxHnswLevel + 1) return "node " + std::to_string(id) + " has too many layers";
    for (size_t l = 0; l < layers.size(); ++l) {
      // Layer 0 may hold twice the links of the others: with m = 16, 32 there and 16 on each layer
      // above.
      if (layers[l].size() > (l == 0 ? m_max0 : m)) {
        return "node " + std::to_string(id) + " has too many links on layer " + std::to_string(l);
      }
    }
  }
  if (!entry_point) {
    if (!nodes.empty()) return "nodes without an entry point";
    return std::nullopt;
  }
  auto ep = nodes.find(entry_point->first);
  if (ep == nodes.end()) return "entry point names no node";
  // The layer is an index into the node's lists: with two lists 0 and 1 are valid and 2 is not. A
  // node without lists can therefore never be the entry point.
  if (entry_point->second >= ep->second.size()) return "entry point layer beyond its node's lists";
  return std::nullopt;
}

}  // namespace velkora::vector
