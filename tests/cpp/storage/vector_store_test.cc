/*
 * Exercises a vector store that appends float records of one dimension to a file per field and
 * reads them back through a mapping, or keeps them in memory when it is default-constructed. On
 * disk a put reaches the file at once but is readable only after remap(); while records are held
 * it is the other way round, readable at once and written only on release or settling. Expected
 * files are built with record() and compared byte for byte, what the store lists goes through
 * contents(), and reopening the same path makes a fresh scan confirm the result. Failures are
 * provoked by lowering resource limits and by a sync hook that is set outside any store, which the
 * fixture clears after each test.
 */
#include "storage/vector_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "storage/file_util.h"
#include "test_files.h"
#include "util/coding.h"
#include "util/status.h"

namespace velkora::storage {
namespace {

namespace fs = std::filesystem;

using Vec = std::vector<float>;

// Builds the bytes a put should write: 8 for the id, 2 for the dimension, 2 zero bytes, then 4 per
// float, so 20 bytes for two floats and 24 for three. An empty vector gives a bare 12-byte header
// with dimension 0, which the store itself refuses to write and the damage tests need.
std::string record(uint64_t id, const Vec& v) {
  std::string out;
  put_u64(&out, id);
  put_u16(&out, static_cast<uint16_t>(v.size()));
  put_u16(&out, 0);
  for (float f : v) put_f32(&out, f);
  return out;
}

// Copies the floats out, because the view borrows the store's memory. An absent id stays nullopt,
// which compares unequal to every Vec, the empty one included.
std::optional<Vec> to_vec(std::optional<vector::VectorView> v) {
  if (!v) return std::nullopt;
  return Vec(v->begin(), v->end());
}

// Collects into a map sorted by id, so comparisons do not depend on the order iter() yields, and
// fails if an id comes up twice.
std::map<uint64_t, Vec> contents(const VectorStore& s) {
  std::map<uint64_t, Vec> out;
  for (auto [id, v] : s.iter()) {
    EXPECT_TRUE(out.emplace(id, Vec(v.begin(), v.end())).second) << "id listed twice: " << id;
  }
  return out;
}

// Bytes rather than floats, so that NaNs in damaged files compare equal.
std::map<uint64_t, std::string> raw_contents(const VectorStore& s) {
  std::map<uint64_t, std::string> out;
  for (auto [id, v] : s.iter()) {
    out.emplace(id, std::string(reinterpret_cast<const char*>(v.data()), v.size_bytes()));
  }
  return out;
}

using velkora::testing::read_file;
using velkora::testing::write_file;

// Lowers a resource limit for the lifetime of the object.
class ScopedLimit {
 public:
  // Keeps the soft and the hard limit. set() changes only the soft one, so the destructor can
  // raise it again without privileges.
  explicit ScopedLimit(int resource) : resource_(resource) { getrlimit(resource_, &saved_); }
  ~ScopedLimit() { setrlimit(resource_, &saved_); }
  void set(rlim_t soft) {
    rlimit l = saved_;
    l.rlim_cur = soft;
    ASSERT_EQ(setrlimit(resource_, &l), 0);
  }

 private:
  int resource_;
  rlimit saved_;
};

class VectorStoreTest : public ::testing::Test {
 protected:
  // The hooks capture locals of the test body by reference. A test that leaves early through an
  // ASSERT would otherwise leave behind a hook that refers to variables that are gone.
  void TearDown() override { set_sync_hook_for_testing(nullptr); }

  fs::path file(const std::string& field = "f") const { return dir_ / ("vectors_" + field + ".bin"); }

  // A failed open is recorded as a non-fatal failure and yields an in-memory store, so the calling
  // test runs on. Tests that must not go on with such a store check is_disk().
  VectorStore open(const std::string& field = "f") {
    auto r = VectorStore::open_disk(dir_, field);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().message;
      return VectorStore();
    }
    return std::move(r).value();
  }

