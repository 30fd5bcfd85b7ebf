#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/compaction.h"
#include "core/core_db.h"
#include "core/core_fixture.h"
#include "core/dir_manifest.h"
#include "core/snapshot.h"
#include "core/snapshot_format.h"
#include "core/topology_files.h"
#include "engine/manifest.h"
#include "sql/schema.h"
#include "storage/file_util.h"
#include "util/crc32.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;
using testing::FixedClock;
using testing::TempDir;
using velkora::testing::read_file;

std::unique_ptr<CoreDB> open_db(const fs::path& dir) {
  auto db = CoreDB::open(dir);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
  return db.ok() ? std::move(db).value() : nullptr;
}

// The names of the directory's files that end in ".tmp".
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Everything a user can observe, as one comparable text.
std::string dump(const CoreDB& db) {
  std::vector<std::string> lines;
  for (NodeId id : db.all_hashes()) {
    const NodeData* n = db.node_data(id);
    // Binary records print their members in key order: compare values.
    std::string payload = "?";
    if (auto text = db.get(n->slug)) payload = json::to_string(*json::parse(*text));
    lines.push_back("node " + n->slug + " [" + std::string(n->collection()) + "] " + payload);
  }
  for (const auto& [from, list] : db.edge_store.fwd()) {
    for (const storage::AdjEntry& e : list) {
      auto meta = db.edge_meta(e);
      auto attrs = db.edge_all_attrs(e);
      const NodeData* a = db.node_data(from);
      const NodeData* b = db.node_data(e.neighbour);
      lines.push_back("edge " + (a ? a->slug : "?") + " " + (b ? b->slug : "?") + " " +
                      db.edge_store.type_names().at(e.type_id) + " " + (meta ? json::to_string(*meta) : "-") +
                      " " + (attrs ? json::to_string(*attrs) : "-"));
    }
  }
  for (const auto& [name, schema] : db.schemas) lines.push_back("schema " + sql::table_schema_to_json(schema));
  for (const auto& [field, store] : db.vector_stores) {
    for (const auto& [id, vec] : store->iter()) {
      std::string line = "vector " + field + " " + std::to_string(id);
      for (float f : vec) line += " " + std::to_string(f);
      lines.push_back(line);
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// A state with collections, overwritten and removed nodes, edges with
// object, non-object and no metadata, a schema and vectors, spread over an
// earlier compaction (unless `first`) and the log written after it.
void populate(CoreDB& db, bool first = false) {
  ASSERT_TRUE(db.execute("CREATE TABLE users (name TEXT)").ok());
  ASSERT_TRUE(db.put("users/a", R"({"_collection":"users","name":"Ann","n":1})").ok());
  ASSERT_TRUE(db.put("users/b", R"({"_collection":"users","name":"Bob"})").ok());
  ASSERT_TRUE(db.put("plain", R"({"x":[1,2,{"y":null}]})").ok());
  ASSERT_TRUE(db.put("gone", R"({"x":1})").ok());
  db.link("users/a", "users/b", "knows");
  ASSERT_TRUE(db.link_meta("users/b", "plain", "likes", R"({"w":1.5,"tag":"t"})").ok());
  ASSERT_TRUE(db.put_vector("users/a", "emb", {1.0f, 2.5f}).ok());
  if (!first) ASSERT_TRUE(db.compact().ok());
  ASSERT_TRUE(db.put("users/a", R"({"_collection":"users","name":"Ann2"})").ok());
  db.remove("gone");
  ASSERT_TRUE(db.link_meta("plain", "users/a", "odd", "[1,\"two\"]").ok());
  ASSERT_TRUE(db.put_vector("users/b", "emb", {0.5f, -1.0f}).ok());
  db.unlink("users/a", "users/b", "knows");
  // A field name the earlier compaction did not see: the field table files
  // grow, so a compaction cut short must not leave the earlier manifest.
  ASSERT_TRUE(db.put("users/c", R"({"_collection":"users","name":"Cy","city":"Oslo"})").ok());
}

// The dump of a new directory database at `dir`, populated as above.
std::string populated(const fs::path& dir, bool first = false) {
  auto db = open_db(dir);
  populate(*db, first);
  return dump(*db);
}

// Runs `child` on the database of `dir`, opened in a child process; its
// exit status (2 when the database does not open, -1 when it did not exit).
int in_child(const fs::path& dir, const std::function<int(CoreDB&)>& child) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    auto db = CoreDB::open(dir);
    ::_exit(db.ok() ? child(**db) : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Compaction, ReopenAfterCompactionReplaysNothingAndKeepsEverything) {
  FixedClock clock(1000);
  TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  std::string expected;
  {
    auto db = open_db(dir);
    populate(*db);
    expected = dump(*db);
    ASSERT_TRUE(db->compact().ok());
    EXPECT_EQ(dump(*db), expected);
    // The new log holds its header and the stamp of the new generation.
    ASSERT_TRUE(db->dir_stamp.has_value());
    EXPECT_EQ(db->dir_stamp->generation, (*read_dir_manifest(dir))->generation);
    EXPECT_EQ(read_file(dir / "wal.log"),
              std::string("VLWB\x01\x00\x00\x00", 8) + storage::wal::stamp_frame(*db->dir_stamp, true));
  }
  auto db = open_db(dir);
  EXPECT_EQ(dump(*db), expected);
  // The payload file holds its head, one record per live node and nothing
  // else.
  uint64_t total = storage::stamped_head_len(read_file(dir / "payloads.bin"), storage::kPayloadsHeadMagic);
  for (NodeId id : db->all_hashes()) total += db->node_data(id)->payload_len;
  EXPECT_EQ(fs::file_size(dir / "payloads.bin"), total);
  // A second compaction reads the binary records of the first.
  ASSERT_TRUE(db->compact().ok());
  db.reset();
  EXPECT_EQ(dump(*open_db(dir)), expected);
  for (const char* tmp_name : {"payloads.bin.tmp", "snapshot.json.tmp", "wal.log.tmp", "gin.bin.tmp",
                               "manifest.json.tmp", "compact.pending"}) {
    EXPECT_FALSE(fs::exists(dir / tmp_name)) << tmp_name;
  }
}

TEST(Compaction, PinnedFiles) {
  FixedClock clock(1000);
  TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  auto db = open_db(dir);
  ASSERT_TRUE(db->put("k", "{}").ok());
  ASSERT_TRUE(db->compact().ok());
  const storage::DirStamp stamp = *db->dir_stamp;
  // The files the snapshot is read with, as the manifest lists them.
  std::string files;
  std::vector<std::string> names = {"payloads.bin", "payloads.crc"};
  names.insert(names.end(), kTopologyFileNames.begin(), kTopologyFileNames.end());
  names.emplace_back("cells.bin");
  for (const std::string& name : names) {
    const std::string bytes = read_file(dir / name);
    files += std::string(files.empty() ? "" : ",") + R"({"name":")" + name + R"(","size":)" +
             std::to_string(bytes.size()) + R"(,"crc32":)" + std::to_string(engine::listed_sum(bytes)) + "}";
  }
  EXPECT_EQ(read_file(dir / "snapshot.json"),
            std::string("VLSNAP\0\0\x03\0\0\0\0\0\0\0", 16) +
                R"({"version":3,"is_disk_backed":true,"has_vector_files":false,"topology_in_files":true,)"
                R"("nodes":[],"edges":[],"schemas":[],"identity":")" +
                stamp.identity_hex() + R"(","generation":1,"salt":")" + stamp.salt_hex() + R"(","payloads_len":)" +
                std::to_string(fs::file_size(dir / "payloads.bin")) + R"(,"files":[)" + files + "]}");
  // Marked with the stamp and the start of the new log (behind its stamp
  // frame of 41 bytes), digest 0.
  std::string mark = "VLMARK03";
  stamp.encode_to(&mark);
  mark += std::string("\x31\0\0\0\0\0\0\0\0\0\0\0", 12);
  const std::string gin = read_file(dir / "gin.bin");
  ASSERT_EQ(gin.size(), 12 + mark.size() + 4);
  EXPECT_EQ(gin.substr(0, 12 + mark.size()), std::string("VLGIN001\0\0\0\0", 12) + mark);
  EXPECT_EQ(read_file(dir / "payloads.bin").substr(0, 40), "VLPAYID2" + gin.substr(20, 32));
  EXPECT_FALSE(fs::exists(dir / "search.bin"));
  const std::vector<std::string> magics = {"VLNODE", "VLADJF", "VLADJR", "VLIDX", "VLSLUG",
                                           "VLDICT", "VLSPAT", "VLEMET", "VLCOLL"};
  for (size_t i = 0; i < kTopologyFileNames.size(); ++i) {
    std::string head = magics[i];
    head.resize(8, '\0');
    head += std::string("\x02\0\0\0\0\0\0\0", 8);
    EXPECT_EQ(read_file(dir / kTopologyFileNames[i]).substr(0, 16), head) << kTopologyFileNames[i];
  }
  EXPECT_EQ(edge_type_hex_name(255), "00000000000000ff");
  EXPECT_EQ(edge_type_hex_name(0xfedcba9876543210ULL), "fedcba9876543210");
}

// Texts up to 65,536 bytes become binary records (kind byte 0x02), longer
// ones stay JSON text; both read back unchanged.
TEST(Compaction, BinaryRecordThreshold) {
  FixedClock clock(1000);
  TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  auto db = open_db(dir);
  // The stored text gains the system fields: pad each to the wanted length.
  auto text_of_len = [&](const std::string& key, size_t len) {
    EXPECT_TRUE(db->put(key, R"({"s":""})").ok());
    const size_t base = db->get(key)->size();
    EXPECT_TRUE(db->put(key, R"({"s":")" + std::string(len - base, 'x') + "\"}").ok());
    EXPECT_EQ(db->get(key)->size(), len);
  };
  text_of_len("at", 65536);
  text_of_len("over", 65537);
  const std::string at = *db->get("at");
  const std::string over = *db->get("over");
  ASSERT_TRUE(db->compact().ok());
  const std::string file = read_file(dir / "payloads.bin");
  EXPECT_EQ(file[db->node_data(seahash("at"))->payload_offset], '\x02');
  EXPECT_EQ(file[db->node_data(seahash("over"))->payload_offset], '{');
  db.reset();
  db = open_db(dir);
  EXPECT_EQ(*json::parse(*db->get("at")), *json::parse(at));
  EXPECT_EQ(db->get("over"), over);
}

