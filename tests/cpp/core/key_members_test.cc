#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "core/core_fixture.h"
#include "core/key_members.h"
#include "query/result_set.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<uint64_t> sorted_ids(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<uint64_t> listed_ids(const KeyMembers::List& list, std::string_view key) {
  const std::vector<uint64_t>* ids = list.odd_with(key);
  return ids == nullptr ? std::vector<uint64_t>() : sorted_ids(*ids);
}

TEST(KeyMembers, NamedByKey) {
  EXPECT_TRUE(named_by_key("c", "c/k", "k"));
  EXPECT_TRUE(named_by_key("a/b", "a/b/k", "k"));
  EXPECT_TRUE(named_by_key("c", "c/", ""));
  EXPECT_FALSE(named_by_key("c", "c/k", "c/k"));
  EXPECT_FALSE(named_by_key("c", "x/k", "k"));
  EXPECT_FALSE(named_by_key("c", "k", "k"));
  EXPECT_FALSE(named_by_key("c", "ck/k", "k"));
  EXPECT_FALSE(named_by_key("c", "c/k/k", "k"));
  EXPECT_FALSE(named_by_key("a/b", "a/b/k", "b/k"));
}

// Members listed under one text leave from the middle, change text, become
// named, and come back; what the list answers follows each step.
TEST(KeyMembers, ListFollowsEachEntry) {
  KeyMembers::List list;
  const KeyMembers::Entry odd_x{true, "x"};
  for (uint64_t id = 1; id <= 5; ++id) EXPECT_EQ(list.set(id, odd_x), KeyMembers::Entry());
  EXPECT_EQ(list.set(3, odd_x), odd_x);  // unchanged
  EXPECT_EQ(list.set(2, {}), odd_x);
  EXPECT_EQ(list.set(4, KeyMembers::Entry{true, "y"}), odd_x);
  EXPECT_EQ(list.set(6, KeyMembers::Entry{true, std::nullopt}), KeyMembers::Entry());
  EXPECT_EQ(listed_ids(list, "x"), (std::vector<uint64_t>{1, 3, 5}));
  EXPECT_EQ(listed_ids(list, "y"), (std::vector<uint64_t>{4}));
  EXPECT_TRUE(list.is_odd(6) && !list.is_odd(2));
  EXPECT_EQ(list.set(1, {}), odd_x);
  EXPECT_EQ(list.set(5, {}), odd_x);
  EXPECT_EQ(list.set(3, {}), odd_x);
  EXPECT_EQ(list.odd_with("x"), nullptr);
  EXPECT_EQ(list.set(5, odd_x), KeyMembers::Entry());
  EXPECT_EQ(listed_ids(list, "x"), (std::vector<uint64_t>{5}));
  EXPECT_EQ(list.odd.size(), 3u);
}

TEST(KeyMembers, OnlyOddMembersMakeAList) {
  KeyMembers keys;
  EXPECT_EQ(keys.set(7, 1, {}), KeyMembers::Entry());
  EXPECT_TRUE(keys.settled(7));
  EXPECT_TRUE(keys.unsettled().empty());
  keys.unsettle(7);
  EXPECT_FALSE(keys.settled(7));
  EXPECT_EQ(keys.unsettled(), std::vector<uint64_t>{7});
  keys.settle(7);
  EXPECT_TRUE(keys.settled(7));
}

// The members of every collection whose `_key` is v, by scanning them and
// reading their documents: per (collection, v), in member order.
using KeyAnswers = std::map<std::pair<std::string, std::string>, std::vector<NodeId>>;

const char* const kKeyColls[] = {"c", "d", "a/b", "f"};
const char* const kKeyValues[] = {"k1", "k2", "k3", "custom", "5", "b/k3", "c/k1", "nope"};

KeyAnswers scanned_key_answers(const CoreDB& db) {
  KeyAnswers out;
  for (const char* coll : kKeyColls) {
    for (const char* v : kKeyValues) {
      std::vector<NodeId>& ids = out[{coll, v}];
      const MemberList* members = db.collection_members(seahash(coll));
      if (members == nullptr) continue;
      for (NodeId id : *members) {
        std::optional<json::Value> doc = db.get_payload(id);
        if (!doc) continue;
        auto k = doc->find("_key");
        if (k != doc->end() && k->is_string() && k->get_ref<const std::string&>() == v) ids.push_back(id);
      }
    }
  }
  return out;
}

// The look-up answers what the scan does with every record unreadable: no
// record is read to answer it.
void expect_answers_without_records(CoreDB& db, const std::string& state) {
  const KeyAnswers want = scanned_key_answers(db);
  size_t found = 0;
  for (const auto& [q, ids] : want) found += ids.size();
  ASSERT_GT(found, 10u) << state;
  db.payload_store = storage::PayloadStore();
  ASSERT_FALSE(db.get_payload(db.collection_members(seahash("c"))->to_vector().front()).has_value());
  for (const auto& [q, ids] : want) {
    EXPECT_EQ(db.members_with_key(seahash(q.first), q.second), ids) << state << ": " << q.first << " " << q.second;
  }
}

