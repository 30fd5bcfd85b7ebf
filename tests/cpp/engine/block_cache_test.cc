#include "engine/block_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "storage/payload_store.h"
#include "test_files.h"

namespace velkora::engine {
namespace {

namespace fs = std::filesystem;
using velkora::testing::read_file;
using velkora::testing::write_file;

constexpr uint64_t kBlock = BlockCache::kBlockSize;
constexpr uint64_t kHead = BlockCache::kFileHeadLen;

// An object in memory that counts the ranges asked of it and can refuse
// the ranges starting in chosen blocks.
struct FakeObject {
  std::string bytes;
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  std::set<uint64_t> failing_blocks;
};

class FakeSource final : public RangeSource {
 public:
  explicit FakeSource(FakeObject* obj) : obj_(obj) {}
  Result<std::string> get_range(uint64_t start, uint64_t len) override {
    obj_->asked.emplace_back(start, len);
    if (obj_->failing_blocks.contains(start / kBlock)) return Error::other("refused");
    return obj_->bytes.substr(start, len);
  }

 private:
  FakeObject* obj_;
};

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Byte i of the object is a function of i, so any range can be checked.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / kBlock) & 0xff);
  return s;
}

class BlockCacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<BlockCache> make(uint64_t disk_budget = 0, std::string identity = "obj-a") {
    return std::make_unique<BlockCache>(std::make_unique<FakeSource>(&obj_), std::move(identity), obj_.bytes.size(),
                                        disk_budget);
  }
  std::string dir() const { return (tmp_.path() / "cache" / "payloads").string(); }

  FakeObject obj_{pattern(3 * kBlock + 1000), {}, {}};
  velkora::testing::TempDir tmp_;
};

TEST_F(BlockCacheTest, ReadsAcrossBlocksAndClampsAtTheEnd) {
  auto c = make();
  const uint64_t total = obj_.bytes.size();
  // 4 bytes before a boundary, 8 wanted: two blocks, one GET each.
  EXPECT_EQ(c->get_raw_at(kBlock - 4, 8), obj_.bytes.substr(kBlock - 4, 8));
  EXPECT_EQ(obj_.asked, (std::vector<std::pair<uint64_t, uint64_t>>{{0, kBlock}, {kBlock, kBlock}}));
  EXPECT_TRUE(c->in_ram(0) && c->in_ram(1));
  EXPECT_EQ(c->last_used(1), c->last_used(0) + 1);
  // The last block is fetched for exactly its length; reads past the end
  // are cut, reads at the end are none, length 0 is empty anywhere.
  EXPECT_EQ(c->get_raw_at(total - 10, 100), obj_.bytes.substr(total - 10));
  EXPECT_EQ(obj_.asked.back(), (std::pair<uint64_t, uint64_t>{3 * kBlock, 1000}));
  EXPECT_EQ(c->get_raw_at(total, 1), std::nullopt);
  EXPECT_EQ(c->get_raw_at(~uint64_t{0}, 1), std::nullopt);
  EXPECT_EQ(c->get_raw_at(total + 5, 0), "");
  // A read spanning the whole object, served from memory for what is held.
  const size_t before = obj_.asked.size();
  EXPECT_EQ(c->get_raw_at(0, static_cast<uint32_t>(total)), obj_.bytes);
  EXPECT_EQ(obj_.asked.size(), before + 1);  // only block 2 was missing
  EXPECT_EQ(c->ram_bytes(), total);
}

TEST_F(BlockCacheTest, EmptyObject) {
  obj_.bytes.clear();
  auto c = make();
  EXPECT_EQ(c->get_raw_at(0, 1), std::nullopt);
  EXPECT_EQ(c->get_raw_at(0, 0), "");
  EXPECT_TRUE(obj_.asked.empty());
}

TEST_F(BlockCacheTest, FailedFetchGivesNoneAndKeepsEarlierBlocks) {
  auto c = make();
  obj_.failing_blocks = {1};
  EXPECT_EQ(c->get_raw_at(kBlock - 1, static_cast<uint32_t>(kBlock + 2)), std::nullopt);
  EXPECT_TRUE(c->in_ram(0));
  EXPECT_FALSE(c->in_ram(1));
  // The next read asks again.
  obj_.failing_blocks.clear();
  EXPECT_EQ(c->get_raw_at(kBlock, 3), obj_.bytes.substr(kBlock, 3));
}

