// The typed value columns against the record scan: two databases get the
// same random documents and the same writes through every write path, one
// with the value cache on and one with it off, and every query answers
// both alike, byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/core_fixture.h"
#include "core/loaded_cells.h"
#include "query/result_set.h"
#include "query/value_columns.h"
#include "util/crc32.h"
#include "util/seahash.h"
#include "util/json.h"

namespace velkora::core {
namespace {

using testing::FixedClock;
using testing::TempDir;
using velkora::testing::read_file;

// Values that sit at the edges of the comparisons: integer and float forms
// of one number, both zeros, numeric strings, null, arrays and objects.
const char* const kValues[] = {
    "0",    "-0.0", "0.0", "1",     "1.0",  "2",       "2.5",   "3",       "-7",   "80",   "81.5",
    "1e300", "18446744073709551615", "-9223372036854775808", "\"5\"", "\"x\"", "\"y\"", "\"10\"", "\"9\"",
    "\"\"", "null", "true", "false", "[1,2]", "[]", "{\"a\":1}", "{}",
};

std::string random_value(std::mt19937& rng) {
  return kValues[std::uniform_int_distribution<size_t>(0, std::size(kValues) - 1)(rng)];
}

// A document of collection `coll` with some of the fields n, s and g
// (missing ones left out), its keys in a random order.
std::string random_doc(std::mt19937& rng, const std::string& coll) {
  std::vector<std::string> members = {"\"_collection\":\"" + coll + "\""};
  for (const char* f : {"n", "s", "g"}) {
    if (rng() % 5 == 0) continue;
    std::string v = random_value(rng);
    if (std::string_view(f) == "g") v = std::to_string(rng() % 4);  // few groups
    if (std::string_view(f) == "g" && rng() % 6 == 0) v = rng() % 2 ? "\"3\"" : "null";
    members.push_back("\"" + std::string(f) + "\":" + v);
  }
  members.push_back("\"w\":\"" + std::to_string(rng() % 1000) + "\"");
  std::shuffle(members.begin() + 1, members.end(), rng);
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
  return out + "}";
}

const char* const kConditions[] = {
    "n > 1",         "n < 2.5",          "n >= 0",           "n <= -0.0",        "n BETWEEN 1 AND 3",
    "n BETWEEN 3 AND 1", "n = 1",        "n = 1.0",          "n = '5'",          "n = 0",
    "n != 1",        "n != 'x'",         "s = 'x'",          "s != 'y'",         "s = '10'",
    "n IN (1, 2.5, '5', null, true)",    "s IN ('x', '9')",  "n IS NULL",        "n IS NOT NULL",
    "g = 3",         "NOT (n > 1)",      "n > 1 OR s = 'x'", "NOT (n = 1 OR s IS NULL)", "n > 0 AND s != 'x'",
    "n = true",      "n = null",         "s < 'y'",          "g IN (0, 1)",      "n > 1e299",
    "n = 18446744073709551615",
};

const char* const kShapes[] = {
    "SELECT * FROM {c} WHERE {w}",
    "SELECT COUNT(*) FROM {c} WHERE {w}",
    "SELECT n, s FROM {c} WHERE {w} LIMIT 3",
    "SELECT * FROM {c} WHERE {w} ORDER BY w",
    "SELECT g, COUNT(*), SUM(n), AVG(n), MIN(n), MAX(n), COUNT(s) FROM {c} WHERE {w} GROUP BY g",
    "SELECT g, COUNT(*) AS k, AVG(n) FROM {c} GROUP BY g",
    "SELECT COUNT(*), SUM(n), COUNT(DISTINCT s) FROM {c}",
    "SELECT * FROM {c} GROUP BY s",
    "SELECT s, COUNT(*) FROM {c} WHERE {w} GROUP BY s HAVING COUNT(*) > 1",
};

std::string random_condition(std::mt19937& rng) { return kConditions[rng() % std::size(kConditions)]; }

std::string fill(std::string shape, const std::string& coll, const std::string& cond) {
  for (size_t p; (p = shape.find("{c}")) != std::string::npos;) shape.replace(p, 3, coll);
  for (size_t p; (p = shape.find("{w}")) != std::string::npos;) shape.replace(p, 3, cond);
  return shape;
}

// The rows as printed; `text_rows`: rows handed on as stored text where
// they can be.
std::string rows_text(CoreDB& db, const std::string& sql, bool text_rows) {
  auto set = db.query(sql);
  if (!set.ok()) return "error: " + set.error().message();
  std::string out;
  query::Set rows = std::move(set).value();
  for (const Hit& h : std::move(rows).collect(text_rows ? query::Set::TextRows::kKeep : query::Set::TextRows::kParse)) {
    out += h.slug + " " + (h.text() ? std::string(*h.text()) : h.payload ? json::to_string(*h.payload) : "-") + "\n";
  }
  return out;
}

std::string exec_text(CoreDB& db, const std::string& sql) {
  auto r = db.execute(sql);
  return r.ok() ? std::to_string(r.value()) : "error: " + r.error().message();
}

// The pair of databases, reopened and compacted together.
class Pair {
 public:
  explicit Pair(bool on_disk) : on_disk_(on_disk) {
    open();
  }

  void open() {
    for (int i = 0; i < 2; ++i) {
      db_[i].reset();
      if (on_disk_) {
        auto opened = CoreDB::open(dirs_[i].path());
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        db_[i] = std::move(opened).value();
      } else {
        db_[i] = std::make_unique<CoreDB>();
      }
    }
    db_[1]->value_cache.set_budget(0);
  }

  CoreDB& on() { return *db_[0]; }
  CoreDB& off() { return *db_[1]; }

