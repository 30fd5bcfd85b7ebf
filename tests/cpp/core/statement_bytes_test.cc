// The bytes a fixed statement workload leaves in the log and the payload
// file. The digests were taken from the plain row-by-row build of these
// paths; faster paths must leave the same bytes.
#include <gtest/gtest.h>

#include <map>

#include <string>

#include "core/core_db.h"
#include "core/core_fixture.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;
using testing::FixedClock;
using testing::TempDir;

std::string file_bytes(const fs::path& p) { return velkora::testing::read_file(p); }

struct Digests {
  uint64_t wal = 0;
  uint64_t payloads = 0;
};

Digests run_workload(const fs::path& dir) {
  FixedClock clock(1700000000000);
  {
    auto opened = CoreDB::open(dir);
    EXPECT_TRUE(opened.ok());
    if (!opened.ok()) return {};
    CoreDB& db = *opened.value();
    auto exec = [&](std::string_view sql) {
      auto r = db.execute(sql);
      EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message());
    };
    exec("CREATE TABLE typed (name TEXT, n INTEGER)");
    exec("CREATE INDEX ON items USING btree (n)");
    std::string sql = "INSERT INTO items (_key, title, n, score, flag, extra) VALUES ";
    for (int i = 0; i < 300; ++i) {
      sql += i ? ", " : "";
      sql += "('k" + std::to_string(i) + "', 'title " + std::to_string(i) + " caf\xC3\xA9 \\\"q\\\"', " +
             std::to_string(i % 17) + ", " + std::to_string(i) + ".125, " + (i % 2 ? "TRUE" : "NULL") + ", " +
             (i % 5 ? "-3" : "'{\"z\": [1, {\"b\": 2, \"a\": 1}], \"y\": null}'") + ")";
    }
    exec(sql);
    clock.set(1700000001000);
    // Replaced rows keep their creation time; a key given twice stores the later row.
    exec("INSERT INTO items (_key, title, n) VALUES ('k1', 'again', 1), ('k400', 'new', 2), ('k1', 'last', 3)");
    exec("INSERT INTO typed (_key, name, n) VALUES ('a', 'x', 1), ('b', 'y', 2)");
    exec("INSERT INTO items (_key, one) VALUES ('single', 1)");
    // A collection without schema or B-tree: rows whose payloads are written straight from the values.
    sql = "INSERT INTO plain (Zeta, _key, _a, __x, n, \"\xC3\xA9\", b, s) VALUES ";
    for (int i = 0; i < 200; ++i) {
      sql += i ? ", " : "";
      sql += "(" + std::to_string(-i) + ".5, 'p" + std::to_string(i % 150) + "', 'tab\there \\ \\\" \x01', " +
             (i % 3 ? "NULL" : "TRUE") + ", " + std::to_string(i) + "000000000000000000, FALSE, 0.000001, 'x " +
             std::to_string(i) + " \xE2\x82\xAC [not json')";
    }
    exec(sql);
    clock.set(1700000001500);
    exec("INSERT INTO plain (_key, n) VALUES ('p1', 1), ('p500', 2), ('p1', 3); ;");
    exec("UPDATE plain SET b = TRUE WHERE n < 10");
    clock.set(1700000002000);
    exec("UPDATE items SET flag = 1, title = 'upd' WHERE n < 5");
    exec("UPDATE items SET n = 16 WHERE score > 250");
    exec("SET WAL_MODE = logical");
    clock.set(1700000003000);
    exec("UPDATE items SET extra = 'x' WHERE flag = 1");
    exec("DELETE FROM items WHERE n = 3");
  }
  return Digests{seahash(velkora::testing::without_stamp(file_bytes(dir / "wal.log"))), seahash(velkora::testing::without_head(file_bytes(dir / "payloads.bin")))};
}

TEST(StatementBytes, FixedWorkloadLeavesKnownBytes) {
  TempDir tmp;
  const Digests d = run_workload(tmp.path());
  // The DELETE of several rows in transaction markers; the puts of a
  // physically logged UPDATE carry keep_place.
  EXPECT_EQ(d.wal, 10030945286677405320u);
  EXPECT_EQ(d.payloads, 2886016535259834477u);
}

// Literal rows stored as written and the same rows made into payload
// objects (a parameter list keeps the direct reader out) leave the same
// files and the same collections.
TEST(StatementBytes, LiteralRowsMatchObjectRows) {
  const char* kStatements[] = {
      "INSERT INTO c (_key, a, \"_b\", Z) VALUES ('x', 1, 'one', NULL), ('y', -2.5, 'two', TRUE)",
      "INSERT INTO c (_key, a) VALUES ('y', 7), ('z', 8), ('y', 9)",
      "INSERT INTO d (_key, a) VALUES ('x', 1), ('w', 2)",
      "INSERT INTO \"\" (_key, a) VALUES ('e', 1), ('f', 2)",
  };
  TempDir literal_dir;
  TempDir object_dir;
  {
    int64_t now = 1700000000000;
    FixedClock clock(now);
    auto literal = CoreDB::open(literal_dir.path());
    auto object = CoreDB::open(object_dir.path());
    ASSERT_TRUE(literal.ok() && object.ok());
    for (const char* sql : kStatements) {
      SCOPED_TRACE(sql);
      clock.set(now += 1000);
      auto a = literal.value()->execute(sql);
      auto b = object.value()->execute_params(sql, {json::Value("unused")});
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(a.value(), b.value());
    }
    for (const char* key : {"c/x", "c/y", "c/z", "d/x", "d/w", "/e", "/f"}) {
      SCOPED_TRACE(key);
      const NodeData* n = literal.value()->node_data(seahash(key));
      const NodeData* m = object.value()->node_data(seahash(key));
      ASSERT_TRUE(n != nullptr && m != nullptr);
      EXPECT_EQ(n->collection(), m->collection());
    }
    auto members = [](const CoreDB& db) {
      std::map<uint64_t, std::vector<uint64_t>> out;
      for (const auto& [coll, list] : db.coll_members) out.emplace(coll, list.to_vector());
      return out;
    };
    EXPECT_EQ(members(*literal.value()), members(*object.value()));
  }
  EXPECT_EQ(velkora::testing::without_stamp(file_bytes(literal_dir.path() / "wal.log")),
            velkora::testing::without_stamp(file_bytes(object_dir.path() / "wal.log")));
  EXPECT_EQ(velkora::testing::without_head(file_bytes(literal_dir.path() / "payloads.bin")),
            velkora::testing::without_head(file_bytes(object_dir.path() / "payloads.bin")));
}

}  // namespace
}  // namespace velkora::core
