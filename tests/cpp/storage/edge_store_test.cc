#include "storage/edge_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <charconv>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "test_files.h"

namespace velkora::storage {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwoPow53 = 9007199254740992.0;

// Node ids and edge-type ids used by the graph tests.
constexpr uint64_t A = 1, B = 2, C = 3, D = 4;
constexpr uint64_t T = 100, U = 101, V = 102;

using velkora::testing::read_file;
using velkora::testing::TempDir;
using velkora::testing::write_file;

// The metadata file of a store in `dir`.
fs::path meta_file(const TempDir& dir) { return dir.path() / "edge_meta.bin"; }

// A value with its number kind made visible: "u:3", "i:-7", "f:2.5",
// "b:true", "j:{...}" for other values, "none" for no value.
std::string show(const std::optional<Value>& v) {
  if (!v) return "none";
  if (v->is_number_unsigned()) return "u:" + v->dump();
  if (v->is_number_integer()) return "i:" + v->dump();
  if (v->is_number_float()) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v->get<double>());
    return "f:" + std::string(buf, r.ptr);
  }
  if (v->is_boolean()) return "b:" + v->dump();
  return "j:" + v->dump();
}

// A list as "B:T", "B:T#0", ... in order; "-" when the node has no list.
std::string show_list(const AdjMap& map, uint64_t node) {
  static const std::map<uint64_t, std::string> names = {
      {A, "A"}, {B, "B"}, {C, "C"}, {D, "D"}, {T, "T"}, {U, "U"}, {V, "V"}};
  auto it = map.find(node);
  if (it == map.end()) return "-";
  std::string out;
  for (const AdjEntry& e : it->second) {
    if (!out.empty()) out += ' ';
    out += names.at(e.neighbour) + ":" + names.at(e.type_id);
    if (e.meta_idx != kNoMeta) out += "#" + std::to_string(e.meta_idx);
  }
  return out;
}

std::vector<std::pair<std::string_view, ColVal>> attrs(
    std::initializer_list<std::pair<std::string_view, ColVal>> list) {
  return list;
}

// ---- Attribute columns -------------------------------------------------------

TEST(EdgeColumn, AtReadsIntegersBelow2Pow53AndHonoursTheBoolFlag) {
  struct Case {
    std::vector<double> values;
    bool is_bool;
    uint32_t idx;
    std::string want;
  };
  const Case cases[] = {
      {{3.0}, false, 0, "u:3"},
      {{2.5}, false, 0, "f:2.5"},
      {{-7.0}, false, 0, "i:-7"},
      {{-0.0}, false, 0, "u:0"},
      {{kTwoPow53 - 1}, false, 0, "u:9007199254740991"},
      {{-(kTwoPow53 - 1)}, false, 0, "i:-9007199254740991"},
      {{kTwoPow53}, false, 0, "f:9007199254740992"},
      {{-kTwoPow53}, false, 0, "f:-9007199254740992"},
      {{1e300}, false, 0, "f:1e+300"},
      {{kInf}, false, 0, "none"},
      {{-kInf}, false, 0, "none"},
      {{kNaN, 4.0}, false, 0, "none"},  // padding
      {{kNaN, 4.0}, false, 1, "u:4"},
      {{4.0}, false, 1, "none"},  // past the end
      {{}, false, 0, "none"},
      {{1.0}, true, 0, "b:true"},
      {{0.0}, true, 0, "b:false"},
      {{-0.0}, true, 0, "b:false"},
      {{2.5}, true, 0, "b:true"},
      {{kInf}, true, 0, "b:true"},
      {{kNaN}, true, 0, "none"},
      {{1.0}, true, 0xFFFFFFFF, "none"},
  };
  for (const Case& c : cases) {
    EdgeColumn col{c.values, c.is_bool};
    EXPECT_EQ(show(col.at(c.idx)), c.want)
        << "values[0]=" << (c.values.empty() ? 0.0 : c.values[0]) << " bool=" << c.is_bool << " idx=" << c.idx;
  }
}