  void put(const std::string& key, const std::string& text) {
    for (auto& db : db_) ASSERT_TRUE(db->put(key, text).ok());
  }
  void remove(const std::string& key) {
    for (auto& db : db_) db->remove(key);
  }
  void execute(const std::string& sql) { ASSERT_EQ(exec_text(on(), sql), exec_text(off(), sql)) << sql; }
  // Rows (key, JSON text) stored as one batch.
  void put_bulk(const std::vector<std::pair<std::string, std::string>>& rows) {
    for (auto& db : db_) {
      std::vector<std::pair<std::string, json::Value>> values;
      for (const auto& [key, text] : rows) values.emplace_back(key, json::parse(text).value());
      ASSERT_TRUE(db->put_value_bulk(std::move(values)).ok());
    }
  }
  void close() {
    for (auto& db : db_) db.reset();
  }
  const std::filesystem::path& dir(int i) const { return dirs_[i].path(); }
  void compact() {
    for (auto& db : db_) ASSERT_TRUE(db->compact().ok());
  }

  void check(const std::string& sql) {
    ASSERT_EQ(rows_text(on(), sql, true), rows_text(off(), sql, false)) << sql;
  }

 private:
  bool on_disk_;
  TempDir dirs_[2];
  std::unique_ptr<CoreDB> db_[2];
};

void check_queries(Pair& p, std::mt19937& rng, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string coll = rng() % 4 == 0 ? "b" : "a";
    const std::string shape = kShapes[rng() % std::size(kShapes)];
    const std::string cond = kConditions[rng() % std::size(kConditions)];
    p.check(fill(shape, coll, cond));
  }
  // The same WHERE in a data statement changes the same rows.
  const std::string cond = kConditions[rng() % std::size(kConditions)];
  p.execute("UPDATE a SET w = 'u" + std::to_string(rng() % 100) + "' WHERE " + cond);
  p.check("SELECT * FROM a");
}

// Every write path between the queries: put (new keys, overwrites, a move
// to the other collection), remove, INSERT, UPDATE (assignments only and
// with a computed value), DELETE, a transaction, a failed COMMIT.
void write_round(Pair& p, std::mt19937& rng, int round) {
  for (int i = 0; i < 40; ++i) {
    const std::string key = (rng() % 5 == 0 ? "b/k" : "a/k") + std::to_string(rng() % 120);
    const std::string coll = rng() % 6 == 0 ? (key[0] == 'a' ? "b" : "a") : key.substr(0, 1);
    p.put(key, random_doc(rng, coll));
  }
  for (int i = 0; i < 8; ++i) p.remove("a/k" + std::to_string(rng() % 120));
  const std::string cond = kConditions[rng() % std::size(kConditions)];
  const std::string r = std::to_string(round);
  p.execute("INSERT INTO a (_key, n, s, g) VALUES ('i" + r + "', 2.5, 'x', 1), ('j" + r + "', '5', null, 3)");
  p.execute("UPDATE a SET n = 81.5, s = 'y' WHERE " + cond);
  p.execute("UPDATE a SET n = 0 WHERE s = 'x'");
  // Assignments that change a member's type, add it where it was missing,
  // or name it twice (the later counts); a vector takes the row-by-row path.
  p.execute("UPDATE a SET n = 'x', s = 2.5, s = 18446744073709551615 WHERE " + random_condition(rng));
  p.execute("UPDATE a SET g = null, n = true WHERE " + random_condition(rng));
  p.execute("UPDATE a SET v = [1.5, 2], s = 'z', g = 3 WHERE " + random_condition(rng));
  p.execute("DELETE FROM a WHERE " + std::string(kConditions[rng() % std::size(kConditions)]));
  p.execute("BEGIN");
  p.execute("UPDATE a SET g = 2 WHERE n > 1");
  p.execute("INSERT INTO b (_key, n) VALUES ('t" + r + "', 3)");
  p.execute("COMMIT");
  // A COMMIT whose last statement fails undoes the UPDATE before it.
  p.execute("BEGIN");
  p.execute("UPDATE a SET n = -7 WHERE n IS NOT NULL");
  p.execute("UPDATE a SET s = 'q', v = [0, 1] WHERE n = -7");
  p.execute("DELETE FROM b WHERE n = 3");
  p.execute("INSERT INTO a (n) VALUES (1)");
  p.execute("COMMIT");
  p.execute("BEGIN");
  p.execute("UPDATE a SET n = 'r', g = 1 WHERE " + random_condition(rng));
  p.execute("ROLLBACK");
}

TEST(ValueCacheDiff, InMemoryWithWritesBetweenQueries) {
  FixedClock clock(1700000000000);
  std::mt19937 rng(38);
  Pair p(false);
  for (int round = 0; round < 6; ++round) {
    write_round(p, rng, round);
    check_queries(p, rng, 60);
  }
  EXPECT_GT(p.on().value_cache.column_count(), 0u);
  EXPECT_EQ(p.off().value_cache.column_count(), 0u);
}

TEST(ValueCacheDiff, DirectoryReopenedAndCompacted) {
  FixedClock clock(1700000000000);
  std::mt19937 rng(3838);
  Pair p(true);
  for (int round = 0; round < 6; ++round) {
    write_round(p, rng, round);
    check_queries(p, rng, 30);
    if (round % 3 == 1) p.compact();
    check_queries(p, rng, 20);
    if (round % 2 == 1) p.open();  // replay, or the compacted files
    check_queries(p, rng, 20);
  }
}

// The cells the columns of `fields` hold in `db` match those read from the
// records afresh, wherever they are not stale; gives the stale ones. With
// `all_held`, every field must have a column.
size_t expect_cells_as_read(CoreDB& db, uint64_t coll, std::initializer_list<const char*> fields,
                            bool all_held = false) {
  // Columns handed out stay as they are when the cache drops them.
  std::vector<std::pair<const char*, std::shared_ptr<ValueColumn>>> held;
  {
    std::lock_guard<std::mutex> lock(db.value_cache.mutex());
    for (const char* field : fields) {
      std::shared_ptr<ValueColumn> col = db.value_cache.find_locked(coll, field);
      EXPECT_TRUE(col != nullptr || !all_held) << field;
      if (col != nullptr) held.emplace_back(field, std::move(col));
    }
  }
  db.value_cache.clear();
  size_t stale = 0;
  for (const auto& [field, col] : held) {
    const ValueColumn& kept = *col;
    const std::shared_ptr<const ValueColumn> read = query::value_column(db, coll, field);
    EXPECT_EQ(kept.size(), read->size()) << field;
    for (size_t s = 0; s < std::min(kept.size(), read->size()); ++s) {
      if (kept.kind[s] == CellKind::kStale) {
        ++stale;
        continue;
      }
      EXPECT_EQ(kept.kind[s], read->kind[s]) << field << " slot " << s;
      if (kept.kind[s] != read->kind[s]) continue;
      if (is_number(kept.kind[s])) {
        EXPECT_TRUE(kept.num[s] == read->num[s] || (std::isnan(kept.num[s]) && std::isnan(read->num[s])));
      }
      if (kept.kind[s] == CellKind::kString) {
        EXPECT_EQ(kept.str(static_cast<uint32_t>(kept.bits[s])), read->str(static_cast<uint32_t>(read->bits[s])));
      } else if (kept.kind[s] == CellKind::kInt || kept.kind[s] == CellKind::kUint) {
        EXPECT_EQ(kept.bits[s], read->bits[s]);
      }
    }
  }
  return stale;
}

// The cells a multi-row INSERT fills from its values read as the stored
// records do: the same answers as without columns, and the same cells as a
// column filled from the records.
TEST(ValueCacheDiff, InsertedRowsFillTheirCells) {
  FixedClock clock(1700000000000);
  std::mt19937 rng(12);
  Pair p(false);
  std::vector<std::string> scalars;
  // Literal rows hold scalars, written without exponents.
  for (const char* v : kValues) {
    if (v[0] != '[' && v[0] != '{' && std::string_view(v) != "1e300") scalars.push_back(v);
  }
  auto literal = [&] { return scalars[rng() % scalars.size()]; };
  for (int round = 0; round < 8; ++round) {
    std::string rows;
    for (int i = 0; i < 300; ++i) {
      // Keys repeat across rounds (rows replaced) and within one (the later
      // row counts).
      const std::string key = "k" + std::to_string(rng() % 900);
      rows += (i ? ", ('" : "('") + key + "', " + literal() + ", " + literal() + ", " +
              std::to_string(rng() % 4) + ", 'u" + std::to_string(rng()) + "')";
    }
    const std::string insert = "INSERT INTO a (_key, n, s, g, w) VALUES " + rows;
    ASSERT_EQ(exec_text(p.on(), insert), "300");
    ASSERT_EQ(exec_text(p.off(), insert), "300");
    if (round % 3 == 2) p.execute("DELETE FROM a WHERE g = 1");
    check_queries(p, rng, 40);
  }
  // Column by column, against the same column read from the records, in a
  // database that only took INSERTs (a squeeze of the member list would
  // drop the columns).
  CoreDB db;
  for (int round = 0; round < 4; ++round) {
    std::string rows;
    for (int i = 0; i < 300; ++i) {
      rows += (i ? ", ('" : "('") + ("k" + std::to_string(rng() % 900)) + "', " + literal() + ", " + literal() +
              ", " + std::to_string(rng() % 4) + ", 'u" + std::to_string(rng()) + "')";
    }
    ASSERT_EQ(exec_text(db, "INSERT INTO a (_key, n, s, g, w) VALUES " + rows), "300");
  }
  const uint64_t coll = seahash("a");
  {
    // Mostly distinct strings get no column from the INSERT alone.
    std::lock_guard<std::mutex> lock(db.value_cache.mutex());
    EXPECT_EQ(db.value_cache.find_locked(coll, "w"), nullptr);
  }
  EXPECT_EQ(expect_cells_as_read(db, coll, {"n", "s", "g"}, /*all_held=*/true), 0u);
}


// Puts into a collection with columns set their cells from the text in
// hand, and a replayed log makes the columns of the top-level members:
// both hold what reading the records gives.
TEST(ValueCacheDiff, RecordsInHandFillTheirCells) {
  FixedClock clock(1700000000000);
  std::mt19937 rng(52);
  Pair p(true);
  const uint64_t coll = seahash("a");
  for (int round = 0; round < 4; ++round) {
    write_round(p, rng, round);
    check_queries(p, rng, 30);
    for (int i = 0; i < 200; ++i) {
      const std::string key = "a/k" + std::to_string(rng() % 400);
      p.put(key, random_doc(rng, "a"));
    }
    // Stale cells stay so until read; the others match.
    expect_cells_as_read(p.on(), coll, {"n", "s", "g", "w"});
    check_queries(p, rng, 20);
    p.open();
    {
      std::lock_guard<std::mutex> lock(p.on().value_cache.mutex());
      ASSERT_NE(p.on().value_cache.find_locked(coll, "n"), nullptr);
    }
    expect_cells_as_read(p.on(), coll, {"n", "s", "g", "w"});
    check_queries(p, rng, 20);
    if (round == 1) p.compact();
  }
}

// An UPDATE sets the cells of the members it assigns, in the columns a
// query made, to what reading the new records gives: none is left stale,
// whatever the type assigned; answers stay those of the record scan.
TEST(ValueCacheDiff, UpdatesSetTheAssignedCells) {
  FixedClock clock(1700000000000);
  std::mt19937 rng(72);
  Pair p(false);
  const uint64_t coll = seahash("a");
  for (int round = 0; round < 2; ++round) write_round(p, rng, round);
  struct Case {
    const char* set;
    std::initializer_list<const char*> fields;
  };
  const Case cases[] = {
      {"n = 'x'", {"n"}},
      {"n = 2.5, s = null", {"n", "s"}},
      {"s = 1, s = 'y'", {"s"}},
      {"g = 18446744073709551616", {"g"}},
      {"n = -0.0, g = 0.30000000000000004", {"n", "g"}},
      {"n = true, g = '3'", {"n", "g"}},
      {"s = 'caf\u00e9', n = -9223372036854775808", {"s", "n"}},
      {"s = 'x', _updated_unix = 5", {"s", "_updated_unix"}},
  };
  for (const Case& c : cases) {
    for (const char* f : c.fields) p.check("SELECT COUNT(*) FROM a WHERE " + std::string(f) + " IS NOT NULL");
    // About half the rows, whatever the types the cases before left.
    std::string keys;
    for (int k = 0; k < 120; k += 1 + static_cast<int>(rng() % 2)) {
      keys += (keys.empty() ? "'k" : ", 'k") + std::to_string(k) + "'";
    }
    const std::string sql = "UPDATE a SET " + std::string(c.set) + " WHERE _key IN (" + keys + ")";
    const std::string changed = exec_text(p.on(), sql);
    ASSERT_EQ(changed, exec_text(p.off(), sql)) << sql;
    ASSERT_GT(std::atoi(changed.c_str()), 10) << sql << ": " << changed;
    EXPECT_EQ(expect_cells_as_read(p.on(), coll, c.fields, /*all_held=*/true), 0u) << c.set;
    check_queries(p, rng, 10);
  }
}

// Columns made while replaying stay within the budget: the older ones go
// and no more are made once it is reached; answers stay the same.
TEST(ValueCacheDiff, MadeColumnsKeepTheBudget) {
  FixedClock clock(1700000000000);
  std::mt19937 rng(5);
  Pair p(false);
  p.on().value_cache.set_budget(96 << 10);
  p.on().replaying = true;
  for (int i = 0; i < 12000; ++i) {
    std::string doc = "{\"_collection\":\"a\"";
    for (int f = 0; f < 8; ++f) doc += ",\"f" + std::to_string(f) + "\":" + std::to_string(rng() % 50);
    p.put("a/k" + std::to_string(i), doc + "}");
  }
  p.on().replaying = false;
  query::trim_cells(p.on());
  {
    std::lock_guard<std::mutex> lock(p.on().value_cache.mutex());
    EXPECT_FALSE(p.on().value_cache.over_budget_locked());
    EXPECT_TRUE(p.on().value_cache.making_stopped_locked());
  }
  p.check("SELECT COUNT(*) FROM a WHERE f0 > 10 AND f7 < 30");
  p.check("SELECT f3, COUNT(*) FROM a GROUP BY f3");
}

// A statement naming more members than a collection keeps columns for:
// the least recently used make room, and the answers stay those of the
// record scan.
TEST(ValueCacheDiff, ManyMembersKeepTheColumnCap) {
  FixedClock clock(1700000000000);
  Pair p(false);
  const int kFields = static_cast<int>(ValueCache::kMaxColumns) * 2 + 7;
  for (int i = 0; i < 6; ++i) {
    std::string doc = "{\"_collection\":\"a\"";
    for (int f = i; f < kFields; f += 2) doc += ",\"f" + std::to_string(f) + "\":" + std::to_string(f % 5);
    p.put("a/k" + std::to_string(i), doc + "}");
  }
  std::string nulls, ranges;
  for (int f = 0; f < kFields; ++f) {
    nulls += std::string(f ? " AND " : "") + "f" + std::to_string(f) + (f % 2 ? " IS NULL" : " IS NOT NULL");
    ranges += std::string(f ? " AND " : "") + "f" + std::to_string(f) + " < 5";
  }
  p.check("SELECT _key FROM a WHERE " + nulls);
  p.check("SELECT COUNT(*) FROM a WHERE " + ranges);
  EXPECT_LE(p.on().value_cache.column_count(), ValueCache::kMaxColumns);
  EXPECT_GT(p.on().value_cache.column_count(), 0U);
}

// A compacted directory's members get their cells at opening, from the
// payload file: every cell filled, each as reading its record gives it;
// records the log adds after the compaction follow, and so do later
// compactions.
TEST(ValueCacheDiff, CompactedOpeningFillsCells) {
  FixedClock clock(1700000000000);
  std::mt19937 rng(61);
  Pair p(true);
  const uint64_t coll = seahash("a");
  for (int round = 0; round < 3; ++round) write_round(p, rng, round);
  for (int i = 0; i < 300; ++i) p.put("a/m" + std::to_string(i), random_doc(rng, "a"));
  for (int round = 0; round < 3; ++round) {
    p.compact();
    p.open();
    EXPECT_EQ(expect_cells_as_read(p.on(), coll, {"n", "s", "g", "w"}, /*all_held=*/true), 0u) << round;
    p.open();
    check_queries(p, rng, 30);
    // Written after the compaction, then reopened: the log's records land
    // on cells filled from the file.
    write_round(p, rng, round + 3);
    for (int i = 0; i < 100; ++i) p.put("a/m" + std::to_string(rng() % 400), random_doc(rng, "a"));
    p.open();
    expect_cells_as_read(p.on(), coll, {"n", "s", "g", "w"}, /*all_held=*/true);
    p.open();
    check_queries(p, rng, 30);
  }
}

// Compaction keeps the columns a query built: their cells still hold what
// the rewritten records read as; collections whose member list the
// compaction squeezes lose theirs. Answers match the database without
// columns throughout.
TEST(ValueCacheDiff, ColumnsOutliveCompaction) {
  FixedClock clock(1700000000000);
  std::mt19937 rng(71);
  Pair p(true);
  const uint64_t a = seahash("a");
  const uint64_t c = seahash("c");
  for (int i = 0; i < 400; ++i) p.put("c/k" + std::to_string(i), random_doc(rng, "c"));
  for (int round = 0; round < 3; ++round) {
    write_round(p, rng, round);
    check_queries(p, rng, 20);
    p.check("SELECT COUNT(*) FROM c WHERE n > 1 OR s = 'x' OR g < 2 OR w IS NULL");
    p.compact();
    // Until overwrites leave tombstones in the list of "c", nothing squeezes it.
    EXPECT_EQ(expect_cells_as_read(p.on(), c, {"n", "s", "g", "w"}, /*all_held=*/round == 0), 0u) << round;
    expect_cells_as_read(p.on(), a, {"n", "s", "g", "w"});
    check_queries(p, rng, 20);
    p.check("SELECT * FROM c WHERE n > 1 OR s = 'x'");
    for (int i = 0; i < 50; ++i) p.put("c/k" + std::to_string(rng() % 400), random_doc(rng, "c"));
  }
}

// Projections of members held in columns print each value as the record
// gives it: numbers in every text form (-0.0, 1.50, 1E2, integers past 64
// bits), strings with escapes, null against a missing member, a repeated
// or escaped key, arrays and objects; in memory and compacted (binary
// records), with writes that leave cells stale between the queries.
TEST(ValueCacheDiff, ProjectionsReadCellsAsTheRecords) {
  FixedClock clock(1700000000000);
  const char* const values[] = {
      "0",     "-0",     "-0.0",  "0.0",    "1.50",   "1E2",     "-2.5e-7", "1e300",  "7",
      "-9223372036854775808", "18446744073709551615", "123456789012345678901234567890",
      "-123456789012345678901234567890", R"("x")", R"("a\"b\u00e9\n")", R"("\u0001\t")", R"("")",
      "null",  "true",   "false", "[1,2.50]", "{\"a\":1}"};
  for (const bool on_disk : {false, true}) {
    std::mt19937 rng(on_disk ? 81 : 82);
    auto value = [&] { return std::string(values[rng() % std::size(values)]); };
    auto doc = [&](const std::string& coll) {
      std::vector<std::string> members = {"\"_collection\":\"" + coll + "\""};
      for (const char* f : {"n", "s", "g"}) {
        if (rng() % 6 == 0) continue;
        members.push_back("\"" + std::string(f) + "\":" + value());
      }
      if (rng() % 8 == 0) members.push_back("\"n\":" + value());  // repeated: the last counts
      if (rng() % 10 == 0) members.push_back(R"("\u0073":)" + value());  // "s", escaped
      std::shuffle(members.begin() + 1, members.end(), rng);
      std::string out = "{";
      for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
      return out + "}";
    };
    Pair p(on_disk);
    const std::vector<std::string> projections = {
        "SELECT n FROM a", "SELECT n, s, g FROM a", "SELECT s, g FROM a WHERE g IS NOT NULL",
        "SELECT n FROM a WHERE s IS NULL LIMIT 7", "SELECT g, n FROM a WHERE n > 0", "SELECT q, n FROM a",
        // Group keys are values too.
        "SELECT n, COUNT(*) FROM a GROUP BY n", "SELECT g, s, COUNT(*) FROM a GROUP BY g, s"};
    for (int round = 0; round < 5; ++round) {
      for (int i = 0; i < 300; ++i) p.put("a/k" + std::to_string(rng() % 500), doc(rng() % 9 == 0 ? "b" : "a"));
      // Columns for all three members.
      p.check("SELECT COUNT(*) FROM a WHERE n > 1 OR s = 'x' OR g IS NULL");
      for (const std::string& sql : projections) p.check(sql);
      // Stale cells: a few (read before the projection) and many (the
      // projection reads records).
      p.execute("UPDATE a SET g = 1.50 WHERE n = 7");
      for (const std::string& sql : projections) p.check(sql);
      p.execute("UPDATE a SET s = 'y' WHERE g IS NOT NULL");
      p.check("SELECT n, s, g FROM a LIMIT 5");
      for (const std::string& sql : projections) p.check(sql);
      // A unit rolled back, and one whose last statement fails.
      p.execute("BEGIN");
      p.execute("UPDATE a SET n = 'r', s = -0.0");
      p.execute("ROLLBACK");
      p.execute("BEGIN");
      p.execute("UPDATE a SET n = -7 WHERE n IS NOT NULL");
      p.execute("INSERT INTO a (n) VALUES (1)");
      p.execute("COMMIT");
      for (const std::string& sql : projections) p.check(sql);
      // UPDATEs logged as statements replay at the next opening.
      if (on_disk && round == 1) p.execute("SET WAL_MODE = logical");
      if (on_disk && round == 2) p.compact();
      if (on_disk && round == 3) p.open();
    }
    // The columns stand for the members: held complete for the projection.
    const std::string names[] = {"n", "s", "g", "q"};
    const auto held = query::held_columns(p.on(), seahash("a"), names, SIZE_MAX);
    EXPECT_NE(held[0], nullptr);
    EXPECT_NE(held[1], nullptr);
    EXPECT_NE(held[2], nullptr);
    EXPECT_EQ(held[3], nullptr);  // no column is made for it
    EXPECT_EQ(held[0]->stale, 0u);
  }
}