// A collection name the stored files cannot hold is refused when written,
// so that it never blocks a compaction.
TEST(Compaction, OverlongCollectionNameIsRefused) {
  TempDir tmp;
  auto db = open_db(tmp.path() / "db");
  const std::string fits(65535, 'c');
  const std::string over(65536, 'c');
  EXPECT_TRUE(db->put("a", R"({"_collection":")" + fits + "\"}").ok());
  auto st = db->put("b", R"({"_collection":")" + over + "\"}");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "collection name of 65536 bytes is too long (at most 65535)");
  EXPECT_TRUE(db->compact().ok());
}

TEST(Compaction, InMemoryDatabaseHasNothingToCompact) {
  CoreDB db;
  ASSERT_TRUE(db.put("k", "{}").ok());
  EXPECT_TRUE(db.compact().ok());
}

// After SET WAL_FORMAT the new log has the chosen form.
TEST(Compaction, WalFormatStatement) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  auto db = open_db(dir);
  ASSERT_TRUE(db->put("k", "{}").ok());
  ASSERT_TRUE(db->execute("SET WAL_FORMAT = json").ok());
  EXPECT_EQ(read_file(dir / "wal.log").substr(0, 4), "VLWJ");
  ASSERT_TRUE(db->put("j", "{}").ok());
  ASSERT_TRUE(db->execute("COMPACT").ok());
  ASSERT_TRUE(db->put("after", "{}").ok());
  db.reset();
  db = open_db(dir);
  EXPECT_EQ(db->wal_format, 0);
  EXPECT_TRUE(db->contains("k") && db->contains("j") && db->contains("after"));
}

