/*
 * Checks the JSON form of a Snapshot in both directions, the file built around it, and the JSON
 * form of the FieldKey values inside its B-tree entries. Reading tests hand text to
 * snapshot_from_json and look at the error message or at the fields that come out; writing tests
 * fill a Snapshot by hand and compare the text it gives. The two meet in round trips, where text
 * that was read and written again must be the same bytes. File tests put a header with its own
 * version number ahead of the record and read both together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/field_key_json.h"
#include "core/snapshot.h"
#include "core/snapshot_format.h"
#include "storage/vector_access.h"
#include "vector/hnsw_graph.h"

namespace velkora::core {
namespace {

// Folds both outcomes into one string. A text accepted by mistake comes out as "ok", which begins
// with none of the messages expected below, so it fails just as a wrong message would.
std::string err_of(std::string_view text) {
  auto r = snapshot_from_json(text);
  return r.ok() ? "ok" : r.error().message;
}

// The extra text lands right before the closing brace, so it has to bring its own leading comma,
// as in `,"is_disk_backed":null`.
std::string base(std::string_view extra) {
  return std::string(R"({"version":3,"nodes":[],"edges":[])") + std::string(extra) + "}";
}

TEST(SnapshotJson, RefusalsOfTheRecordAndItsEntries) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Some numbers sit just past their type: 4294967296 is 2^32, one more than a u32 holds, and -1
  // is below the range of u64. 1.0 is refused for a u64 although it is whole, because its spelling
  // makes it floating point. Records may be objects or arrays, so both spellings are tried; a pair
  // with a third element stops as trailing characters, not as a wrong length.
  const Case cases[] = {
      {"{}", "missing field `version`"},
      {R"({"version":3})", "missing field `nodes`"},
      {R"({"version":3,"nodes":[],"nodes":[],"edges":[]})", "duplicate field `nodes`"},
      {base("") + " x", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct Snapshot"},
      {R"([3,false,false,false])", "invalid length 4, expected struct Snapshot with 12 elements"},
      {base(R"(,"is_disk_backed":null)"), "invalid type: null, expected a boolean"},
      {R"({"version":3,"nodes":[{"payload":{}}],"edges":[]})", "missing field `slug`"},
      {R"({"version":3,"nodes":[{"slug":"a","slug":"b"}],"edges":[]})", "duplicate field `slug`"},
      {R"({"version":3,"nodes":[["c/k"]],"edges":[]})", "invalid length 1, expected struct SnapNode with 6 elements"},
      {R"({"version":3,"nodes":[{"slug":"a","payload_len":4294967296}],"edges":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":3,"nodes":[{"slug":"a","payload_offset":-1}],"edges":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"version":3,"nodes":[],"edges":[{"from":"a","to":"b","to":"c","edge_type":"t"}]})",
       "duplicate field `to`"},
      {R"({"version":3,"nodes":[],"edges":[{"from":"a"}]})", "missing field `to`"},
      {R"({"version":3,"nodes":[],"edges":[["a","b","t"]]})", "invalid length 3, expected struct SnapEdge with 4 elements"},
      {R"({"version":3,"nodes":[],"edges":["a"]})", "invalid type: string \"a\", expected struct SnapEdge"},
      {base(R"(,"hnsw_indexes":[{"version":1}])"), "missing field `field`"},
      {base(R"(,"hnsw_indexes":[["f",1,16,200]])"), "invalid length 4, expected struct SnapHnsw with 5 elements"},
      {base(R"(,"hnsw_indexes":[{"field":"f","version":4294967296,"graph":{}}])"),
       "invalid value: integer `4294967296`, expected u32"},
      {base(R"(,"btree_indexes":[{"collection_hash":1.0,"field":"f","entries":[]}])"),
       "invalid type: floating point `1.0`, expected u64"},
      {base(R"(,"btree_indexes":[{"collection_hash":1,"field":"f","entries":[["Null"]]}])"),
       "invalid length 1, expected a tuple of size 2"},
      {base(R"(,"btree_indexes":[{"collection_hash":1,"field":"f","entries":[["Null",[],[]]]}])"),
       "trailing characters"},
  };
  for (const Case& c : cases) {
    const std::string got = err_of(c.text);
    // Only the start is compared, so whatever the reader adds after these words does not matter.
    // EXPECT instead of ASSERT lets the remaining cases run after a failure.
    EXPECT_TRUE(got.starts_with(c.error)) << c.text << "\n  got: " << got;
  }
}

TEST(SnapshotJson, DefaultsAbsentAndPresentLists) {
  auto s = snapshot_from_json(R"({"version":3,"nodes":[],"edges":[]})");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->is_disk_backed || s->has_vector_files || s->topology_in_files);
  // An absent list is an optional without a value, not an empty vector; the writer below depends
  // on that difference.
  EXPECT_FALSE(s->schemas || s->vectors || s->hnsw_indexes || s->btree_indexes);

  // null is absent and left out; [] is present and written back; gin_indexes
  // of any shape is dropped; unknown keys are skipped with their values.
  s = snapshot_from_json(
      R"({"schemas":null,"vectors":[],"gin_indexes":{"a":[1,{"b":2}]},"zz":[{"q":1}],"version":3,"nodes":[],"edges":[]})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  // Comparing the whole text also pins the member order: the input puts schemas first and version
  // after the unknown key, while the output follows the writer's own order.
  EXPECT_EQ(*snapshot_to_json(*s),
            R"({"version":3,"is_disk_backed":false,"has_vector_files":false,"topology_in_files":false,)"
            R"("nodes":[],"edges":[],"vectors":[]})");

  // The positional form.
  s = snapshot_from_json(R"([3,true,false,true,[],[],null,null,null,null])");
  // Ten values are enough here, while the refusal of a four-value array speaks of 12 elements, so
  // the tail may be left off. The three booleans after the version fill the flags in the order in
  // which they are written.
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(s->is_disk_backed && s->topology_in_files);
}

TEST(SnapshotJson, RecordsRoundTrip) {
  Snapshot s;
  s.is_disk_backed = true;
  SnapNode n;
  n.slug = "c/k";
  // Keys are given out of order at both levels, b before a and z before y; the text expected below
  // has them sorted.
  n.payload = json::parse(R"({"b":1,"a":{"z":1,"y":2}})").value();
  // The largest u64 has no exact double: a detour through floating point would round it to 2^64
  // and change the digits.
  n.payload_offset = UINT64_MAX;
  n.payload_len = UINT32_MAX;
  n.collection = "c";
  n.spatial_meta = geo::SpatialMeta{1, 2, 0.5, 1.5, 1.5, 2.5};
  s.nodes.push_back(n);
  // Two edges that differ in meta alone: without a value the member is left out of the text, while
  // an empty object is written as `"meta":{}`. Reading has to keep them apart as well.
  s.edges.push_back(SnapEdge{"a", "b", "t", std::nullopt});
  s.edges.push_back(SnapEdge{"a", "b", "t", json::Value::object()});
  s.vectors.emplace();
  // 0.1f and 1e-30f have no exact short decimal form, so the comparison of the data after reading
  // shows that enough digits were written to get the same floats back.
  s.vectors->push_back(SnapVector{"a", "v", {0.1f, -3.25f, 1e-30f}});
  s.vectors->push_back(SnapVector{"b", "v", {}});
  s.hnsw_indexes.emplace();
  // The graph is held as JSON text and goes into the output as it stands, as a nested object and
  // not as a quoted string.
  s.hnsw_indexes->push_back(SnapHnsw{"v", 1, 16, 200, R"({"layers":[[1,2]]})"});
  s.btree_indexes.emplace();
  SnapBtree b;
  b.collection_hash = UINT64_MAX;
  b.field = "f";
  b.entries.emplace_back(FieldKey::null(), std::vector<uint64_t>{});
  b.entries.emplace_back(FieldKey::str("q\"\\\x01é"), std::vector<uint64_t>{UINT64_MAX, 0});
  s.btree_indexes->push_back(b);
  s.vector_files.emplace();
  // A file that is not stamped and has nothing dropped is written with field and len alone; the
  // second one shows both further members.
  s.vector_files->push_back(SnapVectorFile{"v", UINT64_MAX, false, {}});
  s.vector_files->push_back(SnapVectorFile{"w", 8, true, {UINT64_MAX, 0}});

  const std::string text = *snapshot_to_json(s);
  EXPECT_NE(text.find(R"({"slug":"c/k","payload":{"a":{"y":2,"z":1},"b":1},"payload_offset":18446744073709551615,)"
                      R"("payload_len":4294967295,"collection":"c","spatial_meta":)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("edges":[{"from":"a","to":"b","edge_type":"t"},{"from":"a","to":"b","edge_type":"t","meta":{}}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"field":"v","version":1,"m":16,"ef_construction":200,"graph":{"layers":[[1,2]]}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("entries":[["Null",[]],[{"Str":"q\"\\\u0001é"},[18446744073709551615,0]]])"),
            std::string::npos);
  // The bracket and brace at the end close the list and then the record, so vector_files is the
  // last member written.
  EXPECT_NE(text.find(R"("vector_files":[{"field":"v","len":18446744073709551615},)"
                      R"({"field":"w","len":8,"stamped":true,"dropped":[18446744073709551615,0]}]})"),
            std::string::npos);

  auto back = snapshot_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Equal text covers each member that was written, but would miss one that the writer leaves out
  // by mistake. The searches above and the field checks below close that gap.
  EXPECT_EQ(*snapshot_to_json(*back), text);
  EXPECT_FALSE(back->edges[0].meta);
  EXPECT_TRUE(back->edges[1].meta && back->edges[1].meta->is_object());
  EXPECT_EQ(back->vectors->at(0).data, s.vectors->at(0).data);
  EXPECT_EQ(back->vector_files->at(0).len, UINT64_MAX);

  // A component without a JSON form is refused at writing, never written.
  s.vectors->at(0).data[0] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(snapshot_to_json(s).ok());
}

// A live graph is written as its own text would be, and the file handed on
// in pieces joins up to the same bytes; a failing receiver ends it with its
// error.
TEST(SnapshotJson, LiveGraphWrittenAsItsTextInPieces) {
  // The fixed seed gives the same vectors, and with them the same file size, on each run of a
  // build.
  std::mt19937 rng(3);
  std::normal_distribution<float> nd;
  vector::MemoryVectors vecs;
  for (uint64_t id = 1; id <= 4000; ++id) {
    std::vector<float> v(8);
    for (float& x : v) x = nd(rng);
    // Multiplying by an odd constant modulo 2^64 maps different ids to different keys, so the 4000
    // vectors stay distinct while their keys are spread over the whole range.
    vecs.put(id * 0x9e3779b97f4a7c15ULL, std::move(v));
  }
  const vector::HnswGraph g = vector::HnswGraph::build(16, 32, vecs);
  const vector::HnswGraph empty = vector::HnswGraph::with_m(16);
  Snapshot live, text;
  for (Snapshot* s : {&live, &text}) {
    // Both snapshots get the same index list, B-tree and payloads_len, so the two files can differ
    // only through the way the graph is supplied.
    s->hnsw_indexes.emplace();
    s->btree_indexes.emplace();
    s->btree_indexes->push_back(SnapBtree{7, "f", {{FieldKey::null(), {1, 2}}}});
    s->payloads_len = 7;
  }
  for (const vector::HnswGraph* graph : {&g, &empty}) {
    // The record says 8 and 64 while the graph was built with 16 and 32. If a live write took
    // these members from the graph instead of the record, the comparison with the text form would
    // fail.
    SnapHnsw h{"v", 1, 8, 64, ""};
    // Only a pointer is set here, so the graph has to outlive each write of the snapshot; g and
    // empty are declared earlier and are destroyed later.
    h.live = graph;
    live.hnsw_indexes->push_back(h);
    text.hnsw_indexes->push_back(SnapHnsw{"v", 1, 8, 64, graph->to_json()});
  }
  const std::string whole = *snapshot_file_bytes(text);
  EXPECT_EQ(*snapshot_file_bytes(live), whole);
  // 5 << 18 is 1310720 bytes. The size is asserted because the check for several pieces below
  // means little on a small file.
  ASSERT_GT(whole.size(), size_t{5} << 18);

  std::string joined;
  size_t pieces = 0;
  Status st = write_snapshot_file(live, [&](std::string_view piece) -> Status {
    // No piece may reach 2 MiB (2097152 bytes), so a writer that gathers a larger file whole and
    // hands it on at once is caught.
    EXPECT_LT(piece.size(), size_t{2} << 20);
    // A string_view owns no bytes, so the receiver copies the piece before it returns.
    joined.append(piece);
    ++pieces;
    return {};
  });
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(joined, whole);
  EXPECT_GE(pieces, 2u);

  pieces = 0;
  st = write_snapshot_file(live, [&](std::string_view) -> Status {
    ++pieces;
    return Error::other("disk full");
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "disk full");
  // One call exactly: after the first refusal the writer offers no further piece.
  EXPECT_EQ(pieces, 1u);
}

TEST(SnapshotJson, OptionalMembersGivenAsNull) {
  auto s = snapshot_from_json(
      R"({"version":3,"nodes":[{"slug":"c/k","payload":null,"collection":null},["d",null,null,null,null,null]],)"
      R"("edges":[["a","b","t",null]],"hnsw_indexes":[{"field":"v","graph":null}]})");
  // The second node is in array form with null in each place after the slug, and its slug must
  // still arrive.
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_FALSE(s->nodes[0].payload || s->nodes[0].collection);
  EXPECT_EQ(s->nodes[1].slug, "d");
  EXPECT_FALSE(s->edges[0].meta);
  // An index entry needs only its field: version then reads as 0, m as 16 and ef_construction as
  // 200, and a null graph is accepted.
  EXPECT_EQ(s->hnsw_indexes->at(0).version, 0u);
  EXPECT_EQ(s->hnsw_indexes->at(0).m, 16u);
  EXPECT_EQ(s->hnsw_indexes->at(0).ef_construction, 200u);
}

TEST(SnapshotFile, HeaderAndVersions) {
  const std::string record = R"({"version":3,"nodes":[],"edges":[]})";
  EXPECT_TRUE(read_snapshot_file(record).ok());  // headerless: version 1
  // Version 4 marks vector files with a head, version 5 vector files
  // holding records of removed vectors; earlier builds refuse both.
  for (uint32_t v : {0u, 1u, 2u, 3u, 4u, 5u}) {
    // The header's version moves from 0 to 5 while the record keeps saying 3, so the two numbers
    // need not agree.
    EXPECT_TRUE(read_snapshot_file(snapshot_header_bytes(v) + record).ok()) << v;
  }
  auto newer = read_snapshot_file(snapshot_header_bytes(6) + record);
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.error().message, newer_format_msg("snapshot", 6, 5));
  // The header is acceptable here and the record is not: its own version is held against the same
  // limit of 5.
  auto record7 = read_snapshot_file(snapshot_header_bytes(3) + R"({"version":7,"nodes":[],"edges":[]})");
  ASSERT_FALSE(record7.ok());
  EXPECT_EQ(record7.error().message, newer_format_msg("snapshot", 7, 5));
  // The header names the oldest version that reads the vector files right.
  struct Case {
    const char* name;
    bool stamped;
    std::vector<uint64_t> dropped;
    uint32_t version;
  } cases[] = {
      {"plain files", false, {}, 3},
      {"a head", true, {}, 4},
      {"removed ids", false, {7}, 5},
      {"both", true, {1, 2}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s;
    s.vector_files.emplace();
    // The first file is plain in each case, so the header version has to come from looking through
    // the whole list and not from its first entry.
    s.vector_files->push_back(SnapVectorFile{"a", 64, false, {}});
    s.vector_files->push_back(SnapVectorFile{"v", 64, c.stamped, c.dropped});
    const std::string bytes = *snapshot_file_bytes(s);
    // The version can be read from the header bytes alone, without the record behind them.
    EXPECT_EQ(snapshot_probe(bytes.substr(0, kSnapshotHeaderLen)).first, c.version);
    auto back = read_snapshot_file(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->vector_files->at(1).dropped, c.dropped);
    EXPECT_EQ(back->vector_files->at(1).stamped, c.stamped);
    EXPECT_TRUE(back->vector_files->at(0).dropped.empty());
  }
  // Only the header, or a 12-byte start of one: the record does not read.
  EXPECT_FALSE(read_snapshot_file(snapshot_header_bytes(3)).ok());
  EXPECT_FALSE(read_snapshot_file(snapshot_header_bytes(3).substr(0, 12)).ok());
}

// read_field_key stops behind the key it has read, so finish has to confirm that the text ends
// there; otherwise anything after a valid key would go unnoticed.
json::JResult<FieldKey> key_of(std::string_view text) {
  json::Cursor c(text);
  auto k = read_field_key(c);
  if (k.ok()) {
    if (auto st = c.finish(); !st.ok()) return st.error();
  }
  return k;
}

TEST(FieldKeyJson, Forms) {
  // The numbers include both ends of the double range, the smallest denormal and negative zero,
  // where a lossy spelling would show first.
  const FieldKey keys[] = {
      FieldKey::null(),
      FieldKey::boolean(true),
      FieldKey::boolean(false),
      FieldKey::number(5),
      FieldKey::number(-0.0),
      FieldKey::number(std::numeric_limits<double>::max()),
      FieldKey::number(std::numeric_limits<double>::lowest()),
      FieldKey::number(std::numeric_limits<double>::denorm_min()),
      FieldKey::str("q\"\\\n\x1f日本"),
  };
  for (const FieldKey& k : keys) {
    std::string text;
    write_field_key(k, &text);
    auto back = key_of(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, k) << text;  // numbers compare by their bits
  }
  std::string null_text;
  write_field_key(FieldKey::null(), &null_text);
  EXPECT_EQ(null_text, "\"Null\"");
  // Negative zero equals zero under ==, so its text is checked directly: the sign has to be there.
  std::string neg_zero;
  write_field_key(FieldKey::number(-0.0), &neg_zero);
  EXPECT_EQ(neg_zero, R"({"Number":-0.0})");

  // The bare string is what gets written, but the object form with a null value is read as the
  // same key.
  EXPECT_EQ(*key_of(R"({"Null":null})"), FieldKey::null());
  EXPECT_EQ(*key_of(R"({"Number":5})"), FieldKey::number(5));

  // A key is a variant name with its value: `Str` alone lacks the value, names are case sensitive,
  // a second member is refused, and a quoted 5 is not turned into a number.
  const std::pair<const char*, const char*> refusals[] = {
      {R"("Str")", "invalid type: unit variant, expected newtype variant"},
      {R"("null")", "unknown variant `null`, expected one of `Null`, `Bool`, `Number`, `Str`"},
      {R"({"Bool":true,"Str":"x"})", "expected value"},
      {R"({"Number":"5"})", "invalid type: string \"5\""},
      {"5", "expected value"},
      {"[]", "expected value"},
      {"{}", ""},
  };
  for (const auto& [text, msg] : refusals) {
    auto r = key_of(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().message.starts_with(msg)) << text << ": " << r.error().message;
  }
}

}  // namespace
}  // namespace velkora::core
