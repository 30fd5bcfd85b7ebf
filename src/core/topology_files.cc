#include "core/topology_files.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <tuple>
#include <utility>

#include "core/index_upkeep.h"
#include "storage/edge_order.h"
#include "util/coding.h"
#include "util/mapped_allocator.h"
#include "util/seahash.h"
#include "util/utf8.h"
#include "util/interrupt.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;

// How many positions ahead the topology images load a node.
constexpr size_t kTopoAhead = 16;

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

Status write_topology_images(const CoreDB& db, std::span<const storage::PayloadLoc> locs, storage::ImageSink sink) {
  // The node map's positions in ascending id order; a map loaded from the
  // topology files is in that order already.
  const size_t n = db.nodes.size();
  const NodeMap::Entry* const entries = db.nodes.begin();
  MappedVector<uint32_t> order;
  // Ids are hashes, spread evenly: positions placed in buckets by their
  // ids' top bits, each bucket (a few positions) then sorted by id (the ids
  // of a map differ), the nodes of the buckets ahead loaded early. The
  // buckets are counted in the same pass that finds whether the ids ascend.
  // Four bytes a node: a checkpoint's child makes this too.
  const int bits = std::max(1, static_cast<int>(std::bit_width(n)) - 2);
  auto bucket = [bits](uint64_t id) { return static_cast<size_t>(id >> (64 - bits)); };
  MappedVector<uint32_t> next((size_t{1} << bits) + 1, 0);
  bool ascending = true;
  // A member's rank is its slot, unless a slot lies past what the record
  // holds: then each member's place in its collection.
  bool far = false;
  uint64_t prev = 0;
  for (size_t p = 0; p < n; ++p) {
    if (interrupt::poll(2)) return interrupt::error();
    const uint64_t id = entries[p].first;
    ascending = ascending && (p == 0 || prev < id);
    far = far || (entries[p].second.coll != nullptr && entries[p].second.member_slot == NodeData::kFarSlot);
    ++next[bucket(id) + 1];
    prev = id;
  }
  if (!ascending) {
    for (size_t b = 1; b < next.size(); ++b) next[b] += next[b - 1];
    order.resize(n);
    for (size_t p = 0; p < n; ++p) {
      if (interrupt::poll(2)) return interrupt::error();
      order[next[bucket(entries[p].first)]++] = static_cast<uint32_t>(p);
    }
    auto by_id = [entries](uint32_t a, uint32_t b) { return entries[a].first < entries[b].first; };
    uint32_t begin = 0;
    for (size_t b = 0; b + 1 < next.size(); ++b) {
      const uint32_t end = next[b];
      if (interrupt::poll(2)) return interrupt::error();
      for (uint32_t i = begin; i < end && i + kTopoAhead < n; ++i) __builtin_prefetch(&entries[order[i + kTopoAhead]]);
      if (end - begin > 1) std::sort(order.begin() + begin, order.begin() + end, by_id);
      begin = end;
    }
  }
  std::exchange(next, {});
  absl::flat_hash_map<NodeId, uint64_t> rank;
  if (far) {
    rank.reserve(n);
    for (const auto& [coll, members] : db.coll_members) {
      uint64_t r = 0;
      for (NodeId id : members) rank.try_emplace(id, r++);
    }
  }
  auto node_at = [&](size_t i) {
    // The images read the nodes position by position: a node out of map
    // order is loaded a few positions ahead.
    if (!order.empty() && i + kTopoAhead < n) {
      const uint32_t ahead = order[i + kTopoAhead];
      db.nodes.prefetch_record(ahead);
      if (!locs.empty()) __builtin_prefetch(locs.data() + ahead);
    }
    const size_t p = order.empty() ? i : order[i];
    const NodeMap::Entry& e = entries[p];
    const NodeData& d = e.second;
    storage::TopoNodeView v{e.first, d.slug, d.collection(), d.payload_offset, d.payload_len, d.spatial_meta.get(),
                            d.member_slot};
    if (!locs.empty()) {
      v.payload_offset = locs[p].offset;
      v.payload_len = locs[p].length;
    }
    if (far) {
      auto r = rank.find(e.first);
      v.member_rank = r == rank.end() ? 0 : r->second;
    }
    return v;
  };

  // Every id that owns a list, with its two lists, in the order of the
  // positions the images give them: the nodes by id, then the ends without
  // a node by id (stored by key, behind the nodes), then ids neither names.
  const storage::AdjMap& fwd = db.edge_store.fwd();
  const storage::AdjMap& rev = db.edge_store.rev();
  struct Owner {
    uint64_t rank;  // 0: a node, 1: an end, 2: neither
    uint64_t id;
    std::span<const storage::AdjEntry> out;
    std::span<const storage::AdjEntry> in;
  };
  std::vector<Owner> owners;
  std::vector<storage::TopoEnd> ends;
  auto list_in = [](const storage::AdjMap& map, uint64_t id) -> std::span<const storage::AdjEntry> {
    auto it = map.find(id);
    if (it == map.end()) return {};
    return it->second.entries();
  };
  auto add_owner = [&](uint64_t id, std::span<const storage::AdjEntry> out, std::span<const storage::AdjEntry> in) {
    uint64_t rank = 0;
    if (!db.nodes.contains(id)) {
      rank = 2;
      if (auto key = db.edge_end_keys.find(id); key != db.edge_end_keys.end()) {
        ends.push_back({id, key->second});
        rank = 1;
      }
    }
    owners.push_back({rank, id, out, in});
  };
  for (const auto& [id, list] : fwd) {
    if (interrupt::poll(2)) return interrupt::error();
    if (!list.empty()) add_owner(id, list.entries(), list_in(rev, id));
  }
  for (const auto& [id, list] : rev) {
    if (interrupt::poll(2)) return interrupt::error();
    if (!list.empty() && list_in(fwd, id).empty()) add_owner(id, {}, list.entries());
  }
  std::sort(owners.begin(), owners.end(),
            [](const Owner& a, const Owner& b) { return std::tie(a.rank, a.id) < std::tie(b.rank, b.id); });
  std::sort(ends.begin(), ends.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

  const auto& type_names = db.edge_store.type_names();
  const size_t metas = db.edge_store.meta_count();
  auto id_of = [&](size_t o) { return owners[o].id; };
  // The lists are read in owner order: the ones a few owners ahead are
  // loaded meanwhile.
  constexpr size_t kListAhead = 8;
  auto list_of = [&](size_t o, bool outgoing, std::vector<storage::ListedEdge>* out) {
    if (o + kListAhead < owners.size()) {
      const std::span<const storage::AdjEntry> next = outgoing ? owners[o + kListAhead].out : owners[o + kListAhead].in;
      __builtin_prefetch(next.data());
      __builtin_prefetch(next.data() + 2);
    }
    out->clear();
    for (const storage::AdjEntry& e : outgoing ? owners[o].out : owners[o].in) {
      out->push_back({e.neighbour, e.type_id, e.meta_idx < metas ? e.meta_idx : storage::kNoIndex});
    }
  };
  auto type_name = [&](uint64_t type_id) {
    auto known = type_names.find(type_id);
    return known == type_names.end() ? edge_type_hex_name(type_id) : known->second;
  };
  auto meta_text = [&](uint64_t type_id, uint32_t meta, std::string* out) {
    const std::optional<json::Value> value = db.edge_value(storage::AdjEntry{0, type_id, meta});
    if (!value) return false;
    json::write(*value, out);
    return true;
  };
  const storage::EdgeLists lists{owners.size(), id_of, list_of, type_name, metas, meta_text};
  return storage::build_into(n, node_at, lists, ends, sink);
}

Result<storage::TopologyBlob> topology_of(const CoreDB& db) {
  storage::TopologyBlob blob;
  VK_RETURN_IF_ERROR(write_topology_images(db, {}, [&](size_t image, std::string& piece, bool) -> Status {
    storage::append_image_piece(blob, image, piece);
    return {};
  }));
  return blob;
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

Result<TopologyImages> map_topology_files(const fs::path& dir) {
  TopologyImages out;
  out.files.reserve(kTopologyFileNames.size());
  for (size_t i = 0; i < kTopologyFileNames.size(); ++i) {
    const fs::path path = dir / kTopologyFileNames[i];
    auto file = storage::WholeFile::open(path.string());
    if (!file.ok()) {
      Error e = std::move(file).error();
      if (i >= 6 && e.kind == ErrorKind::kNotFound) continue;
      if (e.kind != ErrorKind::kInvalidData) e.message = "reading " + path.string() + ": " + e.message;
      return e;
    }
    out.files.push_back(std::move(file).value());
    out.images[i] = out.files.back().bytes();
  }
  return out;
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
  std::array<std::string_view, 9> images;
  const auto owned = topology_images(blob);
  for (size_t i = 0; i < images.size(); ++i) images[i] = *owned[i];
  return load_topology_images(images);
}

Status CoreDB::load_topology_images(const std::array<std::string_view, 9>& images) {
  value_cache.clear();
  struct {
    std::string_view nodes, adj_fwd, adj_rev, idx, slugs, dict, spatial, edgemeta, collections;
  } blob{images[0], images[1], images[2], images[3], images[4], images[5], images[6], images[7], images[8]};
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

  // Each key is checked and hashed once, those of the edge ends without a
  // node stored behind the nodes' too; a position without one is not keyed.
  // The keys themselves are read again where they are needed: a table of
  // them would cost more to fill than to read them twice.
  const uint64_t key_count = storage::key_count(blob.slugs, n);
  std::vector<bool> keyed(key_count, false);
  MappedVector<NodeId> ids(key_count, 0);
  // Whether the nodes' ids ascend, as written: then no two are alike.
  bool ascending = true;
  bool any_node = false;
  NodeId last_id = 0;
  for (uint64_t p = 0; p < key_count; ++p) {
    if (interrupt::poll(4)) return interrupt::error();
    auto k = storage::slug_in(blob.slugs, key_count, p);
    if (!k.ok()) return topology_damage("slugs.bin", k.error());
    if (!k->has_value()) continue;
    keyed[p] = true;
    ids[p] = seahash(**k);
    if (p < n) {
      ascending = ascending && (!any_node || ids[p] > last_id);
      any_node = true;
      last_id = ids[p];
    }
  }
  // The key of a keyed position. REQUIRES: keyed[p].
  auto key_at = [&](uint64_t p) { return **storage::slug_in(blob.slugs, key_count, p); };

  // Per collection index: the interned name; per position: the collection
  // index of its node (kNoIndex: none).
  const std::vector<std::string>& coll_table = view.collection_names();
  std::vector<const std::string*> interned(coll_table.size(), nullptr);
  MappedVector<uint32_t> coll_of(n, storage::kNoIndex);
  std::vector<uint64_t> coll_sizes(coll_table.size(), 0);
  for (uint64_t p = 0; p < n; ++p) {
    if (interrupt::poll()) return interrupt::error();
    if (!keyed[p]) continue;
    const uint32_t c = view.collection_index(p);
    if (c >= coll_table.size() || coll_table[c].empty()) continue;
    if (interned[c] == nullptr) interned[c] = intern_collection(coll_table[c]);
    coll_of[p] = c;
    ++coll_sizes[c];
  }

  // Members in the order collections.bin lists them (files of earlier
  // builds list them by position), then any it does not list, by position.
  std::vector<MappedVector<uint64_t>> members(coll_table.size());
  for (size_t c = 0; c < members.size(); ++c) members[c].reserve(coll_sizes[c]);
  {
    std::vector<bool> listed_at(n, false);
    if (storage::block_count(blob.collections) == coll_table.size()) {
      std::vector<uint64_t> listed;
      for (size_t c = 0; c < coll_table.size(); ++c) {
        if (!storage::members_of(blob.collections, c, &listed).ok()) continue;
        if (interrupt::poll(static_cast<int64_t>(listed.size()))) return interrupt::error();
        for (uint64_t p : listed) {
          if (interrupt::poll(2)) return interrupt::error();
          if (p >= n || coll_of[p] != c || listed_at[p]) continue;
          members[c].push_back(p);
          listed_at[p] = true;
        }
      }
    }
    for (uint64_t p = 0; p < n; ++p) {
      if (interrupt::poll()) return interrupt::error();
      if (coll_of[p] != storage::kNoIndex && !listed_at[p]) members[coll_of[p]].push_back(p);
    }
  }

  // Per position, where its node went in `nodes`: the edges note it.
  MappedVector<uint32_t> places(key_count, storage::kNoPlace);
  // Into an empty map, distinct ids go where a load puts them, so that rows
  // read the map in order: each collection's members in member order, then
  // the nodes of none. Otherwise ids that ascend into an empty map are
  // appended, and the rest looked up.
  const bool fresh = nodes.empty();
  const bool placed = fresh && ascending;
  // Placed: where each collection's members begin.
  std::vector<uint32_t> first_place(coll_table.size(), 0);
  if (placed) {
    uint64_t next = 0;
    for (size_t c = 0; c < members.size(); ++c) {
      first_place[c] = static_cast<uint32_t>(next);
      for (uint64_t p : members[c]) places[p] = static_cast<uint32_t>(next++);
    }
    for (uint64_t p = 0; p < n; ++p) {
      if (keyed[p] && coll_of[p] == storage::kNoIndex) places[p] = static_cast<uint32_t>(next++);
    }
    nodes.append_blanks(next);
  } else {
    nodes.reserve(nodes.size() + n);
  }
  // A load stopped midway leaves no blank behind.
  struct ClearUnlessDone {
    NodeMap* map;
    ~ClearUnlessDone() {
      if (map != nullptr) map->clear();
    }
  } blanks{placed ? &nodes : nullptr};

  // Each node's place in the map, kept for its member slot (none: a
  // repeated id, whose slot is looked up).
  MappedVector<uint32_t> node_pos(placed ? 0 : n, NodeMap::kNoPosition);
  last_id = 0;
  constexpr uint64_t kIndexLookahead = 16;
  for (uint64_t p = 0; p < n; ++p) {
    if (interrupt::poll(16)) return interrupt::error();
    if (!keyed[p]) continue;
    std::optional<storage::NodeRecord> rec = view.node_record(p);
    if (!rec) continue;
    const NodeId id = ids[p];
    // The index slot, and the record, of a node further on are loaded
    // while this one is added.
    if (p + kIndexLookahead < n) {
      nodes.prefetch(ids[p + kIndexLookahead]);
      if (placed) nodes.prefetch_record(places[p + kIndexLookahead]);
    }
    const bool append = !placed && fresh && (nodes.empty() || id > last_id);
    NodeData scratch;
    NodeData* data = &scratch;
    if (placed) {
      data = &nodes.place(places[p], id);
    } else if (append) {
      data = &nodes.append_new(id);
      node_pos[p] = static_cast<uint32_t>(nodes.size() - 1);
      places[p] = node_pos[p];
      last_id = id;
    }
    if (coll_of[p] != storage::kNoIndex) data->coll = interned[coll_of[p]];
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
        data->spatial_meta = std::move(meta);
      }
    } else if (spatial.empty()) {
      if (auto value = payload_store.get(rec->payload_offset, rec->payload_len)) {
        data->spatial_meta = extract_spatial_meta(*value);
      }
    }
    data->slug.assign(key_at(p));
    data->payload_offset = rec->payload_offset;
    data->payload_len = rec->payload_len;
    if (data == &scratch) {
      auto [it, added] = nodes.insert_or_assign(id, std::move(scratch));
      node_pos[p] = added ? static_cast<uint32_t>(it - nodes.begin()) : NodeMap::kNoPosition;
      places[p] = static_cast<uint32_t>(it - nodes.begin());
    }
  }
  blanks.map = nullptr;

  for (size_t c = 0; c < members.size(); ++c) {
    if (members[c].empty()) continue;
    const uint64_t coll_id = seahash(coll_table[c]);
    MemberList& list = coll_members[coll_id];
    const MappedVector<uint64_t>& listed = members[c];
    list.reserve(list.slot_count() + listed.size());
    if (placed) {
      // The members sit side by side, in member order.
      NodeMap::iterator at = nodes.begin() + first_place[c];
      for (size_t i = 0; i < listed.size(); ++i, ++at) {
        if (interrupt::poll(2)) return interrupt::error();
        at->second.member_slot = NodeData::slot_field(list.push_back(at->first));
      }
    }
    for (size_t i = 0; !placed && i < listed.size(); ++i) {
      if (interrupt::poll(8)) return interrupt::error();
      // The members sit at random places: those of members further on are
      // loaded meanwhile, their positions first.
      if (i + 2 * kIndexLookahead < listed.size()) {
        __builtin_prefetch(&ids[listed[i + 2 * kIndexLookahead]]);
        __builtin_prefetch(&node_pos[listed[i + 2 * kIndexLookahead]]);
      }
      if (i + kIndexLookahead < listed.size()) nodes.prefetch_position(node_pos[listed[i + kIndexLookahead]]);
      const uint64_t p = listed[i];
      const size_t slot = list.push_back(ids[p]);
      if (node_pos[p] != NodeMap::kNoPosition) {
        nodes.begin()[node_pos[p]].second.member_slot = NodeData::slot_field(slot);
      } else {
        member_moved(ids[p], slot);
      }
    }
    coll_names.try_emplace(coll_id, coll_table[c]);
    // The members' `_key`s are in their records, which the opening reads
    // next (fill_loaded_cells).
    key_members.unsettle(coll_id);
  }

  // The edges, added in one order that gives back every outgoing and
  // every incoming list as it was written (see storage/edge_order.h).
  const uint64_t owners = std::min(key_count, storage::block_count(blob.adj_fwd));
  // An image of empty blocks only (no edge at all) is one zero byte per
  // block behind its table: a graph without edges has nothing more to read.
  auto edgeless = [&](std::string_view image) {
    const uint64_t blocks = storage::block_count(image);
    const uint64_t data_at = storage::kAdjTableStart + 8 * (blocks + 1);
    return image.size() == data_at + blocks && image.find_first_not_of('\0', data_at) == std::string_view::npos;
  };
  if (edgeless(blob.adj_fwd) && edgeless(blob.adj_rev)) return {};
  storage::OwnedLists out, in;
  std::vector<storage::EdgeRec> recs;
  for (auto [file, image, lists] : {std::tuple("adj_fwd.bin", std::string_view(blob.adj_fwd), &out),
                                    std::tuple("adj_rev.bin", std::string_view(blob.adj_rev), &in)}) {
    const uint64_t blocks = storage::block_count(image);
    for (uint64_t p = 0; p < owners; ++p) {
      if (interrupt::poll(4)) return interrupt::error();
      if (Status st = storage::TopologyView::edges_of(image, p, blocks, &recs); !st.ok()) {
        return topology_damage(file, st.error());
      }
      lists->add(recs);
    }
  }
  // The ends without a node keep their keys, as linking them would have
  // recorded.
  for (uint64_t p = n; p < key_count; ++p) {
    if (interrupt::poll(4)) return interrupt::error();
    if (keyed[p] && !nodes.contains(ids[p])) edge_end_keys.try_emplace(ids[p], key_at(p));
  }
  const std::vector<std::string>& type_names = view.edge_type_names();
  std::vector<uint64_t> type_ids(type_names.size());
  for (size_t i = 0; i < type_names.size(); ++i) type_ids[i] = seahash(type_names[i]);
  const std::vector<storage::EdgeAt> edge_order = storage::interleave_edges(out, in);
  if (interrupt::stopping()) return interrupt::error();
  for (const storage::EdgeAt& at : edge_order) {
    if (interrupt::poll(4)) return interrupt::error();
    const storage::EdgeRec& r = out.entries[at.entry];
    if (!keyed[at.source] || r.target >= key_count || !keyed[r.target] || r.type_idx >= type_names.size()) continue;
    std::optional<std::string_view> text;
    if (edgemeta.size() >= 24 && r.meta_idx != storage::kNoIndex && r.meta_idx < meta_count) {
      const uint64_t at_meta = 24 + 8 * uint64_t{r.meta_idx};
      if (at_meta + 16 <= edgemeta.size()) {
        const uint64_t start = load_u64(edgemeta.data() + at_meta);
        const uint64_t end = load_u64(edgemeta.data() + at_meta + 8);
        if (start > end || end > edgemeta.size()) {
          return Error::invalid_data("edgemeta.bin: entry " + std::to_string(r.meta_idx) + " lies outside the file");
        }
        std::string_view bytes = edgemeta.substr(start, end - start);
        if (utf8_valid(bytes)) text = bytes;
      }
    }
    const NodeId from = ids[at.source], to = ids[r.target];
    const std::string& type = type_names[r.type_idx];
    const storage::EndPlaces ends{places[at.source], places[r.target]};
    if (!text) {
      edge_store.link(from, to, type_ids[r.type_idx], type, ends);
    } else if (auto meta = json::parse(*text); meta.ok()) {
      add_edge(from, to, type_ids[r.type_idx], type, std::move(meta).value(), ends);
    }
  }
  return {};
}

}  // namespace velkora::core
