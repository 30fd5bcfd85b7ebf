// Building a snapshot record from the database, and applying one to a
// freshly created database.
#include <algorithm>

#include "core/core_db.h"
#include "core/index_upkeep.h"
#include "core/snapshot.h"
#include "core/snapshot_format.h"
#include "vector/hnsw_graph.h"
#include "util/seahash.h"

namespace velkora::core {

// The record borrows from the database rather than copying its indexes: graphs and B-trees go in
// as pointers to the live objects, so it must be written out before those change or the database
// goes away. Nodes and edges stay empty because topology_in_files says they are held elsewhere.
Snapshot CoreDB::build_snapshot(const absl::flat_hash_map<std::string, uint64_t>* vector_file_lens) const {
  Snapshot s;
  s.version = kSnapshotVersion;
  s.is_disk_backed = true;
  s.topology_in_files = true;

  s.schemas.emplace();
  s.schemas->reserve(schemas.size());
  for (const auto& [name, schema] : schemas) s.schemas->push_back(schema);

  // A single in-memory store switches the whole snapshot to inline vectors, those of disk stores
  // included, since the loader reads the inline list only when has_vector_files is off. With no
  // stores at all any_of gives false, hence the separate emptiness test below.
  const bool any_memory =
      std::any_of(vector_stores.begin(), vector_stores.end(), [](const auto& kv) { return !kv.second->is_disk(); });
  s.has_vector_files = !vector_stores.empty() && !any_memory;
  if (s.has_vector_files) {
    std::vector<SnapVectorFile> files;
    files.reserve(vector_stores.size());
    for (const auto& [field, store] : vector_stores) {
      // The store's tail is the default; a length the caller passes for the field replaces it, and
      // a field missing from the caller's map keeps the tail.
      uint64_t len = store->tail();
      if (vector_file_lens != nullptr) {
        auto it = vector_file_lens->find(field);
        if (it != vector_file_lens->end()) len = it->second;
      }
      files.push_back(SnapVectorFile{field, len, false, {}});
    }
    // Sorting makes the written order independent of how the store map happens to iterate.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.field < b.field; });
    s.vector_files = std::move(files);
  }
  if (any_memory) {
    std::vector<SnapVector> list;
    for (const auto& [field, store] : vector_stores) {
      for (const auto& [id, vec] : store->iter()) {
        auto it = nodes.find(id);
        // Inline vectors are recorded by slug, which only the node knows, so a vector whose id has
        // no node is left out.
        if (it == nodes.end()) continue;
        list.push_back(SnapVector{it->second.slug, field, std::vector<float>(vec.begin(), vec.end())});
      }
    }
    if (!list.empty()) s.vectors = std::move(list);
  }

  if (!hnsw_indexes.empty()) {
    s.hnsw_indexes.emplace();
    for (const auto& [field, graph] : hnsw_indexes) {
      auto p = hnsw_params.find(field);
      SnapHnsw h;
      h.field = field;
      h.version = 1;
      // Fields without recorded parameters get the same 16 and 200 that SnapHnsw starts with.
      h.m = p == hnsw_params.end() ? 16 : p->second.first;
      h.ef_construction = p == hnsw_params.end() ? 200 : p->second.second;
      if (graph != nullptr) {
        h.live = graph.get();
      } else {
        // A field may be listed without a graph; the record still needs one JSON value in that
        // place.
        h.graph = "null";
      }
      s.hnsw_indexes->push_back(std::move(h));
    }
  }

  if (!btree_indexes.empty()) {
    s.btree_indexes.emplace();
    s.btree_indexes->reserve(btree_indexes.size());
    for (const auto& [key, tree] : btree_indexes) {
      SnapBtree b;
      b.collection_hash = key.first;
      b.field = key.second;
      b.live = &tree;
      s.btree_indexes->push_back(std::move(b));
    }
  }
  return s;
}

void CoreDB::install_node(NodeId id, std::string slug, std::string_view collection, uint64_t payload_offset,
                          uint32_t payload_len, std::unique_ptr<geo::SpatialMeta> spatial) {
  // Cached values may describe the nodes as they were before this install.
  value_cache.clear();
  NodeData data;
  data.slug = std::move(slug);
  data.coll = collection.empty() ? nullptr : intern_collection(collection);
  data.payload_offset = payload_offset;
  data.payload_len = payload_len;
  data.spatial_meta = std::move(spatial);
  if (!collection.empty()) {
    const uint64_t coll_id = seahash(collection);
    // The node keeps the position it was given in its collection's member list. Nodes without a
    // collection skip this block and join no list.
    const size_t slot = coll_members[coll_id].push_back(id);
    data.member_slot = NodeData::slot_field(slot);
    // Its `_key` is in the record, not read here.
    key_members.unsettle(coll_id);
    coll_names.try_emplace(coll_id, std::string(collection));
  }
  nodes.insert_or_assign(id, std::move(data));
}

void CoreDB::load_snapshot(Snapshot s) { load_snapshot_parts(std::move(s), true); }

// Loads the parts in order and leaves index building for last, since that reads the vectors,
// members and schemas put in place here. Without with_graph, nodes and edges are skipped but
// everything else still loads. With defer set, the index work is handed to the caller instead of
// being run.
void CoreDB::load_snapshot_parts(Snapshot s, bool with_graph, SnapshotIndexWork* defer) {
  value_cache.clear();
  if (with_graph) {
    for (SnapNode& n : s.nodes) {
      if (s.is_disk_backed) {
        // A location needs both offset and length; a node lacking either is skipped without an
        // error, as is an inline node without a readable payload.
        if (!n.payload_offset || !n.payload_len) continue;
        // The id must be taken before the slug is moved away below. Vectors are stored under the
        // same hash, which is what ties them to their node.
        const NodeId id = seahash(n.slug);
        std::unique_ptr<geo::SpatialMeta> spatial;
        if (n.spatial_meta) spatial = std::make_unique<geo::SpatialMeta>(*n.spatial_meta);
        install_node(id, std::move(n.slug), n.collection.value_or(""), *n.payload_offset, *n.payload_len,
                     std::move(spatial));
        continue;
      }
      if (!n.payload) continue;
      const std::string text = json::to_string(*n.payload);
      auto parsed = json::parse(text);
      if (!parsed.ok()) continue;
      (void)put_raw_inner(n.slug, text, std::move(parsed).value(), StampMode::kKeepStamped);
    }
    for (const SnapEdge& e : s.edges) {
      if (e.meta) {
        (void)link_meta_raw(e.from, e.to, e.edge_type, json::to_string(*e.meta));
      } else {
        link_raw(e.from, e.to, e.edge_type);
      }
    }
  }

  if (s.schemas) {
    for (sql::TableSchema& schema : *s.schemas) {
      // The name is copied first because the schema that holds it is moved in the same call.
      std::string name = schema.collection;
      schemas.insert_or_assign(std::move(name), std::move(schema));
    }
  }

  if (!s.has_vector_files && s.vectors) {
    for (SnapVector& v : *s.vectors) {
      auto& store = vector_stores[v.field];
      if (!store) store = std::make_unique<storage::VectorStore>();
      (void)store->put(seahash(v.slug), std::move(v.data));
    }
  }

  SnapshotIndexWork work;
  // An absent list differs from an empty one: only absence makes build_after_snapshot rebuild
  // every declared range index.
  work.had_btree_list = s.btree_indexes.has_value();
  if (s.hnsw_indexes) {
    // A graph of version 1 is installed (after a soundness check) once the
    // vectors are loaded; any other is built afresh from them.
    for (SnapHnsw& h : *s.hnsw_indexes) {
      // Recorded for either version, because build_after_snapshot looks up the parameters of each
      // listed field with at().
      hnsw_params.insert_or_assign(h.field, std::make_pair(static_cast<size_t>(h.m),
                                                           static_cast<size_t>(h.ef_construction)));
      if (h.version == 1) {
        work.hnsw_graphs.emplace_back(h.field, std::move(h.graph));
      } else {
        work.hnsw_fields.push_back(h.field);
      }
    }
  }

  if (s.btree_indexes) {
    for (SnapBtree& b : *s.btree_indexes) {
      BTree tree;
      // If a key is repeated, the ids of its last entry win.
      for (auto& [k, ids] : b.entries) tree.insert_or_assign(std::move(k), std::move(ids));
      btree_indexes.insert_or_assign(BTreeKey(b.collection_hash, std::move(b.field)), std::move(tree));
    }
  }

  if (defer) {
    *defer = std::move(work);
  } else {
    build_after_snapshot(work);
  }
}

// Expects members, vectors and schemas to be loaded, and hnsw_params to hold every field named in
// the work.
void CoreDB::build_after_snapshot(const SnapshotIndexWork& work) {
  // A loaded B-tree files every member of its collection once, under a key
  // or, for arrays and objects, under none: the members no key lists.
  for (const auto& [key, tree] : btree_indexes) {
    if (btree_unkeyed.contains(key)) continue;
    uint64_t filed = 0;
    for (const auto& [k, ids] : tree) filed += ids.size();
    const MemberList* members = collection_members(key.first);
    const uint64_t n = members != nullptr ? members->size() : 0;
    // With 10 members and 7 filed ids, 3 are unkeyed. Were 12 filed, the guard gives 0 where the
    // unsigned subtraction would wrap to a huge count.
    btree_unkeyed.insert_or_assign(key, n > filed ? n - filed : 0);
  }
  for (const auto& [field, text] : work.hnsw_graphs) {
    const auto [m, ef_construction] = hnsw_params.at(field);
    json::JResult<vector::HnswForm> form = vector::HnswForm::from_json(text);
    if (form.ok()) {
      load_hnsw_graph(field, form.value(), m, ef_construction);
    } else {
      // Graph text that does not parse costs a rebuild, not the load: the field's entry is dropped
      // and built again from its vectors with the same parameters.
      hnsw_indexes.erase(field);
      (void)build_hnsw_index(field, m, ef_construction);
    }
  }
  // A failure such as a field without vectors leaves the field without a graph.
  for (const std::string& field : work.hnsw_fields) {
    const auto [m, ef_construction] = hnsw_params.at(field);
    (void)build_hnsw_index(field, m, ef_construction);
  }
  // Declared indexes the snapshot could not supply at the current version.
  std::vector<std::pair<std::string, std::string>> btree_builds;
  std::vector<std::string> bm25_builds;
  std::vector<std::string> gin_builds;
  // An index with no recorded version reads as 0, which matches none of the versions wanted below,
  // so it is built.
  auto version_of = [](const sql::TableSchema& schema, const std::string& key) -> uint32_t {
    auto it = schema.indexes.build_versions.find(key);
    return it == schema.indexes.build_versions.end() ? 0 : it->second;
  };
  // These builds are per field, not per collection, so a field declared by several collections is
  // listed once.
  auto add_once = [](std::vector<std::string>& list, const std::string& field) {
    if (std::find(list.begin(), list.end(), field) == list.end()) list.push_back(field);
  };
  for (const auto& [name, schema] : schemas) {
    for (const std::string& f : schema.indexes.range) {
      if (version_of(schema, "btree:" + f) != 1 || !work.had_btree_list) btree_builds.emplace_back(schema.collection, f);
    }
    for (const std::string& f : schema.indexes.bm25) {
      if (version_of(schema, "bm25:" + f) != 1) add_once(bm25_builds, f);
    }
    for (const std::string& f : schema.indexes.fulltext) {
      // The fulltext list also holds GiST members, which need no GIN build.
      if (schema.indexes.declares_gin(f) && version_of(schema, "gin:" + f) != 2) add_once(gin_builds, f);
    }
  }
  // Building starts only after the walk over the schemas has ended, and works from copied names.
  for (const auto& [coll, f] : btree_builds) build_declared_index(*this, coll, sql::IndexMethod::kBtree, {f});
  for (const std::string& f : bm25_builds) build_bm25_index(f);
  for (const std::string& f : gin_builds) build_gin_index(f);
}

}  // namespace velkora::core