void run_key_sql(CoreDB& db, std::string_view sql) {
  auto r = db.execute(sql);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
}

// Members named by their keys and not: other prefixes, keys without "/",
// a `_key` of their own or of another kind, a collection with "/" in its
// name, members moved between collections by put and by UPDATE, `_key`
// assigned by UPDATE (a node's own), rows of a batch, a renamed table.
void write_key_members(CoreDB& db) {
  auto put = [&](const std::string& key, const std::string& text) { ASSERT_TRUE(db.put(key, text).ok()) << key; };
  run_key_sql(db, "INSERT INTO c (_key, n) VALUES ('k1', 1), ('k2', 2), ('k3', 3)");
  put("x/k1", R"({"_collection":"c","n":4})");
  put("k2", R"({"_collection":"c","n":5})");
  put("c/k9", R"({"_collection":"c","_key":"custom","n":6})");
  put("c/5", R"({"_collection":"c","_key":5,"n":7})");
  put("c/k1/z", R"({"_collection":"c","_key":"c/k1","n":8})");
  put("a/b/k3", R"({"_collection":"a/b","n":9})");
  put("a/b/x", R"({"_collection":"a/b","_key":"k3","n":10})");
  put("d/k1", R"({"_collection":"d","n":11})");
  put("d/k2", R"({"_collection":"c","n":12})");  // a member of c under d's name
  put("d/k3", R"({"_collection":"d","n":13})");
  put("d/k3", R"({"_collection":"c","n":14})");  // moved by a put
  run_key_sql(db, "UPDATE d SET _collection = 'c' WHERE n = 11");
  run_key_sql(db, "UPDATE c SET _key = 'k2' WHERE n = 5");
  put("c/k3", R"({"_collection":"c","_key":"custom","n":3})");
  run_key_sql(db, "UPDATE c SET _key = 'k9' WHERE n = 6");
  std::vector<std::pair<std::string, json::Value>> rows;
  rows.emplace_back("y/k3", json::parse(R"({"_collection":"c","n":15})").value());
  rows.emplace_back("d/custom", json::parse(R"({"_collection":"d","n":16})").value());
  rows.emplace_back("c/k2", json::parse(R"({"_collection":"c","_key":"k1","n":17})").value());
  ASSERT_TRUE(db.put_value_bulk(std::move(rows)).ok());
  put("e/k1", R"({"_collection":"e","n":18})");
  run_key_sql(db, "ALTER TABLE e RENAME TO f");
}

TEST(KeyLookup, ReadsNoRecordAfterWrites) {
  CoreDB db;
  write_key_members(db);
  expect_answers_without_records(db, "in memory");
}

TEST(KeyLookup, ReadsNoRecordAfterCompactionAndOpening) {
  for (const char* state : {"compacted", "reopened", "compacted and reopened", "reopened after writes"}) {
    TempDir tmp;
    {
      auto db = CoreDB::open(tmp.path());
      ASSERT_TRUE(db.ok());
      write_key_members(**db);
      if (std::string_view(state) == "compacted") {
        ASSERT_TRUE((*db)->compact().ok());
        expect_answers_without_records(**db, state);
        continue;
      }
      if (std::string_view(state) != "reopened") ASSERT_TRUE((*db)->compact().ok());
      if (std::string_view(state) == "reopened after writes") {
        // Written after the compaction: replayed over the loaded members.
        run_key_sql(**db, "UPDATE c SET _key = 'k3' WHERE n = 3");
        ASSERT_TRUE((*db)->put("c/k3", R"({"_collection":"c","_key":"k1","n":19})").ok());
        (*db)->remove("k2");
      }
    }
    auto db = CoreDB::open(tmp.path());
    ASSERT_TRUE(db.ok());
    expect_answers_without_records(**db, state);
  }
}

TEST(KeyLookup, ReadsNoRecordAfterAlterDropAndUndo) {
  CoreDB db;
  write_key_members(db);
  run_key_sql(db, "CREATE TABLE c (n INTEGER)");
  run_key_sql(db, "ALTER TABLE c RENAME COLUMN _key TO kk");
  run_key_sql(db, "ALTER TABLE c RENAME COLUMN kk TO _key");
  run_key_sql(db, "DROP TABLE d");
  ASSERT_TRUE(db.put("c/k3", R"({"_collection":"c","n":20})").ok());
  // A failed COMMIT undoes what it did, look-ups between its statements
  // included.
  run_key_sql(db, "BEGIN");
  run_key_sql(db, "UPDATE c SET _key = 'k2' WHERE n = 17");
  run_key_sql(db, "DELETE FROM c WHERE _key = 'custom'");
  run_key_sql(db, "UPDATE c SET _collection = 'd' WHERE _key = 'k2'");
  run_key_sql(db, "ALTER TABLE c RENAME TO e");
  run_key_sql(db, "ALTER TABLE nosuch DROP COLUMN x");
  ASSERT_FALSE(db.execute("COMMIT").ok());
  expect_answers_without_records(db, "after undo");
}

