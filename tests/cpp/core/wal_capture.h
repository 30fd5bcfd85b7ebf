// A database with a log in a temporary directory, and the entries it logged.
#ifndef VELKORA_TESTS_CORE_WAL_CAPTURE_H_
#define VELKORA_TESTS_CORE_WAL_CAPTURE_H_

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/core_db.h"
#include "core/core_fixture.h"
#include "storage/wal_file.h"

namespace velkora::core::testing {

class LoggedDb {
 public:
  LoggedDb() {
    auto w = storage::wal::WalWriter::open_with_format(dir_.path() / "wal.log", /*binary=*/true);
    EXPECT_TRUE(w.ok());
    db.wal = std::move(w).value();
  }

  // Closes the log and reads back every entry in it.
  std::vector<storage::wal::WalEntry> logged() {
    db.wal.reset();
    std::vector<storage::wal::WalEntry> out;
    storage::wal::ReplayContext ctx;
    ctx.apply = [&](storage::wal::WalEntry&& e) { out.push_back(std::move(e)); };
    auto reader = storage::wal::WalReader::open(dir_.path() / "wal.log");
    EXPECT_TRUE(reader.ok());
    if (reader.ok()) EXPECT_FALSE(std::move(reader).value().replay_all(ctx).corrupted);
    return out;
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;

 public:
  CoreDB db;
};

}  // namespace velkora::core::testing

#endif  // VELKORA_TESTS_CORE_WAL_CAPTURE_H_