// A whole number written as a float reads back as one, at any position; the
// form follows each position's last value.
TEST(EdgeColumn, KeepsTheWrittenFormOfWholeNumbers) {
  struct Case {
    uint32_t idx;
    ColVal v;
    std::string want;
  };
  const Case cases[] = {
      {0, ColVal::num(2.0, true), "f:2"},
      {1, ColVal::num(2.0), "u:2"},
      {2, ColVal::num(-0.0, true), "f:-0"},
      {3, ColVal::num(-0.0), "u:0"},
      {4, ColVal::num(-3.0, true), "f:-3"},
      {5, ColVal::num(2.5, true), "f:2.5"},
      {6, ColVal::num(kTwoPow53, true), "f:9007199254740992"},
      {63, ColVal::num(7.0, true), "f:7"},
      {64, ColVal::num(7.0), "u:7"},
      {65, ColVal::num(0.0, true), "f:0"},
      {200, ColVal::num(1.0, true), "f:1"},
      {201, ColVal::num(1.0), "u:1"},
  };
  EdgeColumn col;
  col.values.assign(202, kNaN);
  for (const Case& c : cases) col.set(c.idx, c.v);
  for (const Case& c : cases) {
    EXPECT_EQ(show(col.at(c.idx)), c.want) << c.idx;
    EXPECT_EQ(show(col.as_json(col.values[c.idx], c.idx)), c.want) << c.idx;
  }
  EXPECT_EQ(show(col.at(7)), "none");
  EXPECT_EQ(show(col.at(202)), "none");
  col.set(0, ColVal::num(2.0));
  col.set(1, ColVal::num(2.0, true));
  EXPECT_EQ(show(col.at(0)), "u:2");
  EXPECT_EQ(show(col.at(1)), "f:2");
}

// ---- Store kinds -------------------------------------------------------------

enum class Kind { kFat, kDisk };

class EdgeStoreKindTest : public ::testing::TestWithParam<Kind> {
 protected:
  EdgeStore make() {
    if (GetParam() == Kind::kFat) return EdgeStore::new_fat();
    auto s = EdgeStore::open_compact(dir_.path());
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }

  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Kinds, EdgeStoreKindTest, ::testing::Values(Kind::kFat, Kind::kDisk),
                         [](const auto& info) { return info.param == Kind::kFat ? "Fat" : "Disk"; });

