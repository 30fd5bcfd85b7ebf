// CoreDB::execute: what each statement changes, reports and logs, the
// transaction statements, settings, and the replay of statement entries.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "bm25/index.h"
#include "core/core_db.h"
#include "core/core_fixture.h"
#include "core/wal_capture.h"
#include "query/result_set.h"
#include "search/search_index.h"
#include "sql/mutation.h"
#include "text_index/gin.h"
#include "util/overloaded.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;
using storage::wal::WalEntry;
using testing::FixedClock;
using testing::LoggedDb;
using testing::TempDir;
using json::Value;

// Runs SQL statements against CoreDB and checks the reported row count, the refusal text, the
// state in memory and the entries in the write-ahead log. exec_ok and exec_err assert the outcome
// of a statement, keys reads rows back through a SELECT, and describe turns replayed entries into
// lines that can be compared in order. Log tests use LoggedDb or a database in a temporary
// directory, which some tests open again so that replay rebuilds the state. Within a test the
// order of statements matters, because later expectations rest on rows, settings and clock values
// set before.
uint64_t exec_ok(CoreDB& db, std::string_view sql, std::vector<Value> params = {}) {
  auto r = db.execute_params(sql, std::move(params));
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : 0;
}

// An unexpected success is recorded without stopping the test; the empty string returned then also
// fails the caller's comparison with the refusal text.
std::string exec_err(CoreDB& db, std::string_view sql) {
  auto r = db.execute(sql);
  EXPECT_FALSE(r.ok()) << sql;
  return r.ok() ? "" : r.error().message();
}

// One short line per replayed entry: its kind and key. Transaction markers
// are consumed by replay.
std::vector<std::string> describe(const std::vector<WalEntry>& entries) {
  std::vector<std::string> out;
  for (const WalEntry& e : entries) {
    // The generic lambda takes the kinds that have no line of their own, so an unexpected entry
    // appears as "other" in the comparison and is not dropped.
    out.push_back(std::visit(Overloaded{
                                 [](const WalEntry::Put& p) { return "put " + p.slug; },
                                 [](const WalEntry::Remove& p) { return "remove " + p.slug; },
                                 [](const WalEntry::Link& p) { return "link " + p.from + ">" + p.to; },
                                 [](const WalEntry::LinkMeta& p) { return "link_meta " + p.from + ">" + p.to; },
                                 [](const WalEntry::Unlink& p) { return "unlink " + p.from + ">" + p.to; },
                                 [](const WalEntry::CreateTable& p) { return "create_table " + p.collection; },
                                 [](const WalEntry::PutVector& p) { return "put_vector " + p.slug + " " + p.field; },
                                 [](const WalEntry::CreateIndex& p) { return "create_index " + p.method; },
                                 [](const WalEntry::Update& p) { return "update " + p.updates_json; },
                                 [](const WalEntry::TxnBegin&) { return std::string("txn_begin"); },
                                 [](const WalEntry::TxnEnd&) { return std::string("txn_end"); },
                                 [](const auto&) { return std::string("other"); },
                             },
                             e.body));
  }
  return out;
}

using Lines = std::vector<std::string>;

