// A call stopped from outside leaves the database as it was before the call:
// statements, a COMMIT, compaction and opening are stopped at the k-th
// question of the check for growing k, until one runs to its end. Each
// stopped run must answer every probe as before, live and reopened, and a
// stopped compaction must leave every file of the directory as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/core_fixture.h"
#include "query/result_set.h"
#include "util/interrupt.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;
using testing::FixedClock;
using testing::TempDir;

int g_asked = 0;
int g_stop_at = 0;
bool stop_at_kth() { return ++g_asked >= g_stop_at; }

constexpr int kRows = 200;

const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "eta", "kappa", "mu"};

void fill(CoreDB& db) {
  auto exec = [&](const std::string& sql) {
    auto r = db.execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  };
  exec("CREATE TABLE d (s TEXT, i INTEGER, emb VECTOR)");
  std::string rows;
  for (int i = 0; i < kRows; ++i) {
    std::string t;
    for (int w = 0; w < 5; ++w) t += std::string(w ? " " : "") + kWords[(i * 7 + w * 3) % 7];
    rows += (i ? "," : "") + std::string("('k") + std::to_string(i) + "', " + std::to_string(i) + ", 'v" +
            std::to_string(i % 40) + "', '" + t + "', [" + std::to_string(i % 9) + ", 1])";
  }
  exec("INSERT INTO d (_key, i, s, t, emb) VALUES " + rows);
  exec("CREATE INDEX ON d USING btree (s)");
  exec("CREATE INDEX ON d USING gin (t)");
  exec("CREATE INDEX ON d USING bm25 (t)");
  exec("CREATE INDEX ON d USING search (t)");
  exec("CREATE INDEX ON d USING hnsw (emb)");
  for (int i = 0; i + 1 < kRows; i += 3) {
    db.link("d/k" + std::to_string(i), "d/k" + std::to_string(i + 1), "f");
  }
}

// What the probes answer: rows in member order, index-answered queries,
// schemas, counts.
std::string state_of(const CoreDB& db) {
  std::string out;
  for (const char* sql : {"SELECT * FROM d", "SELECT * FROM e", "SELECT _key FROM d WHERE t LIKE '%eta kap%'",
                          "SELECT _key, BM25(t, 'gamma') AS b FROM d WHERE BM25(t, 'gamma') > 0",
                          "SELECT _key FROM d WHERE SEARCH('kapa')", "SELECT _key, i FROM d WHERE s = 'v5'",
                          "SELECT a._key AS a, b._key AS b FROM MATCH (a:d)-[:f]->(b)"}) {
    auto set = db.query(sql);
    out += std::string(sql) + "\n";
    if (!set.ok()) {
      out += "error " + set.error().message() + "\n";
      continue;
    }
    for (const Hit& h : std::move(set).value().collect()) {
      out += h.slug + " " + (h.payload ? json::to_string(*h.payload) : "-") + "\n";
    }
  }
  for (const char* coll : {"d", "e"}) out += db.schema_ddl(coll).value_or("no schema") + "\n";
  out += std::to_string(db.node_count()) + " " + std::to_string(db.edge_count()) + "\n";
  return out;
}

// "" when equal, else the first line where they differ.
std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t line = want.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = line == std::string::npos ? 0 : line + 1;
  return "got: " + got.substr(from, got.find('\n', at) - from) +
         "\nwant: " + want.substr(from, want.find('\n', at) - from);
}

std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "db.lock") out[name] = velkora::testing::read_file(e.path());
  }
  return out;
}

class InterruptTest : public ::testing::Test {
 protected:
  // The template, made once: compacted, so that each copy opens from its
  // snapshot and saved indexes.
  static void SetUpTestSuite() {
    FixedClock clock(kNow);
    tmpl_ = new TempDir();
    auto db = CoreDB::open(tmpl_->path());
    ASSERT_TRUE(db.ok());
    fill(**db);
    ASSERT_TRUE((*db)->compact().ok());
  }
  static void TearDownTestSuite() {
    delete tmpl_;
    tmpl_ = nullptr;
  }

  // A fresh copy of the template directory at `dir_`.
  void copy_template() {
    fs::remove_all(dir_.path());
    fs::copy(tmpl_->path(), dir_.path(), fs::copy_options::recursive);
    fs::remove(dir_.path() / "db.lock");
  }