  std::vector<std::string> dir_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  velkora::testing::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it: members are constructed in
  // declaration order.
  fs::path dir_ = tmp_.path();
};

TEST_F(VectorStoreTest, OpenOnMissingFileCreatesEmptyStore) {
  VectorStore s = open();
  EXPECT_TRUE(s.is_disk());
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(fs::file_size(file()), 0u);
  EXPECT_EQ(s.dim(), 0);
  EXPECT_EQ(s.tail(), 0u);
  EXPECT_EQ(s.mapped_len(), 0u);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(s.get(7));
  EXPECT_TRUE(contents(s).empty());
}

TEST_F(VectorStoreTest, RecordOfId7) {
  // Spelled out instead of built with record(), so the format is pinned independently of the
  // coding helpers. The length 20 must be given because the literal contains zero bytes and would
  // end at the first of them.
  const std::string expected("\x07\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x80\x3F\x00\x00\x00\x40", 20);
  {
    VectorStore s = open();
    ASSERT_TRUE(s.put(7, {1.0f, 2.0f}).ok());
    EXPECT_EQ(read_file(file()), expected);
    EXPECT_EQ(s.dim(), 2);
    EXPECT_EQ(s.tail(), 20u);
    EXPECT_FALSE(s.get(7)) << "readable only after remap";
    s.remap();
    EXPECT_EQ(to_vec(s.get(7)), Vec({1.0f, 2.0f}));
    // Borrowed from the map: the same bytes each time.
    EXPECT_EQ(s.get(7)->data(), s.get(7)->data());
  }
  // The same bytes written by hand read back.
  write_file(file("g"), expected);
  // No remap() is needed here: opening already maps the records its scan accepts.
  VectorStore g = open("g");
  EXPECT_EQ(g.dim(), 2);
  EXPECT_EQ(to_vec(g.get(7)), Vec({1.0f, 2.0f}));
}

// Held records are readable at once, reach the file only on release, and
// leave no byte behind when discarded; save/restore put an id back exactly.
TEST_F(VectorStoreTest, HeldRecordsReachTheFileOnlyOnRelease) {
  VectorStore s = open();
  ASSERT_TRUE(s.put(1, {1.0f, 2.0f}).ok());
  s.remap();
  const std::string durable = read_file(file());
  // The discarding round must come first. It has to leave file and index as they were, since the
  // second round compares against the same durable bytes before it releases.
  for (bool keep : {false, true}) {
    const VectorStore::Saved one = s.save(1);
    // Id 2 has no record yet, so this saves its absence, and restoring it makes get(2) return
    // nothing again.
    const VectorStore::Saved two = s.save(2);
    s.hold();
    ASSERT_TRUE(s.put(1, {3.0f, 4.0f}).ok());
    ASSERT_TRUE(s.put(2, {5.0f, 6.0f}).ok());
    // Remapping while records are held must neither lose them nor write them out, as the reads and
    // the file comparison below check.
    s.remap();
    EXPECT_EQ(to_vec(s.get(1)), Vec({3.0f, 4.0f}));
    EXPECT_EQ(to_vec(s.get(2)), Vec({5.0f, 6.0f}));
    EXPECT_EQ(contents(s).size(), 2u);
    EXPECT_EQ(read_file(file()), durable);
    if (!keep) {
      // Both ids are put back before the held records are dropped, so no id is left naming a
      // record that is gone.
      s.restore(1, one);
      s.restore(2, two);
      s.discard_held();
      EXPECT_EQ(to_vec(s.get(1)), Vec({1.0f, 2.0f}));
      EXPECT_FALSE(s.get(2));
      EXPECT_EQ(s.tail(), durable.size());
      continue;
    }
    s.release();
    // Two held records of 20 bytes each.
    EXPECT_EQ(read_file(file()).size(), durable.size() + 40);
  }
  VectorStore again = open();
  EXPECT_EQ(to_vec(again.get(1)), Vec({3.0f, 4.0f}));
  EXPECT_EQ(to_vec(again.get(2)), Vec({5.0f, 6.0f}));
}

TEST_F(VectorStoreTest, LaterRecordSupersedesAcrossReopenAndCompact) {
  {
    VectorStore s = open();
    ASSERT_TRUE(s.put(7, {1.0f, 2.0f}).ok());
    ASSERT_TRUE(s.put(7, {3.0f, 4.0f}).ok());
    // A replacing put appends and leaves the old record in place, hence 2 * 20 bytes. The scan on
    // reopening lets the later one win.
    EXPECT_EQ(s.tail(), 40u);
  }
  VectorStore s = open();
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(to_vec(s.get(7)), Vec({3.0f, 4.0f}));
  ASSERT_TRUE(s.compact().ok());
  EXPECT_EQ(read_file(file()), record(7, {3.0f, 4.0f}));
  EXPECT_EQ(s.tail(), 20u);
  EXPECT_EQ(to_vec(s.get(7)), Vec({3.0f, 4.0f}));
  // The temporary file used by the compaction must not stay behind.
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"vectors_f.bin"});
}