TEST_F(BlockCacheTest, MemoryBudgetPushesOutLeastRecentlyUsed) {
  auto c = make();
  c->set_ram_budget(2 * kBlock);
  c->get_raw_at(0, 1);
  c->get_raw_at(kBlock, 1);
  c->get_raw_at(0, 1);          // block 0 is now the newer
  c->get_raw_at(2 * kBlock, 1);  // pushes out block 1
  EXPECT_TRUE(c->in_ram(0));
  EXPECT_FALSE(c->in_ram(1));
  EXPECT_TRUE(c->in_ram(2));
  EXPECT_EQ(c->ram_bytes(), 2 * kBlock);
  // Budget 0 keeps only the newest block.
  c->set_ram_budget(0);
  c->get_raw_at(3 * kBlock, 1);
  EXPECT_FALSE(c->in_ram(0) || c->in_ram(2));
  EXPECT_TRUE(c->in_ram(3));
  EXPECT_EQ(c->ram_bytes(), 1000u);
}

TEST_F(BlockCacheTest, SpilledBlocksServeTheNextCache) {
  {
    auto c = make(10 * kBlock);
    ASSERT_TRUE(c->with_cache_dir(dir()).ok());
    c->set_ram_budget(0);
    for (uint64_t n = 0; n < 4; ++n) c->get_raw_at(n * kBlock, 1);
    EXPECT_EQ(c->disk_bytes(), 3 * (kHead + kBlock));  // blocks 0-2 spilled, 3 in memory
    const std::string d = *c->block_dir();
    EXPECT_EQ(fs::path(d).parent_path(), fs::path(dir()));
    EXPECT_TRUE(read_file(fs::path(d) / "1.blk") == c->block_file_bytes(1, obj_.bytes.substr(kBlock, kBlock)));
    // Private: the directories 0700, the files 0600, no temporary left.
    for (const std::string& p : {dir(), d}) EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    for (const auto& e : fs::directory_iterator(d)) {
      EXPECT_EQ(e.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos);
    }
  }
  obj_.asked.clear();
  auto c = make(10 * kBlock);
  ASSERT_TRUE(c->with_cache_dir(dir()).ok());
  EXPECT_EQ(c->disk_bytes(), 3 * (kHead + kBlock));
  EXPECT_EQ(c->get_raw_at(kBlock - 2, 4), obj_.bytes.substr(kBlock - 2, 4));
  EXPECT_TRUE(obj_.asked.empty());
  // Read back and pushed out again: the file stays as it is.
  const std::string file0 = (fs::path(*c->block_dir()) / "0.blk").string();
  const ino_t inode = inode_of(file0);
  c->set_ram_budget(0);
  c->get_raw_at(2 * kBlock, 1);
  c->get_raw_at(3 * kBlock, 1);
  EXPECT_FALSE(c->in_ram(0));
  EXPECT_TRUE(c->on_disk(0));
  EXPECT_EQ(inode_of(file0), inode);
  EXPECT_EQ(c->disk_bytes(), 3 * (kHead + kBlock));
}

TEST_F(BlockCacheTest, DiskBudgetTrimsOldestFilesNotInMemory) {
  auto c = make(0);
  ASSERT_TRUE(c->with_cache_dir(dir()).ok());
  c->set_ram_budget(0);
  c->get_raw_at(0, 1);
  c->get_raw_at(kBlock, 1);  // spills 0
  EXPECT_TRUE(c->on_disk(0));
  c->get_raw_at(2 * kBlock, 1);  // spills 1 after deleting 0's file
  EXPECT_FALSE(c->on_disk(0));
  EXPECT_TRUE(c->on_disk(1));
  EXPECT_FALSE(fs::exists(fs::path(*c->block_dir()) / "0.blk"));
  EXPECT_EQ(c->disk_bytes(), kHead + kBlock);
  EXPECT_EQ(c->last_used(0), 0u);  // a trimmed block forgets its use
}

