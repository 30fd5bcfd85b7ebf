/*
 * Checks how edges between keys are stored, read back, logged and removed, with and without
 * metadata. Linking adds an entry to the source's forward list and one to the target's reverse
 * list, both looked up by the seahash of the key. An entry's meta_idx leads to its metadata, split
 * between typed columns per edge type and a stored bag; edge_meta, edge_all_attrs and edge_value
 * give different views of that split. Cases that look at the log use LoggedDb, the others a bare
 * CoreDB.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/core_fixture.h"
#include "core/wal_capture.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

using storage::AdjEntry;
using storage::kNoMeta;
using storage::wal::WalEntry;
using testing::LoggedDb;
using testing::TempDir;

// Compact JSON (so 2 and 2.0 differ), or "none".
std::string show(const std::optional<json::Value>& v) { return v ? json::to_string(*v) : "none"; }

// Neither a nor b is ever put, so an edge needs no stored node at either end. Each entry names the
// opposite endpoint: the forward list of a holds b, the reverse list of b holds a.
TEST(Link, UnstoredEndpointsAndParallelEdges) {
  CoreDB db;
  db.link("a", "b", "knows");
  EXPECT_EQ(db.edge_count(), 1u);
  const AdjEntry want_fwd{seahash("b"), seahash("knows"), kNoMeta};
  const AdjEntry want_rev{seahash("a"), seahash("knows"), kNoMeta};
  EXPECT_EQ(db.fwd_edges(seahash("a")), std::vector<AdjEntry>{want_fwd});
  EXPECT_EQ(db.rev_edges(seahash("b")), std::vector<AdjEntry>{want_rev});
  EXPECT_EQ(db.edge_store.type_names().at(seahash("knows")), "knows");

  db.link("a", "b", "knows");
  db.link("a", "b", "likes");
  ASSERT_TRUE(db.link_meta("a", "b", "knows", R"({"w":1})").ok());
  // Two plain knows edges, one knows edge with metadata and one likes edge make four. The unlink
  // below takes all three knows edges, metadata or not, and leaves likes.
  EXPECT_EQ(db.edge_count(), 4u);
  db.unlink("a", "b", "knows");  // every parallel edge of the triple
  EXPECT_EQ(db.edge_count(), 1u);
  EXPECT_EQ(db.fwd_edges(seahash("a"))[0].type_id, seahash("likes"));
  EXPECT_EQ(db.rev_edges(seahash("b"))[0].type_id, seahash("likes"));
  db.unlink("a", "b", "knows");  // nothing left: no error
  db.unlink("x", "y", "z");
  EXPECT_EQ(db.edge_count(), 1u);

  EXPECT_TRUE(db.fwd_edges(seahash("nobody")).empty());
  EXPECT_TRUE(db.rev_edges(seahash("nobody")).empty());
}

TEST(Link, EdgeCountIncludesDanglingEdges) {
  CoreDB db;
  ASSERT_TRUE(db.put("a", "{}").ok());
  db.link("a", "gone", "t");
  db.link("x", "y", "t");
  db.link("y", "a", "t");
  EXPECT_EQ(db.edge_count(), 3u);
  // Removing a takes both its outgoing edge to gone and its incoming edge from y. The edge from x
  // to y stays, although neither end was ever stored.
  db.remove("a");
  EXPECT_EQ(db.edge_count(), 1u);
}

// The metadata split, on both kinds of edge store: the bag (or JSON null)
// is the stored value, booleans and numbers are typed attributes, and a
// value that is not an object is kept whole.
TEST(LinkMeta, SplitAndMerge) {
  struct Case {
    const char* meta;
    const char* edge_meta;
    const char* all_attrs;
  };
  // In these columns "null" is a JSON null that is stored, while "none" is no value at all.
  // {"w":2.5} leaves a null bag because its one member went to a column; {} stores null too, but
  // has no attributes to give.
  const std::vector<Case> cases = {
      {R"({"w":2,"ok":true,"tag":"x","n":null})", R"({"n":null,"tag":"x"})",
       R"({"n":null,"ok":true,"tag":"x","w":2})"},
      {R"({"w":2.5})", "null", R"({"w":2.5})"},
      {R"({"neg":-3,"big":1e300,"off":false})", "null", R"({"big":1e+300,"neg":-3,"off":false})"},
      {R"({"a":{"b":1},"l":[1,true]})", R"({"a":{"b":1},"l":[1,true]})", R"({"a":{"b":1},"l":[1,true]})"},
      {R"({})", "null", "none"},
      {R"("hi")", R"("hi")", "none"},
      {R"([1,{"w":2}])", R"([1,{"w":2}])", "none"},
      {"7", "7", "none"},
      {"null", "null", "none"},
  };
  for (const bool disk : {false, true}) {
    TempDir dir;
    CoreDB db;
    // The store is swapped before the first link, since the assignment would drop edges already
    // written to the default one.
    if (disk) db.edge_store = std::move(storage::EdgeStore::open_compact(dir.path())).value();
    for (const auto& c : cases) ASSERT_TRUE(db.link_meta("a", "b", "t", c.meta).ok()) << c.meta;
    const auto& out = db.fwd_edges(seahash("a"));
    ASSERT_EQ(out.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::string(disk ? "disk " : "fat ") + cases[i].meta);
      EXPECT_NE(out[i].meta_idx, kNoMeta);
      EXPECT_EQ(show(db.edge_meta(out[i])), cases[i].edge_meta);
      EXPECT_EQ(show(db.edge_all_attrs(out[i])), cases[i].all_attrs);
      EXPECT_EQ(show(db.edge_all_attrs(db.rev_edges(seahash("b"))[i])), cases[i].all_attrs);
    }
  }
}

// Attributes of one edge never leak into another edge of the same type.
TEST(LinkMeta, AttributesBelongToTheirEdge) {
  CoreDB db;
  ASSERT_TRUE(db.link_meta("a", "b", "t", R"({"w":1})").ok());
  ASSERT_TRUE(db.link_meta("a", "c", "t", R"({"tag":"x"})").ok());
  ASSERT_TRUE(db.link_meta("a", "d", "u", R"({"w":true})").ok());
  db.link("a", "e", "t");
  const auto& out = db.fwd_edges(seahash("a"));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(show(db.edge_all_attrs(out[0])), R"({"w":1})");
  EXPECT_EQ(show(db.edge_all_attrs(out[1])), R"({"tag":"x"})");
  EXPECT_EQ(show(db.edge_all_attrs(out[2])), R"({"w":true})");
  EXPECT_EQ(show(db.edge_all_attrs(out[3])), "none");
  EXPECT_EQ(show(db.edge_meta(out[3])), "none");
}

// A value whose kind the column of its name does not hold (booleans and
// numbers mixed under one name, integers a float does not carry) stays in
// the bag; edge_value gives the whole metadata of every edge as written.
TEST(LinkMeta, ValuesKeepTheirKind) {
  CoreDB db;
  // The order of the rows matters, as they share edge type f and so its columns. The first row
  // makes w a boolean column, so the later 0 and 2.5 stay in the bag; n is first seen as the
  // number 1, so the later true stays there too. 9007199254740993 is 2^53 + 1, which a double
  // cannot represent, so a column would change it.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"w":true})", R"({"w":true})"},
      {R"({"w":0})", R"({"w":0})"},
      {R"({"w":2.5,"s":"x"})", R"({"s":"x","w":2.5})"},
      {R"({"w":false,"n":1})", R"({"n":1,"w":false})"},
      {R"({"n":true})", R"({"n":true})"},
      {R"({"big":9007199254740993,"neg":-9007199254740992,"ok":9007199254740991})",
       R"({"big":9007199254740993,"neg":-9007199254740992,"ok":9007199254740991})"},
      {R"({})", "null"},
      {"null", "null"},
      {R"("s")", R"("s")"},
  };
  for (const auto& [meta, whole] : cases) ASSERT_TRUE(db.link_meta("a", "b", "f", meta).ok()) << meta;
  db.link("a", "b", "f");
  const auto& out = db.fwd_edges(seahash("a"));
  ASSERT_EQ(out.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(show(db.edge_value(out[i])), cases[i].second);
    const json::Value v = json::parse(cases[i].second).value();
    // The two views differ for metadata that is empty or not an object: {} reads as null through
    // edge_value but as none through edge_all_attrs.
    EXPECT_EQ(show(db.edge_all_attrs(out[i])), v.is_object() && !v.empty() ? cases[i].second : "none");
  }
  EXPECT_EQ(show(db.edge_value(out.back())), "none");
  // The columns hold the values of their own kind only.
  const storage::EdgeColumn* w = db.edge_store.edge_column(seahash("f"), "w");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->is_bool);
  EXPECT_EQ(show(w->at(out[1].meta_idx)), "none");
  EXPECT_EQ(db.edge_store.edge_column(seahash("f"), "big"), nullptr);
}

// The limit counts bytes and includes 65535 itself. link_meta applies it before writing, so a
// refused name leaves neither an edge nor a log entry.
TEST(Edges, OverlongTypeNamesAreRefused) {
  EXPECT_TRUE(CoreDB::check_edge_type(std::string(65535, 't')).ok());
  const Status st = CoreDB::check_edge_type(std::string(65536, 't'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(st.error().message, "edge type name of 65536 bytes is too long (at most 65535)");
  LoggedDb l;
  auto meta = l.db.link_meta("a", "b", std::string(65536, 't'), "{}");
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().to_error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(l.db.edge_count(), 0u);
  EXPECT_TRUE(l.logged().empty());
}

TEST(LinkMeta, InvalidJsonChangesNothing) {
  LoggedDb l;
  auto st = l.db.link_meta("a", "b", "t", R"({"w":)");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().message.empty());
  auto raw = l.db.link_meta_raw("a", "b", "t", "nope");
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(l.db.edge_count(), 0u);
  EXPECT_TRUE(l.logged().empty());
}

TEST(Edges, LogEntries) {
  LoggedDb l;
  l.db.link("a", "b", "t");
  // The metadata text is logged as given.
  ASSERT_TRUE(l.db.link_meta("a", "b", "t", R"( {"w" : 1} )").ok());
  l.db.unlink("a", "b", "t");
  ASSERT_TRUE(l.db.link_meta_raw("c", "d", "t", "{}").ok());  // unlogged
  auto log = l.logged();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], WalEntry(WalEntry::Link{"a", "b", "t"}));
  EXPECT_EQ(log[1], WalEntry(WalEntry::LinkMeta{"a", "b", "t", R"( {"w" : 1} )"}));
  EXPECT_EQ(log[2], WalEntry(WalEntry::Unlink{"a", "b", "t"}));
  // The unlink cleared both edges from a to b. The one left is c to d, which is in the store
  // although link_meta_raw logged nothing.
  EXPECT_EQ(l.db.edge_count(), 1u);
}

TEST(Edges, Locate) {
  CoreDB db;
  db.link("a", "c", "x");
  db.link("a", "b", "likes");
  ASSERT_TRUE(db.link_meta("a", "b", "knows", R"({"w":3,"tag":"k"})").ok());
  db.link("a", "b", "knows");
  const uint64_t a = seahash("a"), b = seahash("b");

  // Type 0 matches any type, and the first edge from a to b in list order is given, here likes at
  // position 1. It was made by plain link, so the edge is found but both halves of the pair are
  // empty.
  auto any = db.edge_locate(a, b, 0);
  ASSERT_TRUE(any.has_value());
  EXPECT_FALSE(any->first.has_value());
  EXPECT_FALSE(any->second.has_value());

  auto knows = db.edge_locate(a, b, seahash("knows"));
  ASSERT_TRUE(knows.has_value());
  // Of the two parallel knows edges the earlier one, at position 2, is given. The second half is
  // the bag alone: w is a number kept in a column, so only tag shows.
  EXPECT_EQ(knows->first, db.fwd_edges(a)[2].meta_idx);
  EXPECT_EQ(show(knows->second), R"({"tag":"k"})");

  EXPECT_FALSE(db.edge_locate(a, b, seahash("x")).has_value());
  EXPECT_FALSE(db.edge_locate(b, a, 0).has_value());
  EXPECT_FALSE(db.edge_locate(seahash("zz"), b, 0).has_value());
}

}  // namespace
}  // namespace velkora::core