// Meta indexes are shared by every edge type; columns are padded with NaN up
// to the highest index they received; a column's bool flag is set by its
// first value and never changes.
TEST_P(EdgeStoreKindTest, SharedMetaIndexesAndTypedColumns) {
  EdgeStore s = make();
  s.link(A, B, T, "t");                                                       // none
  s.link_meta(A, B, T, "t", Value("x"));                                      // 0
  s.link_with_attrs(A, C, U, "u", attrs({{"w", ColVal::num(2)}}), {});        // 1
  s.link_with_attrs(B, C, T, "t", attrs({{"ok", ColVal::boolean(true)}, {"w", ColVal::num(2.5)}}),
                    Value{{"tag", "x"}});                                     // 2
  s.link_meta(C, A, U, "u", Value::array({1, 2}));                            // 3
  s.link_with_attrs(C, B, U, "u", attrs({{"w", ColVal::boolean(true)}}), {});  // 4
  s.link_with_attrs(C, B, T, "t", attrs({{"ok", ColVal::num(0)}}), {});        // 5
  s.link_with_attrs(C, B, T, "t", attrs({{"ok", ColVal::num(-3)}}), {});       // 6

  EXPECT_EQ(show_list(s.fwd(), A), "B:T B:T#0 C:U#1");
  EXPECT_EQ(show_list(s.fwd(), C), "A:U#3 B:U#4 B:T#5 B:T#6");
  EXPECT_EQ(show_list(s.rev(), B), "A:T A:T#0 C:U#4 C:T#5 C:T#6");

  struct ColCase {
    uint64_t type;
    const char* name;
    size_t len;
    bool is_bool;
  };
  for (const ColCase& c : {ColCase{U, "w", 5, false}, ColCase{T, "w", 3, false}, ColCase{T, "ok", 7, true}}) {
    const EdgeColumn* col = s.edge_column(c.type, c.name);
    ASSERT_NE(col, nullptr) << c.name;
    EXPECT_EQ(col->values.size(), c.len) << c.name;
    EXPECT_EQ(col->is_bool, c.is_bool) << c.name;
  }
  EXPECT_EQ(s.edge_column(U, "ok"), nullptr);
  EXPECT_EQ(s.edge_column(V, "w"), nullptr);

  struct ReadCase {
    uint64_t type;
    const char* name;
    uint32_t idx;
    std::string want;
  };
  const ReadCase reads[] = {
      {U, "w", 1, "u:2"},   {U, "w", 4, "u:1"},  // a Bool in a number column reads as an integer
      {U, "w", 2, "none"},  {U, "w", 3, "none"},  // padding
      {T, "w", 2, "f:2.5"}, {T, "ok", 2, "b:true"},
      {T, "ok", 5, "b:false"}, {T, "ok", 6, "b:true"},  // numbers in a bool column read as booleans
      {T, "ok", 4, "none"},
  };
  for (const ReadCase& r : reads) {
    EXPECT_EQ(show(s.edge_column(r.type, r.name)->at(r.idx)), r.want) << r.name << "@" << r.idx;
  }

  auto sorted_cols = [&](uint64_t type, uint32_t idx) {
    std::map<std::string, std::string> out;
    for (auto& [name, v] : s.edge_cols(type, idx)) out[std::string(name)] = show(v);
    return out;
  };
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(sorted_cols(T, 2), (M{{"ok", "b:true"}, {"w", "f:2.5"}}));
  EXPECT_EQ(sorted_cols(T, 5), (M{{"ok", "b:false"}}));
  EXPECT_EQ(sorted_cols(U, 2), M{});  // index 2 belongs to a T edge
  EXPECT_EQ(sorted_cols(V, 0), M{});

  std::map<std::string, size_t> per_type;
  for (auto& [name, col] : s.columns_for_type(T)) per_type[std::string(name)] = col->values.size();
  EXPECT_EQ(per_type, (std::map<std::string, size_t>{{"ok", 7}, {"w", 3}}));
  EXPECT_TRUE(s.columns_for_type(V).empty());

  // The metadata values behind the same indexes.
  auto meta_at = [&](uint64_t from, size_t pos) { return show(s.edge_meta(s.fwd().at(from)[pos])); };
  EXPECT_EQ(meta_at(A, 0), "none");
  EXPECT_EQ(meta_at(A, 1), "j:\"x\"");
  EXPECT_EQ(meta_at(A, 2), "j:null");  // attributes only: null, not none
  EXPECT_EQ(meta_at(B, 0), "j:{\"tag\":\"x\"}");
  EXPECT_EQ(meta_at(C, 0), "j:[1,2]");
  EXPECT_EQ(s.type_names().at(T), "t");
  EXPECT_EQ(s.type_names().at(U), "u");
}

// Every kind of metadata value reads back whole and with its number kind,
// whether it is read from memory, with positioned reads, or through the map.
TEST_P(EdgeStoreKindTest, MetadataValuesReadBackWhole) {
  const Value values[] = {
      Value::object({{"n", nullptr}, {"tag", "x"}}),
      Value("a \"quoted\" \\ text\n with \xC3\xA9 and \xF0\x9F\x98\x80"),
      Value(42u),
      Value(-5),
      Value(-1.5),
      Value(3.0),
      Value(true),
      Value(nullptr),
      Value::array({1, "two", Value::array({3.5}), Value::object({{"k", Value::object()}})}),
      Value::object(),
      Value(std::string(5000, 'z')),
  };
  // remap after the first `split` values: none, some, all.
  for (size_t split : {size_t{0}, size_t{4}, std::size(values)}) {
    SCOPED_TRACE(split);
    EdgeStore s = make();
    std::vector<AdjEntry> entries;
    for (size_t i = 0; i < std::size(values); ++i) {
      if (i == split) s.remap_meta();
      s.link_meta(A, B, T, "t", values[i]);
      entries.push_back(s.fwd().at(A).back());
      EXPECT_EQ(entries.back().meta_idx, i);
    }
    s.link(A, B, T, "t");
    for (size_t i = 0; i < std::size(values); ++i) {
      EXPECT_EQ(show(s.edge_meta(entries[i])), show(values[i])) << i;
    }
    EXPECT_EQ(show(s.edge_meta(s.fwd().at(A).back())), "none");
    // Indexes never handed out, and those with the top bit set, find nothing.
    for (uint32_t idx : {uint32_t(std::size(values)), 0x80000000u, 0xFFFFFFFEu, kNoMeta}) {
      EXPECT_EQ(show(s.edge_meta({B, T, idx})), "none") << idx;
    }
  }
}

// ---- Adjacency ---------------------------------------------------------------