// Waits for the running checkpoint child to end, then commits it, as the
// writer's next write would.
void settle_running_checkpoint(CoreDB& db) {
  while (db.checkpoint_child) {
    ::usleep(1000);
    db.settle_checkpoint(false);
  }
}

uint64_t manifest_generation(const fs::path& dir) {
  auto m = read_dir_manifest(dir);
  return m.ok() && m->has_value() ? (*m)->generation : 0;
}

// The size check starts the upkeep only when the log is strictly larger
// than the threshold.
TEST(Compaction, AutomaticTriggerThreshold) {
  TempDir tmp;
  auto run = [&](const std::string& name, uint64_t threshold) {
    FixedClock clock(5000);
    const fs::path dir = tmp.path() / name;
    auto db = open_db(dir);
    db->wal_compact_threshold = threshold;
    for (int i = 0; i < 63; ++i) EXPECT_TRUE(db->put("k/" + std::to_string(i), "{}").ok());
    EXPECT_FALSE(db->checkpoint_child);
    EXPECT_TRUE(db->put("k/63", "{}").ok());
    const bool started = db->checkpoint_child.has_value();
    const uint64_t log = fs::file_size(dir / (started ? "wal.old" : "wal.log"));
    return std::make_pair(started, log);
  };
  const uint64_t size = run("probe", UINT64_MAX).second;
  EXPECT_FALSE(run("equal", size).first);
  EXPECT_TRUE(run("over", size - 1).first);

  CoreDB mem;
  mem.wal_compact_threshold = 0;
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(mem.put("k/" + std::to_string(i), "{}").ok());
}