TEST_F(VectorStoreTest, CompactKeepsFileOrderAndReadsUnmappedRecords) {
  VectorStore s = open();
  ASSERT_TRUE(s.put(1, {1, 1}).ok());
  ASSERT_TRUE(s.put(2, {2, 2}).ok());
  ASSERT_TRUE(s.put(3, {3, 3}).ok());
  ASSERT_TRUE(s.put(1, {10, 10}).ok());
  ASSERT_TRUE(s.put(4, {4, 4}).ok());
  s.remap();
  // Removal takes the id out of the index only; its record stays in the file until compaction.
  s.remove(3);
  // Not mapped yet: compaction reads these from the file.
  ASSERT_TRUE(s.put(5, {5, 5}).ok());
  ASSERT_TRUE(s.put(2, {20, 20}).ok());

  ASSERT_TRUE(s.compact().ok());
  // Live records are copied in the order of their old offsets, not of their ids. Before compaction
  // 1 is at 60, 4 at 80, 5 at 100 and 2 at 120, while the records at 0, 20 and 40 are superseded
  // or removed.
  EXPECT_EQ(read_file(file()), record(1, {10, 10}) + record(4, {4, 4}) + record(5, {5, 5}) + record(2, {20, 20}));
  const std::map<uint64_t, Vec> want = {{1, {10, 10}}, {2, {20, 20}}, {4, {4, 4}}, {5, {5, 5}}};
  EXPECT_EQ(contents(s), want);
  EXPECT_EQ(s.mapped_len(), s.tail());

  // Appends after a compaction land in the renamed file.
  ASSERT_TRUE(s.put(6, {6, 6}).ok());
  // Opening by path proves where the append went: a store still writing through its old descriptor
  // would have put id 6 into a file that no longer has a name.
  VectorStore again = open();
  EXPECT_EQ(to_vec(again.get(6)), Vec({6, 6}));
  EXPECT_EQ(to_vec(again.get(1)), Vec({10, 10}));
  EXPECT_FALSE(again.get(3));
}

TEST_F(VectorStoreTest, CompactOfEmptyIndexCutsFile) {
  VectorStore s = open();
  ASSERT_TRUE(s.put(1, {1, 2}).ok());
  s.remap();
  s.remove(1);
  ASSERT_TRUE(s.compact().ok());
  EXPECT_EQ(fs::file_size(file()), 0u);
  EXPECT_EQ(s.tail(), 0u);
  EXPECT_EQ(s.mapped_len(), 0u);
  // Must land at offset 0. A tail left over from before the cut would put a gap in front of the
  // record, and the byte comparison below would fail.
  ASSERT_TRUE(s.put(2, {3, 4}).ok());
  s.remap();
  EXPECT_EQ(read_file(file()), record(2, {3, 4}));
  EXPECT_EQ(to_vec(s.get(2)), Vec({3, 4}));
}

TEST_F(VectorStoreTest, IterListsOnlyMappedRecords) {
  VectorStore s = open();
  ASSERT_TRUE(s.put(1, {1, 2}).ok());
  s.remap();
  ASSERT_TRUE(s.put(2, {3, 4}).ok());
  // The old record of id 1 at offset 0 is still mapped, but the id now names offset 40, so the old
  // vector must not be listed in its place.
  ASSERT_TRUE(s.put(1, {5, 6}).ok());
  // Both ids now point past the map.
  EXPECT_TRUE(contents(s).empty());
  s.remap();
  const std::map<uint64_t, Vec> want = {{1, {5, 6}}, {2, {3, 4}}};
  EXPECT_EQ(contents(s), want);
}

TEST(VectorStoreMemoryTest, StoresReplacesAndRemoves) {
  VectorStore s;
  EXPECT_FALSE(s.is_disk());
  ASSERT_TRUE(s.put(1, {1, 2, 3}).ok());
  ASSERT_TRUE(s.put(2, {4, 5, 6}).ok());
  ASSERT_TRUE(s.put(1, {7, 8, 9}).ok());
  EXPECT_EQ(s.dim(), 3);
  EXPECT_EQ(to_vec(s.get(1)), Vec({7, 8, 9}));  // readable at once, no remap
  s.remove(2);
  // Removing an id that was never stored changes nothing.
  s.remove(42);
  const std::map<uint64_t, Vec> want = {{1, {7, 8, 9}}};
  EXPECT_EQ(contents(s), want);
  // Neither remap() nor compact() has a file to work on here; both must leave the vectors alone.
  s.remap();
  EXPECT_TRUE(s.compact().ok());
  EXPECT_EQ(contents(s), want);
  // A freed place is reused; the others keep their vectors.
  ASSERT_TRUE(s.put(3, {1, 1, 1}).ok());
  ASSERT_TRUE(s.put(4, {2, 2, 2}).ok());
  s.remove(1);
  ASSERT_TRUE(s.put(5, {3, 3, 3}).ok());
  ASSERT_TRUE(s.put(3, {4, 4, 4}).ok());
  const std::map<uint64_t, Vec> after = {{3, {4, 4, 4}}, {4, {2, 2, 2}}, {5, {3, 3, 3}}};
  EXPECT_EQ(contents(s), after);
  EXPECT_EQ(s.size(), 3u);

  // Sequential reads give what get gives, in any order, for absent and
  // removed ids too.
  uint64_t cursor = 0;
  // One cursor runs through all the calls, so it is often out of step with the id asked for: the
  // list goes back, repeats ids and mixes in 1 and 2, which were removed, and 9 and the largest
  // id, which were never stored. The cursor may only affect speed, not the answer.
  for (uint64_t id : std::vector<uint64_t>{3, 4, 5, 1, 2, 4, 3, 3, 9, 5, 18446744073709551615u}) {
    EXPECT_EQ(to_vec(s.get_next(id, &cursor)), to_vec(s.get(id))) << id;
  }
}

