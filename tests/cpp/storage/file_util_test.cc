#include "storage/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_files.h"

namespace velkora::storage {
namespace {

class FileUtilTest : public ::testing::Test {
 protected:
  void TearDown() override { set_sync_hook_for_testing(nullptr); }
  static std::string slurp(const std::string& path) { return velkora::testing::read_file(path); }
  static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  velkora::testing::TempDir tmp_;
  std::string dir_ = tmp_.path().string();
};

TEST_F(FileUtilTest, PositionalReadsAndWrites) {
  auto f = File::open(dir_ + "/f", O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->pwrite_all("hello world", 0).ok());
  ASSERT_TRUE(f->pwrite_all("W", 6).ok());
  char buf[32];
  auto n = f->pread(buf, sizeof buf, 0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hello World");
  n = f->pread(buf, 4, 100);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(f->truncate(5).ok());
  EXPECT_EQ(*f->size(), 5u);
  auto missing = File::open(dir_ + "/nope", O_RDONLY);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

// write_all reports how much it wrote, also when it fails.
TEST_F(FileUtilTest, WriteAllCountsBytesWritten) {
  auto f = File::open(dir_ + "/w", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(f.ok());
  size_t written = 99;
  ASSERT_TRUE(f->write_all("abc", &written).ok());
  EXPECT_EQ(written, 3u);
  ASSERT_TRUE(f->write_all("de").ok());
  EXPECT_EQ(slurp(dir_ + "/w"), "abcde");
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  auto full = File::open("/dev/full", O_WRONLY);
  ASSERT_TRUE(full.ok());
  written = 99;
  Status st = full->write_all("x", &written);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(written, 0u);
}

// The directory is synced after the rename, so the new name survives a crash.
TEST_F(FileUtilTest, WriteAtomicSyncsFileThenDirectoryAfterRename) {
  const std::string target = dir_ + "/table.bin";
  {
    std::ofstream(target) << "old";
  }
  struct stat dir_st;
  ASSERT_EQ(::stat(dir_.c_str(), &dir_st), 0);
  std::vector<std::string> syncs;
  set_sync_hook_for_testing([&](int fd) -> Status {
    struct stat st;
    ::fstat(fd, &st);
    if (S_ISDIR(st.st_mode)) {
      syncs.push_back(st.st_ino == dir_st.st_ino ? "dir:" + slurp(target) : "other dir");
    } else {
      syncs.push_back("file");
    }
    return {};
  });
  ASSERT_TRUE(write_atomic(target, "new bytes").ok());
  EXPECT_EQ(syncs, (std::vector<std::string>{"file", "dir:new bytes"}));
  EXPECT_EQ(slurp(target), "new bytes");
  EXPECT_FALSE(exists(target + ".tmp"));
}

TEST_F(FileUtilTest, WriteAtomicFailureKeepsTarget) {
  const std::string target = dir_ + "/table.bin";
  {
    std::ofstream(target) << "old";
  }
  set_sync_hook_for_testing([](int) -> Status { return Error::from_errno(EIO); });
  Status st = write_atomic(target, "new");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(slurp(target), "old");
  EXPECT_TRUE(exists(target + ".tmp"));
  set_sync_hook_for_testing(nullptr);
  // A directory that does not exist: the error of opening.
  Status missing = write_atomic(dir_ + "/no/such", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

TEST(FileUtil, ParentDir) {
  EXPECT_EQ(parent_dir("a/b/c"), "a/b");
  EXPECT_EQ(parent_dir("/c"), "/");
  EXPECT_EQ(parent_dir("c"), ".");
}

}  // namespace
}  // namespace velkora::storage