// Past the threshold the log is set aside and restarted, and a child
// process writes the checkpoint: the writer goes on at once, and commits
// the new generation at a write after the child ended. payloads.bin is
// kept as written. The next checkpoint waits until the log holds a quarter
// of payloads.bin as the last one named it, so a load that only inserts
// keeps checkpointing at sizes that grow with the data; the log never
// passes the size due by more than one write; reopening keeps that size.
TEST(Compaction, AutomaticCheckpointsFollowTheData) {
  TempDir tmp;
  FixedClock clock(5000);
  const fs::path dir = tmp.path() / "db";
  auto db = open_db(dir);
  constexpr uint64_t kThreshold = 32768;
  db->wal_compact_threshold = kThreshold;
  const std::string doc = "{\"_collection\":\"d\",\"text\":\"" + std::string(300, 'x') + "\"}";
  uint64_t due = kThreshold;
  uint64_t before = fs::file_size(dir / "wal.log");
  uint64_t largest_write = 0;
  std::vector<uint64_t> bases;  // payloads.bin as each checkpoint named it
  for (int i = 0; i < 12000; ++i) {
    ASSERT_TRUE(db->put("d/" + std::to_string(i), doc).ok());
    if (!db->checkpoint_child) {
      const uint64_t log = fs::file_size(dir / "wal.log");
      largest_write = std::max(largest_write, log - before);
      before = log;
      continue;
    }
    // Started by this write, the first to take the log past the size due:
    // the log was set aside whole and a fresh one holds its header and the
    // stamp of the generation the checkpoint commits alone.
    const uint64_t set_aside = fs::file_size(dir / "wal.old");
    EXPECT_GT(set_aside, due) << i;
    EXPECT_LE(set_aside, due + largest_write) << i;
    EXPECT_EQ(fs::file_size(dir / "wal.log"), storage::wal::log_start(db->checkpoint_stamp, true)) << i;
    EXPECT_EQ(db->checkpoint_stamp.generation, db->dir_stamp->generation + 1) << i;
    EXPECT_EQ(db->checkpoint_payload_len, fs::file_size(dir / "payloads.bin")) << i;
    const uint64_t generation = manifest_generation(dir);
    settle_running_checkpoint(*db);
    EXPECT_FALSE(fs::exists(dir / "wal.old")) << i;
    EXPECT_EQ(manifest_generation(dir), generation + 1) << i;
    EXPECT_EQ(db->compacted_payload_bytes, db->checkpoint_payload_len) << i;
    // The records are kept as they were written, behind the head the file
    // got when it was made.
    const std::string payloads = read_file(dir / "payloads.bin");
    EXPECT_EQ(payloads.substr(0, 8), "VLPAYID2") << i;
    EXPECT_EQ(payloads[storage::kMaxStampedHeadLen], '{') << i;
    EXPECT_EQ(db->dir_stamp, db->checkpoint_stamp) << i;
    for (const char* name : {"snapshot.json.tmp", "nodes.bin.tmp", "cells.bin.tmp", "compact.pending"}) {
      EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    bases.push_back(db->compacted_payload_bytes);
    due = std::max(kThreshold, db->compacted_payload_bytes / 4);
    before = fs::file_size(dir / "wal.log");
  }
  ASSERT_GE(bases.size(), 5u);
  for (size_t k = 3; k < bases.size(); ++k) {
    // An insert-only load grows the data by about a quarter between two.
    EXPECT_GT(bases[k], bases[k - 1] * 9 / 8) << k;
    EXPECT_LT(bases[k], bases[k - 1] * 3 / 2) << k;
  }
  db.reset();
  db = open_db(dir);
  EXPECT_EQ(db->compacted_payload_bytes, bases.back());
  EXPECT_EQ(db->node_count(), 12000u);

  // A database never compacted waits for the threshold alone.
  auto fresh = open_db(tmp.path() / "fresh");
  EXPECT_EQ(fresh->compacted_payload_bytes, 0u);
}

// Overwrites make dead records; once they outweigh the live ones the
// upkeep is a compaction, which rewrites payloads.bin with the live ones
// alone, so the file stays within a few times the data however often the
// same rows are written.
TEST(Compaction, DeadRecordsBringACompaction) {
  TempDir tmp;
  FixedClock clock(5000);
  const fs::path dir = tmp.path() / "db";
  auto db = open_db(dir);
  constexpr uint64_t kThreshold = 32768;
  db->wal_compact_threshold = kThreshold;
  const std::string doc = "{\"_collection\":\"d\",\"text\":\"" + std::string(300, 'x') + "\"}";
  int rewrites = 0;
  uint64_t largest = 0;
  for (int i = 0; i < 6000; ++i) {
    ASSERT_TRUE(db->put("d/" + std::to_string(i % 20), doc).ok());
    settle_running_checkpoint(*db);
    // A compaction's file holds binary records behind its head.
    if (read_file(dir / "payloads.bin").substr(storage::kMaxStampedHeadLen, 1) == "\x02") ++rewrites;
    largest = std::max<uint64_t>(largest, fs::file_size(dir / "payloads.bin"));
  }
  EXPECT_GT(rewrites, 0);
  // Written in all: about 6000 records of 350 bytes.
  EXPECT_LT(largest, 4 * kThreshold);
  db.reset();
  EXPECT_EQ(open_db(dir)->node_count(), 20u);
}

TEST(Compaction, UnreadableSnapshotFailsTheOpening) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  {
    auto db = open_db(dir);
    ASSERT_TRUE(db->put("k", "{}").ok());
    ASSERT_TRUE(db->compact().ok());
  }
  const std::string good = read_file(dir / "snapshot.json");
  velkora::testing::write_file(dir / "snapshot.json", snapshot_header_bytes(3) + "{\"version\":3,");
  auto db = CoreDB::open(dir);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind, ErrorKind::kInvalidData);
  EXPECT_EQ(db.error().message, (dir / "snapshot.json").string() + ": 29 bytes, but manifest.json lists " +
                                    std::to_string(good.size()) + "; the file is damaged or was replaced");
  // Without the manifest the parser finds the damage.
  fs::remove(dir / "manifest.json");
  db = CoreDB::open(dir);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind, ErrorKind::kInvalidData);
  EXPECT_TRUE(db.error().message.starts_with((dir / "snapshot.json").string() + ": cannot be parsed: EOF"))
      << db.error().message;
  // Nothing was changed: with the snapshot repaired the data is back.
  EXPECT_GT(fs::file_size(dir / "payloads.bin"), 0u);
}