TEST_F(BlockCacheTest, BlockFileNames) {
  struct Case {
    const char* name;
    std::optional<uint64_t> block;
  };
  // Only the names block_file_name writes: another spelling of a number
  // names a file no read would open.
  const Case cases[] = {{"12.blk", 12},     {"+7.blk", {}},     {"0.blk", 0},
                        {"007.blk", {}},    {"00.blk", {}},     {"-1.blk", {}},
                        {"x.blk", {}},      {".blk", {}},       {"+.blk", {}},
                        {"12.blk.tmp", {}}, {"12.BLK", {}},     {"1 2.blk", {}},
                        {"18446744073709551615.blk", ~uint64_t{0}},
                        {"18446744073709551616.blk", {}}};
  for (const Case& c : cases) EXPECT_EQ(BlockCache::parse_block_file_name(c.name), c.block) << c.name;
  EXPECT_EQ(BlockCache::block_file_name(1234), "1234.blk");

  // Only well-named files of the right size are taken. Everything else is
  // deleted when the directory is attached: a well-named file of another
  // size (an older form without a head, a torn write, a block past the
  // end), other spellings, other names, temporary files writes left.
  std::string d;
  auto first = make(10 * kBlock);
  ASSERT_TRUE(first->with_cache_dir(dir()).ok());
  d = *first->block_dir();
  const std::string block2 = first->block_file_bytes(2, obj_.bytes.substr(2 * kBlock, kBlock));
  write_file(fs::path(d) / "+2.blk", block2);
  write_file(fs::path(d) / "002.blk", block2);
  write_file(fs::path(d) / "3.blk", first->block_file_bytes(3, obj_.bytes.substr(3 * kBlock, 1000)));
  write_file(fs::path(d) / "0.BLK", first->block_file_bytes(0, obj_.bytes.substr(0, kBlock)));
  write_file(fs::path(d) / "1.blk.tmp", first->block_file_bytes(1, obj_.bytes.substr(kBlock, kBlock)));
  write_file(fs::path(d) / "1.blk.tmp.Xy12Zw", first->block_file_bytes(1, obj_.bytes.substr(kBlock, kBlock)));
  write_file(fs::path(d) / "object.tmp.Ab34Cd", "partial");
  write_file(fs::path(d) / "notes.txt", "x");
  write_file(fs::path(d) / "1.blk", obj_.bytes.substr(kBlock, kBlock));  // the older form
  write_file(fs::path(d) / "9.blk", first->block_file_bytes(9, std::string(kBlock, 'x')));
  first.reset();
  auto c = make(10 * kBlock);
  ASSERT_TRUE(c->with_cache_dir(dir()).ok());
  EXPECT_TRUE(c->on_disk(3));
  EXPECT_FALSE(c->on_disk(0) || c->on_disk(1) || c->on_disk(2) || c->on_disk(9));
  EXPECT_EQ(c->disk_bytes(), kHead + 1000);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"object", "3.blk"}));
  // Block 2 is fetched; block 3 comes from its file.
  EXPECT_EQ(c->get_raw_at(2 * kBlock, static_cast<uint32_t>(kBlock + 1000)), obj_.bytes.substr(2 * kBlock));
  EXPECT_EQ(obj_.asked, (std::vector<std::pair<uint64_t, uint64_t>>{{2 * kBlock, kBlock}}));
}