// Documents of more top-level members than columns made: the first eight
// a record holds (a compacted record holds them in name order) get
// columns, a column of mostly distinct strings is dropped and the next
// member takes its place.
TEST(ValueCacheDiff, CompactedOpeningMakesAtMostEightColumns) {
  FixedClock clock(1700000000000);
  std::mt19937 rng(62);
  Pair p(true);
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 6000; ++i) {
    std::string doc = "{\"_collection\":\"a\",\"d\":\"u" + std::to_string(i) + "\"";
    for (int f = 11; f >= 0; --f) {
      doc += ",\"f" + std::string(f < 10 ? "0" : "") + std::to_string(f) + "\":" + random_value(rng);
    }
    rows.emplace_back("a/k" + std::to_string(i), doc + "}");
  }
  p.put_bulk(rows);
  p.compact();
  p.open();
  const uint64_t coll = seahash("a");
  {
    std::lock_guard<std::mutex> lock(p.on().value_cache.mutex());
    EXPECT_EQ(p.on().value_cache.find_locked(coll, "d"), nullptr);
    EXPECT_NE(p.on().value_cache.find_locked(coll, "f07"), nullptr);
    EXPECT_EQ(p.on().value_cache.find_locked(coll, "f08"), nullptr);
  }
  EXPECT_EQ(p.on().value_cache.column_count(), 8u);
  // Slots met before a column was made are read by the compaction too:
  // the saved cells leave none to a query.
  EXPECT_EQ(expect_cells_as_read(p.on(), coll, {"f00", "f03", "f06", "f07"}, /*all_held=*/true), 0u);
  p.open();
  for (const char* sql : {"SELECT COUNT(*) FROM a WHERE f00 > 1 AND f07 IS NULL", "SELECT f03, COUNT(*) FROM a GROUP BY f03",
                          "SELECT d FROM a WHERE f07 = 'x' AND f10 < 3 ORDER BY d LIMIT 20",
                          "SELECT COUNT(*) FROM a WHERE d = 'u77' OR f11 = true"}) {
    p.check(sql);
  }
}

