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

// Writes larger than one write call land whole and in order, at an odd
// offset and appended after it.
TEST_F(FileUtilTest, LargeWritesLandWhole) {
  std::string big((size_t{5} << 20) + 12345, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto f = File::open(dir_ + "/big", O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->pwrite_all("head", 0).ok());
  ASSERT_TRUE(f->pwrite_all(big, 4).ok());
  auto a = File::open(dir_ + "/big", O_WRONLY | O_APPEND);
  ASSERT_TRUE(a.ok());
  size_t written = 0;
  ASSERT_TRUE(a->write_all(big, &written).ok());
  EXPECT_EQ(written, big.size());
  EXPECT_EQ(slurp(dir_ + "/big"), "head" + big + big);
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
  // The partial copy goes with the failure (a full disk keeps no bytes).
  EXPECT_FALSE(exists(target + ".tmp"));
  set_sync_hook_for_testing(nullptr);
  // A directory that does not exist: the error of opening.
  Status missing = write_atomic(dir_ + "/no/such", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

// Files of a database are never opened through a link, never created at a
// link's target, and only when they are regular files; a FIFO does not
// block the opening.
TEST_F(FileUtilTest, OpenRegularRefusesLinksAndOtherKinds) {
  const std::string outside = dir_ + "/outside";
  {
    std::ofstream(outside) << "keep";
  }
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/absent").c_str(), (dir_ + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_ + "/dir").c_str(), 0700), 0);
  struct Case {
    std::string name;
    int flags;
    std::string error;
  };
  const std::string link = " is a symbolic link; database files are never opened through links";
  const std::string kind = " is not a regular file";
  const Case cases[] = {
      {"link", O_RDONLY, link},
      {"link", O_RDWR | O_CREAT | O_TRUNC, link},
      {"dangling", O_WRONLY | O_CREAT, link},
      {"fifo", O_RDONLY, kind},
      {"fifo", O_WRONLY | O_CREAT, kind},
      {"fifo", O_RDWR | O_TRUNC, kind},
      {"dir", O_RDONLY, kind},
      {"dir", O_RDWR, kind},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ + "/" + c.name;
    auto f = File::open_regular(path, c.flags);
    ASSERT_FALSE(f.ok()) << c.name << " " << c.flags;
    EXPECT_EQ(f.error().kind, ErrorKind::kInvalidData);
    EXPECT_EQ(f.error().message, path + c.error);
  }
  EXPECT_EQ(slurp(outside), "keep");
  EXPECT_FALSE(exists(dir_ + "/absent"));
  EXPECT_EQ(File::open_regular(dir_ + "/none", O_RDONLY).error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(read_whole_file(dir_ + "/fifo").error().message, dir_ + "/fifo" + kind);
  EXPECT_EQ(regular_file_size(dir_ + "/link").error().message, dir_ + "/link" + link);
  EXPECT_EQ(regular_file_size(dir_ + "/fifo").error().message, dir_ + "/fifo" + kind);
  EXPECT_EQ(regular_file_size(dir_ + "/none").error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(*regular_file_size(outside), 4u);
  // Every entry counts, a link whatever it points to; nothing under a file.
  for (const char* name : {"outside", "link", "dangling", "fifo", "dir"}) {
    EXPECT_TRUE(entry_exists(dir_ + "/" + name)) << name;
  }
  for (const char* name : {"none", "outside/x", "dangling/x"}) {
    EXPECT_FALSE(entry_exists(dir_ + "/" + name)) << name;
  }

  // A regular file opens as asked, blocking again.
  auto f = File::open_regular(dir_ + "/new", O_RDWR | O_CREAT);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(::fcntl(f->fd(), F_GETFL) & O_NONBLOCK, 0);

  // create_fresh replaces whatever has the name, never what a link points to.
  for (const char* name : {"link", "dangling", "fifo", "new"}) {
    auto fresh = File::create_fresh(dir_ + "/" + name, O_WRONLY);
    ASSERT_TRUE(fresh.ok()) << name;
    ASSERT_TRUE(fresh->write_all("fresh").ok());
    EXPECT_EQ(slurp(dir_ + "/" + name), "fresh") << name;
  }
  EXPECT_EQ(slurp(outside), "keep");
  EXPECT_FALSE(exists(dir_ + "/absent"));
  // write_atomic's temporary file likewise.
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/t.bin.tmp").c_str()), 0);
  ASSERT_TRUE(write_atomic(dir_ + "/t.bin", "atomic").ok());
  EXPECT_EQ(slurp(dir_ + "/t.bin"), "atomic");
  EXPECT_EQ(slurp(outside), "keep");
}

TEST(FileUtil, ParentDir) {
  EXPECT_EQ(parent_dir("a/b/c"), "a/b");
  EXPECT_EQ(parent_dir("/c"), "/");
  EXPECT_EQ(parent_dir("c"), ".");
}

}  // namespace
}  // namespace velkora::storage