// ---- Fault injection --------------------------------------------------------

// The file operations one compaction makes, in order.
std::vector<std::string> compaction_ops(const fs::path& dir) {
  std::vector<std::string> ops;
  auto db = open_db(dir);
  populate(*db);
  set_compaction_fault_hook([&](std::string_view op) {
    ops.emplace_back(op);
    return Status();
  });
  EXPECT_TRUE(db->compact().ok());
  set_compaction_fault_hook(nullptr);
  return ops;
}

TEST(CompactionFaults, EveryFailedStepLosesNothing) {
  FixedClock clock(1000);
  TempDir tmp;
  const std::vector<std::string> ops = compaction_ops(tmp.path() / "count");
  ASSERT_GT(ops.size(), 20u);
  for (size_t run = 0; run < 2 * ops.size(); ++run) {
    // The second half compacts a database for the first time.
    const bool first = run >= ops.size();
    const size_t fail_at = run % ops.size();
    SCOPED_TRACE("failing " + ops[fail_at] + " (#" + std::to_string(fail_at) + (first ? ", first)" : ")"));
    const fs::path dir = tmp.path() / ("f" + std::to_string(run));
    std::string expected;
    {
      auto db = open_db(dir);
      populate(*db, first);
      size_t n = 0;
      set_compaction_fault_hook([&](std::string_view) -> Status {
        if (n++ == fail_at) return Error::from_errno(EIO);
        return {};
      });
      EXPECT_FALSE(db->compact().ok());
      set_compaction_fault_hook(nullptr);
      // Nothing of it stays behind while the handle lives, unless it had
      // committed (the opening then completes it); the earlier manifest
      // stays until a new one replaces it.
      if (!fs::exists(dir / "compact.pending")) EXPECT_EQ(temp_files(dir), std::vector<std::string>());
      if (!first) EXPECT_TRUE(fs::exists(dir / "manifest.json"));
      // A write after the failure is either refused (the module refuses
      // every call while check_usable fails) or kept.
      if (db->check_usable().ok() && db->put("after", R"({"v":1})").ok()) {
        db->link("after", "plain", "later");
      }
      expected = dump(*db);
    }
    auto db = open_db(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(dump(*db), expected);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>());
    EXPECT_TRUE(db->compact().ok());
    EXPECT_TRUE(fs::exists(dir / "manifest.json"));
    db.reset();
    EXPECT_EQ(dump(*open_db(dir)), expected);
  }
}