// Filling at opening keeps the budget: the columns made first go once it
// is reached and no more are made; the answers stay the same.
TEST(ValueCacheDiff, CompactedOpeningKeepsTheBudget) {
  FixedClock clock(1700000000000);
  std::mt19937 rng(63);
  Pair p(true);
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 12000; ++i) {
    std::string doc = "{\"_collection\":\"a\"";
    for (int f = 0; f < 8; ++f) doc += ",\"f" + std::to_string(f) + "\":" + std::to_string(rng() % 50);
    rows.emplace_back("a/k" + std::to_string(i), doc + "}");
  }
  p.put_bulk(rows);
  p.compact();
  p.open();
  EXPECT_EQ(p.on().value_cache.column_count(), 8u);
  p.on().value_cache.clear();
  p.on().value_cache.set_budget(512 << 10);
  fill_loaded_cells(p.on());
  {
    std::lock_guard<std::mutex> lock(p.on().value_cache.mutex());
    EXPECT_FALSE(p.on().value_cache.over_budget_locked());
    EXPECT_TRUE(p.on().value_cache.making_stopped_locked());
  }
  const size_t kept = p.on().value_cache.column_count();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 8u);
  p.check("SELECT COUNT(*) FROM a WHERE f0 > 10 AND f7 < 30");
  p.check("SELECT f3, COUNT(*) FROM a GROUP BY f3");
}

