/*
 * Opens a database directory, writes to it or damages its files by hand, closes it and opens it
 * again, then checks what the next open rebuilt. An open database holds the directory's lock, so
 * the tests end a handle's scope or reset it before reopening the same path. The damage cases
 * share one pattern: the first open cuts the bad end of `wal.log`, a new write follows, and a
 * second open shows that this write landed where replay can reach it. Captured stderr tells
 * whether an open had to repair something.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/core_fixture.h"
#include "core/snapshot_format.h"
#include "util/seahash.h"
#include "storage/file_util.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;
using testing::FixedClock;
using testing::TempDir;
using velkora::testing::read_file;
using velkora::testing::write_file;

// A failed open is recorded as a non-fatal failure and yields null, so the test body keeps
// running. The conditional in the message keeps `error()` from being called on a successful
// result.
std::unique_ptr<CoreDB> open_ok(const fs::path& dir) {
  auto db = CoreDB::open(dir);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
  return db.ok() ? std::move(db).value() : nullptr;
}

TEST(Open, NewDirectoryFilesAndLock) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b";
  auto db = open_ok(dir);
  ASSERT_TRUE(db);
  EXPECT_TRUE(fs::exists(dir / "db.lock"));
  EXPECT_EQ(read_file(dir / "payloads.bin"), "");
  // A new directory gets its identity, at generation 0, with its log.
  ASSERT_TRUE(db->dir_stamp.has_value());
  EXPECT_EQ(db->dir_stamp->generation, 0u);
  // The length 8 is passed because the header contains zero bytes; without it the string would end
  // after the fifth byte.
  EXPECT_EQ(read_file(dir / "wal.log"),
            std::string("VLWB\x01\x00\x00\x00", 8) + storage::wal::stamp_frame(*db->dir_stamp, true));
  EXPECT_EQ(db->wal_format, 1);
  EXPECT_EQ(db->autocompact, 2);

  // The lock also holds against a second open in the same process, for as long as `db` lives.
  auto second = CoreDB::open(dir);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, ErrorKind::kWouldBlock);
  EXPECT_EQ(second.error().message, "database is locked by another process");
  db.reset();
  EXPECT_TRUE(open_ok(dir));
}

TEST(Open, NewerSnapshotIsRefused) {
  TempDir tmp;
  write_file(tmp.path() / "snapshot.json", snapshot_header_bytes(6) + "{}");
  // Shows that a refused open leaves the other files alone: the content must still read "keep"
  // afterwards.
  write_file(tmp.path() / "payloads.bin", "keep");
  auto db = CoreDB::open(tmp.path());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind, ErrorKind::kInvalidData);
  EXPECT_EQ(db.error().message, newer_format_msg("snapshot", 6, 5));
  EXPECT_EQ(read_file(tmp.path() / "payloads.bin"), "keep");
  // Other numbers than above, so the text must take both versions from its arguments.
  EXPECT_EQ(newer_format_msg("snapshot", 4, 3),
            "this database was written by a newer velkora (snapshot format v4; this build supports up to v3). "
            "Your data is intact — this is a version check, not corruption.\n  → Upgrade velkora to the "
            "version that wrote it, then open normally.\n  → Or open it with that newer velkora and run "
            "`velkora migrate <db>` to rewrite it in a format this build can read.");
}

TEST(Open, SnapshotProbe) {
  // The pair is the format version and the number of header bytes, 16 when a whole header is
  // present. Text without a header, or with one cut to 15 bytes, counts as version 1 with nothing
  // to skip.
  EXPECT_EQ(snapshot_probe(snapshot_header_bytes(3)), (std::pair<uint32_t, size_t>{3, 16}));
  EXPECT_EQ(snapshot_probe("{\"version\":1}"), (std::pair<uint32_t, size_t>{1, 0}));
  EXPECT_EQ(snapshot_probe(snapshot_header_bytes(3).substr(0, 15)), (std::pair<uint32_t, size_t>{1, 0}));
  EXPECT_EQ(snapshot_header_bytes(2), std::string("VLSNAP\0\0\x02\0\0\0\0\0\0\0", 16));
}

// Everything the public writes acknowledged is there after a reopen.
TEST(Open, WritesSurviveReopen) {
  TempDir tmp;
  FixedClock clock(1000);
  {
    auto db = open_ok(tmp.path());
    ASSERT_TRUE(db->put("users/a", R"({"_collection":"users","n":1})").ok());
    ASSERT_TRUE(db->put("users/b", R"({"_collection":"users","n":2})").ok());
    ASSERT_TRUE(db->put("users/c", "{}").ok());
    db->remove("users/c");
    db->link("users/a", "users/b", "knows");
    ASSERT_TRUE(db->link_meta("users/b", "users/a", "likes", R"({"w":2,"tag":"x"})").ok());
    db->link("users/a", "users/b", "gone");
    db->unlink("users/a", "users/b", "gone");
    ASSERT_TRUE(db->put_vector("users/a", "emb", {1.0f, 2.0f}).ok());
    ASSERT_TRUE(db->put_vector("users/b", "emb", {3.0f, 4.0f}).ok());
    // The same key is written again below, and ids are hashes of keys. An edge or vector left over
    // from the old node would therefore show up on the new one.
    db->remove("users/b");
    ASSERT_TRUE(db->put("users/b", R"({"_collection":"users","n":3})").ok());
    db->link("users/b", "users/a", "again");
  }
  // Opened and closed while the clock still reads 1000, which gives a reference text. The next
  // open runs at 5000, so a replay that stamped documents afresh would change it.
  const std::string a_text = [&] {
    auto db = open_ok(tmp.path());
    return *db->get("users/a");
  }();
  clock.set(5000);
  auto db = open_ok(tmp.path());
  EXPECT_EQ(*db->get("users/a"), a_text);  // stamps unchanged by reopening
  EXPECT_NE(a_text.find("\"_updated_unix\":1000"), std::string::npos);
  EXPECT_FALSE(db->contains("users/c"));
  EXPECT_EQ(db->node_count(), 2u);
  EXPECT_EQ(db->collection_names(), std::vector<std::string>{"users"});
  // Removing users/b dropped both of its edges; only the later one is there.
  EXPECT_EQ(db->edge_count(), 1u);
  ASSERT_EQ(db->fwd_edges(seahash("users/b")).size(), 1u);
  const auto& st = db->vector_stores.at("emb");
  EXPECT_TRUE(st->is_disk());
  ASSERT_TRUE(st->get(seahash("users/a")).has_value());
  EXPECT_EQ((*st->get(seahash("users/a")))[1], 2.0f);
  // users/b's vector was removed with the node and stays removed.
  EXPECT_FALSE(st->get(seahash("users/b")).has_value());
}

TEST(Open, CorruptTailIsCutAndLaterWritesSurvive) {
  TempDir tmp;
  {
    auto db = open_ok(tmp.path());
    ASSERT_TRUE(db->put("k/1", R"({"v":1})").ok());
    ASSERT_TRUE(db->put("k/2", R"({"v":2})").ok());
  }
  // Damage the last frame's last byte.
  std::string wal = read_file(tmp.path() / "wal.log");
  // The last byte belongs to the frame of k/2, the latest write. One flipped bit keeps the file's
  // length but must make that frame fail its check.
  wal.back() ^= 0x01;
  write_file(tmp.path() / "wal.log", wal);
  {
    ::testing::internal::CaptureStderr();
    auto db = open_ok(tmp.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("had a corrupted frame — replayed up to last good entry. Run compact() to clean up."),
              std::string::npos);
    EXPECT_TRUE(db->contains("k/1"));
    EXPECT_FALSE(db->contains("k/2"));
    ASSERT_TRUE(db->put("k/3", R"({"v":3})").ok());
  }
  ::testing::internal::CaptureStderr();
  // A silent open that finds k/3 proves the damaged frame left the file before k/3 was appended.
  // Had it stayed, replay would have stopped there and lost k/3.
  auto db = open_ok(tmp.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(db->contains("k/1"));
  EXPECT_TRUE(db->contains("k/3"));
}

TEST(Open, TruncatedLogAtEveryOffsetOfLastFrames) {
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  {
    auto db = open_ok(src);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->put("k/" + std::to_string(i), R"({"v":1})").ok());
  }
  const std::string wal = read_file(src / "wal.log");
  // Offsets of the entry frames' ends, from the frame lengths.
  std::vector<size_t> ends;
  // A frame is an 8-byte head, whose bytes 4 to 7 hold the body length, followed by the body. A
  // frame at offset 40 with length 20 thus ends at 68. The walk starts behind the log's own head,
  // so only the three puts are counted.
  for (size_t off = storage::wal::read_log_head(src / "wal.log")->start; off + 8 <= wal.size();) {
    uint32_t len;
    std::memcpy(&len, wal.data() + off + 4, 4);
    off += 8 + len;
    ends.push_back(off);
  }
  ASSERT_EQ(ends.size(), 3u);
  // Starting at the end of the first entry keeps k/0 in each copy. Only the log is copied, so the
  // contents come from replay alone.
  for (size_t cut = ends[0]; cut <= wal.size(); ++cut) {
    const fs::path dir = tmp.path() / ("cut" + std::to_string(cut));
    fs::create_directories(dir);
    write_file(dir / "wal.log", wal.substr(0, cut));
    ::testing::internal::CaptureStderr();
    {
      auto db = open_ok(dir);
      // Counts entries that lie wholly before the cut. One byte short of `ends[1]` gives 1, a cut
      // exactly at `ends[1]` gives 2.
      size_t complete = 0;
      while (complete < ends.size() && ends[complete] <= cut) ++complete;
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(db->contains("k/" + std::to_string(i)), i < complete) << cut;
      ASSERT_TRUE(db->put("new/1", "{}").ok());
    }
    auto db = open_ok(dir);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(db->contains("new/1")) << cut;
    db.reset();
    fs::remove_all(dir);
  }
}

TEST(Open, UnterminatedTransactionIsCut) {
  TempDir tmp;
  {
    auto db = open_ok(tmp.path());
    ASSERT_TRUE(db->put("k/1", "{}").ok());
    // Writes log entries directly, with no commit after the begin, as if the process had ended in
    // mid-transaction.
    db->wal_write(storage::wal::WalEntry::TxnBegin{});
    db->wal_write(storage::wal::WalEntry::Put{"k/2", "{}"});
  }
  {
    ::testing::internal::CaptureStderr();
    auto db = open_ok(tmp.path());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "had an incomplete transaction — discarded uncommitted entries."),
              std::string::npos);
    EXPECT_FALSE(db->contains("k/2"));
    ASSERT_TRUE(db->put("k/3", "{}").ok());
  }
  ::testing::internal::CaptureStderr();
  // If the begin entry were still in the log, k/3 would sit behind it as part of the unfinished
  // transaction.
  auto db = open_ok(tmp.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(db->contains("k/1"));
  EXPECT_FALSE(db->contains("k/2"));
  EXPECT_TRUE(db->contains("k/3"));
}

// Schema changes are replayed: the reopened database holds what the
// statements left, a refused ALTER included (it fails again without effect).
TEST(Open, SchemaChangesAreReplayed) {
  TempDir tmp;
  {
    auto db = open_ok(tmp.path());
    // Results are dropped on purpose, since dropping the column zz, which does not exist, is
    // expected to fail.
    for (std::string_view sql :
         {"CREATE TABLE t (a TEXT, b INTEGER)", "INSERT INTO t (_key, a, b) VALUES ('x', 'p', 1), ('y', 'q', 2)",
          "CREATE INDEX ON t USING btree (b)", "CREATE INDEX ON t USING hash (a)", "DROP INDEX ON t USING hash (a)",
          "ALTER TABLE t RENAME COLUMN b TO c", "ALTER TABLE t DROP COLUMN zz", "ALTER TABLE t RENAME TO u",
          "INSERT INTO gone (_key) VALUES ('g')", "DROP TABLE gone"}) {
      (void)db->execute(sql);
    }
  }
  auto db = open_ok(tmp.path());
  ASSERT_NE(db, nullptr);
  EXPECT_FALSE(db->schemas.contains("t"));
  const sql::TableSchema& u = db->schemas.at("u");
  EXPECT_EQ(u.indexes.range, std::vector<std::string>{"c"});
  EXPECT_EQ(u.indexes.hash, std::vector<std::string>{"_key"});
  EXPECT_NE(db->field_index(seahash("u"), "c"), nullptr);
  // Renaming the table leaves document keys as they were: the row is still t/y, while its member b
  // is now c.
  EXPECT_EQ(db->get("t/y").value().find("\"c\":2") != std::string::npos, true);
  EXPECT_FALSE(db->contains("gone/g"));
  EXPECT_EQ(db->collection_members(seahash("u"))->size(), 2u);
}

// A child writes and reports each acknowledged key through a pipe; it is
// killed at a random moment. Every acknowledged key must be there, and the
// database must accept writes afterwards.
TEST(Open, CrashWhileWriting) {
  TempDir tmp;
  // The fixed seed repeats the same delays, 20 to just under 100 ms, but scheduling still varies
  // where the kill lands.
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    const fs::path dir = tmp.path() / ("r" + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // The child leaves only through `_exit` or the kill, so it never runs the test framework's
      // code inherited from the parent.
      auto db = CoreDB::open(dir);
      if (!db.ok()) ::_exit(2);
      for (uint32_t i = 0;; ++i) {
        const std::string key = "k/" + std::to_string(i);
        if (!(*db)->put(key, R"({"payload":")" + std::string(i % 300, 'x') + "\"}").ok()) ::_exit(3);
        if (i % 5 == 0) (*db)->link(key, "k/0", "e");
        // Sent only after the put succeeded, so a number in the pipe stands for an acknowledged
        // key. The parent reads after the kill; a full pipe merely makes the child wait.
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
      }
    }
    ::close(fds[1]);
    ::usleep(20000 + rng() % 80000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    uint32_t last = 0;
    // Separates "key 0 was acknowledged" from "nothing was", since `last` is 0 in both cases.
    bool any = false;
    uint32_t v;
    // Reaches end of file because the parent closed its own write end and the child is dead.
    while (::read(fds[0], &v, sizeof v) == sizeof v) {
      last = v;
      any = true;
    }
    ::close(fds[0]);
    ::testing::internal::CaptureStderr();
    auto db = open_ok(dir);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db);
    if (any) {
      // Keys are written in ascending order, so the last number read vouches for the ones before
      // it.
      for (uint32_t i = 0; i <= last; ++i) ASSERT_TRUE(db->contains("k/" + std::to_string(i))) << i;
    }
    ASSERT_TRUE(db->put("after/crash", "{}").ok());
    db.reset();
    auto again = open_ok(dir);
    EXPECT_TRUE(again->contains("after/crash"));
  }
}

}  // namespace
}  // namespace velkora::core
