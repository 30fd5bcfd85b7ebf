/*
 * Checks that a CoreDB comes back as it was from its stored forms: a parsed Snapshot, the topology
 * files, the containers of the text indexes, and a whole directory that is opened. Most tests fill
 * one database through put and link, write it, load the result into a second one and compare
 * counts, member order and adjacency. The topology files carry nodes and edges but not the payload
 * bytes, so where payloads are needed the payload_store is moved into the loading database before
 * the load. Refused input has its own tests, which also look at what the database holds
 * afterwards.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/core_db.h"
#include "core/core_fixture.h"
#include "core/snapshot.h"
#include "core/topology_files.h"
#include "storage/topology_format.h"
#include "text_index/gin.h"
#include "util/coding.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using velkora::testing::read_file;
using velkora::testing::write_file;

// A function that returns a value cannot use ASSERT, so a text that does not parse is recorded as
// a failure and an empty Snapshot is returned, which lets the test run on to its own checks. The
// message is only built on failure, so error() is not called on a good result.
Snapshot parse(std::string_view text) {
  auto s = snapshot_from_json(text);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? std::move(s).value() : Snapshot{};
}

TEST(SnapshotLoad, InlineNodesEdgesAndVectors) {
  CoreDB db;
  db.load_snapshot(parse(
      R"({"version":3,"nodes":[{"slug":"c/a","payload":{"_collection":"c","v":1}},{"slug":"c/bad","payload":[1]},)"
      R"({"slug":"c/none"}],"edges":[{"from":"c/a","to":"c/a","edge_type":"self"},)"
      R"({"from":"c/a","to":"x","edge_type":"m","meta":{}}],"vectors":[{"slug":"c/a","field":"emb","data":[1,2]}]})"));
  // One of three nodes is loaded: a payload that is an array and a missing payload both leave the
  // node out, without stopping the load.
  EXPECT_EQ(db.node_count(), 1u);
  EXPECT_TRUE(db.contains("c/a"));
  // The membership comes from `_collection` in the payload; the entry itself names no collection.
  EXPECT_EQ(db.collection_members(seahash("c"))->size(), 1u);
  // The edge to x counts although no node has that key.
  EXPECT_EQ(db.edge_count(), 2u);
  ASSERT_TRUE(db.vector_stores.contains("emb"));
  EXPECT_EQ(db.vector_stores.at("emb")->size(), 1u);
}

TEST(SnapshotLoad, DiskBackedNodesAndGraphSwitch) {
  CoreDB db;
  db.load_snapshot(parse(
      R"({"version":3,"is_disk_backed":true,"has_vector_files":true,"nodes":[)"
      R"({"slug":"c/a","payload_offset":0,"payload_len":2,"collection":"c"},)"
      R"({"slug":"c/b","payload_offset":2},{"slug":"d","payload_offset":2,"payload_len":2,"collection":""}],)"
      R"("edges":[],"vectors":[{"slug":"c/a","field":"emb","data":[1]}]})"));
  // c/b gives an offset but no payload_len and is left out, so c/a and d remain.
  EXPECT_EQ(db.node_count(), 2u);
  // For disk-backed nodes the collection comes from the entry itself, since no payload is at hand
  // in the record.
  EXPECT_EQ(db.node_data(seahash("c/a"))->collection(), "c");
  EXPECT_EQ(db.node_data(seahash("d"))->collection(), "");
  // An empty collection string means no collection, so d adds no name to the list.
  EXPECT_EQ(db.collection_names(), std::vector<std::string>{"c"});
  // With both flags set, the vector given inline is not loaded.
  EXPECT_TRUE(db.vector_stores.empty());

  // Passing false keeps the node of the record out of the database.
  CoreDB without;
  without.load_snapshot_parts(parse(R"({"version":3,"nodes":[{"slug":"a","payload":{}}],"edges":[],"schemas":[]})"),
                              false);
  EXPECT_EQ(without.node_count(), 0u);
}

TEST(SnapshotLoad, BtreeIndexesAndDeclaredVersions) {
  CoreDB db;
  db.load_snapshot(parse(
      R"({"version":3,"nodes":[],"edges":[],"btree_indexes":[{"collection_hash":7,"field":"f",)"
      R"("entries":[[{"Str":"b"},[2]],["Null",[1]],[{"Str":"b"},[3]]]}]})"));
  ASSERT_TRUE(db.btree_indexes.contains(BTreeKey(7, "f")));
  const BTree& tree = db.btree_indexes.at(BTreeKey(7, "f"));
  // Three entries give two keys: the second entry for "b" replaces the first, so its ids are {3}
  // and not {2, 3}.
  ASSERT_EQ(tree.size(), 2u);
  // The tree orders its keys itself: Null comes first although the text lists it after "b".
  EXPECT_EQ(tree.begin()->first, FieldKey::null());
  EXPECT_EQ(tree.at(FieldKey::str("b")), std::vector<uint64_t>{3});
}

// ---- Topology files ---------------------------------------------------------

TEST(TopologyFiles, WriteAndLoadBack) {
  TempDir tmp;
  CoreDB db;
  ASSERT_TRUE(db.put("c/a", R"({"_collection":"c","geometry":{"type":"Point","coordinates":[1,2]}})").ok());
  ASSERT_TRUE(db.put("c/b", R"({"_collection":"c"})").ok());
  // This node exists only to be removed again after it has been linked in both directions, so that
  // its edges have to go with it before the files are written.
  ASSERT_TRUE(db.put("gone", "{}").ok());
  db.link("c/a", "c/b", "e");
  db.link("c/a", "gone", "e");
  db.link("gone", "c/a", "e");
  ASSERT_TRUE(db.link_meta("c/b", "c/a", "m", R"({"w":2,"s":"x"})").ok());
  // The meta of an edge need not be an object; this one is a plain JSON string.
  ASSERT_TRUE(db.link_meta("c/b", "c/b", "raw", "\"text\"").ok());
  db.remove("gone");
  ASSERT_TRUE(db.write_topology_files(tmp.path()).ok());

  CoreDB back;
  // The payload bytes move to the loading database. From here on db can still be asked about nodes
  // and edges, but not about payloads.
  back.payload_store = std::move(db.payload_store);
  ASSERT_TRUE(back.load_topology_files(tmp.path()).ok());
  EXPECT_EQ(back.node_count(), 2u);
  // Five edges were made and two of them touched the removed node, which leaves three.
  EXPECT_EQ(back.edge_count(), 3u);
  EXPECT_EQ(back.collection_members(seahash("c"))->size(), 2u);
  EXPECT_EQ(back.node_data(seahash("c/a"))->spatial_meta != nullptr, true);
  // Finds an edge of c/b by type, as an entry carries the hash of the type name and not the name.
  // The entry is returned by value; when none matches, the failure is recorded and a default entry
  // keeps the test going.
  auto edge_of = [&](std::string_view type) {
    for (const storage::AdjEntry& e : back.fwd_edges(seahash("c/b"))) {
      if (e.type_id == seahash(type)) return e;
    }
    ADD_FAILURE() << type;
    return storage::AdjEntry{};
  };
  // Parsed values are compared, so it does not matter that w came before s when the edge was
  // linked.
  EXPECT_EQ(back.edge_all_attrs(edge_of("m")), json::parse(R"({"s":"x","w":2})").value());
  EXPECT_EQ(back.edge_meta(edge_of("raw")), json::Value("text"));

  // Without spatial.bin the summaries come from the payloads; a spatial.bin
  // of only its header gives none.
  fs::remove(tmp.path() / "spatial.bin");
  CoreDB derived;
  // The store has to be in place before the load, because the geometry of c/a is now read from its
  // payload.
  derived.payload_store = std::move(back.payload_store);
  ASSERT_TRUE(derived.load_topology_files(tmp.path()).ok());
  EXPECT_NE(derived.node_data(seahash("c/a"))->spatial_meta, nullptr);
  write_file(tmp.path() / "spatial.bin", read_file(tmp.path() / "spatial.bin").substr(0, 16));
  CoreDB header_only;
  ASSERT_TRUE(header_only.load_topology_files(tmp.path()).ok());
  EXPECT_EQ(header_only.node_data(seahash("c/a"))->spatial_meta, nullptr);
}

// (neighbour, type) of each list, to compare two stores whose meta indexes differ.
std::vector<std::pair<uint64_t, uint64_t>> ends_of(const storage::AdjList& list) {
  // The pairs keep the order of the list, so comparing two results checks the order of the edges
  // as well as the edges themselves.
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const storage::AdjEntry& e : list) out.emplace_back(e.neighbour, e.type_id);
  return out;
}

// Member order, both adjacency orders and edges at keys without a node come
// back from the files as they were, whatever the node ids' order.
TEST(TopologyFiles, OrdersAndLooseEndsRoundTrip) {
  TempDir tmp;
  CoreDB db;
  const std::vector<std::string> keys = {"c/m", "c/b", "c/z", "c/a", "c/q", "d/x"};
  for (const std::string& k : keys) {
    ASSERT_TRUE(db.put(k, "{\"_collection\":\"" + k.substr(0, 1) + "\"}").ok());
  }
  // The members of c are then m, z, a, q, b: neither sorted nor in the order of first insertion,
  // so a load that sorts them would show.
  ASSERT_TRUE(db.put("c/b", R"({"_collection":"c"})").ok());  // moves last
  // c/z gets its incoming edges from q, a and m in that order, which is not alphabetical either;
  // the reverse list has to keep it.
  db.link("c/q", "c/z", "t");
  db.link("c/a", "c/z", "t");
  db.link("c/m", "c/z", "u");
  db.link("c/z", "c/m", "t");
  db.link("c/z", "c/a", "t");
  db.link("c/z", "c/a", "t");  // parallel
  // Edges whose ends have no node, in three combinations: at the source, at the target and at
  // both.
  db.link("loose/1", "c/z", "t");
  ASSERT_TRUE(db.link_meta("c/z", "loose/2", "t", R"({"w":2})").ok());
  db.link("loose/1", "loose/2", "v");
  db.link("c/q", "loose/3", "t");
  db.unlink("c/q", "loose/3", "t");  // a key left with no edge is not written
  ASSERT_TRUE(db.write_topology_files(tmp.path()).ok());

  CoreDB back;
  back.payload_store = std::move(db.payload_store);
  ASSERT_TRUE(back.load_topology_files(tmp.path()).ok());
  EXPECT_EQ(back.edge_count(), db.edge_count());
  EXPECT_EQ(back.collection_members(seahash("c"))->to_vector(), db.collection_members(seahash("c"))->to_vector());
  for (const char* k : {"c/m", "c/b", "c/z", "c/a", "c/q", "d/x", "loose/1", "loose/2"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(ends_of(back.fwd_edges(seahash(k))), ends_of(db.fwd_edges(seahash(k))));
    EXPECT_EQ(ends_of(back.rev_edges(seahash(k))), ends_of(db.rev_edges(seahash(k))));
  }
  // Loading the edges of a loose key must not create a node for it.
  EXPECT_EQ(back.node_data(seahash("loose/1")), nullptr);
  // The edge to loose/2 was the last one linked from c/z, so back() also confirms its place in the
  // list.
  EXPECT_EQ(back.edge_all_attrs(back.fwd_edges(seahash("c/z")).back()), json::parse(R"({"w":2})").value());
  // Written again, the ends keep their keys.
  TempDir again;
  ASSERT_TRUE(back.write_topology_files(again.path()).ok());
  // A key cannot be recovered from its hash, so equal slugs.bin files show that the names of loose
  // ends were kept through the load.
  EXPECT_EQ(read_file(again.path() / "slugs.bin"), read_file(tmp.path() / "slugs.bin"));
}

// Loaded into an empty database, the nodes lie in the map as a load leaves
// them: each collection's members side by side in member order, then the
// nodes of none. Every record, member slot and edge comes back, on that
// route and onto nodes already there, and the files written again are the
// same bytes.
TEST(TopologyFiles, NodesLoadInMemberOrder) {
  TempDir tmp;
  CoreDB db;
  // The seed fixes the sequence, so a failing state can be produced again.
  std::mt19937_64 rng(91);
  std::vector<std::string> keys;
  for (int i = 0; i < 400; ++i) {
    const char* coll[] = {"a", "b", "c", nullptr};
    // The fourth entry is null: about one node in four belongs to no collection and has a payload
    // without `_collection`.
    const char* c = coll[rng() % 4];
    keys.push_back(c ? std::string(c) + "/k" + std::to_string(i) : "free" + std::to_string(i));
    const std::string body = c ? R"({"_collection":")" + std::string(c) + R"(","n":)" : R"({"n":)";
    ASSERT_TRUE(db.put(keys.back(), body + std::to_string(i) + "}").ok());
  }
  // Member order apart from id order: some nodes leave, some are written
  // again (to the end of their list) or move to another collection.
  for (int i = 0; i < 120; ++i) {
    // The same key may be drawn more than once and may already be removed. The rewrite therefore
    // asks contains first, while the default branch puts the key back if it is gone. Nodes moved
    // to b keep their old key, so the prefix of a key no longer tells its collection.
    const std::string& k = keys[rng() % keys.size()];
    switch (rng() % 3) {
      case 0:
        db.remove(k);
        break;
      case 1:
        if (db.contains(k)) ASSERT_TRUE(db.put(k, *db.get(k)).ok());
        break;
      default:
        ASSERT_TRUE(db.put(k, R"({"_collection":"b","moved":true})").ok());
    }
  }
  // The ends are drawn from all keys, including removed ones, so self edges, repeated edges and
  // edges at keys without a node can occur.
  for (int i = 0; i < 300; ++i) db.link(keys[rng() % keys.size()], keys[rng() % keys.size()], i % 2 ? "s" : "t");
  db.link("c/loose", keys[0], "t");
  ASSERT_TRUE(db.write_topology_files(tmp.path()).ok());
  const std::vector<std::string> colls = {"a", "b", "c"};

  // Compares against db, whose payload store has been moved away by then, so only node records and
  // edges are looked at. An ASSERT in here leaves the lambda and not the test that called it.
  auto same_state = [&](const CoreDB& back) {
    // Equal counts, together with each node of db being found, mean that the loaded database holds
    // no extra nodes.
    ASSERT_EQ(back.node_count(), db.node_count());
    for (const auto& [id, d] : db.nodes) {
      const NodeData* got = back.node_data(id);
      ASSERT_NE(got, nullptr) << d.slug;
      EXPECT_EQ(got->slug, d.slug);
      EXPECT_EQ(got->collection(), d.collection());
      EXPECT_EQ(got->payload_offset, d.payload_offset);
      EXPECT_EQ(got->payload_len, d.payload_len);
      // A node without a collection has no member slot to check. For the others the slot must lead
      // back to the node's own id in the member list.
      if (got->coll != nullptr) {
        EXPECT_TRUE(back.collection_members(seahash(d.collection()))->holds_at(got->member_slot, id)) << d.slug;
      }
      EXPECT_EQ(ends_of(back.fwd_edges(id)), ends_of(db.fwd_edges(id))) << d.slug;
      EXPECT_EQ(ends_of(back.rev_edges(id)), ends_of(db.rev_edges(id))) << d.slug;
    }
    for (const std::string& c : colls) {
      EXPECT_EQ(back.collection_members(seahash(c))->to_vector(), db.collection_members(seahash(c))->to_vector());
    }
    // This key has edges but was never put, so the loop over the nodes does not reach it.
    EXPECT_EQ(ends_of(back.fwd_edges(seahash("c/loose"))), ends_of(db.fwd_edges(seahash("c/loose"))));
  };

  CoreDB back;
  back.payload_store = std::move(db.payload_store);
  ASSERT_TRUE(back.load_topology_files(tmp.path()).ok());
  same_state(back);
  size_t members = 0;
  for (const std::string& c : colls) {
    const std::vector<NodeId> list = back.collection_members(seahash(c))->to_vector();
    // Positions must run without a gap from the first member: if that one lies at 100, list[3] has
    // to lie at 103.
    const uint32_t first = back.nodes.position(list.front());
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(back.nodes.position(list[i]), first + i) << c << " " << i;
    members += list.size();
  }
  // What lies behind the members of the three collections are the nodes without one.
  for (size_t pos = members; pos < back.nodes.size(); ++pos) EXPECT_EQ(back.nodes.data_at(pos).coll, nullptr);
  TempDir again;
  ASSERT_TRUE(back.write_topology_files(again.path()).ok());
  for (const char* name : kTopologyFileNames) EXPECT_EQ(read_file(again.path() / name), read_file(tmp.path() / name)) << name;

  // Onto a node already there, each is looked up.
  CoreDB onto;
  onto.payload_store = std::move(back.payload_store);
  // One existing node is enough to take the other route, since the layout in member order belongs
  // to a load into an empty database.
  ASSERT_TRUE(onto.put("zz", "{}").ok());
  ASSERT_TRUE(onto.load_topology_files(tmp.path()).ok());
  // The extra node goes away before the comparison, as the node counts have to be equal. Positions
  // are not compared on this route.
  onto.remove("zz");
  same_state(onto);
}

// Sets of earlier builds: members in position order, adjacency sorted by
// neighbour, no keys behind the nodes.
TEST(TopologyFiles, SetsOfEarlierBuildsLoad) {
  std::vector<storage::TopoNode> nodes;
  for (const char* k : {"c/a", "c/b", "c/c"}) {
    storage::TopoNode n;
    n.id = seahash(k);
    n.slug = k;
    n.collection = "c";
    nodes.push_back(n);
  }
  // Takes places in the nodes vector, so edge(0, 2) runs from c/a to c/c; the ids are filled in
  // from there.
  auto edge = [&](size_t f, size_t t) { return storage::TopoEdge{nodes[f].id, nodes[t].id, "e", std::nullopt}; };
  const std::vector<storage::TopoEdge> edges = {edge(0, 1), edge(0, 2), edge(1, 2), edge(2, 0), edge(2, 1)};
  auto blob = storage::build(nodes, edges);
  ASSERT_TRUE(blob.ok());
  CoreDB db;
  // The blob built in memory is loaded directly, without going through a directory.
  ASSERT_TRUE(db.load_topology_blob(*blob).ok());
  EXPECT_EQ(db.collection_members(seahash("c"))->to_vector(),
            (std::vector<NodeId>{seahash("c/a"), seahash("c/b"), seahash("c/c")}));
  EXPECT_EQ(db.edge_count(), 5u);
  // c/c is the target of edge(0, 2) and edge(1, 2), so its reverse list names c/a and then c/b.
  EXPECT_EQ(ends_of(db.rev_edges(seahash("c/c"))),
            (std::vector<std::pair<uint64_t, uint64_t>>{{seahash("c/a"), seahash("e")}, {seahash("c/b"), seahash("e")}}));
}

TEST(TopologyFiles, RefusedSets) {
  TempDir tmp;
  CoreDB db;
  ASSERT_TRUE(db.put("a", "{}").ok());
  ASSERT_TRUE(db.write_topology_files(tmp.path()).ok());

  std::string nodes = read_file(tmp.path() / "nodes.bin");
  // Byte 8 belongs to the version field: with 3 in it, the file reports version 3, one above the
  // supported 2.
  nodes[8] = 3;
  write_file(tmp.path() / "nodes.bin", nodes);
  CoreDB newer;
  auto st = newer.load_topology_files(tmp.path());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "nodes.bin: version 3 newer than supported 2");
  // A refused set leaves the database empty, not half loaded.
  EXPECT_EQ(newer.node_count(), 0u);

  fs::remove(tmp.path() / "dict.bin");
  CoreDB missing;
  st = missing.load_topology_files(tmp.path());
  ASSERT_FALSE(st.ok());
  // nodes.bin still says version 3 at this point, yet the error is kNotFound: the missing file is
  // reported ahead of the version.
  EXPECT_EQ(st.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(missing.node_count(), 0u);
}

// ---- Index containers ---------------------------------------------------------

TEST(IndexContainers, GinLoadRules) {
  TempDir tmp;
  const fs::path gin = tmp.path() / "gin.bin";
  CoreDB db;
  ASSERT_TRUE(db.save_gin_binary(gin).ok());
  // An empty container is the 8-byte mark and a 32-bit count of zero. The length 12 is passed
  // because a plain C string would end at the first zero byte.
  EXPECT_EQ(read_file(gin), std::string("VLGIN001\0\0\0\0", 12));
  EXPECT_TRUE(db.load_gin_binary(gin));
  // Declared fields must all be there.
  ASSERT_TRUE(db.execute("CREATE TABLE t (body TEXT)").ok());
  ASSERT_TRUE(db.execute("CREATE INDEX ON t USING gin (body)").ok());
  // The file is the one that loaded a moment ago; only the declared index on body makes its zero
  // records too few.
  EXPECT_FALSE(db.load_gin_binary(gin));

  std::vector<std::pair<uint64_t, std::string>> docs = {{1, "hello world"}};
  std::string rec1, rec2;
  ASSERT_TRUE(text_index::GINIndex::build(docs, "body").write_binary(&rec1, 2).ok());
  ASSERT_TRUE(text_index::GINIndex::build(docs, "other").write_binary(&rec2, 2).ok());
  // Joins the mark, a count and the records. The count is a separate argument so that it can
  // disagree with the records that follow.
  auto container = [](uint32_t count, const std::string& records) {
    std::string out("VLGIN001");
    put_u32(&out, count);
    return out + records;
  };
  // Reading ends after the announced number of records, so trailing bytes do no harm, but a count
  // of 3 over two records runs out of data. Eleven bytes cut the count short, and a different mark
  // is refused whatever follows it.
  const std::pair<std::string, bool> cases[] = {
      {container(2, rec1 + rec2) + "trailing bytes", true},
      {container(3, rec1 + rec2), false},
      {container(2, rec1 + rec2).substr(0, 11), false},
      {"VLGIN002" + container(1, rec1).substr(8), false},
      {container(1, rec2), false},  // lacks the declared field
  };
  for (const auto& [bytes, ok] : cases) {
    write_file(gin, bytes);
    CoreDB fresh;
    ASSERT_TRUE(fresh.execute("CREATE TABLE t (body TEXT)").ok());
    ASSERT_TRUE(fresh.execute("CREATE INDEX ON t USING gin (body)").ok());
    // Starts from an empty map, so the size checked below counts only what the load has added. In
    // the case with count 3 two good records precede the failure, and still nothing may remain.
    fresh.gin_indexes.clear();
    EXPECT_EQ(fresh.load_gin_binary(gin), ok) << bytes.size();
    // A record of a field no schema declares is not taken.
    EXPECT_EQ(fresh.gin_indexes.size(), ok ? 1u : 0u);
  }
  std::string v1;
  // The same document written in record version 1. The loading database declares no index, so a
  // missing field cannot be the reason for the refusal.
  ASSERT_TRUE(text_index::GINIndex::build(docs, "body").write_binary(&v1, 1).ok());
  write_file(gin, container(1, v1));
  EXPECT_FALSE(CoreDB().load_gin_binary(gin));
}

TEST(IndexContainers, SearchLoadRules) {
  TempDir tmp;
  const fs::path path = tmp.path() / "search.bin";
  CoreDB db;
  // Old content at the path, to show that saving an empty database removes the file instead of
  // leaving it behind.
  write_file(path, "keep");
  ASSERT_TRUE(db.save_search_binary(path).ok());
  EXPECT_FALSE(fs::exists(path));  // an empty map leaves no stale file

  // One entry is announced, followed by a 16-bit 2 and the bytes 0xff 0xfe, which do not occur in
  // UTF-8; the data ends there.
  std::string bad("VLSRCH01");
  put_u32(&bad, 1);
  put_u16(&bad, 2);
  bad += "\xff\xfe";
  write_file(path, bad);
  EXPECT_FALSE(db.load_search_binary(path));
  // Eleven bytes leave the 32-bit count one byte short; with the twelfth it reads as zero entries,
  // which is a valid file even though saving would not write one.
  write_file(path, std::string("VLSRCH01\0\0\0", 11));
  EXPECT_FALSE(db.load_search_binary(path));
  write_file(path, std::string("VLSRCH01\0\0\0\0", 12));
  EXPECT_TRUE(db.load_search_binary(path));
}

}  // namespace
}  // namespace velkora::core

namespace velkora::core {
namespace {

// ---- Opening directories with snapshots --------------------------------------

TEST(SnapshotOpen, HeaderlessInlineSnapshotAndTopologyWithoutSnapshot) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  fs::create_directories(dir);
  // The snapshot below carries its payload inline, so opening must not depend on what these bytes
  // hold.
  write_file(dir / "payloads.bin", "garbage that is truncated");
  write_file(dir / "snapshot.json",
             R"({"version":1,"nodes":[{"slug":"c/a","payload":{"_collection":"c","v":1}}],)"
             R"("edges":[{"from":"c/a","to":"c/a","edge_type":"self","meta":{"w":1}}],)"
             R"("schemas":[{"collection":"c","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[]}}]})");
  {
    // The inner block closes the database before its files are removed and the directory is opened
    // a second time.
    auto db = CoreDB::open(dir);
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ(json::parse(*(*db)->get("c/a")).value()["v"], 1);
    EXPECT_EQ((*db)->edge_count(), 1u);
    EXPECT_TRUE((*db)->schemas.contains("c"));
    // Compaction writes the topology files that the second half of the test relies on.
    ASSERT_TRUE((*db)->compact().ok());
  }
  // Topology files without a snapshot (left by an interrupted compaction of
  // an older build, which wrote no manifest) still give the graph.
  fs::remove(dir / "manifest.json");
  fs::remove(dir / "snapshot.json");
  fs::remove(dir / "wal.log");
  // With manifest, snapshot and log removed, the graph has to come from the topology files, and
  // the payload of c/a from what compaction stored.
  auto db = CoreDB::open(dir);
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_EQ(json::parse(*(*db)->get("c/a")).value()["v"], 1);
  EXPECT_EQ((*db)->edge_count(), 1u);
}

}  // namespace
}  // namespace velkora::core