// Records damaged in the payload file, and records whose checksum holds
// but whose last member does not decode: their cells are left to a query,
// which reads the records as it always does.
TEST(ValueCacheDiff, CompactedOpeningOverDamagedRecords) {
  FixedClock clock(1700000000000);
  std::mt19937 rng(64);
  Pair p(true);
  for (int i = 0; i < 400; ++i) p.put("a/k" + std::to_string(i), random_doc(rng, "a"));
  p.compact();
  p.open();
  // Each record's place, and the length of the document in it (the key it
  // was stored under follows the document).
  std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> records;
  for (const auto& [id, n] : p.on().nodes) {
    records.emplace_back(n.payload_offset, n.payload_len - 1 - static_cast<uint32_t>(n.slug.size()), n.payload_len);
  }
  p.close();
  // Alike behind the head, which names each directory.
  std::string bytes = read_file(p.dir(0) / "payloads.bin");
  const std::string other = read_file(p.dir(1) / "payloads.bin");
  ASSERT_EQ(bytes.substr(storage::kMaxStampedHeadLen), other.substr(storage::kMaxStampedHeadLen));
  for (size_t at : {size_t{47}, bytes.size() / 3 + 3, bytes.size() / 2, bytes.size() - 9}) bytes[at] ^= 0x5a;
  for (size_t i = 0; i < records.size(); i += 9) {
    const auto [offset, len, whole] = records[i];
    // The last member of a record is "w", a string: its last byte made
    // one no UTF-8 text holds, under a checksum made anew.
    ASSERT_EQ(bytes[offset], 0x02);
    bytes[offset + len - 1] = static_cast<char>(0xff);
    const uint32_t crc = crc32(std::string_view(bytes).substr(offset + 5, whole - 5));
    for (int k = 0; k < 4; ++k) bytes[offset + 1 + k] = static_cast<char>(crc >> (8 * k));
  }
  for (int i = 0; i < 2; ++i) {
    std::ofstream(p.dir(i) / "payloads.bin", std::ios::binary | std::ios::trunc)
        << (i == 0 ? bytes : other.substr(0, storage::kMaxStampedHeadLen) + bytes.substr(storage::kMaxStampedHeadLen));
  }
  p.open();
  const uint64_t coll = seahash("a");
  EXPECT_GT(expect_cells_as_read(p.on(), coll, {"n", "s", "g", "w"}, /*all_held=*/true), 40u);
  // The cells made at opening answer as those a query reads (a record
  // that does not read groups apart from the scan's: a difference of the
  // columns, not of their filling).
  p.open();
  std::vector<std::string> sqls;
  std::vector<std::string> opened;
  for (int i = 0; i < 60; ++i) {
    sqls.push_back(fill(kShapes[rng() % std::size(kShapes)], "a", kConditions[rng() % std::size(kConditions)]));
  }
  // Members read together with the damaged one.
  sqls.push_back("SELECT COUNT(*) FROM a WHERE n IS NOT NULL AND w IS NULL");
  sqls.push_back("SELECT g, COUNT(*), COUNT(n), COUNT(w) FROM a GROUP BY g");
  for (const std::string& sql : sqls) opened.push_back(rows_text(p.on(), sql, true));
  p.on().value_cache.clear();
  for (size_t i = 0; i < sqls.size(); ++i) EXPECT_EQ(rows_text(p.on(), sqls[i], true), opened[i]) << sqls[i];
}