// Sorts the slugs, so callers compare the set of rows and not the order the query gave them. A
// failed query is recorded and gives an empty list.
std::vector<std::string> keys(CoreDB& db, std::string_view select) {
  auto set = db.query(select);
  EXPECT_TRUE(set.ok()) << select;
  std::vector<std::string> out;
  if (set.ok()) {
    for (const Hit& h : std::move(set).value().collect()) out.push_back(h.slug);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The statement table: rows reported and log entries, in order.
TEST(Statement, RowsAndLogEntries) {
  // rows is what exec_ok must return and log holds the lines describe must give for this statement
  // alone. The cases build on each other, so inserting or moving one changes the state every later
  // case starts from.
  struct Case {
    const char* sql;
    uint64_t rows;
    Lines log;
  } cases[] = {
      {"INSERT INTO items (_key, title, emb) VALUES ('i1', 'lamp', [0.5, 1])", 1,
       {"put items/i1", "put_vector items/i1 emb"}},
      {"INSERT INTO items (_key, n, e) VALUES ('a', 1, [1]), ('b', 2, [2])", 2,
       {"put items/a", "put items/b", "put_vector items/a e", "put_vector items/b e"}},
      {"UPDATE items SET n = 5 WHERE n >= 1", 2, {"put items/a", "put items/b"}},
      {"UPDATE items SET n = 6 WHERE n = 99", 0, {}},
      {"UPDATE items SET e = [3] WHERE _key = 'a'", 1, {"put items/a", "put_vector items/a e"}},
      // The vector UPDATE kept a in its place, before b.
      {"DELETE FROM items WHERE n = 5", 2, {"remove items/a", "remove items/b"}},
      {"INSERT ('a/1')-[:k {w: 1}]->('a/2'), ('a/2')-[:k]->('a/3')", 2, {"link_meta a/1>a/2", "link a/2>a/3"}},
      // An edge DELETE counts the edges it removed (x>y names none).
      {"DELETE ('a/1')-[:k]->('a/2'), ('x')-[:k]->('y')", 1, {"unlink a/1>a/2", "unlink x>y"}},
      {"MATCH (p:items) INSERT (p)-[:in]->(g/1)", 1, {"link items/i1>g/1"}},
      {"CREATE TABLE t (name TEXT)", 1, {"create_table t"}},
      {"CREATE INDEX ON t USING gin (name)", 1, {"create_index gin"}},
      {"REINDEX ON t USING gin (name)", 1, {}},
      {"SET WAL_SYNC = os", 0, {}},
  };
  // Each case gets a new database and first runs all cases before it. The DELETE on n = 5, for
  // example, finds a and b only because an earlier UPDATE set both to 5.
  for (const auto& c : cases) {
    LoggedDb l;
    for (const auto& prev : cases) {
      if (&prev == &c) break;
      exec_ok(l.db, prev.sql);
    }
    // A new log takes the place of the one the setup wrote to, so the entries of the earlier cases
    // do not appear in the comparison.
    l.db.wal = storage::wal::WalWriter::open_with_format(l.dir() / "wal2.log", true).value();
    // On POSIX an open file stays attached through a rename, so the writer goes on under the name
    // wal.log.
    fs::rename(l.dir() / "wal2.log", l.dir() / "wal.log");
    EXPECT_EQ(exec_ok(l.db, c.sql), c.rows) << c.sql;
    // Bulk statements may switch these modes on while they run; a flag left set would change how
    // the next statement works.
    EXPECT_FALSE(l.db.batch_mode || l.db.defer_index_builds) << c.sql;
    EXPECT_EQ(describe(l.logged()), c.log) << c.sql;
  }
}

TEST(Statement, InsertRefusalsAndSchemaRows) {
  CoreDB db;
  EXPECT_EQ(exec_err(db, "INSERT INTO u (a) VALUES (1)"), "INSERT requires a `_key` field");
  exec_ok(db, "CREATE TABLE t (name TEXT, n INTEGER, loc GEO, u TEXT DEFAULT UUIDV5('ns', 'x'))");
  EXPECT_EQ(exec_err(db, "INSERT INTO t (n) VALUES ('1')"), "invalid value: field 'n': expected Integer, got \"1\"");
  // No _key column: the key comes from the UUID default; a Geo number list
  // stays in the payload, another one goes to the vector store.
  exec_ok(db, "INSERT INTO t (name, loc, v) VALUES ('x', [1, 2], [3, 4])");
  // The key is generated, so the test cannot name the row and has to read its slug back.
  auto rows = keys(db, "SELECT * FROM t");
  ASSERT_EQ(rows.size(), 1u);
  const Value doc = db.get_payload(seahash(rows[0])).value();
  EXPECT_EQ(rows[0], "t/" + doc["_key"].get<std::string>());
  EXPECT_EQ(doc["_id"], rows[0]);
  EXPECT_EQ(doc["loc"], Value::parse("[1.0, 2.0]"));
  EXPECT_FALSE(doc.contains("v"));
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(doc["u"].get<std::string>().size(), 36u);
  ASSERT_TRUE(db.vector_stores.contains("v"));
  // Non-finite components are refused before anything is written.
  const size_t nodes = db.node_count();
  // 1e300 is a valid double and parses as JSON, but lies far beyond the largest 32-bit float,
  // about 3.4e38.
  auto big = db.execute_params("INSERT INTO w (_key, v) VALUES ('a', $1)", {Value::parse("[1e300, 1]")});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(db.node_count(), nodes);
  // The first row is valid and only the second is refused. The unchanged node count shows that the
  // statement does not keep the rows before the bad one.
  auto big_bulk = db.execute_params("INSERT INTO w (_key, v) VALUES ('a', [1]), ('b', $1)", {Value::parse("[1e300]")});
  ASSERT_FALSE(big_bulk.ok());
  EXPECT_EQ(db.node_count(), nodes);
}

// A key given twice in one statement is stored once, with the later row;
// a node moved to another collection leaves the former one.
TEST(Statement, BulkDuplicatesAndCollectionMoves) {
  CoreDB db;
  // Three rows but two keys: a ends with n = 3, and the row with n = 1 is gone.
  exec_ok(db, "INSERT INTO c (_key, n) VALUES ('a', 1), ('b', 2), ('a', 3)");
  EXPECT_EQ(keys(db, "SELECT * FROM c"), (std::vector<std::string>{"c/a", "c/b"}));
  EXPECT_EQ(keys(db, "SELECT * FROM c WHERE n = 3"), std::vector<std::string>{"c/a"});
  // The member list is checked apart from the SELECT, since a repeated key could also leave the
  // same node in it twice.
  EXPECT_EQ(db.collection_members(seahash("c"))->size(), 2u);
  exec_ok(db, "INSERT INTO d (_key, _id, x) VALUES ('q', 'c/a', 1), ('r', 'd/r', 2)");
  ASSERT_TRUE(db.put("c/b", R"({"_collection":"d"})").ok());
  // c/b moved by a single put, and again by a bulk row.
  exec_ok(db, "INSERT INTO e (_key, _collection) VALUES ('z', 'e'), ('y', 'e')");
  // Of a and b only b has left c. The row inserted into d with the _id 'c/a' did not take c/a out
  // of its collection.
  EXPECT_EQ(db.collection_members(seahash("c"))->size(), 1u);
  CoreDB db2;
  exec_ok(db2, "INSERT INTO c (_key, n) VALUES ('a', 1), ('b', 2)");
  // The slug keeps its c/ prefix while _collection says other. Membership follows the field, and
  // the node id stays the hash of the unchanged slug.
  ASSERT_TRUE(db2.put_value_bulk({{"c/a", Value::parse(R"({"_collection":"other"})")}}).ok());
  EXPECT_EQ(*db2.collection_members(seahash("c")), std::vector<uint64_t>{seahash("c/b")});
  EXPECT_EQ(*db2.collection_members(seahash("other")), std::vector<uint64_t>{seahash("c/a")});
}

// The same field assigned twice: the stored text and the B-tree both hold
// the last value.
TEST(Statement, FastPathLastAssignmentWins) {
  FixedClock clock(1000);
  CoreDB db;
  exec_ok(db, "INSERT INTO c (_key, s) VALUES ('a', 'x'), ('b', 'y')");
  // operator[] creates an empty tree here, after the rows were stored. Both rows are therefore
  // entered by hand, so that the UPDATE has an old entry for x to take out.
  BTree& tree = db.btree_indexes[BTreeKey{seahash("c"), "s"}];
  tree[*FieldKey::from_json(Value("x"))].push_back(seahash("c/a"));
  tree[*FieldKey::from_json(Value("y"))].push_back(seahash("c/b"));
  EXPECT_EQ(exec_ok(db, "UPDATE c SET s = 'p', s = 'q' WHERE _key = 'a'"), 1u);
  const Value doc = db.get_payload(seahash("c/a")).value();
  EXPECT_EQ(doc["s"], "q");
  EXPECT_EQ(doc["_updated_unix"], 1000);
  // The old key must be gone altogether, not left behind with an empty list. The next check does
  // the same for p, the value that was overwritten within the statement.
  EXPECT_FALSE(tree.contains(*FieldKey::from_json(Value("x"))));
  EXPECT_FALSE(tree.contains(*FieldKey::from_json(Value("p"))));
  EXPECT_EQ(tree.at(*FieldKey::from_json(Value("q"))), std::vector<uint64_t>{seahash("c/a")});
}

// A read-only database refuses every data and schema statement, also inside
// a transaction, before anything changes; control statements still run.
TEST(Statement, ReadOnlyRefusesDataAndSchemaStatements) {
  CoreDB db;
  exec_ok(db, "CREATE TABLE t (name TEXT)");
  exec_ok(db, "INSERT INTO t (_key, name) VALUES ('a', 'Ann')");
  // Payload and schema are copied before the refusals, so the final comparisons are against the
  // earlier state and not against references into the database.
  const std::string payload = *db.get("t/a");
  const auto schema = db.schemas.at("t");
  // Set only after the setup, whose own CREATE TABLE and INSERT would be refused otherwise.
  db.read_only = true;
  for (const char* sql : {"INSERT INTO t (_key, name) VALUES ('b', 'Bo')", "UPDATE t SET name = 'x'",
                          "DELETE FROM t", "CREATE TABLE u (x TEXT)", "CREATE INDEX ON t USING btree (name)",
                          "DROP TABLE t", "ALTER TABLE t ADD COLUMN y TEXT"}) {
    EXPECT_EQ(exec_err(db, sql), "database opened from an object store is read-only") << sql;
  }
  exec_ok(db, "BEGIN");
  // The refusal comes when the statement is given, not at COMMIT, so nothing is queued and the
  // COMMIT that follows succeeds.
  EXPECT_EQ(exec_err(db, "DELETE FROM t"), "database opened from an object store is read-only");
  exec_ok(db, "COMMIT");
  EXPECT_EQ(db.node_count(), 1u);
  EXPECT_EQ(db.schemas.size(), 1u);
  EXPECT_EQ(*db.get("t/a"), payload);
  EXPECT_TRUE(db.schemas.at("t") == schema);
}

TEST(Statement, Transactions) {
  LoggedDb l;
  CoreDB& db = l.db;
  EXPECT_EQ(exec_err(db, "COMMIT"), "transaction error: COMMIT without an active transaction");
  EXPECT_EQ(exec_err(db, "ROLLBACK"), "transaction error: ROLLBACK without an active transaction");
  exec_ok(db, "BEGIN");
  EXPECT_EQ(exec_err(db, "BEGIN"), "transaction error: BEGIN inside an active transaction (nested BEGIN not supported)");
  // Inside a transaction the statement is only queued, so it reports 0 rows; the count comes with
  // COMMIT.
  EXPECT_EQ(exec_ok(db, "INSERT INTO t (_key) VALUES ('r')"), 0u);
  exec_ok(db, "ROLLBACK");
  EXPECT_FALSE(db.contains("t/r"));

  const uint64_t syncs = db.wal->sync_count();
  exec_ok(db, "BEGIN");
  exec_ok(db, "INSERT INTO t (_key) VALUES ('a')");
  exec_ok(db, "INSERT INTO t (_key) VALUES ('b'), ('c')");
  exec_ok(db, "INSERT ('t/a')-[:k]->('t/b')");
  // The total over the queued statements: 1 row, 2 rows and 1 edge make 4.
  EXPECT_EQ(exec_ok(db, "COMMIT"), 4u);
  EXPECT_EQ(db.wal->sync_count(), syncs + 1);  // one sync for the whole COMMIT

  // A failing statement: nothing of the transaction stays, in memory or in
  // the log, and later writes are logged (and replayed) normally.
  const uint64_t syncs_before_failure = db.wal->sync_count();
  exec_ok(db, "BEGIN");
  exec_ok(db, "INSERT INTO t (_key) VALUES ('d')");
  // Queued without complaint although it lacks _key; the error appears only when COMMIT runs it.
  // The valid INSERT after it must not be applied either.
  exec_ok(db, "INSERT INTO u (a) VALUES (1)");
  exec_ok(db, "INSERT INTO t (_key) VALUES ('e')");
  EXPECT_EQ(exec_err(db, "COMMIT"), "INSERT requires a `_key` field");
  EXPECT_FALSE(db.contains("t/d"));
  EXPECT_FALSE(db.contains("t/e"));
  // A refused COMMIT causes no sync, as nothing of it has to be made durable.
  EXPECT_EQ(db.wal->sync_count(), syncs_before_failure);
  // The queue, the bulk flags and the undo journal must all be cleared on the failure path too, or
  // the INSERT of f below would not run as an ordinary statement.
  EXPECT_FALSE(db.tx_queue || db.batch_mode || db.defer_index_builds || db.journal());
  exec_ok(db, "INSERT INTO t (_key) VALUES ('f')");
  // f follows directly on the first transaction's link, so neither d nor e left an entry between
  // them.
  EXPECT_EQ(describe(l.logged()), (Lines{"put t/a", "put t/b", "put t/c", "link t/a>t/b", "put t/f"}));
}

TEST(Statement, AFailedTransactionLeavesTheTextIndexesAsTheyWere) {
  // Each index undoes what it recorded; a GIN index that recorded too much
  // to keep is built again.
  for (const size_t limit : {text_index::GINIndex::kMaxRecorded, size_t{8}}) {
    CoreDB db;
    exec_ok(db, "CREATE INDEX ON t USING gin (s)");
    exec_ok(db, "CREATE INDEX ON t USING bm25 (s)");
    exec_ok(db, "CREATE INDEX ON t USING search (s)");
    for (int i = 0; i < 20; ++i) {
      exec_ok(db, "INSERT INTO t (_key, s) VALUES ('k" + std::to_string(i) + "', 'pizza " + std::to_string(i) + "')");
    }
    // Kept only to compare addresses after the rollback: the same pointer means the index was
    // undone in place.
    const auto* gin = db.gin_indexes.at("s").get();
    // With a limit of 8 the changes below are more than the index can record, which forces the
    // rebuild; the default limit keeps them all.
    const_cast<text_index::GINIndex*>(gin)->limit_recording(limit);
    const size_t pending = db.search_indexes.at("t")->pending_changes();
    exec_ok(db, "BEGIN");
    // An update, a delete and an insert each touch the three indexes in a different way; the row
    // without _key then makes COMMIT fail after they were applied.
    exec_ok(db, "UPDATE t SET s = 'strawberry tart' WHERE _key = 'k1'");
    exec_ok(db, "DELETE FROM t WHERE _key = 'k2'");
    exec_ok(db, "INSERT INTO t (_key, s) VALUES ('new', 'strawberry pizza')");
    exec_ok(db, "INSERT INTO t (a) VALUES (1)");
    EXPECT_EQ(exec_err(db, "COMMIT"), "INSERT requires a `_key` field");
    EXPECT_EQ(keys(db, "SELECT _id FROM t WHERE s LIKE '%strawberry%'"), Lines{});
    // The numbers run from 0 to 19, so only "pizza 2" contains this text. Finding k2 shows that
    // the deleted row is back in the index.
    EXPECT_EQ(keys(db, "SELECT _id FROM t WHERE s LIKE '%pizza 2%'"), Lines{"t/k2"});
    EXPECT_EQ(keys(db, "SELECT _id FROM t WHERE SEARCH('strawbery')"), Lines{});
    EXPECT_EQ(keys(db, "SELECT _id FROM t WHERE BM25(s, 'strawberry') > 0"), Lines{});
    // One row was deleted and one added, so the count would be 20 even if the transaction had
    // stayed. The key queries above tell the two cases apart.
    EXPECT_EQ(db.gin_indexes.at("s")->doc_count(), 20u);
    EXPECT_EQ(db.gin_indexes.at("s").get() == gin, limit != 8) << "rebuilt only when it could not undo";
    EXPECT_EQ(db.search_indexes.at("t")->pending_changes(), pending);
    EXPECT_EQ(db.bm25_indexes.at("s")->doc_count(), 20u);
  }
}

TEST(Statement, CompactAndSettingsInsideTransaction) {
  CoreDB db;
  exec_ok(db, "BEGIN");
  exec_ok(db, "INSERT INTO t (_key) VALUES ('a')");
  // COMPACT and the two SET statements are not queued: the settings are already visible before
  // COMMIT, and the queue holds the INSERT alone.
  EXPECT_EQ(exec_ok(db, "COMPACT"), 0u);
  exec_ok(db, "SET WAL_MODE = logical");
  exec_ok(db, "SET WAL_FORMAT = json");
  EXPECT_EQ(db.wal_mode, 1);
  EXPECT_EQ(db.wal_format, 0);
  ASSERT_TRUE(db.tx_queue);
  EXPECT_EQ(db.tx_queue->size(), 1u);
  EXPECT_EQ(exec_ok(db, "COMMIT"), 1u);
}

TEST(Statement, IndexDeclarations) {
  CoreDB db;
  // A column named twice in one declaration is kept once.
  exec_ok(db, "CREATE INDEX ON c USING btree (a, a)");
  // The gin declaration that follows on the same field replaces this one, so b ends up under
  // fulltext and not under gist.
  exec_ok(db, "CREATE INDEX ON c USING gist (b)");
  exec_ok(db, "CREATE INDEX ON c USING gin (b)");
  exec_ok(db, "CREATE INDEX ON c USING search (a, b)");
  exec_ok(db, "CREATE INDEX ON c USING search (a, b)");
  // Same columns in another order: the order is part of the declaration, so the stored list
  // becomes b, a.
  exec_ok(db, "CREATE INDEX ON c USING search (b, a)");
  const sql::IndexHint& h = db.schemas.at("c").indexes;
  EXPECT_EQ(h.range, std::vector<std::string>{"a"});
  EXPECT_EQ(h.fulltext, std::vector<std::string>{"b"});
  EXPECT_TRUE(h.gist.empty());  // declared gin last
  // A collection keeps one search index: the last declaration's.
  EXPECT_EQ(h.search, (std::vector<std::vector<std::string>>{{"b", "a"}}));
  // Declaring an index on an unknown collection creates a schema entry that holds indexes but no
  // fields, so it puts no type rules on the rows written below.
  EXPECT_TRUE(db.schemas.at("c").fields.empty());
  // Writes into a collection with declared indexes go on.
  exec_ok(db, "INSERT INTO c (_key, a, b) VALUES ('x', 1, 'text')");
  exec_ok(db, "INSERT INTO c (_key, a, b) VALUES ('y', 2, 'u'), ('z', 3, 'v')");
  EXPECT_EQ(exec_ok(db, "UPDATE c SET b = 'w'"), 3u);
  // DROP TABLE reports the rows it removed, here x, y and z, and takes the index declarations away
  // with the schema.
  EXPECT_EQ(exec_ok(db, "DROP TABLE c"), 3u);
  EXPECT_FALSE(db.schemas.contains("c"));
}

// Logical logging only where a replay selects the same rows.
TEST(Statement, LogicalUpdateLogging) {
  LoggedDb l;
  CoreDB& db = l.db;
  exec_ok(db, "INSERT INTO c (_key, n) VALUES ('a', 1), ('b', 2)");
  exec_ok(db, "SET WAL_MODE = logical");
  // Matches both rows by reading their values, and is logged as a single update entry.
  exec_ok(db, "UPDATE c SET m = 1 WHERE n > 0 AND (n = 1 OR n = 2)");
  db.build_field_index("c", "n");
  // Now n has a field index, and the changed row is logged as a put instead of the statement.
  exec_ok(db, "UPDATE c SET m = 3 WHERE n = 1");
  // No row has m = 99, so nothing is logged.
  exec_ok(db, "UPDATE c SET m = 4 WHERE m = 99");
  const Lines log = describe(l.logged());
  // Skips the two puts of the INSERT. The assigned 1 appears as 1.0 because SQL numbers are held
  // as doubles.
  EXPECT_EQ(Lines(log.begin() + 2, log.end()),
            (Lines{"update [[\"m\",1.0]]", "put c/a"}));
}

std::unique_ptr<CoreDB> statement_open_ok(const fs::path& dir) {
  auto db = CoreDB::open(dir);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
  return db.ok() ? std::move(db).value() : nullptr;
}

TEST(Statement, ReplayOfStatementEntries) {
  TempDir tmp;
  // Declared outside the block, because the first database has to be closed before the directory
  // is opened again.
  int64_t stamped = 0;
  {
    FixedClock clock(5000);
    auto db = statement_open_ok(tmp.path());
    exec_ok(*db, "CREATE TABLE t (name TEXT)");
    exec_ok(*db, "INSERT INTO t (_key, name, n) VALUES ('a', 'x', 1), ('b', 'y', 2)");
    exec_ok(*db, "CREATE INDEX ON t USING btree (name)");
    exec_ok(*db, "CREATE INDEX ON t USING search (name)");
    exec_ok(*db, "SET WAL_MODE = logical");
    // The UPDATE runs at 7000, later than the inserts at 5000. After reopening, the stamp must
    // still be 7000, so replay has to take it from the log and not from the clock.
    clock.set(7000);
    exec_ok(*db, "UPDATE t SET n = 10 WHERE n > 1");
    stamped = db->get_payload(seahash("t/b")).value()["_updated_unix"].get<int64_t>();
    EXPECT_EQ(stamped, 7000);
  }
  auto db = statement_open_ok(tmp.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->schemas.contains("t"));
  EXPECT_EQ(db->schemas.at("t").fields.size(), 4u);
  EXPECT_EQ(db->schemas.at("t").indexes.range, std::vector<std::string>{"name"});
  EXPECT_EQ(db->schemas.at("t").indexes.search.size(), 1u);
  const Value b = db->get_payload(seahash("t/b")).value();
  EXPECT_EQ(b["n"], 10.0);
  EXPECT_EQ(b["_updated_unix"], stamped);
  EXPECT_EQ(db->get_payload(seahash("t/a")).value()["n"], 1.0);
  // The replayed schema is still enforced: a number is refused for the Text field before the
  // missing key matters.
  EXPECT_EQ(exec_err(*db, "INSERT INTO t (name) VALUES (3)"), "invalid value: field 'name': expected Text, got 3.0");
}

// A logged UPDATE replays with the meaning its function forms had when it
// ran: an unmarked argument (a log of an earlier build) is the member or
// else its own text, a marked name the member or null.
TEST(Statement, LoggedFunctionFormsReplayAsTheyRan) {
  TempDir tmp;
  auto state = [](CoreDB& db) {
    return std::vector<Value>{db.get_payload(seahash("t/a")).value(), db.get_payload(seahash("t/b")).value()};
  };
  std::vector<Value> live;
  {
    auto db = statement_open_ok(tmp.path());
    ASSERT_TRUE(db);
    exec_ok(*db, "INSERT INTO t (_key, born) VALUES ('a', '1990-01-01T00:00:00Z')");
    exec_ok(*db, "INSERT INTO t (_key, n) VALUES ('b', 1)");
    exec_ok(*db, "SET WAL_MODE = logical");
    // UPDATE t SET old = 1 WHERE YEAR(born) = 0, as an earlier build logged
    // it: b lacks born, so YEAR read the text "born", which is no time.
    const std::vector<query::Step> old = {query::Step::Collection{seahash("t")},
                                          query::Step::WhereEq{"__FUNC__YEAR__born", Value(0.0)}};
    // Hands the steps over directly, because a parsed YEAR(born) carries the marker and would not
    // match b, as the next statement shows.
    auto n = db->update_fast_path(old, {{"old", Value(1.0)}}, 1);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 1u);
    // For a the year is 1990, and for b the marked name gives null, which does not equal 0. No row
    // changes, so this UPDATE leaves no log entry.
    EXPECT_EQ(exec_ok(*db, "UPDATE t SET new = 1 WHERE YEAR(born) = 0"), 0u);
    EXPECT_EQ(exec_ok(*db, "UPDATE t SET none = 1 WHERE YEAR(born) IS NULL"), 1u);
    live = state(*db);
  }
  EXPECT_EQ(live[1]["old"], 1.0);
  EXPECT_FALSE(live[1].contains("new"));
  EXPECT_EQ(live[1]["none"], 1.0);
  EXPECT_FALSE(live[0].contains("old") || live[0].contains("none"));
  // Those that changed rows were logged as statements, and replay as they ran.
  std::vector<std::string> updates;
  storage::wal::ReplayContext ctx;
  ctx.apply = [&](WalEntry&& e) {
    if (const auto* u = std::get_if<WalEntry::Update>(&e.body)) updates.push_back(u->steps_json);
  };
  auto reader = storage::wal::WalReader::open(tmp.path() / "wal.log");
  ASSERT_TRUE(reader.ok());
  EXPECT_FALSE(std::move(reader).value().replay_all(ctx).corrupted);
  // Two entries for three updates, since the one that matched no row was not logged.
  ASSERT_EQ(updates.size(), 2u);
  // The first entry has the bare name and the second has U+0002 before it, which JSON writes as an
  // escape. This difference lets replay keep the two meanings apart.
  EXPECT_NE(updates[0].find("__FUNC__YEAR__born"), std::string::npos);
  EXPECT_NE(updates[1].find("__FUNC__YEAR__\\u0002born"), std::string::npos);
  auto db = statement_open_ok(tmp.path());
  ASSERT_TRUE(db);
  // Replay must give b the member old again but not new, exactly as in the live run.
  EXPECT_EQ(state(*db), live);
}

// 10,000 rows: one log write and one sync.
TEST(Statement, BulkInsertWritesAndSyncsOnce) {
  LoggedDb l;
  std::string sql = "INSERT INTO b (_key, n) VALUES ";
  for (int i = 0; i < 10000; ++i) sql += (i ? ",('" : "('") + std::to_string(i) + "', " + std::to_string(i) + ")";
  // The counters are read just before the statement, so only its own writes and syncs are
  // measured.
  const uint64_t writes = l.db.wal->write_count();
  const uint64_t syncs = l.db.wal->sync_count();
  EXPECT_EQ(exec_ok(l.db, sql), 10000u);
  EXPECT_EQ(l.db.wal->write_count(), writes + 1);
  EXPECT_EQ(l.db.wal->sync_count(), syncs + 1);
  // The single write still carries one entry for each row.
  EXPECT_EQ(l.logged().size(), 10000u);
}

// Killed at a random point inside COMMITs and multi-row INSERTs: every
// acknowledged statement is there after reopening, and no statement is
// there in part.
TEST(Statement, CrashInsideCommitAndBulkInsert) {
  TempDir tmp;
  // The fixed seed repeats the delays, but how far the child gets within them still varies between
  // runs.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 6; ++round) {
    const fs::path dir = tmp.path() / ("r" + std::to_string(round));
    // Even rounds use BEGIN and COMMIT around 40 single INSERTs, odd rounds one INSERT of 40 rows.
    const bool bulk = round % 2 == 1;
    constexpr int kRows = 40;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // The child opens the database itself, after the fork, and leaves through _exit so that it
      // never returns into the test runner.
      auto db = CoreDB::open(dir);
      if (!db.ok()) ::_exit(2);
      for (uint32_t i = 0;; ++i) {
        const std::string p = std::to_string(i) + "_";
        if (bulk) {
          std::string sql = "INSERT INTO k (_key, pad) VALUES ";
          // The padding adds 8,000 bytes to each statement (40 rows of 200), which gives the kill
          // more chance to land in the middle of a write.
          for (int r = 0; r < kRows; ++r) sql += (r ? ",('" : "('") + p + std::to_string(r) + "', '" + std::string(200, 'x') + "')";
          if (!(*db)->execute(sql).ok()) ::_exit(3);
        } else {
          if (!(*db)->execute("BEGIN").ok()) ::_exit(3);
          for (int r = 0; r < kRows; ++r) (void)(*db)->execute("INSERT INTO k (_key) VALUES ('" + p + std::to_string(r) + "')");
          if (!(*db)->execute("COMMIT").ok()) ::_exit(4);
        }
        // The number is sent only after the statement has returned ok, so whatever the parent
        // reads counts as acknowledged.
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
      }
    }
    ::close(fds[1]);
    ::usleep(30000 + rng() % 150000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Stays -1 if the child was killed before its first acknowledgement; the check below then
    // looks at statement 0 alone.
    int64_t last = -1;
    uint32_t v;
    while (::read(fds[0], &v, sizeof v) == sizeof v) last = v;
    ::close(fds[0]);
    ::testing::internal::CaptureStderr();
    auto db = statement_open_ok(dir);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db);
    // Goes one past the last acknowledged statement: the kill may fall between the end of a
    // statement and its report, so that one may be there in full or not at all.
    for (int64_t i = 0; i <= last + 1; ++i) {
      int present = 0;
      for (int r = 0; r < kRows; ++r) present += db->contains("k/" + std::to_string(i) + "_" + std::to_string(r));
      if (i <= last) {
        EXPECT_EQ(present, kRows) << "acknowledged statement " << i;
      } else {
        EXPECT_TRUE(present == 0 || present == kRows) << "statement " << i << " applied in part: " << present;
      }
    }
    // The child runs one statement at a time, so with last + 1 not acknowledged, last + 2 cannot
    // have started.
    EXPECT_FALSE(db->contains("k/" + std::to_string(last + 2) + "_0"));
  }
}

}  // namespace
}  // namespace velkora::core