TEST_F(VectorStoreTest, FieldNameRule) {
  // Without the rule, "../x" would create dir/x.bin through this directory.
  fs::create_directory(dir_ / "vectors_..");
  struct Case {
    std::string name;
    bool ok;
  };
  // The two long names sit on either side of the limit, 200 bytes passing and 201 refused. The
  // name with a zero byte needs its explicit length 3, or it would reach the check as plain "a".
  const Case cases[] = {
      {"emb", true},
      {"x.y", true},
      {"...", true},
      {"with space", true},
      {"\xe5\x90\x8d", true},
      {std::string(200, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../x", false},
      {"/abs", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {std::string(201, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = check_vector_field_name(c.name);
    EXPECT_EQ(st.ok(), c.ok);
    // Listed before the open, so that a refused name can be shown to have created nothing.
    auto before = dir_entries();
    auto r = VectorStore::open_disk(dir_, c.name);
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(fs::exists(file(c.name)));
    } else {
      EXPECT_EQ(st.error().kind, ErrorKind::kInvalidInput);
      EXPECT_EQ(r.error().kind, ErrorKind::kInvalidInput);
      EXPECT_EQ(dir_entries(), before) << "nothing may be created";
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "x.bin"));
}

TEST_F(VectorStoreTest, VectorRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    VectorStore s = disk ? open() : VectorStore();
    // Refused before the store has a dimension: none of them sets it.
    for (const Vec& v : {Vec{}, Vec(65536, 1.0f), Vec{1, nan, 3, 4}, Vec{inf}, Vec{1, -inf}}) {
      // 65536 is one more than the 16-bit dimension field can state; cut to 16 bits it would be
      // written as 0.
      Status st = s.put(1, v);
      ASSERT_FALSE(st.ok()) << v.size();
      EXPECT_EQ(st.error().kind, ErrorKind::kInvalidInput);
    }
    EXPECT_EQ(s.dim(), 0);
    EXPECT_EQ(s.size(), 0u);
    ASSERT_TRUE(s.put(1, {1, 2, 3}).ok());
    EXPECT_EQ(s.dim(), 3);
    s.remap();
    // The dimension is now fixed at 3, so shorter and longer vectors are refused along with
    // non-finite ones, and the vector stored before stays readable.
    for (const Vec& v : {Vec{1, 2}, Vec{1, 2, 3, 4}, Vec{1, nan, 3}, Vec{}}) {
      EXPECT_FALSE(s.put(1, v).ok()) << v.size();
    }
    EXPECT_EQ(to_vec(s.get(1)), Vec({1, 2, 3}));
    if (disk) {
      // One record of three floats: 12 + 4 * 3.
      EXPECT_EQ(s.tail(), 24u);
      EXPECT_EQ(fs::file_size(file()), 24u) << "a refused vector writes nothing";
    }
  }
}

TEST_F(VectorStoreTest, LargestDimensionRoundTrips) {
  Vec big(65535);
  // These values stay below 2^24, so a float holds each of them exactly and the comparison after
  // reopening can be exact.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
  {
    VectorStore s = open();
    ASSERT_TRUE(s.put(3, big).ok());
    EXPECT_EQ(s.tail(), 12u + 4u * 65535u);
  }
  VectorStore s = open();
  EXPECT_EQ(s.dim(), 65535);
  EXPECT_EQ(to_vec(s.get(3)), big);
}

TEST_F(VectorStoreTest, ScanThatStopsEarlyCutsTheFile) {
  const std::string a = record(1, {1, 1});
  const std::string b = record(2, {2, 2});
  struct Case {
    const char* what;
    std::string bytes;
    size_t good_end;
    std::map<uint64_t, Vec> want;
  };
  // good_end is where the last acceptable record ends. Two records and 15 bytes of a third keep
  // 40; one record and 7 bytes of a header keep 20. A record with a bad dimension also costs the
  // whole record b behind it, because the scan stops there and does not look for a later start.
  const Case cases[] = {
      {"record cut short", a + b + record(1, {9, 9}).substr(0, 15), 40, {{1, {1, 1}}, {2, {2, 2}}}},
      {"header cut short", a + b.substr(0, 7), 20, {{1, {1, 1}}}},
      {"dimension 0", a + record(3, {}) + b, 20, {{1, {1, 1}}}},
      {"other dimension", a + record(3, {3, 3, 3}) + b, 20, {{1, {1, 1}}}},
      {"dimension 0 first", record(3, {}) + a, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file(), c.bytes);
    {
      VectorStore s = open();
      EXPECT_EQ(fs::file_size(file()), c.good_end);
      EXPECT_EQ(s.tail(), c.good_end);
      EXPECT_EQ(contents(s), c.want);
      // Two floats suit every case: the store has dimension 2 already, or, where nothing was kept,
      // takes it from this put. Had the bad bytes stayed in front of the new record, the next scan
      // would stop at them.
      ASSERT_TRUE(s.put(9, {9, 9}).ok());
    }
    // The append is reachable by the next scan.
    VectorStore s = open();
    std::map<uint64_t, Vec> want = c.want;
    want[9] = {9, 9};
    EXPECT_EQ(contents(s), want);
  }
}

TEST_F(VectorStoreTest, FailedWriteIsFatalAndChangesNothing) {
  VectorStore s = open();
  ASSERT_TRUE(s.put(1, {1, 2}).ok());
  s.remap();
  {
    ScopedLimit limit(RLIMIT_FSIZE);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error instead, so this has to come before the limit is
    // lowered.
    sighandler_t old = ::signal(SIGXFSZ, SIG_IGN);
    // The file already holds one record of 20 bytes, so the next one cannot add a single byte.
    limit.set(20);
    try {
      (void)s.put(1, {3, 4});
      ADD_FAILURE() << "no fatal failure";
    } catch (const FatalError& e) {
      // rfind() with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(e.message().rfind("velkora: vector disk write failed: ", 0), 0u) << e.message();
    }
    ::signal(SIGXFSZ, old);
  }
  EXPECT_EQ(s.tail(), 20u);
  EXPECT_EQ(to_vec(s.get(1)), Vec({1, 2}));
  // With the limit restored, the same store must be able to write at the unchanged tail.
  ASSERT_TRUE(s.put(1, {5, 6}).ok());
  s.remap();
  EXPECT_EQ(to_vec(s.get(1)), Vec({5, 6}));
}

// The descriptor the next open would get; every higher one is free too.
int lowest_free_fd() {
  // POSIX hands out the lowest free descriptor, so the number just opened and closed is the one
  // the next open will get.
  int fd = ::open("/dev/null", O_RDONLY);
  ::close(fd);
  return fd;
}

TEST_F(VectorStoreTest, ReopenFailureAfterCompactionMarksStoreFailed) {
  VectorStore s = open();
  ASSERT_TRUE(s.put(1, {1, 2}).ok());
  ASSERT_TRUE(s.put(1, {3, 4}).ok());
  s.remap();
  Status st;
  {
    // Lives only in this block, since the reads and the reopening further down need descriptors
    // again.
    ScopedLimit limit(RLIMIT_NOFILE);
    // The temporary file is synced just before the rename: from then on no
    // descriptor can be opened, so reopening the renamed file fails.
    set_sync_hook_for_testing([&](int) {
      // RLIMIT_NOFILE is one above the highest number a new descriptor may have. If the lowest
      // free one is 5, a limit of 5 makes the next open fail, while descriptors already open keep
      // working.
      limit.set(static_cast<rlim_t>(lowest_free_fd()));
      return Status();
    });
    st = s.compact();
    // Cleared before the block ends, because the hook refers to limit.
    set_sync_hook_for_testing(nullptr);
  }
  ASSERT_FALSE(st.ok());
  ASSERT_TRUE(s.failure().has_value());
  EXPECT_EQ(read_file(file()), record(1, {3, 4})) << "the rename took place";

  // Reads go on; writes fail with an ordinary error and reach no file.
  EXPECT_EQ(to_vec(s.get(1)), Vec({3, 4}));
  Status put = s.put(2, {5, 6});
  EXPECT_FALSE(put.ok());
  EXPECT_FALSE(s.compact().ok());
  EXPECT_EQ(read_file(file()), record(1, {3, 4}));
  VectorStore again = open();
  EXPECT_EQ(contents(again), (std::map<uint64_t, Vec>{{1, {3, 4}}}));
}

TEST_F(VectorStoreTest, CompactionSyncsDirectoryAfterRename) {
  VectorStore s = open();
  ASSERT_TRUE(s.put(1, {1, 2}).ok());
  ASSERT_TRUE(s.put(1, {3, 4}).ok());
  s.remap();
  // Once the rename is done this name is gone, which is how the hook tells a sync before it from
  // one after it.
  const fs::path tmp = dir_ / "vectors_f.bin.tmp";
  struct Sync {
    bool is_dir;
    bool renamed;
  };
  std::vector<Sync> syncs;
  set_sync_hook_for_testing([&](int fd) {
    struct stat st;
    ::fstat(fd, &st);
    syncs.push_back({S_ISDIR(st.st_mode), !fs::exists(tmp)});
    return Status();
  });
  ASSERT_TRUE(s.compact().ok());
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_FALSE(syncs[0].is_dir);  // the temporary file, before the rename
  EXPECT_FALSE(syncs[0].renamed);
  // The rename is a change to the directory, so a directory sync made before it would not make the
  // new name durable.
  EXPECT_TRUE(syncs[1].is_dir);
  EXPECT_TRUE(syncs[1].renamed);

  // A failed directory sync is reported; the store has taken over the new file.
  set_sync_hook_for_testing([&](int fd) -> Status {
    struct stat st;
    ::fstat(fd, &st);
    // Only the directory sync fails. The temporary file still syncs, so the rename has already
    // happened when the error comes back.
    if (S_ISDIR(st.st_mode)) return Error::from_errno(EIO);
    return Status();
  });
  ASSERT_TRUE(s.put(1, {5, 6}).ok());
  Status st = s.compact();
  set_sync_hook_for_testing(nullptr);
  EXPECT_FALSE(st.ok());
  // Unlike a failed reopening, this leaves the store usable, and the put below goes to the renamed
  // file.
  EXPECT_FALSE(s.failure().has_value());
  ASSERT_TRUE(s.put(2, {7, 8}).ok());
  VectorStore again = open();
  EXPECT_EQ(contents(again), (std::map<uint64_t, Vec>{{1, {5, 6}}, {2, {7, 8}}}));
}

// Every truncation and every single-bit flip of a small file opens cleanly,
// reads only whole records of the store's dimension, survives compaction, and
// keeps later appends reachable.
TEST_F(VectorStoreTest, DamagedFilesNeverCrash) {
  // Five records of 24 bytes, so 121 lengths and 960 single-bit flips are tried. Id 1 occurs twice
  // to cover superseding, and one id has all bits set.
  const std::string base = record(1, {1, 2, 3}) + record(2, {4, 5, 6}) + record(1, {7, 8, 9}) +
                           record(0xFFFFFFFFFFFFFFFFull, {-1, 0, 1}) + record(3, {0.5f, 1e30f, -2});
  auto check = [&](const std::string& bytes) {
    write_file(file(), bytes);
    std::map<uint64_t, std::string> seen;
    uint16_t dim;
    {
      VectorStore s = open();
      ASSERT_TRUE(s.is_disk());
      // Opening must have cut the file to what the scan accepted, so tail and file size agree and
      // neither exceeds the bytes given.
      ASSERT_EQ(s.tail(), fs::file_size(file()));
      ASSERT_LE(s.tail(), bytes.size());
      dim = s.dim();
      seen = raw_contents(s);
      // After an open all records are mapped, so iter() has to list as many ids as the index
      // holds.
      ASSERT_EQ(seen.size(), s.size());
      for (const auto& [id, v] : seen) {
        ASSERT_EQ(v.size(), 4u * dim);
        auto got = s.get(id);
        ASSERT_TRUE(got);
        ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(got->data()), got->size_bytes()), v);
      }
      ASSERT_TRUE(s.compact().ok());
      ASSERT_EQ(raw_contents(s), seen);
      // A file with no acceptable record leaves the dimension at 0, and then any will do.
      // Otherwise the new vector has to match the one found, which a flipped bit may have changed.
      ASSERT_TRUE(s.put(424242, Vec(dim == 0 ? 3 : dim, 0.25f)).ok());
    }
    VectorStore s = open();
    auto after = raw_contents(s);
    ASSERT_EQ(after.count(424242), 1u);
    after.erase(424242);
    ASSERT_EQ(after, seen);
  };
  for (size_t len = 0; len <= base.size(); ++len) {
    SCOPED_TRACE("truncated to " + std::to_string(len));
    check(base.substr(0, len));
    // An ASSERT inside the lambda returns only from the lambda, so the loop has to stop by itself.
    if (HasFatalFailure()) return;
  }
  for (size_t bit = 0; bit < base.size() * 8; ++bit) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    std::string bytes = base;
    // Bit 64, for example, is the lowest bit of byte 8 and turns the first dimension from 3 into
    // 2. The scan accepts 20 bytes with the floats 1 and 2, reads the next header four bytes
    // early, finds dimension 0 there and cuts the file to 20.
    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
    check(bytes);
    if (HasFatalFailure()) return;
  }
}