// Many removals squeeze the member list under a column; a budget too small
// for two columns drops the older one. Both keep the answers.
TEST(ValueCacheDiff, SqueezeAndBudget) {
  FixedClock clock(1700000000000);
  std::mt19937 rng(7);
  Pair p(false);
  for (int i = 0; i < 600; ++i) p.put("a/k" + std::to_string(i), random_doc(rng, "a"));
  p.check("SELECT COUNT(*) FROM a WHERE n > 1");
  for (int i = 0; i < 600; i += 3) {
    p.remove("a/k" + std::to_string(i));
    p.remove("a/k" + std::to_string(i + 1));
  }
  p.check("SELECT * FROM a WHERE n > 1");
  p.check("SELECT g, COUNT(*) FROM a WHERE s IS NULL GROUP BY g");
  p.on().value_cache.set_budget(8 << 10);
  for (int i = 0; i < 600; ++i) p.put("a/m" + std::to_string(i), random_doc(rng, "a"));
  p.check("SELECT * FROM a WHERE n > 1 AND s = 'x'");
  p.check("SELECT g, AVG(n) FROM a WHERE s != 'x' GROUP BY g");
  EXPECT_LE(p.on().value_cache.column_count(), 2u);
}

// Index answers (BM25, GIN trigrams, field B-trees) come in member order,
// placed by member slot: the same rows, in the same order, as when a scan
// step before the condition makes it filter the member list instead.
TEST(ValueCacheDiff, IndexAnswersInMemberOrder) {
  FixedClock clock(1700000000000);
  std::mt19937 rng(99);
  CoreDB db;
  const char* const words[] = {"red", "green", "blue", "abcde", "xabcy", "tea"};
  auto body = [&] {
    std::string b;
    for (int w = 0; w < 3; ++w) b += std::string(w ? " " : "") + words[rng() % std::size(words)];
    return b;
  };
  auto put = [&](const std::string& key) {
    const std::string text = "{\"_collection\":\"d\",\"n\":" + std::to_string(rng() % 5) + ",\"b\":\"" + body() +
                             "\",\"k\":" + std::to_string(rng() % 7) + "}";
    ASSERT_TRUE(db.put(key, text).ok());
  };
  for (int i = 0; i < 300; ++i) put("d/" + std::to_string(i));
  ASSERT_TRUE(db.execute("CREATE INDEX ON d USING bm25 (b)").ok());
  ASSERT_TRUE(db.execute("CREATE INDEX ON d USING gin (b)").ok());
  ASSERT_TRUE(db.execute("CREATE INDEX ON d USING btree (k)").ok());
  // Each answered by its index, and by a walk over the members.
  const std::pair<std::string, std::string> conds[] = {
      {"BM25(b, 'red tea') > 0", "n >= 0 AND BM25(b, 'red tea') > 0"},
      {"b ILIKE '%abc%'", "n >= 0 AND b ILIKE '%abc%'"},
      {"k IN (1, 3, 5)", "k = 1 OR k = 3 OR k = 5"},
      // The best few by score, many of them tied: ties in member order.
      {"BM25(b, 'red tea') > 0 ORDER BY BM25(b, 'red tea') DESC LIMIT 7",
       "n >= 0 AND BM25(b, 'red tea') > 0 ORDER BY BM25(b, 'red tea') DESC LIMIT 7"},
      {"BM25(b, 'blue') > 0 ORDER BY BM25(b, 'blue') DESC LIMIT 4 OFFSET 9",
       "n >= 0 AND BM25(b, 'blue') > 0 ORDER BY BM25(b, 'blue') DESC LIMIT 4 OFFSET 9"},
  };
  for (int round = 0; round < 3; ++round) {
    // Overwrites move members to the end; removals leave tombstones.
    for (int i = 0; i < 40; ++i) put("d/" + std::to_string(rng() % 400));
    for (int i = 0; i < 30; ++i) db.remove("d/" + std::to_string(rng() % 400));
    for (const auto& [indexed, walked] : conds) {
      const std::string direct = rows_text(db, "SELECT _key FROM d WHERE " + indexed, false);
      EXPECT_EQ(direct, rows_text(db, "SELECT _key FROM d WHERE " + walked, false)) << indexed;
      EXPECT_NE(direct, "");
    }
  }
}

}  // namespace
}  // namespace velkora::core