// Anything but a regular file where the cache keeps its files (a FIFO, a
// directory, a link to either) is never opened blocking: it is removed and
// the block fetched again, at attaching and while the cache runs.
TEST_F(BlockCacheTest, NonRegularFilesAreRemovedAndFetchedAgain) {
  std::string d;
  {
    auto c = make(10 * kBlock);
    ASSERT_TRUE(c->with_cache_dir(dir()).ok());
    c->set_ram_budget(0);
    for (uint64_t n = 0; n < 4; ++n) c->get_raw_at(n * kBlock, 1);  // blocks 0-2 spilled
    d = *c->block_dir();
  }
  const fs::path p(d);
  const fs::path elsewhere = tmp_.path() / "fifo";
  ASSERT_EQ(::mkfifo(elsewhere.c_str(), 0600), 0);
  fs::remove(p / "object");
  ASSERT_EQ(::mkfifo((p / "object").c_str(), 0600), 0);
  fs::remove(p / "0.blk");
  ASSERT_EQ(::mkfifo((p / "0.blk").c_str(), 0600), 0);
  fs::remove(p / "1.blk");
  fs::create_directories(p / "1.blk" / "inner");
  fs::remove(p / "2.blk");
  fs::create_symlink(elsewhere, p / "2.blk");

  obj_.asked.clear();
  auto c = make(10 * kBlock);
  ASSERT_TRUE(c->with_cache_dir(dir()).ok());
  ASSERT_EQ(c->block_dir(), d);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p / "object")));
  for (const char* gone : {"0.blk", "1.blk", "2.blk"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(p / gone))) << gone;
  }
  EXPECT_TRUE(fs::is_fifo(elsewhere));  // what a link points to is not touched
  EXPECT_EQ(c->get_raw_at(0, static_cast<uint32_t>(3 * kBlock)), obj_.bytes.substr(0, 3 * kBlock));
  EXPECT_EQ(obj_.asked.size(), 3u);

  // Replaced while the cache runs: the read that needs it fetches again.
  c->set_ram_budget(0);
  c->get_raw_at(3 * kBlock, 1);  // blocks 0-2 spilled again
  ASSERT_TRUE(c->on_disk(0));
  fs::remove(p / "0.blk");
  ASSERT_EQ(::mkfifo((p / "0.blk").c_str(), 0600), 0);
  obj_.asked.clear();
  EXPECT_EQ(c->get_raw_at(10, 10), obj_.bytes.substr(10, 10));
  EXPECT_EQ(obj_.asked, (std::vector<std::pair<uint64_t, uint64_t>>{{0, kBlock}}));
  EXPECT_FALSE(fs::is_fifo(fs::symlink_status(p / "0.blk")));
}

TEST_F(BlockCacheTest, TornBlockFileIsNeverServed) {
  std::string d;
  {
    auto c = make(10 * kBlock);
    ASSERT_TRUE(c->with_cache_dir(dir()).ok());
    c->set_ram_budget(0);
    c->get_raw_at(0, 1);
    c->get_raw_at(kBlock, 1);
    c->get_raw_at(2 * kBlock, 1);  // blocks 0 and 1 spilled
    d = *c->block_dir();
  }
  obj_.asked.clear();
  // Cut before the next opening: not taken, and deleted.
  const std::string whole = read_file(fs::path(d) / "0.blk");
  write_file(fs::path(d) / "0.blk", whole.substr(0, 100));
  {
    auto c = make(10 * kBlock);
    ASSERT_TRUE(c->with_cache_dir(dir()).ok());
    EXPECT_FALSE(c->on_disk(0));
    EXPECT_FALSE(fs::exists(fs::path(d) / "0.blk"));
    EXPECT_EQ(c->get_raw_at(200, 10), obj_.bytes.substr(200, 10));
    EXPECT_EQ(obj_.asked.size(), 1u);
  }
  // Cut while the cache runs: dropped and fetched again.
  obj_.asked.clear();
  auto c = make(10 * kBlock);
  ASSERT_TRUE(c->with_cache_dir(dir()).ok());
  ASSERT_TRUE(c->on_disk(1));
  const uint64_t before = c->disk_bytes();
  fs::resize_file(fs::path(d) / "1.blk", 10);
  EXPECT_EQ(c->get_raw_at(kBlock + 100, 10), obj_.bytes.substr(kBlock + 100, 10));
  EXPECT_EQ(obj_.asked.size(), 1u);
  EXPECT_FALSE(c->on_disk(1));
  EXPECT_EQ(c->disk_bytes(), before - kHead - kBlock);
}

