#include "core/topology_files.h"

#include <algorithm>
#include <cstdio>

#include "core/index_upkeep.h"
#include "util/coding.h"
#include "util/seahash.h"
#include "util/utf8.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;

// A damaged image: the file's name, then what the codec found ("topology: "
// dropped, the file names it).
Error topology_damage(std::string_view file, const Error& e) {
  std::string_view what = e.message;
  if (what.starts_with("topology: ")) what.remove_prefix(10);
  return Error::invalid_data(std::string(file) + ": " + std::string(what));
}

// An optional image that is present must have its header and a table no
// longer than the image: `extra` table entries besides `count` records of
// `record_len` bytes.
Status check_optional_image(std::string_view image, std::string_view magic, uint64_t record_len, uint64_t extra) {
  if (image.empty()) return {};
  VK_RETURN_IF_ERROR(storage::check_header(image, magic));
  if (image.size() < storage::kTableStart) return {};
  const uint64_t count = load_u64(image.data() + storage::kHeaderSize);
  const uint64_t room = (image.size() - storage::kTableStart) / record_len;
  if (count > 0 && (room < extra || count > room - extra)) {
    return Error::invalid_data("holds fewer entries than its count");
  }
  return {};
}

}  // namespace

std::string edge_type_hex_name(uint64_t type_id) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(type_id));
  return std::string(buf, 16);
}

Result<storage::TopologyBlob> topology_of(const CoreDB& db,
                                          const absl::flat_hash_map<NodeId, storage::PayloadLoc>* moved) {
  std::vector<storage::TopoNode> nodes;
  nodes.reserve(db.nodes.size());
  for (const auto& [id, n] : db.nodes) {
    storage::TopoNode t;
    t.id = id;
    t.slug = n.slug;
    t.collection = std::string(n.collection());
    t.payload_offset = n.payload_offset;
    t.payload_len = n.payload_len;
    if (moved) {
      if (auto it = moved->find(id); it != moved->end()) {
        t.payload_offset = it->second.offset;
        t.payload_len = it->second.length;
      }
    }
    if (n.spatial_meta) t.spatial_meta = *n.spatial_meta;
    nodes.push_back(std::move(t));
  }
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

  std::vector<storage::TopoEdge> edges;
  const auto& type_names = db.edge_store.type_names();
  for (const auto& [from, list] : db.edge_store.fwd()) {
    if (!db.nodes.contains(from)) continue;
    for (const storage::AdjEntry& e : list) {
      if (!db.nodes.contains(e.neighbour)) continue;
      storage::TopoEdge t;
      t.from = from;
      t.to = e.neighbour;
      auto name = type_names.find(e.type_id);
      t.edge_type = name == type_names.end() ? edge_type_hex_name(e.type_id) : name->second;
      std::optional<json::Value> raw = db.edge_meta(e);
      if (raw && !raw->is_object()) {
        t.meta = json::to_string(*raw);
      } else if (auto attrs = db.edge_all_attrs(e)) {
        t.meta = json::to_string(*attrs);
      }
      edges.push_back(std::move(t));
    }
  }
  return storage::build(nodes, edges);
}

std::array<const std::string*, 9> topology_images(const storage::TopologyBlob& b) {
  return {&b.nodes, &b.adj_fwd, &b.adj_rev, &b.idx, &b.slugs, &b.dict, &b.spatial, &b.edgemeta, &b.collections};
}

std::array<std::string*, 9> topology_images(storage::TopologyBlob& b) {
  return {&b.nodes, &b.adj_fwd, &b.adj_rev, &b.idx, &b.slugs, &b.dict, &b.spatial, &b.edgemeta, &b.collections};
}

Result<storage::TopologyBlob> read_topology_files(const fs::path& dir) {
  storage::TopologyBlob blob;
  const auto slots = topology_images(blob);
  for (size_t i = 0; i < slots.size(); ++i) {
    const fs::path path = dir / kTopologyFileNames[i];
    auto bytes = storage::read_whole_file(path.string());
    if (bytes.ok()) {
      *slots[i] = std::move(bytes).value();
      continue;
    }
    Error e = std::move(bytes).error();
    if (i >= 6 && e.kind == ErrorKind::kNotFound) continue;
    if (e.kind != ErrorKind::kInvalidData) e.message = "reading " + path.string() + ": " + e.message;
    return e;
  }
  return blob;
}

Status CoreDB::write_topology_files(const fs::path& dir) {
  VK_ASSIGN_OR_RETURN(storage::TopologyBlob blob, topology_of(*this));
  const auto images = topology_images(blob);
  for (size_t i = 0; i < images.size(); ++i) {
    VK_RETURN_IF_ERROR(write_atomic(dir, kTopologyFileNames[i], *images[i]));
  }
  return {};
}

Status CoreDB::load_topology_files(const fs::path& dir) {
  VK_ASSIGN_OR_RETURN(storage::TopologyBlob blob, read_topology_files(dir));
  return load_topology_blob(blob);
}