// A store opened at a base reads only the records before it; settling
// leaves the file as the base followed by the held records, writing only
// the bytes that differ and cutting what lies behind.
TEST_F(VectorStoreTest, SettleMakesTheFileTheBaseAndTheHeldRecords) {
  const std::string base = record(1, {1, 2}) + record(2, {3, 4});
  const std::string held = record(3, {5, 6}) + record(1, {7, 8});
  struct Case {
    const char* name;
    std::string behind;  // what the file holds behind the base before the opening
  } cases[] = {
      {"nothing behind the base", ""},
      {"the same records", held},
      {"the same records and more", held + record(9, {9, 9})},
      {"the first of them", record(3, {5, 6})},
      {"other records", record(4, {0, 0}) + record(1, {7, 8}) + record(5, {1, 1})},
      {"a torn record", record(3, {5, 6}).substr(0, 14)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file(), base + c.behind);
    // The base is 40 bytes, so only ids 1 and 2 are read, whatever stands behind them.
    auto opened = VectorStore::open_disk_at(dir_, "f", base.size());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    VectorStore s = std::move(opened).value();
    EXPECT_EQ(contents(s), (std::map<uint64_t, Vec>{{1, {1, 2}}, {2, {3, 4}}}));
    ASSERT_TRUE(s.put(3, {5, 6}).ok());
    ASSERT_TRUE(s.put(1, {7, 8}).ok());
    // Taken after the puts and just before settling, so only settle() can move it.
    const auto before = fs::last_write_time(file());
    ASSERT_TRUE(s.settle().ok());
    EXPECT_EQ(read_file(file()), base + held);
    if (c.behind == held) EXPECT_EQ(fs::last_write_time(file()), before) << "a file that holds them is not written";
    EXPECT_EQ(s.tail(), base.size() + held.size());
    EXPECT_EQ(contents(s), (std::map<uint64_t, Vec>{{1, {7, 8}}, {2, {3, 4}}, {3, {5, 6}}}));
    // Writes after settling append as usual.
    ASSERT_TRUE(s.put(2, {0, 1}).ok());
    // Settling ends the holding: this put is in the file without a release().
    EXPECT_EQ(read_file(file()), base + held + record(2, {0, 1}));
  }
}