// Parallel edges stay separate; one unlink removes every edge of its
// (from, to, type) from both lists and nothing else.
TEST(EdgeStore, UnlinkRemovesEveryParallelEdgeOfTheTriple) {
  struct Case {
    uint64_t from, to, type;
    std::string fwd_a, rev_b, fwd_c;
  };
  const std::string all_fwd_a = "B:T B:T B:U C:T B:T#0";
  const std::string all_rev_b = "A:T A:T A:U A:T#0 C:T";
  const Case cases[] = {
      {A, B, T, "B:U C:T", "A:U C:T", "B:T"},
      {A, B, U, "B:T B:T C:T B:T#0", "A:T A:T A:T#0 C:T", "B:T"},
      {C, B, T, all_fwd_a, "A:T A:T A:U A:T#0", ""},
      {B, A, T, all_fwd_a, all_rev_b, "B:T"},  // wrong direction
      {A, B, V, all_fwd_a, all_rev_b, "B:T"},  // no edge of that type
      {D, A, T, all_fwd_a, all_rev_b, "B:T"},  // node without lists
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("unlink " + std::to_string(c.from) + " " + std::to_string(c.to) + " " + std::to_string(c.type));
    EdgeStore s = EdgeStore::new_fat();
    s.link(A, B, T, "t");
    s.link(A, B, T, "t");
    s.link(A, B, U, "u");
    s.link(A, C, T, "t");
    s.link_meta(A, B, T, "t", Value("m"));
    s.link(C, B, T, "t");
    ASSERT_EQ(show_list(s.fwd(), A), all_fwd_a);
    ASSERT_EQ(show_list(s.rev(), B), all_rev_b);

    s.unlink(c.from, c.to, c.type);
    EXPECT_EQ(show_list(s.fwd(), A), c.fwd_a);
    EXPECT_EQ(show_list(s.rev(), B), c.rev_b);
    EXPECT_EQ(show_list(s.fwd(), C), c.fwd_c);
    // unlink creates no lists and forgets no type name.
    EXPECT_EQ(show_list(s.fwd(), D), "-");
    EXPECT_EQ(show_list(s.rev(), A), "-");
    EXPECT_EQ(s.type_names().size(), 2u);
    // The unlinked edge's value stays; the next one gets a fresh index.
    s.link_meta(A, D, T, "t", Value("n"));
    EXPECT_EQ(s.fwd().at(A).back().meta_idx, 1u);
  }
}

TEST(EdgeStore, RemoveNodeLeavesNoEntryNamingIt) {
  EdgeStore s = EdgeStore::new_fat();
  s.link(A, A, T, "t");  // self-loop
  s.link(A, B, T, "t");
  s.link(A, B, T, "t");
  s.link(B, A, U, "u");
  s.link_meta(C, A, T, "t", Value("m"));
  s.link(A, C, U, "u");
  s.link(B, C, T, "t");
  s.link(C, B, U, "u");

  s.remove_node(A);
  EXPECT_FALSE(s.fwd().contains(A));
  EXPECT_FALSE(s.rev().contains(A));
  for (const AdjMap* map : {&s.fwd(), &s.rev()}) {
    for (const auto& [node, list] : *map) {
      for (const AdjEntry& e : list) EXPECT_NE(e.neighbour, A) << "in the list of " << node;
    }
  }
  EXPECT_EQ(show_list(s.fwd(), B), "C:T");
  EXPECT_EQ(show_list(s.fwd(), C), "B:U");
  EXPECT_EQ(show_list(s.rev(), B), "C:U");
  EXPECT_EQ(show_list(s.rev(), C), "B:T");
  EXPECT_EQ(s.type_names().size(), 2u);
  EXPECT_EQ(show(s.edge_meta({A, T, 0})), "j:\"m\"");

  // A node that has no lists, or was removed already, changes nothing.
  s.remove_node(A);
  s.remove_node(D);
  EXPECT_EQ(show_list(s.fwd(), B), "C:T");
  EXPECT_EQ(show_list(s.rev(), B), "C:U");
}