TEST(CompactionFaults, KilledAtEveryStepLosesNothing) {
  FixedClock clock(1000);
  TempDir tmp;
  const std::vector<std::string> ops = compaction_ops(tmp.path() / "count");
  for (size_t run = 0; run < 2 * (ops.size() + 1); ++run) {
    const bool first = run > ops.size();
    const size_t kill_at = run % (ops.size() + 1);
    SCOPED_TRACE("killed before #" + std::to_string(kill_at) + (first ? ", first compaction" : ""));
    const fs::path dir = tmp.path() / ("k" + std::to_string(run));
    const std::string expected = populated(dir, first);
    ASSERT_EQ(in_child(dir,
                       [&](CoreDB& db) {
                         size_t n = 0;
                         set_compaction_fault_hook([&](std::string_view) -> Status {
                           if (n++ == kill_at) ::_exit(0);
                           return {};
                         });
                         return db.compact().ok() ? 0 : 3;
                       }),
              0);
    // A compacted directory is never without a manifest, at any step.
    if (!first) EXPECT_TRUE(fs::exists(dir / "manifest.json"));
    auto db = open_db(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(dump(*db), expected);
    EXPECT_FALSE(fs::exists(dir / "compact.pending"));
    EXPECT_EQ(temp_files(dir), std::vector<std::string>());
    if (!first) EXPECT_TRUE(fs::exists(dir / "manifest.json"));
    ASSERT_TRUE(db->put("next", "{}").ok());
    db.reset();
    EXPECT_TRUE(open_db(dir)->contains("next"));
  }
}

// A full disk (here the file size limit, whose writes fail with EFBIG) in
// the middle of every file a compaction writes: the call fails, no
// temporary file stays while the handle lives, the manifest stays, and the
// reopened directory holds what it held.
TEST(CompactionFaults, FullDiskInEveryFileLeavesNothingBehind) {
  FixedClock clock(1000);
  TempDir tmp;
  std::set<uint64_t> limits = {0};
  {
    const fs::path probe = tmp.path() / "probe";
    auto db = open_db(probe);
    populate(*db);
    ASSERT_TRUE(db->compact().ok());
    for (const auto& e : fs::directory_iterator(probe)) {
      if (e.is_regular_file() && e.file_size() > 0) limits.insert(e.file_size() - 1);
    }
  }
  ASSERT_GT(limits.size(), 8u);
  int failed = 0;
  for (uint64_t limit : limits) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    const fs::path dir = tmp.path() / ("l" + std::to_string(limit));
    const std::string expected = populated(dir);
    const int status = in_child(dir, [&](CoreDB& db) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit small{limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 3;
      if (db.compact().ok()) return 0;
      if (!temp_files(dir).empty()) return 4;
      if (!fs::exists(dir / "manifest.json")) return 5;
      return 1;
    });
    ASSERT_TRUE(status == 0 || status == 1) << status;
    failed += status;
    auto db = open_db(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(dump(*db), expected);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>());
  }
  EXPECT_GE(failed, static_cast<int>(limits.size()) - 2);
}

// The opening removes every temporary file a writer of the database makes,
// whatever member or copy it was for, and nothing else.
TEST(Compaction, OpeningRemovesEveryTemporaryFile) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  std::string expected;
  {
    auto db = open_db(dir);
    populate(*db);
    ASSERT_TRUE(db->compact().ok());
    expected = dump(*db);
  }
  const std::vector<std::string> ours = {
      "vectors_emb.bin.tmp", "vectors_gone.bin.tmp", "vectors_a b.bin.tmp", "field_table.bin.tmp",
      "field_table.bin.1.tmp", "field_table.bin.2.tmp", "payloads.bin.tmp", "payloads.crc.tmp", "nodes.bin.tmp",
      "spatial.bin.tmp", "snapshot.json.tmp", "gin.bin.tmp", "search.bin.tmp", "manifest.json.tmp",
      "compact.pending.tmp"};
  const std::vector<std::string> others = {"notes.tmp", "vectors_.bin.tmp", "payloads.bin.tmp.1", "wal.log.old.tmp",
                                           "vectors_gone.bin"};
  EXPECT_TRUE(is_temp_file_name("wal.log.tmp"));
  for (const std::string& n : ours) {
    EXPECT_TRUE(is_temp_file_name(n)) << n;
    velkora::testing::write_file(dir / n, "left over");
  }
  for (const std::string& n : others) {
    EXPECT_FALSE(is_temp_file_name(n)) << n;
    velkora::testing::write_file(dir / n, "not ours");
  }
  // A directory of such a name is none of ours: the opening is refused,
  // naming it, and removes nothing.
  fs::create_directories(dir / "wal.log.tmp" / "inside");
  auto refused = CoreDB::open(dir);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with((dir / "wal.log.tmp").string() + " is not a regular file"))
      << refused.error().message;
  EXPECT_EQ(temp_files(dir).size(), ours.size() + 4);
  fs::remove_all(dir / "wal.log.tmp");
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  EXPECT_EQ(dump(*db), expected);
  std::vector<std::string> kept = temp_files(dir);
  EXPECT_EQ(kept, (std::vector<std::string>{"notes.tmp", "vectors_.bin.tmp", "wal.log.old.tmp"}));
  for (const std::string& n : others) EXPECT_TRUE(fs::exists(dir / n)) << n;
}