namespace velkora::core {
namespace {

// A document of collection `coll` holding every member the random ones
// may hold: a load of such puts leaves no cell unread.
std::string full_doc(std::mt19937& rng, const std::string& coll) {
  return "{\"_collection\":\"" + coll + "\",\"n\":" + random_value(rng) + ",\"s\":" + random_value(rng) +
         ",\"g\":" + std::to_string(rng() % 4) + ",\"w\":\"" + std::to_string(rng() % 1000) + "\"}";
}

// full_doc with a system field of its own, which the put stamps around.
std::string stamped_doc(std::mt19937& rng, const std::string& coll) {
  const char* const fields[] = {R"("_key":"own")", R"("_id":"a/x")", R"("_created_unix":5)", R"("_updated_unix":7)"};
  std::string doc = full_doc(rng, coll);
  doc.pop_back();
  return doc + "," + fields[rng() % std::size(fields)] + "}";
}

// Puts fill the cells of the columns they make from the text in hand, as
// a multi-row INSERT does: after a load by puts alone every column is
// complete and holds what reading the records gives, so the first query
// reads no record. Then the routes that may leave cells behind their
// records: puts that replace a member or move it to another collection,
// texts with a system field of their own (stamped another way),
// removals, puts inside and after a transaction's statements, a rolled
// back unit, a failed COMMIT, reopening (the log replayed), a checkpoint
// and a compaction; after each, every cell that is not stale matches a
// column read afresh, and answers match the database without columns.
TEST(ValueCacheDiff, PutsFillTheirCellsOnEveryRoute) {
  FixedClock clock(1700000000000);
  std::mt19937 rng(91);
  Pair p(true);
  const uint64_t a = seahash("a");
  const uint64_t b = seahash("b");
  for (int i = 0; i < 600; ++i) p.put("a/k" + std::to_string(i), full_doc(rng, "a"));
  EXPECT_EQ(expect_cells_as_read(p.on(), a, {"n", "s", "g", "w"}, /*all_held=*/true), 0u);
  check_queries(p, rng, 20);
  const std::string key_of[] = {"a/k", "b/k"};
  auto some_puts = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string key = key_of[rng() % 5 == 0] + std::to_string(rng() % 700);
      // Now and then into the other collection than the key says.
      const std::string coll = rng() % 6 == 0 ? "b" : std::string(1, key[0]);
      const uint32_t form = rng() % 8;
      p.put(key, form < 3 ? random_doc(rng, coll) : form < 7 ? full_doc(rng, coll) : stamped_doc(rng, coll));
    }
  };
  for (int round = 0; round < 6; ++round) {
    const std::string r = std::to_string(round);
    some_puts(80);
    for (int i = 0; i < 10; ++i) p.remove("a/k" + std::to_string(rng() % 700));
    expect_cells_as_read(p.on(), a, {"n", "s", "g", "w"});
    expect_cells_as_read(p.on(), b, {"n", "s", "g", "w"});
    some_puts(40);
    // Puts inside a unit, between and after its statements; committed.
    p.execute("BEGIN");
    p.execute("UPDATE a SET n = 2.5, s = 'x' WHERE " + random_condition(rng));
    some_puts(20);
    p.execute("INSERT INTO a (_key, n, s, g) VALUES ('i" + r + "', 81.5, 'y', 2)");
    some_puts(20);
    p.execute("COMMIT");
    some_puts(20);
    expect_cells_as_read(p.on(), a, {"n", "s", "g", "w"});
    check_queries(p, rng, 10);
    // Rolled back, and a COMMIT whose last statement fails.
    some_puts(20);
    p.execute("BEGIN");
    some_puts(30);
    p.execute("DELETE FROM a WHERE " + random_condition(rng));
    p.execute("ROLLBACK");
    some_puts(20);
    p.execute("BEGIN");
    some_puts(30);
    p.execute("INSERT INTO a (n) VALUES (1)");
    p.execute("COMMIT");
    some_puts(20);
    expect_cells_as_read(p.on(), a, {"n", "s", "g", "w"});
    check_queries(p, rng, 10);
    some_puts(40);
    if (round % 3 == 0) {
      // A checkpoint in a child process, committed at the next write.
      const std::string doc = full_doc(rng, "a");
      for (int i = 0; i < 2; ++i) {
        CoreDB& db = i == 0 ? p.on() : p.off();
        db.wal_compact_threshold = 0;
        ASSERT_TRUE(db.put("a/cp" + r, doc).ok());
        db.wal_compact_threshold = UINT64_MAX;
        while (db.checkpoint_child) {
          ::usleep(1000);
          db.settle_checkpoint(false);
        }
      }
      some_puts(20);
    } else if (round % 3 == 1) {
      p.compact();
      some_puts(20);
    }
    expect_cells_as_read(p.on(), a, {"n", "s", "g", "w"});
    check_queries(p, rng, 10);
    some_puts(40);
    p.open();
    expect_cells_as_read(p.on(), a, {"n", "s", "g", "w"});
    some_puts(40);
    expect_cells_as_read(p.on(), a, {"n", "s", "g", "w"});
    expect_cells_as_read(p.on(), b, {"n", "s", "g", "w"});
    check_queries(p, rng, 20);
  }
}

}  // namespace
}  // namespace velkora::core