Status CoreDB::load_topology_blob(const storage::TopologyBlob& blob) {
  VK_ASSIGN_OR_RETURN(storage::TopologyView view, storage::TopologyView::from_slices(
                                                      blob.nodes, blob.adj_fwd, blob.adj_rev, blob.idx,
                                                      blob.slugs, blob.dict));
  const uint64_t n = view.node_count();
  const std::string_view spatial = blob.spatial;
  const std::string_view edgemeta = blob.edgemeta;
  if (Status st = check_optional_image(spatial, storage::kSpatialMagic, storage::kSpatialRecordSize, 0); !st.ok()) {
    return topology_damage("spatial.bin", st.error());
  }
  if (Status st = check_optional_image(edgemeta, storage::kEdgeMetaMagic, 8, 1); !st.ok()) {
    return topology_damage("edgemeta.bin", st.error());
  }
  const uint64_t spatial_count = spatial.size() >= 24 ? load_u64(spatial.data() + 16) : 0;
  const uint64_t meta_count = edgemeta.size() >= 24 ? load_u64(edgemeta.data() + 16) : 0;

  // Each key is read once; the position's entry stays empty when it has none.
  std::vector<std::optional<std::string_view>> keys(n);
  for (uint64_t p = 0; p < n; ++p) {
    auto k = storage::slug_in(blob.slugs, n, p);
    if (!k.ok()) return topology_damage("slugs.bin", k.error());
    keys[p] = *k;
  }
  auto key_at = [&](uint64_t p) { return keys[p]; };

  // Per collection index: the interned name, its id and the members found.
  const std::vector<std::string>& coll_table = view.collection_names();
  std::vector<const std::string*> interned(coll_table.size(), nullptr);
  std::vector<std::vector<NodeId>> members(coll_table.size());

  nodes.reserve(nodes.size() + n);
  for (uint64_t p = 0; p < n; ++p) {
    const std::optional<std::string_view> key = keys[p];
    std::optional<storage::NodeRecord> rec = view.node_record(p);
    if (!key || !rec) continue;
    const NodeId id = seahash(*key);
    NodeData data;
    if (rec->coll_idx != storage::kNoIndex && rec->coll_idx < coll_table.size() && !coll_table[rec->coll_idx].empty()) {
      const std::string*& name = interned[rec->coll_idx];
      if (name == nullptr) name = intern_collection(coll_table[rec->coll_idx]);
      data.coll = name;
      members[rec->coll_idx].push_back(id);
    }
    if (spatial.size() >= 24 && rec->spatial_idx != storage::kNoIndex) {
      const uint64_t at = 24 + 48 * uint64_t{rec->spatial_idx};
      if (rec->spatial_idx < spatial_count && at + 48 <= spatial.size()) {
        const char* q = spatial.data() + at;
        auto meta = std::make_unique<geo::SpatialMeta>();
        meta->centroid_lat = load_fixed<double>(q);
        meta->centroid_lon = load_fixed<double>(q + 8);
        meta->bbox_min_lat = load_fixed<double>(q + 16);
        meta->bbox_min_lon = load_fixed<double>(q + 24);
        meta->bbox_max_lat = load_fixed<double>(q + 32);
        meta->bbox_max_lon = load_fixed<double>(q + 40);
        data.spatial_meta = std::move(meta);
      }
    } else if (spatial.empty()) {
      if (auto value = payload_store.get(rec->payload_offset, rec->payload_len)) {
        data.spatial_meta = extract_spatial_meta(*value);
      }
    }
    data.slug = std::string(*key);
    data.payload_offset = rec->payload_offset;
    data.payload_len = rec->payload_len;
    nodes.insert_or_assign(id, std::move(data));
  }
  for (size_t c = 0; c < members.size(); ++c) {
    if (members[c].empty()) continue;
    const uint64_t coll_id = seahash(coll_table[c]);
    MemberList& list = coll_members[coll_id];
    for (NodeId id : members[c]) member_moved(id, list.push_back(id));
    coll_names.try_emplace(coll_id, coll_table[c]);
  }

  std::vector<storage::EdgeRec> recs;
  for (uint64_t p = 0; p < n; ++p) {
    std::optional<std::string_view> from = key_at(p);
    if (!from) continue;
    if (Status st = storage::TopologyView::edges_of(blob.adj_fwd, p, n, &recs); !st.ok()) {
      return topology_damage("adj_fwd.bin", st.error());
    }
    for (const storage::EdgeRec& r : recs) {
      if (r.target >= n) continue;
      std::optional<std::string_view> to = key_at(r.target);
      if (!to || r.type_idx >= view.edge_type_names().size()) continue;
      const std::string& type = view.edge_type_names()[r.type_idx];
      std::optional<std::string_view> text;
      if (edgemeta.size() >= 24 && r.meta_idx != storage::kNoIndex && r.meta_idx < meta_count) {
        const uint64_t at = 24 + 8 * uint64_t{r.meta_idx};
        if (at + 16 <= edgemeta.size()) {
          const uint64_t start = load_u64(edgemeta.data() + at);
          const uint64_t end = load_u64(edgemeta.data() + at + 8);
          if (start > end || end > edgemeta.size()) {
            return Error::invalid_data("edgemeta.bin: entry " + std::to_string(r.meta_idx) + " lies outside the file");
          }
          std::string_view bytes = edgemeta.substr(start, end - start);
          if (utf8_valid(bytes)) text = bytes;
        }
      }
      if (text) {
        (void)link_meta_raw(*from, *to, type, *text);
      } else {
        edge_store.link(seahash(*from), seahash(*to), seahash(type), type);
      }
    }
  }
  return {};
}

}  // namespace velkora::core