// Syncs fail through the storage layer's own seam as well.
TEST(CompactionFaults, FailedSyncOfTheStorageLayer) {
  FixedClock clock(1000);
  TempDir tmp;
  for (int fail_at = 0; fail_at < 40; ++fail_at) {
    const fs::path dir = tmp.path() / ("s" + std::to_string(fail_at));
    std::string expected;
    {
      auto db = open_db(dir);
      populate(*db);
      expected = dump(*db);
      int n = 0;
      storage::set_sync_hook_for_testing([&](int) -> Status {
        if (n++ == fail_at) return Error::from_errno(EIO);
        return {};
      });
      (void)db->compact();
      storage::set_sync_hook_for_testing(nullptr);
    }
    EXPECT_EQ(dump(*open_db(dir)), expected) << fail_at;
  }
}

// ---- Oversized snapshot rewrite ---------------------------------------------

// A compacted directory as an earlier build left it: the graph inside
// snapshot.json (every node with its record's place) instead of the topology
// files, which the manifest does not list. The dump of its state.
std::string graph_in_snapshot(const fs::path& dir) {
  std::string expected;
  Snapshot s;
  {
    auto db = open_db(dir);
    populate(*db);
    EXPECT_TRUE(db->compact().ok());
    expected = dump(*db);
    auto read = read_snapshot_file(read_file(dir / "snapshot.json"));
    EXPECT_TRUE(read.ok());
    s = std::move(read).value();
    for (const auto& [id, n] : db->nodes) {
      s.nodes.push_back(SnapNode{n.slug, std::nullopt, n.payload_offset, n.payload_len,
                                 std::string(n.collection()), std::nullopt});
    }
    for (const auto& [from, list] : db->edge_store.fwd()) {
      for (const storage::AdjEntry& e : list) {
        // Metadata that is not an object has no attributes.
        std::optional<json::Value> meta = db->edge_all_attrs(e);
        if (!meta) meta = db->edge_meta(e);
        s.edges.push_back(SnapEdge{db->node_data(from)->slug, db->node_data(e.neighbour)->slug,
                                   db->edge_store.type_names().at(e.type_id), std::move(meta)});
      }
    }
  }
  s.topology_in_files = false;
  auto bytes = snapshot_file_bytes(s);
  EXPECT_TRUE(bytes.ok());
  velkora::testing::write_file(dir / "snapshot.json", *bytes);
  auto manifest = engine::parse_manifest(read_file(dir / "manifest.json"));
  EXPECT_TRUE(manifest.ok());
  std::vector<engine::Segment> kept;
  for (engine::Segment& seg : manifest->segments) {
    const bool topology = std::find(kTopologyFileNames.begin(), kTopologyFileNames.end(), seg.name) !=
                          kTopologyFileNames.end();
    if (topology) {
      fs::remove(dir / seg.name);
    } else if (seg.name == "snapshot.json") {
      kept.push_back(segment_of("snapshot.json", *bytes));
    } else {
      kept.push_back(std::move(seg));
    }
  }
  manifest->segments = std::move(kept);
  velkora::testing::write_file(dir / "manifest.json", engine::manifest_json(*manifest));
  return expected;
}

// Whether dir holds a manifest that reads.
bool manifest_reads(const fs::path& dir) {
  auto m = read_dir_manifest(dir);
  return m.ok() && m->has_value();
}

// Lowers the size from which an opening rewrites a snapshot.
struct SmallOversize {
  SmallOversize() { CoreDB::set_oversized_snapshot_bytes(1); }
  ~SmallOversize() { CoreDB::set_oversized_snapshot_bytes(0); }
};