TEST_F(VectorStoreTest, OpeningAtABaseRefusesAFileThatDoesNotHoldIt) {
  const std::string base = record(1, {1, 2}) + record(2, {3, 4});
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t base;
    const char* error;
  } cases[] = {
      {"shorter than the base", base.substr(0, 30), base.size(), "the file was cut short"},
      {"a record across the base", base, base.size() - 4, "is damaged"},
      {"another dimension inside the base", record(1, {1, 2}) + record(2, {3, 4, 5}), 44, "is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.bytes);
    // A plain open() would cut such files down to their last good record. With a base given, the
    // caller relies on that many bytes, so the open fails and changes nothing. The bases used are
    // 40 over a 30-byte file, 36 inside the second record, and 44, which ends on a record but one
    // of three floats after one of two.
    auto opened = VectorStore::open_disk_at(dir_, "f", c.base);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().message.find(file().string()), std::string::npos) << opened.error().message;
    EXPECT_NE(opened.error().message.find(c.error), std::string::npos) << opened.error().message;
    EXPECT_EQ(read_file(file()), c.bytes) << "a refused file is left as it is";
  }
}

// A file read whole gets the held records appended only when it does not
// end with them already.
TEST_F(VectorStoreTest, SettleOntoEndAppendsOnlyWhatTheFileLacks) {
  const std::string first = record(1, {1, 2}) + record(2, {3, 4});
  for (const bool ends_with_them : {true, false}) {
    SCOPED_TRACE(ends_with_them ? "ends with them" : "lacks them");
    const std::string bytes = ends_with_them ? first + record(2, {5, 6}) : first;
    write_file(file(), bytes);
    VectorStore s = open();
    s.hold();
    // Where the file already ends with this record, id 2 reads the same before and after, and only
    // the file length shows whether it was appended again. Both cases must end at 60 bytes.
    ASSERT_TRUE(s.put(2, {5, 6}).ok());
    ASSERT_TRUE(s.settle_onto_end().ok());
    EXPECT_EQ(read_file(file()), first + record(2, {5, 6}));
    EXPECT_EQ(contents(s), (std::map<uint64_t, Vec>{{1, {1, 2}}, {2, {5, 6}}}));
    ASSERT_TRUE(s.put(3, {7, 8}).ok());
    s.remap();
    EXPECT_EQ(to_vec(s.get(3)), Vec({7, 8}));
    EXPECT_EQ(read_file(file()), first + record(2, {5, 6}) + record(3, {7, 8}));
  }
}