// Block files damaged between two caches over the object: each is found out
// on the read that needs it, deleted, and the block fetched again; what is
// served is the object's bytes, never the file's.
TEST_F(BlockCacheTest, DamagedBlockFilesAreFetchedAgain) {
  auto fill = [&](const std::string& identity, FakeObject* from) {
    auto c = std::make_unique<BlockCache>(std::make_unique<FakeSource>(from), identity, from->bytes.size(),
                                          10 * kBlock);
    EXPECT_TRUE(c->with_cache_dir(dir()).ok());
    c->set_ram_budget(0);
    for (uint64_t n = 0; n < 4; ++n) c->get_raw_at(n * kBlock, 1);  // blocks 0-2 spilled
    return *c->block_dir();
  };
  FakeObject other{std::string(obj_.bytes.size(), 'z'), {}, {}};
  const std::string foreign_dir = fill("obj-other", &other);
  struct Case {
    const char* what;
    std::function<void(const fs::path& d)> damage;
  };
  const Case cases[] = {
      {"a flipped byte of the block",
       [](const fs::path& d) {
         std::string f = read_file(d / "1.blk");
         f[kHead + 100] ^= 0x20;
         write_file(d / "1.blk", f);
       }},
      {"a flipped byte of the head",
       [](const fs::path& d) {
         std::string f = read_file(d / "1.blk");
         f[20] ^= 0x01;
         write_file(d / "1.blk", f);
       }},
      {"two block files swapped",
       [](const fs::path& d) {
         fs::rename(d / "1.blk", d / "x");
         fs::rename(d / "0.blk", d / "1.blk");
         fs::rename(d / "x", d / "0.blk");
       }},
      {"cut short", [](const fs::path& d) { fs::resize_file(d / "1.blk", kHead + 10); }},
      {"grown", [](const fs::path& d) { fs::resize_file(d / "1.blk", kHead + kBlock + 1); }},
      {"a block of another object",
       [&](const fs::path& d) { fs::copy_file(fs::path(foreign_dir) / "1.blk", d / "1.blk",
                                              fs::copy_options::overwrite_existing); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(fill("obj-a", &obj_));
    const fs::path d = fill("obj-a", &obj_);
    c.damage(d);
    obj_.asked.clear();
    auto cache = make(10 * kBlock);
    ASSERT_TRUE(cache->with_cache_dir(dir()).ok()) << c.what;
    cache->set_ram_budget(0);
    EXPECT_TRUE(cache->get_raw_at(0, static_cast<uint32_t>(obj_.bytes.size())) == obj_.bytes) << c.what;
    for (const auto& [start, len] : obj_.asked) EXPECT_TRUE(start <= kBlock || start == 3 * kBlock) << c.what;
    EXPECT_TRUE(std::count(obj_.asked.begin(), obj_.asked.end(), std::pair<uint64_t, uint64_t>{kBlock, kBlock}) == 1)
        << c.what;
    // Pushed out of memory, the fetched block replaced the damaged file.
    EXPECT_TRUE(read_file(d / "1.blk") == cache->block_file_bytes(1, obj_.bytes.substr(kBlock, kBlock))) << c.what;
  }
}

// With the object's block checksums, a block file whose head and bytes
// agree but whose bytes are not the object's is not served either, nor is
// a fetched block that differs from them.
TEST_F(BlockCacheTest, BlockChecksumsGuardFilesAndFetches) {
  PayloadSums sums;
  sums.add(obj_.bytes);
  const fs::path d = [&] {
    auto c = make(10 * kBlock);
    EXPECT_TRUE(c->with_cache_dir(dir()).ok());
    c->set_ram_budget(0);
    for (uint64_t n = 0; n < 3; ++n) c->get_raw_at(n * kBlock, 1);
    // A consistent file of wrong bytes, as a cache written by a faulty
    // build would hold.
    write_file(fs::path(*c->block_dir()) / "0.blk", c->block_file_bytes(0, std::string(kBlock, 'q')));
    return fs::path(*c->block_dir());
  }();
  obj_.asked.clear();
  auto c = make(10 * kBlock);
  c->set_sums(sums);
  ASSERT_TRUE(c->with_cache_dir(dir()).ok());
  EXPECT_EQ(c->get_raw_at(0, 4), obj_.bytes.substr(0, 4));
  EXPECT_EQ(obj_.asked, (std::vector<std::pair<uint64_t, uint64_t>>{{0, kBlock}}));
  EXPECT_FALSE(fs::exists(d / "0.blk"));

  // A source that answers other bytes: refused, naming the block.
  obj_.bytes[2 * kBlock + 7] ^= 1;
  auto r = c->read(2 * kBlock + 5, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("reading payloads.bin (block 2, bytes 131072-196607): CRC-32 ", 0), 0u)
      << r.error().message;
  EXPECT_FALSE(c->in_ram(2));
  obj_.bytes[2 * kBlock + 7] ^= 1;
  EXPECT_EQ(c->get_raw_at(2 * kBlock + 5, 4), obj_.bytes.substr(2 * kBlock + 5, 4));
}

TEST_F(BlockCacheTest, DirectoryReusedForAnotherObjectServesNothing) {
  std::string d;
  {
    auto c = make(10 * kBlock, "obj-a");
    ASSERT_TRUE(c->with_cache_dir(dir()).ok());
    c->set_ram_budget(0);
    c->get_raw_at(0, 1);
    c->get_raw_at(kBlock, 1);
    d = *c->block_dir();
  }
  FakeObject other{std::string(obj_.bytes.size(), 'z'), {}, {}};
  auto c = std::make_unique<BlockCache>(std::make_unique<FakeSource>(&other), "obj-b", other.bytes.size(), kBlock);
  ASSERT_TRUE(c->with_cache_dir(dir()).ok());
  EXPECT_NE(*c->block_dir(), d);
  EXPECT_EQ(c->disk_bytes(), 0u);
  EXPECT_EQ(c->get_raw_at(0, 3), "zzz");
  // A subdirectory whose recorded object differs (a name collision) is not
  // used at all: the cache stays in memory.
  write_file(fs::path(*c->block_dir()) / "object", "someone else");
  auto again = std::make_unique<BlockCache>(std::make_unique<FakeSource>(&other), "obj-b", other.bytes.size(), kBlock);
  ASSERT_TRUE(again->with_cache_dir(dir()).ok());
  EXPECT_FALSE(again->block_dir().has_value());
  EXPECT_EQ(again->get_raw_at(0, 3), "zzz");
}

TEST_F(BlockCacheTest, DirectoryThatCannotBeMadeOrIsNotPrivate) {
  write_file(tmp_.path() / "file", "x");
  auto c = make(kBlock);
  Status st = c->with_cache_dir((tmp_.path() / "file" / "payloads").string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind("creating cache dir: ", 0), 0u) << st.error().message;

  // The object's subdirectory opened up to others is refused.
  ASSERT_TRUE(c->with_cache_dir(dir()).ok());
  const std::string d = *c->block_dir();
  fs::permissions(d, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  auto again = make(kBlock);
  st = again->with_cache_dir(dir());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "creating cache dir: " + d + " is not a private directory of this user");
}

TEST_F(BlockCacheTest, RemotePayloadStoreReadsThroughTheCache) {
  obj_.bytes = std::string(R"({"a":1})") + std::string(kBlock, ' ') + R"({"b":2})";
  storage::PayloadStore s = storage::PayloadStore::remote(make());
  EXPECT_EQ(s.get_raw(0, 7), R"({"a":1})");
  EXPECT_EQ(s.get(kBlock + 7, 7)->dump(), R"({"b":2})");
  EXPECT_EQ(s.take_read_failure(), std::nullopt);

  // A record the object cannot hold whole, or one whose block cannot be
  // fetched, is a failure kept until taken; meanwhile every read gives none
  // without asking the object again.
  struct Case {
    uint64_t offset;
    uint32_t len;
    std::string failure;
  };
  const uint64_t total = obj_.bytes.size();
  const Case cases[] = {
      {kBlock + 7, 100,
       "reading payloads.bin: bytes 65543-65642 lie past the end of the object (" + std::to_string(total) +
           " bytes)"},
      {total, 1, "reading payloads.bin: bytes " + std::to_string(total) + "-" + std::to_string(total) +
                     " lie past the end of the object (" + std::to_string(total) + " bytes)"},
      {kBlock + 7, 7, "reading payloads.bin (block 1, bytes 65536-65549): refused"},
  };
  for (const Case& c : cases) {
    storage::PayloadStore fresh = storage::PayloadStore::remote(make());
    obj_.failing_blocks = {1};
    EXPECT_EQ(fresh.get_raw_at(c.offset, c.len), std::nullopt) << c.failure;
    obj_.failing_blocks.clear();
    const size_t asked = obj_.asked.size();
    EXPECT_EQ(fresh.get_raw(0, 7), std::nullopt) << c.failure;
    EXPECT_EQ(obj_.asked.size(), asked);
    std::optional<Error> failed = fresh.take_read_failure();
    ASSERT_TRUE(failed.has_value()) << c.failure;
    EXPECT_EQ(failed->message, c.failure);
    EXPECT_EQ(fresh.take_read_failure(), std::nullopt);
    EXPECT_EQ(fresh.get_raw(0, 7), R"({"a":1})");
  }
  EXPECT_FALSE(s.memory_bytes());
  EXPECT_THROW(s.append("{}"), FatalError);
  const std::vector<std::string> none;
  EXPECT_TRUE(s.append_batch(none).empty());
}

}  // namespace
}  // namespace velkora::engine