  std::unique_ptr<CoreDB> open() {
    auto db = CoreDB::open(dir_.path());
    EXPECT_TRUE(db.ok()) << db.error().message;
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // Runs `op` once to count the questions it asks (n), then stopped at the
  // first, the middle and the last: each stopped run must fail
  // and leave the state as `before` gives it, live and reopened (and, with
  // `files_unchanged`, every file as it was).
  template <class Prepare, class Op>
  void stop_everywhere(Prepare prepare, Op op, bool files_unchanged) {
    const int n = run(prepare, op, INT_MAX, files_unchanged);
    ASSERT_GT(n, 0) << "the call never asked";
    for (int k : std::set<int>{1, std::max(1, n / 2), n}) {
      run(prepare, op, k, files_unchanged);
      if (::testing::Test::HasFailure()) return;
    }
  }

  // One run on a fresh copy, stopped at the `stop_at`-th question; the
  // questions asked.
  template <class Prepare, class Op>
  int run(Prepare prepare, Op op, int stop_at, bool files_unchanged) {
    copy_template();
    std::unique_ptr<CoreDB> db = open();
    if (db == nullptr) return 0;
    prepare(*db);
    const std::string before = state_of(*db);
    const auto files = files_unchanged ? files_of(dir_.path()) : std::map<std::string, std::string>();
    g_asked = 0;
    g_stop_at = stop_at;
    bool ok = false;
    bool stopped = false;
    {
      interrupt::Scope scope(&stop_at_kth, /*gap_ms=*/0);
      ok = op(*db);
      stopped = scope.stopped();
    }
    EXPECT_EQ(stopped, stop_at <= g_asked);
    if (!stopped) {
      EXPECT_TRUE(ok);
      return g_asked;
    }
    EXPECT_FALSE(ok) << "a stopped call reported success, at " << stop_at;
    EXPECT_EQ(first_difference(state_of(*db), before), "") << "live, stopped at " << stop_at;
    if (files_unchanged) EXPECT_TRUE(files_of(dir_.path()) == files) << "stopped at " << stop_at;
    db.reset();
    db = open();
    if (db != nullptr) {
      EXPECT_EQ(first_difference(state_of(*db), before), "") << "reopened, stopped at " << stop_at;
    }
    return g_asked;
  }

  static constexpr int64_t kNow = 1700000000000;
  static TempDir* tmpl_;
  FixedClock clock_{kNow};
  TempDir dir_;
};

TempDir* InterruptTest::tmpl_ = nullptr;

class StoppedStatement : public InterruptTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StoppedStatement, IsUndone) {
  stop_everywhere([](CoreDB&) {}, [](CoreDB& db) { return db.execute(GetParam()).ok(); }, false);
}

INSTANTIATE_TEST_SUITE_P(Each, StoppedStatement,
                         ::testing::Values("UPDATE d SET x = 7 WHERE i >= 0",
                                           "UPDATE d SET x = 1, emb = [5, 5] WHERE i < 40",
                                           "DELETE FROM d WHERE i >= 100",
                                           "INSERT INTO d (_key, i, t) VALUES "
                                           "('n1', 1, 'eta kappa'), ('n2', 2, 'eta kappa'), "
                                           "('n3', 3, 'eta kappa'), ('n4', 4, 'eta kappa'), "
                                           "('n5', 5, 'eta kappa'), ('n6', 6, 'eta kappa'), "
                                           "('n7', 7, 'eta kappa'), ('n8', 8, 'eta kappa'), "
                                           "('n9', 9, 'eta kappa'), ('n10', 10, 'eta kappa'), "
                                           "('n11', 11, 'eta kappa'), ('n12', 12, 'eta kappa'), "
                                           "('n13', 13, 'eta kappa'), ('n14', 14, 'eta kappa'), "
                                           "('n15', 15, 'eta kappa'), ('n16', 16, 'eta kappa'), "
                                           "('n17', 17, 'eta kappa'), ('n18', 18, 'eta kappa'), "
                                           "('n19', 19, 'eta kappa'), ('n20', 20, 'eta kappa'), "
                                           "('n21', 21, 'eta kappa'), ('n22', 22, 'eta kappa'), "
                                           "('n23', 23, 'eta kappa'), ('k5', 5, 'mu mu')",
                                           "ALTER TABLE d RENAME COLUMN s TO s2", "ALTER TABLE d RENAME TO e",
                                           "CREATE INDEX ON d USING gist (t)", "CREATE INDEX ON d USING btree (i)",
                                           "REINDEX ON d USING search (t)", "DROP TABLE d",
                                           "MATCH (a:d) WHERE a.i < 150 INSERT (a)-[:f]->(d/k1)"));

TEST_F(InterruptTest, StoppedBulkInsertIsUndone) {
  std::string rows;
  for (int i = 0; i < 3000; ++i) rows += (i ? ",('b" : "('b") + std::to_string(i) + "', 'eta mu')";
  const std::string sql = "INSERT INTO d (_key, t) VALUES " + rows;
  stop_everywhere([](CoreDB&) {}, [&](CoreDB& db) { return db.execute(sql).ok(); }, false);
}