// Compaction in two steps: the store reads its file as it was until it
// adopts the renamed one.
TEST_F(VectorStoreTest, WriteCompactedLeavesTheStoreUntilAdopted) {
  VectorStore s = open();
  ASSERT_TRUE(s.put(1, {1, 2}).ok());
  ASSERT_TRUE(s.put(2, {3, 4}).ok());
  ASSERT_TRUE(s.put(1, {5, 6}).ok());
  s.remove(2);
  s.remap();
  const std::string before = read_file(file());
  auto len = s.write_compacted(dir_ / "next.tmp");
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, 20u);
  EXPECT_EQ(read_file(dir_ / "next.tmp"), record(1, {5, 6}));
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(contents(s), (std::map<uint64_t, Vec>{{1, {5, 6}}}));
  // The caller does the rename between the two steps; adopt_compacted() then takes over what
  // stands under the store's own name, so it has to come second.
  ASSERT_TRUE(rename_file((dir_ / "next.tmp").string(), file().string()).ok());
  ASSERT_TRUE(s.adopt_compacted().ok());
  EXPECT_EQ(s.tail(), 20u);
  ASSERT_TRUE(s.put(3, {7, 8}).ok());
  EXPECT_EQ(read_file(file()), record(1, {5, 6}) + record(3, {7, 8}));
}