TEST(SnapshotRewrite, MovesTheGraphAndRelistsEveryFile) {
  FixedClock clock(1000);
  TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  const std::string expected = graph_in_snapshot(dir);
  ASSERT_FALSE(fs::exists(dir / "nodes.bin"));
  const uint64_t generation = (*read_dir_manifest(dir))->generation;
  std::vector<std::string> ops;
  {
    const SmallOversize small;
    // The manifest reads before every step of the rewrite.
    set_compaction_fault_hook([&](std::string_view op) {
      ops.emplace_back(op);
      EXPECT_TRUE(manifest_reads(dir)) << op;
      return Status();
    });
    auto db = open_db(dir);
    set_compaction_fault_hook(nullptr);
    ASSERT_TRUE(db);
    EXPECT_EQ(dump(*db), expected);
  }
  EXPECT_NE(std::find(ops.begin(), ops.end(), "rename manifest.json.tmp"), ops.end());
  EXPECT_EQ(temp_files(dir), std::vector<std::string>());
  EXPECT_FALSE(fs::exists(dir / "compact.pending"));
  auto s = read_snapshot_file(read_file(dir / "snapshot.json"));
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->topology_in_files);
  EXPECT_TRUE(s->nodes.empty());
  const engine::Manifest m = **read_dir_manifest(dir);
  // The same state: the same generation, whose stamp the new snapshot keeps.
  EXPECT_EQ(m.generation, generation);
  for (const char* name : kTopologyFileNames) EXPECT_NE(m.find(name), nullptr) << name;
  EXPECT_NE(m.find("payloads.bin"), nullptr);
  // The next opening checks the new files against it and rewrites nothing.
  ops.clear();
  set_compaction_fault_hook([&](std::string_view op) {
    ops.emplace_back(op);
    return Status();
  });
  auto db = open_db(dir);
  set_compaction_fault_hook(nullptr);
  ASSERT_TRUE(db);
  EXPECT_EQ(dump(*db), expected);
  EXPECT_EQ(ops, std::vector<std::string>());
}

// A rewrite failing or killed at each of its steps: the directory holds a
// manifest that reads at that moment, the opening fails only once the
// rewrite has committed, and the next opening finds the data as it was and
// no temporary file.
TEST(SnapshotRewrite, FailedOrKilledAtEveryStepKeepsAManifest) {
  FixedClock clock(1000);
  TempDir tmp;
  const fs::path model = tmp.path() / "model";
  const std::string expected = graph_in_snapshot(model);
  std::vector<std::string> ops;
  {
    const fs::path dir = tmp.path() / "count";
    fs::copy(model, dir);
    const SmallOversize small;
    set_compaction_fault_hook([&](std::string_view op) {
      ops.emplace_back(op);
      return Status();
    });
    EXPECT_TRUE(open_db(dir));
    set_compaction_fault_hook(nullptr);
  }
  const size_t steps = ops.size();
  ASSERT_GT(steps, 20u);
  const size_t commit = std::find(ops.begin(), ops.end(), "write compact.pending") - ops.begin();
  ASSERT_LT(commit, steps);
  for (size_t run = 0; run < 2 * steps; ++run) {
    const bool kill = run >= steps;
    const size_t at = run % steps;
    SCOPED_TRACE((kill ? "killed before " : "failing ") + ops[at] + " #" + std::to_string(at));
    const fs::path dir = tmp.path() / ("r" + std::to_string(run));
    fs::copy(model, dir);
    {
      const SmallOversize small;
      size_t n = 0;
      set_compaction_fault_hook([&](std::string_view) -> Status {
        if (n++ != at) return {};
        if (kill) ::_exit(0);
        return Error::from_errno(EIO);
      });
      if (kill) {
        ASSERT_EQ(in_child(dir, [](CoreDB&) { return 0; }), 0);
      } else {
        // A failure before the commit leaves the old files; after it the
        // opening fails and leaves the rest to the next one.
        auto db = CoreDB::open(dir);
        if (db.ok()) {
          EXPECT_EQ(dump(**db), expected);
          EXPECT_EQ(temp_files(dir), std::vector<std::string>());
        } else {
          EXPECT_GE(at, commit) << db.error().message;
        }
      }
      set_compaction_fault_hook(nullptr);
    }
    EXPECT_TRUE(manifest_reads(dir));
    auto db = open_db(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(dump(*db), expected);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(dir / "compact.pending"));
  }
}

}  // namespace
}  // namespace velkora::core