// Lists left unsettled (a database whose loaded records were not read) are
// made from the records by the first look-up that needs them.
TEST(KeyLookup, UnsettledListIsMadeFromRecords) {
  CoreDB db;
  write_key_members(db);
  const KeyAnswers want = scanned_key_answers(db);
  for (const char* coll : kKeyColls) db.key_members.unsettle(seahash(coll));
  for (const auto& [q, ids] : want) EXPECT_EQ(db.members_with_key(seahash(q.first), q.second), ids);
  for (const char* coll : kKeyColls) EXPECT_TRUE(db.key_members.settled(seahash(coll))) << coll;
}

// The rows of a query, one line each.
std::string rows_of(const CoreDB& db, const std::string& sql) {
  auto set = db.query(sql);
  if (!set.ok()) return "error: " + set.error().message();
  std::string out;
  for (const Hit& h : std::move(set).value().collect()) {
    out += h.slug + " " + (h.payload ? json::to_string(*h.payload) : "-") + "\n";
  }
  return out;
}

// Members whose `_key` is their key's part however they got it: given by
// the write, their own, under another prefix, in a key without "/", by a
// batch, kept by an UPDATE of another member.
void write_plain_members(CoreDB& db) {
  run_key_sql(db, "INSERT INTO u (_key, n) VALUES ('k1', 1), ('k2', 2)");
  ASSERT_TRUE(db.put("u/k3", R"({"_collection":"u","n":3})").ok());
  ASSERT_TRUE(db.put("u/k4", R"({"_collection":"u","_key":"k4","n":4})").ok());
  ASSERT_TRUE(db.put("x/k1", R"({"_collection":"u","n":5})").ok());
  ASSERT_TRUE(db.put("k6", R"({"_collection":"u","n":6})").ok());
  std::vector<std::pair<std::string, json::Value>> rows;
  rows.emplace_back("u/k7", json::parse(R"({"_collection":"u","n":7})").value());
  ASSERT_TRUE(db.put_value_bulk(std::move(rows)).ok());
  run_key_sql(db, "UPDATE u SET n = 8 WHERE n = 1");
}

// Rows that read only `_key` of such members are answered from their keys:
// with every record unreadable, live, compacted and reopened, the rows stay
// the same.
TEST(KeyLookup, KeyRowsReadNoRecordAfterReopening) {
  const std::vector<std::string> queries = {
      "SELECT _key FROM u", "SELECT _key FROM u WHERE _key = 'k1'", "SELECT _key FROM u WHERE _key = 'k6'",
      "SELECT _key FROM u WHERE _key = 'nope'"};
  for (const char* state : {"live", "compacted", "reopened", "compacted and reopened", "reopened after writes"}) {
    SCOPED_TRACE(state);
    TempDir tmp;
    std::vector<std::string> want;
    {
      auto db = CoreDB::open(tmp.path());
      ASSERT_TRUE(db.ok());
      write_plain_members(**db);
      // Odd members of another collection, loaded beside them.
      write_key_members(**db);
      for (const std::string& q : queries) want.push_back(rows_of(**db, q));
      if (std::string_view(state) == "live") {
        (*db)->payload_store = storage::PayloadStore();
        for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(rows_of(**db, queries[i]), want[i]) << queries[i];
        continue;
      }
      if (std::string_view(state) != "reopened") ASSERT_TRUE((*db)->compact().ok());
      if (std::string_view(state) == "compacted") {
        (*db)->payload_store = storage::PayloadStore();
        for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(rows_of(**db, queries[i]), want[i]) << queries[i];
        continue;
      }
      if (std::string_view(state) == "reopened after writes") {
        // Replayed over the loaded members.
        ASSERT_TRUE((*db)->put("u/k9", R"({"_collection":"u","n":9})").ok());
        run_key_sql(**db, "UPDATE u SET n = 10 WHERE n = 2");
        for (size_t i = 0; i < queries.size(); ++i) want[i] = rows_of(**db, queries[i]);
      }
    }
    auto db = CoreDB::open(tmp.path());
    ASSERT_TRUE(db.ok());
    (*db)->payload_store = storage::PayloadStore();
    for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(rows_of(**db, queries[i]), want[i]) << queries[i];
  }
}

}  // namespace
}  // namespace velkora::core