// The ids a store names as dropped are what a reader of its file up to the
// tail must leave out: reopened at the tail without them, the store reads
// as it stands after every kind of change, a rolled-back one included. The
// dead bytes are the records no id reads.
TEST_F(VectorStoreTest, DroppedIdsAndDeadBytesFollowEveryChange) {
  constexpr uint64_t kRec = 20;  // a record of two floats
  write_file(file(), record(1, {1, 1}) + record(2, {2, 2}) + record(3, {3, 3}) + record(2, {4, 4}));
  // 9 has no record: naming it changes nothing.
  auto opened = VectorStore::open_disk_at(dir_, "f", 4 * kRec, 0, std::vector<uint64_t>{3, 9});
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  VectorStore s = std::move(opened).value();
  ASSERT_TRUE(s.settle().ok());
  EXPECT_EQ(contents(s), (std::map<uint64_t, Vec>{{1, {1, 1}}, {2, {4, 4}}}));
  EXPECT_EQ(s.dropped_ids(), std::vector<uint64_t>{3});
  // The first record of 2, which a later one replaced, and the record of 3, which was named as
  // dropped.
  EXPECT_EQ(s.dead_bytes(), 2 * kRec);

  struct Step {
    const char* name;
    std::function<void(VectorStore&)> change;
    std::vector<uint64_t> dead_ids;  // ids with records but no vector: named
    uint64_t dead_records;
  };
  // The steps build on one another, starting from two dead records. Replacing 1 makes three and
  // removing 2 makes four. Putting 3 back adds a live record but leaves its old one dead, so the
  // count stays four while 3 is no longer named. The two rollbacks change nothing.
  const Step steps[] = {
      {"replaced", [](VectorStore& v) { ASSERT_TRUE(v.put(1, {5, 5}).ok()); }, {3}, 3},
      {"removed", [](VectorStore& v) { v.remove(2); }, {2, 3}, 4},
      {"put back", [](VectorStore& v) { ASSERT_TRUE(v.put(3, {6, 6}).ok()); }, {2}, 4},
      {"new, rolled back",
       [](VectorStore& v) {
         v.hold();
         VectorStore::Saved saved = v.save(4);
         ASSERT_TRUE(v.put(4, {7, 7}).ok());
         v.restore(4, std::move(saved));
         v.discard_held();
       },
       {2}, 4},
      {"removal rolled back",
       [](VectorStore& v) {
         v.hold();
         VectorStore::Saved saved = v.save(1);
         v.remove(1);
         // The removal wrote nothing to the file, so giving id 1 its saved place back is enough to
         // undo it.
         v.restore(1, std::move(saved));
         v.discard_held();
       },
       {2}, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(s);
    if (HasFatalFailure()) return;
    s.remap();
    const std::vector<uint64_t> named = s.dropped_ids();
    EXPECT_TRUE(std::is_sorted(named.begin(), named.end()));
    for (uint64_t id : step.dead_ids) EXPECT_TRUE(std::binary_search(named.begin(), named.end(), id)) << id;
    // The list may name more ids than the step expects, as long as none of them has a vector; a
    // name without a record does no harm on reopening.
    for (uint64_t id : named) EXPECT_FALSE(s.contains(id)) << id;
    EXPECT_EQ(s.dead_bytes(), step.dead_records * kRec);
    // The file itself does not say that an id was removed. Without the list, the records of
    // removed ids would be read back as live.
    auto again = VectorStore::open_disk_at(dir_, "f", s.tail(), 0, s.dropped_ids());
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(contents(*again), contents(s));
  }
  // Two of the six records are live. Once the dead ones are gone, a scan of the file cannot bring
  // a removed id back, so no id needs naming.
  ASSERT_TRUE(s.compact().ok());
  EXPECT_TRUE(s.dropped_ids().empty());
  EXPECT_EQ(s.dead_bytes(), 0u);
  EXPECT_EQ(contents(s), (std::map<uint64_t, Vec>{{1, {5, 5}}, {3, {6, 6}}}));
}

}  // namespace
}  // namespace velkora::storage