// Every write that changes a list gives a new version (never one another
// store has had); writes that change nothing keep it. The edge count follows
// self-loops and parallel edges.
TEST(EdgeStore, VersionAndEdgeCountFollowTheLists) {
  EdgeStore s = EdgeStore::new_fat();
  const EdgeStore other = EdgeStore::new_fat();
  EXPECT_NE(s.version(), other.version());
  const std::pair<std::string_view, ColVal> attr{"w", ColVal::num(1)};
  struct Step {
    const char* what;
    std::function<void()> write;
    bool changes;
    size_t edges;
  };
  const std::vector<Step> steps = {
      {"link", [&] { s.link(A, B, T, "t"); }, true, 1},
      {"parallel link", [&] { s.link(A, B, T, "t"); }, true, 2},
      {"self-loop", [&] { s.link_meta(A, A, U, "u", Value("m")); }, true, 3},
      {"with attrs", [&] { s.link_with_attrs(B, C, T, "t", {&attr, 1}, std::nullopt); }, true, 4},
      {"unlink of no edge", [&] { s.unlink(A, C, T); }, false, 4},
      {"unlink of other type", [&] { s.unlink(A, B, U); }, false, 4},
      {"unlink parallel", [&] { s.unlink(A, B, T); }, true, 2},
      {"remove of no node", [&] { s.remove_node(D); }, false, 2},
      {"remove with self-loop", [&] { s.remove_node(A); }, true, 1},
      {"remove again", [&] { s.remove_node(A); }, false, 1},
      {"remove of empty lists' node", [&] { s.unlink(B, C, T), s.remove_node(C); }, true, 0},
  };
  for (const Step& step : steps) {
    const uint64_t before = s.version();
    step.write();
    EXPECT_EQ(s.version() != before, step.changes) << step.what;
    EXPECT_NE(s.version(), other.version()) << step.what;
    EXPECT_EQ(s.edge_count(), step.edges) << step.what;
  }
}

// Every list's count per type, and the entries' places, against what its
// entries say, after each of many random writes of every kind (undo's put
// back included, of lists taken at random earlier times).
TEST(EdgeStore, TypeCountsFollowEveryWriteOfTheLists) {
  EdgeStore s = EdgeStore::new_fat();
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<uint64_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
  const uint64_t kTypes[] = {T, U, V};
  const std::pair<std::string_view, ColVal> attr{"w", ColVal::num(2)};
  std::vector<std::tuple<bool, uint64_t, std::optional<AdjList>>> taken;
  for (int step = 0; step < 3000; ++step) {
    const uint64_t from = 1 + pick(6), to = 1 + pick(6), type = kTypes[pick(3)];
    const EndPlaces places{static_cast<uint32_t>(from * 10), static_cast<uint32_t>(to * 10)};
    switch (pick(8)) {
      case 0: case 1: s.link(from, to, type, "t", places); break;
      case 2: s.link_meta(from, to, type, "t", Value(step), places); break;
      case 3: s.link_with_attrs(from, to, type, "t", {&attr, 1}, std::nullopt, places); break;
      case 4: s.unlink(from, to, type); break;
      case 5: if (pick(4) == 0) s.remove_node(from); break;
      case 6: taken.emplace_back(pick(2) == 0, from, s.adj_list(true, from)); break;
      case 7:
        if (!taken.empty()) {
          auto& [out, node, list] = taken[pick(taken.size())];
          s.restore_adj_list(out, node, list);
        }
        break;
    }
    for (const AdjMap* map : {&s.fwd(), &s.rev()}) {
      for (const auto& [node, list] : *map) {
        std::map<uint64_t, size_t> counted;
        for (const AdjEntry& e : list) {
          ++counted[e.type_id];
          ASSERT_EQ(e.place, e.neighbour * 10) << "step " << step;
        }
        ASSERT_EQ(list.degree(0), list.size()) << "step " << step;
        for (uint64_t t : kTypes) ASSERT_EQ(list.degree(t), counted[t]) << "step " << step << " type " << t;
        ASSERT_EQ(list.degree(999), 0u);
      }
    }
  }
}

TEST(EdgeStore, AnEntrysPlaceIsNoPartOfTheEdge) {
  EXPECT_EQ((AdjEntry{B, T, 3, 7}), (AdjEntry{B, T, 3, kNoPlace}));
  EXPECT_NE((AdjEntry{B, T, 3, 7}), (AdjEntry{B, T, 4, 7}));
  EdgeStore s = EdgeStore::new_fat();
  s.link(A, B, T, "t", {5, 9});
  s.link(A, C, T, "t");
  EXPECT_EQ(s.fwd().at(A)[0].place, 9u);
  EXPECT_EQ(s.rev().at(B)[0].place, 5u);
  EXPECT_EQ(s.fwd().at(A)[1].place, kNoPlace);
}