TEST_F(InterruptTest, StoppedCommitUndoesTheTransaction) {
  auto prepare = [](CoreDB& db) {
    for (const char* sql : {"BEGIN", "UPDATE d SET x = 2 WHERE i < 120", "DELETE FROM d WHERE i >= 150",
                            "INSERT INTO d (_key, t) VALUES ('z', 'gamma eta')"}) {
      ASSERT_TRUE(db.execute(sql).ok()) << sql;
    }
  };
  stop_everywhere(prepare, [](CoreDB& db) { return db.execute("COMMIT").ok(); }, false);
}

TEST_F(InterruptTest, StoppedCompactionLeavesEveryFile) {
  auto write_more = [](CoreDB& db) { ASSERT_TRUE(db.execute("UPDATE d SET x = 3 WHERE i < 50").ok()); };
  stop_everywhere(write_more, [](CoreDB& db) { return db.compact().ok(); }, true);
}

// Opening replays the log and rebuilds the declared indexes: stopped, it
// leaves every file as it was.
TEST_F(InterruptTest, StoppedOpeningOpensLaterAsBefore) {
  TempDir dir;
  std::string before;
  {
    auto db = CoreDB::open(dir.path());
    ASSERT_TRUE(db.ok());
    fill(**db);
    ASSERT_TRUE((*db)->execute("UPDATE d SET x = 1 WHERE i < 100").ok());
    before = state_of(**db);
  }
  auto open_stopped_at = [&](int k) {
    g_asked = 0;
    g_stop_at = k;
    const auto files = files_of(dir.path());
    bool stopped = false;
    {
      interrupt::Scope scope(&stop_at_kth, 0);
      stopped = !CoreDB::open(dir.path()).ok();
      EXPECT_EQ(stopped, scope.stopped()) << "at " << k;
    }
    if (stopped) EXPECT_TRUE(files_of(dir.path()) == files) << "stopped at " << k;
    auto db = CoreDB::open(dir.path());
    EXPECT_TRUE(db.ok());
    if (db.ok()) EXPECT_EQ(first_difference(state_of(**db), before), "") << "stopped at " << k;
    return g_asked;
  };
  const int n = open_stopped_at(INT_MAX);
  ASSERT_GT(n, 0);
  for (int k : std::set<int>{1, std::max(1, n / 2), n}) open_stopped_at(k);
}

// What the temporary files of a directory hold, summed, at each question of
// the check; the most they grew between two questions.
const fs::path* g_watched = nullptr;
uintmax_t g_written = 0;
uintmax_t g_most_between = 0;
bool measure_written() {
  ++g_asked;
  uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(*g_watched, ec)) {
    if (e.path().extension() == ".tmp") total += e.file_size(ec);
  }
  g_most_between = std::max(g_most_between, total - std::min(total, g_written));
  g_written = total;
  return false;
}

// A compaction asks the check all along every file it writes, however large
// (here a snapshot of several megabytes, most of it the HNSW graph, a vector
// file, gin.bin, the topology files): no more than a few pieces of a file
// are written between two questions.
TEST(CompactionPolls, AskedAllAlongEveryFileItWrites) {
  FixedClock clock(1700000000000);
  TempDir dir;
  auto db = CoreDB::open(dir.path());
  ASSERT_TRUE(db.ok());
  auto exec = [&](const std::string& sql) {
    auto r = (*db)->execute(sql);
    ASSERT_TRUE(r.ok()) << r.error().message();
  };
  exec("CREATE TABLE d (emb VECTOR)");
  for (const char* sql : {"CREATE INDEX ON d USING btree (n)", "CREATE INDEX ON d USING gin (t)",
                          "CREATE INDEX ON d USING bm25 (t)", "CREATE INDEX ON d USING hnsw (emb)"}) {
    exec(sql);
  }
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(-1, 1);
  for (int start = 0; start < 10000; start += 1000) {
    std::string rows;
    for (int i = start; i < start + 1000; ++i) {
      rows += (i > start ? ",('k" : "('k") + std::to_string(i) + "', " + std::to_string(i % 50) + ", 'word " +
              std::to_string(i) + " alpha', [";
      for (int c = 0; c < 8; ++c) rows += (c ? "," : "") + std::to_string(unit(rng));
      rows += "])";
    }
    exec("INSERT INTO d (_key, n, t, emb) VALUES " + rows);
  }
  g_watched = &dir.path();
  g_asked = 0;
  g_written = 0;
  g_most_between = 0;
  {
    interrupt::Scope scope(&measure_written, /*gap_ms=*/0);
    ASSERT_TRUE((*db)->compact().ok());
  }
  g_watched = nullptr;
  EXPECT_GT(fs::file_size(dir.path() / "snapshot.json"), uintmax_t{3} << 20);
  EXPECT_LE(g_most_between, uintmax_t{3} << 19) << g_asked << " questions";
}

}  // namespace
}  // namespace velkora::core