// ---- edge_meta.bin -----------------------------------------------------------

// The spill file as a path: the unnamed file through the descriptor.
fs::path spill_file(const EdgeStore& s) { return fs::path("/proc/self/fd") / std::to_string(s.meta_spill_fd()); }

// Opening writes nothing: the file of an earlier build stays as it is, and
// the values go to a file of their own, made at the first one, which leaves
// no name in the directory.
TEST(EdgeStoreDisk, OpenWritesNothingAndSpillsToAnUnnamedFile) {
  TempDir dir;
  write_file(meta_file(dir), std::string(1000, 'q'));
  auto opened = EdgeStore::open_compact(dir.path());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EdgeStore s = std::move(opened).value();
  EXPECT_EQ(s.meta_spill_fd(), -1);

  s.link_meta(A, B, T, "t", Value{{"k", 1}, {"a", "x"}});
  s.link_with_attrs(A, B, T, "t", attrs({{"w", ColVal::num(1)}}), {});
  s.link_meta(A, B, T, "t", Value(2.0));
  EXPECT_EQ(s.fwd().at(A)[0].meta_idx, 0u);
  // Compact texts, keys sorted, back to back from offset 0.
  EXPECT_EQ(read_file(spill_file(s)), "{\"a\":\"x\",\"k\":1}null2.0");
  EXPECT_EQ(read_file(meta_file(dir)), std::string(1000, 'q'));
  size_t names = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++names;
  EXPECT_EQ(names, 1u);
  s.remap_meta();
  EXPECT_EQ(show(s.edge_meta(s.fwd().at(A)[2])), "f:2");
}

TEST(EdgeStoreDisk, OpenFailsWithTheIoError) {
  TempDir dir;
  auto missing = EdgeStore::open_compact(dir.path() / "no" / "such");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

// Texts that were damaged or cut off behind the store's back read as none;
// the others still read.
TEST(EdgeStoreDisk, UnreadableTextsGiveNone) {
  TempDir dir;
  EdgeStore s = std::move(EdgeStore::open_compact(dir.path())).value();
  s.link_meta(A, B, T, "t", Value("first"));   // "first" at 0..7
  s.link_meta(A, B, T, "t", Value("second"));  // at 7..15
  s.link_meta(A, B, T, "t", Value("third"));   // at 15..22
  std::string bytes = read_file(spill_file(s));
  ASSERT_EQ(bytes.size(), 22u);
  bytes[7] = '{';                                   // the second no longer parses
  write_file(spill_file(s), bytes.substr(0, 20));  // the third is cut short

  const AdjList& out = s.fwd().at(A);
  EXPECT_EQ(show(s.edge_meta(out[0])), "j:\"first\"");
  EXPECT_EQ(show(s.edge_meta(out[1])), "none");
  EXPECT_EQ(show(s.edge_meta(out[2])), "none");
}

// A failed write is fatal: the value gets no index and the edge is not
// added, and the next value goes where the failed one was meant to go.
TEST(EdgeStoreDisk, FailedWriteIsFatal) {
  TempDir dir;
  EdgeStore s = std::move(EdgeStore::open_compact(dir.path())).value();
  s.link_meta(A, B, T, "t", Value("ok"));  // 4 bytes

  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 6;
  sighandler_t old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    s.link_meta(A, C, U, "u", Value("too long for the limit"));
  } catch (const FatalError& e) {
    message = e.message();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(message.rfind("velkora: edge meta disk write failed: ", 0), 0u) << message;
  EXPECT_EQ(show_list(s.fwd(), A), "B:T#0");
  EXPECT_EQ(show_list(s.rev(), C), "-");
  EXPECT_EQ(s.type_names().at(U), "u");

  s.link_meta(A, C, U, "u", Value("next value"));
  EXPECT_EQ(show_list(s.fwd(), A), "B:T#0 C:U#1");
  EXPECT_EQ(read_file(spill_file(s)).substr(0, 16), "\"ok\"\"next value\"");
  EXPECT_EQ(show(s.edge_meta(s.fwd().at(A)[1])), "j:\"next value\"");
}

}  // namespace
}  // namespace velkora::storage
