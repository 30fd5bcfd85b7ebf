#include "storage/wal_file.h"
#include "storage/wal_print.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "test_files.h"
#include "util/coding.h"
#include "util/crc32.h"

// Records the largest single allocation while `g_track_alloc` is set, to
// show that replay reserves nothing for a frame it refuses.
namespace {
std::atomic<bool> g_track_alloc{false};
std::atomic<size_t> g_max_alloc{0};

void* tracked_alloc(size_t n) {
  if (g_track_alloc.load(std::memory_order_relaxed)) {
    size_t prev = g_max_alloc.load(std::memory_order_relaxed);
    while (n > prev && !g_max_alloc.compare_exchange_weak(prev, n)) {
    }
  }
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t n) { return tracked_alloc(n); }
void* operator new[](size_t n) { return tracked_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
// The nothrow forms too, so every allocation this program frees went through malloc.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return tracked_alloc(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return tracked_alloc(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace velkora::storage::wal {

namespace {

namespace fs = std::filesystem;
using E = WalEntry;

const std::string kBinHeader("VLWB\x01\x00\x00\x00", 8);
const std::string kJsonHeader("VLWJ\x01\x00\x00\x00", 8);

class WalFileTest : public ::testing::Test {
 protected:
  std::string read_log() const { return velkora::testing::read_file(path_); }
  void write_log(const std::string& bytes) const { velkora::testing::write_file(path_, bytes); }

  WalWriter open_writer(bool binary) const {
    auto w = WalWriter::open_with_format(path_, binary);
    EXPECT_TRUE(w.ok()) << w.error().message;
    return std::move(w).value();
  }

  // Writes a log in the given form holding `entries`; returns the offset at
  // which each frame starts, and the end as the last element.
  std::vector<uint64_t> make_log(const std::vector<WalEntry>& entries, bool binary) const {
    fs::remove(path_);
    std::vector<uint64_t> offsets;
    WalWriter w = open_writer(binary);
    for (const WalEntry& e : entries) {
      offsets.push_back(fs::file_size(path_));
      EXPECT_TRUE(w.append(e).ok());
    }
    offsets.push_back(fs::file_size(path_));
    return offsets;
  }

  struct Replay {
    std::vector<WalEntry> applied;
    ReplayResult result;
    std::optional<std::deque<WalEntry>> txn;
    bool node_writes = false;
  };
  Replay replay() const {
    Replay r;
    auto reader = WalReader::open(path_);
    EXPECT_TRUE(reader.ok()) << reader.error().message;
    ReplayContext ctx;
    ctx.apply = [&](WalEntry&& e) { r.applied.push_back(std::move(e)); };
    r.result = std::move(reader).value().replay_all(ctx);
    r.txn = std::move(ctx.txn);
    r.node_writes = ctx.node_writes;
    return r;
  }

  // What an opener does after replay: cut the log back, open the writer.
  WalWriter reopen_after_replay(const ReplayResult& res, bool binary) const {
    EXPECT_TRUE(truncate_log(path_, res.append_offset()).ok());
    return open_writer(binary);
  }

  velkora::testing::TempDir tmp_;
  fs::path path_ = tmp_.path() / "wal.log";
};

std::string frame(std::string_view payload) {
  std::string len;
  put_u32(&len, static_cast<uint32_t>(payload.size()));
  std::string out;
  put_u32(&out, crc32(payload, crc32(len)));
  out += len;
  out += payload;
  return out;
}

// A held group reaches the file only when released: alone, or in
// transaction markers when it has several entries or is wrapped; a
// discarded group leaves no byte.
TEST_F(WalFileTest, HeldGroupsWrittenWholeOrNotAtAll) {
  for (bool binary : {true, false}) {
    fs::remove(path_);
    WalWriter w = open_writer(binary);
    const std::string empty = read_log();
    ASSERT_TRUE(w.hold().ok());
    ASSERT_TRUE(w.append(E::Remove{"a"}).ok());
    ASSERT_TRUE(w.sync().ok());
    EXPECT_EQ(read_log(), empty);
    ASSERT_TRUE(w.discard().ok());
    ASSERT_TRUE(w.sync().ok());
    EXPECT_EQ(read_log(), empty);

    ASSERT_TRUE(w.hold().ok());
    ASSERT_TRUE(w.append(E::Remove{"one"}).ok());
    w.release(false);
    ASSERT_TRUE(w.hold().ok());
    w.release(true);
    ASSERT_TRUE(w.hold().ok());
    ASSERT_TRUE(w.append_batch(std::vector<WalEntry>{E::Remove{"b"}, E::Remove{"c"}}).ok());
    w.release(false);
    ASSERT_TRUE(w.sync().ok());
    Replay r = replay();
    EXPECT_FALSE(r.result.corrupted);
    EXPECT_FALSE(r.txn);
    std::vector<std::string> slugs;
    for (const WalEntry& e : r.applied) slugs.push_back(e.get_if<E::Remove>()->slug);
    EXPECT_EQ(slugs, (std::vector<std::string>{"one", "b", "c"}));
    // Cut inside the group of two (its end marker): replay drops all of it.
    const std::string bytes = read_log();
    write_log(bytes.substr(0, bytes.size() - 3));
    r = replay();
    EXPECT_EQ(r.applied.size(), 1u);
  }
}

// A group too large to keep in memory reaches the file before it is
// released, as an open transaction: replay applies none of it until its
// end marker is there, a discard cuts the file back to where it began, and
// a released group reads back whole.
TEST_F(WalFileTest, LargeHeldGroupsWrittenAheadAsOpenTransaction) {
  const std::string big = "{\"v\":\"" + std::string(1 << 20, 'x') + "\"}";
  const size_t count = kHeldSpillSize / big.size() + 8;
  auto group = [&](std::string_view prefix) {
    std::vector<WalEntry> entries;
    for (size_t i = 0; i < count; ++i) entries.push_back(E::Put{std::string(prefix) + std::to_string(i), big});
    return entries;
  };
  // Two groups of this size reach the disk: too little room there is the
  // machine's fault, not the log's.
  std::error_code ec;
  const auto room = fs::space(tmp_.path(), ec);
  if (!ec && room.available < 4 * count * big.size()) {
    GTEST_SKIP() << "only " << room.available << " bytes free under " << tmp_.path();
  }
  auto ok = [](const Status& st) -> ::testing::AssertionResult {
    if (st.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << st.error().message;
  };
  // The writing ahead does not depend on the form: the binary one only.
  for (bool batch : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "batch " << batch);
    fs::remove(path_);
    WalWriter w = open_writer(true);
    ASSERT_TRUE(w.append(E::Remove{"before"}).ok());
    ASSERT_TRUE(w.write_out().ok());
    const std::string before = read_log();
    auto add = [&](const std::vector<WalEntry>& entries) -> Status {
      if (batch) return w.append_batch(entries);
      for (const WalEntry& e : entries) VK_RETURN_IF_ERROR(w.append(e));
      return {};
    };

    ASSERT_TRUE(w.hold().ok());
    ASSERT_TRUE(ok(add(group("a"))));
    ASSERT_TRUE(w.write_out().ok());
    EXPECT_GT(fs::file_size(path_), before.size() + kHeldSpillSize / 2);
    Replay r = replay();
    EXPECT_FALSE(r.result.corrupted);
    ASSERT_EQ(r.applied.size(), 1u);
    ASSERT_TRUE(r.result.open_txn_begin);
    EXPECT_EQ(*r.result.open_txn_begin, before.size());
    ASSERT_TRUE(w.discard().ok());
    EXPECT_EQ(read_log(), before);

    // Appends after a discard follow the bytes before the group.
    ASSERT_TRUE(w.append(E::Remove{"after"}).ok());
    ASSERT_TRUE(w.hold().ok());
    ASSERT_TRUE(ok(add(group("b"))));
    w.release(false);
    ASSERT_TRUE(w.write_out().ok());
    r = replay();
    EXPECT_FALSE(r.result.corrupted);
    EXPECT_FALSE(r.result.open_txn_begin);
    EXPECT_EQ(r.result.good_end, fs::file_size(path_));
    ASSERT_EQ(r.applied.size(), count + 2);
    EXPECT_EQ(r.applied[1].get_if<E::Remove>()->slug, "after");
    for (size_t i = 0; i < count; ++i) {
      const auto* put = r.applied[i + 2].get_if<E::Put>();
      ASSERT_NE(put, nullptr);
      EXPECT_EQ(put->slug, "b" + std::to_string(i));
      EXPECT_EQ(put->payload, big);
    }
  }
}

TEST_F(WalFileTest, NewOrShortLogGetsTheAskedHeader) {
  struct Case {
    std::optional<std::string> existing;  // none: no file
    bool binary;
    std::string expected;
  } cases[] = {
      {std::nullopt, true, kBinHeader},
      {std::nullopt, false, kJsonHeader},
      {"", true, kBinHeader},
      {"", false, kJsonHeader},
      // Stray bytes too short for a header are dropped, not written before it.
      {"VLW", true, kBinHeader},
      {std::string("VLWJ\x01\x00\x00", 7), true, kBinHeader},
      {"\x01\x02\x03\x04\x05", false, kJsonHeader},
  };
  for (const auto& c : cases) {
    fs::remove(path_);
    if (c.existing) {
      // Too short to hold an entry: nothing to replay, no corruption.
      write_log(*c.existing);
      Replay r = replay();
      EXPECT_TRUE(r.applied.empty());
      EXPECT_FALSE(r.result.corrupted);
      EXPECT_EQ(r.result.good_end, 0u);
    }
    {
      WalWriter w = open_writer(c.binary);
      EXPECT_EQ(w.binary(), c.binary);
    }
    EXPECT_EQ(read_log(), c.expected);
    Replay r = replay();
    EXPECT_TRUE(r.applied.empty());
    EXPECT_FALSE(r.result.corrupted);
    EXPECT_EQ(r.result.good_end, 8u);
  }
}

TEST_F(WalFileTest, FrameLayout) {
  {
    WalWriter w = open_writer(true);
    ASSERT_TRUE(w.append(E::Remove{"a/b"}).ok());
    ASSERT_TRUE(w.sync().ok());
  }
  const std::string payload("\x01\x03\x00\x00\x00" "a/b", 8);
  EXPECT_EQ(read_log(), kBinHeader + frame(payload));

  fs::remove(path_);
  {
    WalWriter w = open_writer(false);
    ASSERT_TRUE(w.append(E::Put{"items/1", "{\"n\":1}"}).ok());
  }
  EXPECT_EQ(read_log(), kJsonHeader + frame(R"({"op":"put","slug":"items/1","payload":"{\"n\":1}"})"));
}

// An existing log keeps its form whatever the writer asks for.
TEST_F(WalFileTest, ExistingLogKeepsItsForm) {
  const std::string legacy = frame(R"({"op":"remove","slug":"old"})");
  struct Case {
    std::string existing;
    bool ask_binary;
    bool expect_binary;
  } cases[] = {
      {kJsonHeader, true, false},
      {kBinHeader, false, true},
      {legacy, true, false},  // headerless: JSON frames from offset 0
  };
  for (const auto& c : cases) {
    write_log(c.existing);
    {
      WalWriter w = open_writer(c.ask_binary);
      EXPECT_EQ(w.binary(), c.expect_binary);
      ASSERT_TRUE(w.append(E::Remove{"new"}).ok());
    }
    ASSERT_TRUE(detect_format(path_).ok());
    EXPECT_EQ(*detect_format(path_), c.expect_binary);
    const std::string log = read_log();
    ASSERT_EQ(log.substr(0, c.existing.size()), c.existing);  // nothing rewritten
    Replay r = replay();
    EXPECT_FALSE(r.result.corrupted);
    std::vector<WalEntry> want;
    if (c.existing == legacy) want.push_back(E::Remove{"old"});
    want.push_back(E::Remove{"new"});
    EXPECT_EQ(r.applied, want);
    EXPECT_EQ(r.result.good_end, log.size());
  }
}

TEST_F(WalFileTest, DetectFormatAndOpenErrors) {
  auto missing = detect_format(path_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(WalReader::open(path_).error().kind, ErrorKind::kNotFound);
  write_log("VL");
  EXPECT_FALSE(*detect_format(path_));
  write_log("VLWB");
  EXPECT_TRUE(*detect_format(path_));
  // Only a regular file is a log.
  if (fs::exists("/dev/full")) {
    auto w = WalWriter::open_with_format("/dev/full", true);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message, "/dev/full is not a regular file");
  }
  // Write failures are returned: the header cannot be written past the
  // process's file size limit.
  fs::remove(path_);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old_limit;
  tiny.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto w = WalWriter::open_with_format(path_, true);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().message.find("os error 27"), std::string::npos) << w.error().message;
}

TEST_F(WalFileTest, AppendAndBatchRoundTripBothForms) {
  std::vector<WalEntry> entries = {
      E::Put{"a/1", "{\"x\":\"\xC3\xA9\"}"},
      E::LinkMeta{"a/1", "b/2", "t", "{\"w\":1}"},
      E::PutVector{"a/1", "emb", {0.5f, -1.0f}},
      E::CreateIndex{"a", "btree", {"x"}},
      E::Update{"[]", "[]", 42},
      // Larger than the buffers on both sides.
      E::Put{"big/1", std::string(3 * kWalBufferSize + 5, 'z')},
      E::Remove{"a/1"},
  };
  for (int i = 0; i < 60; ++i) entries.push_back(E::Put{"many/" + std::to_string(i), std::string(300, 'p')});
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "json");
    make_log(entries, binary);
    const std::string one_by_one = read_log();
    Replay r = replay();
    EXPECT_FALSE(r.result.corrupted);
    EXPECT_EQ(r.applied, entries);
    EXPECT_EQ(r.result.good_end, one_by_one.size());

    fs::remove(path_);
    {
      WalWriter w = open_writer(binary);
      ASSERT_TRUE(w.append_batch(std::span<const WalEntry>(entries).first(3)).ok());
      ASSERT_TRUE(w.append_batch({}).ok());
      ASSERT_TRUE(w.append_batch(std::span<const WalEntry>(entries).subspan(3)).ok());
      ASSERT_TRUE(w.write_out().ok());
      ASSERT_TRUE(w.sync_data().ok());
    }
    EXPECT_EQ(read_log(), one_by_one);
  }
}

// Refused entries leave the log untouched.
TEST_F(WalFileTest, RefusedEntriesWriteNothing) {
  for (bool binary : {true, false}) {
    fs::remove(path_);
    WalWriter w = open_writer(binary);
    ASSERT_TRUE(w.append(E::Remove{"a"}).ok());
    const std::string before = read_log();
    Status st = w.append(E::Put{"", std::string(kMaxPayloadLen, 'x')});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::kInvalidInput);
    if (!binary) {
      st = w.append(E::PutVector{"v", "f", {std::numeric_limits<float>::quiet_NaN()}});
      ASSERT_FALSE(st.ok());
    }
    std::vector<WalEntry> batch = {E::Remove{"b"}, E::Put{"", std::string(kMaxPayloadLen, 'x')}};
    ASSERT_FALSE(w.append_batch(batch).ok());
    EXPECT_EQ(read_log(), before);
    // The frame buffered before the refusal goes out with the next write.
    ASSERT_TRUE(w.append(E::Remove{"c"}).ok());
    EXPECT_EQ(replay().applied, (std::vector<WalEntry>{E::Remove{"a"}, E::Remove{"b"}, E::Remove{"c"}}));
  }
}

// A log cut anywhere inside its last frame replays the frames before it: a
// cut inside the frame head is a clean end, inside the payload corruption.
// The opener then cuts the log back, and entries appended later are found.
TEST_F(WalFileTest, TornTailAtEveryOffset) {
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "json");
    const std::vector<WalEntry> entries = {E::Put{"a/1", "{}"}, E::Remove{"a/0"}, E::Link{"a/1", "b/1", "t"}};
    const auto offsets = make_log(entries, binary);
    const std::string full = read_log();
    const uint64_t last = offsets[2];
    for (uint64_t cut = last; cut < full.size(); ++cut) {
      SCOPED_TRACE(cut);
      write_log(full.substr(0, cut));
      Replay r = replay();
      EXPECT_EQ(r.applied, std::vector<WalEntry>(entries.begin(), entries.begin() + 2));
      EXPECT_EQ(r.result.corrupted, cut - last >= kFrameHeadLen);
      EXPECT_EQ(r.result.good_end, last);
      EXPECT_EQ(r.result.append_offset(), last);

      WalWriter w = reopen_after_replay(r.result, !binary);
      EXPECT_EQ(w.binary(), binary);
      ASSERT_TRUE(w.append(E::Remove{"later"}).ok());
      r = replay();
      EXPECT_FALSE(r.result.corrupted);
      EXPECT_EQ(r.applied, (std::vector<WalEntry>{entries[0], entries[1], E::Remove{"later"}}));
    }
  }
}

// Flipping any bit of a frame stops replay before it; the frames behind it
// are lost, and the log is cut back to the frame before.
TEST_F(WalFileTest, SingleBitFlips) {
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "json");
    const std::vector<WalEntry> entries = {E::Put{"a/1", "{\"v\":1}"}, E::Put{"a/2", "{\"v\":2}"},
                                           E::Remove{"a/1"}};
    const auto offsets = make_log(entries, binary);
    const std::string full = read_log();
    for (uint64_t byte = offsets[1]; byte < offsets[2]; ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string damaged = full;
        damaged[byte] = static_cast<char>(damaged[byte] ^ (1 << bit));
        write_log(damaged);
        Replay r = replay();
        ASSERT_TRUE(r.result.corrupted) << byte << ":" << bit;
        ASSERT_EQ(r.applied, std::vector<WalEntry>{entries[0]}) << byte << ":" << bit;
        ASSERT_EQ(r.result.good_end, offsets[1]);
      }
    }
    write_log(full.substr(0, offsets[1] + 3) + "\xFF" + full.substr(offsets[1] + 4));
    Replay r = replay();
    WalWriter w = reopen_after_replay(r.result, binary);
    ASSERT_TRUE(w.append(E::Remove{"later"}).ok());
    r = replay();
    EXPECT_FALSE(r.result.corrupted);
    EXPECT_EQ(r.applied, (std::vector<WalEntry>{entries[0], E::Remove{"later"}}));
  }
}

// Frames that check out but do not decode stop replay as corruption.
TEST_F(WalFileTest, UndecodableFramesAreCorruption) {
  struct Case {
    bool binary;
    std::string payload;
  } cases[] = {
      {true, ""},
      {false, ""},
      {true, std::string("\x01\x09\x00\x00\x00" "a", 6)},
      {false, R"({"op":"remove"})"},
      {false, R"({"op":"remove","slug":"a"} x)"},
  };
  for (const auto& c : cases) {
    const std::string good = frame(c.binary ? binary_encode(E::Remove{"a"}) : R"({"op":"remove","slug":"a"})");
    write_log((c.binary ? kBinHeader : kJsonHeader) + good + frame(c.payload) + good);
    Replay r = replay();
    EXPECT_TRUE(r.result.corrupted) << c.payload;
    EXPECT_EQ(r.applied, std::vector<WalEntry>{E::Remove{"a"}});
    EXPECT_EQ(r.result.good_end, 8 + good.size());
  }
}

TEST_F(WalFileTest, TransactionMarkers) {
  const WalEntry B = E::TxnBegin{}, End = E::TxnEnd{}, U = E::Unknown{};
  const WalEntry A = E::Put{"a", "{}"}, Bb = E::Put{"b", "{}"}, C = E::Put{"c", "{}"};
  struct Case {
    const char* name;
    std::vector<WalEntry> log;
    bool corrupt_tail;  // a damaged frame after the log
    std::vector<WalEntry> applied;
    std::optional<size_t> open_txn;  // entries left in the open buffer
    std::optional<size_t> cut_frame;  // frame the log is cut back to
    bool node_writes;
  } cases[] = {
      {"commit", {B, A, Bb, End}, false, {A, Bb}, std::nullopt, std::nullopt, true},
      {"unterminated", {C, B, A}, false, {C}, 1, 1, true},
      {"restart drops", {B, A, B, Bb, End}, false, {Bb}, std::nullopt, std::nullopt, true},
      {"restart open", {C, B, A, B, Bb}, false, {C}, 1, 1, true},
      {"stray end", {End, A}, false, {A}, std::nullopt, std::nullopt, true},
      {"unknown inside", {B, U, A, End}, false, {A}, std::nullopt, std::nullopt, true},
      {"corrupt inside", {B, A}, true, {}, 1, 0, false},
      {"edges only", {E::Link{"a", "b", "t"}, B, E::CreateTable{"c", "{}"}, End}, false,
       {E::Link{"a", "b", "t"}, E::CreateTable{"c", "{}"}}, std::nullopt, std::nullopt, false},
      {"discarded writes", {E::Unlink{"a", "b", "t"}, B, A, E::PutVector{"a", "f", {1}}}, false,
       {E::Unlink{"a", "b", "t"}}, 2, 1, false},
      {"remove", {E::Remove{"a"}}, false, {E::Remove{"a"}}, std::nullopt, std::nullopt, true},
      {"vector", {E::PutVector{"a", "f", {1}}}, false, {E::PutVector{"a", "f", {1}}}, std::nullopt,
       std::nullopt, true},
      {"update", {E::Update{"[]", "[]", 1}}, false, {E::Update{"[]", "[]", 1}}, std::nullopt, std::nullopt,
       true},
      // Schema entries that change declared indexes or documents count too.
      {"index declared", {E::CreateIndex{"c", "gin", {"t"}}}, false, {E::CreateIndex{"c", "gin", {"t"}}},
       std::nullopt, std::nullopt, true},
      {"vector removed", {E::RemoveVector{"a", "f"}}, false, {E::RemoveVector{"a", "f"}}, std::nullopt,
       std::nullopt, true},
      {"table dropped", {E::DropTable{"c"}}, false, {E::DropTable{"c"}}, std::nullopt, std::nullopt, true},
      {"table altered", {E::AlterTable{"c", "{}"}}, false, {E::AlterTable{"c", "{}"}}, std::nullopt, std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto offsets = make_log(c.log, true);
    if (c.corrupt_tail) {
      std::string bad = frame(binary_encode(A));
      bad[0] ^= 1;
      std::ofstream(path_, std::ios::binary | std::ios::app) << bad;
    }
    Replay r = replay();
    EXPECT_EQ(r.result.corrupted, c.corrupt_tail);
    EXPECT_EQ(r.applied, c.applied);
    EXPECT_EQ(r.node_writes, c.node_writes);
    ASSERT_EQ(r.txn.has_value(), c.open_txn.has_value());
    if (c.open_txn) {
      EXPECT_EQ(r.txn->size(), *c.open_txn);
    }
    if (c.cut_frame) {
      ASSERT_TRUE(r.result.open_txn_begin.has_value());
      EXPECT_EQ(*r.result.open_txn_begin, offsets[*c.cut_frame]);
    } else {
      EXPECT_FALSE(r.result.open_txn_begin.has_value());
    }
    // After the cut, later writes are never swallowed by an open buffer.
    WalWriter w = reopen_after_replay(r.result, true);
    ASSERT_TRUE(w.append(E::Remove{"later"}).ok());
    Replay again = replay();
    EXPECT_FALSE(again.result.corrupted);
    EXPECT_FALSE(again.txn.has_value());
    std::vector<WalEntry> want = c.applied;
    want.push_back(E::Remove{"later"});
    EXPECT_EQ(again.applied, want);
  }
}

// A frame may carry up to 67,108,864 bytes. A longer length field, or one
// running past the end of the file, is corruption, and no room is reserved
// for it. Payloads are zeros in a sparse file.
TEST_F(WalFileTest, FrameLengthLimit) {
  auto write_frame = [&](uint32_t len, uint64_t file_payload) {
    // Binary Put with an empty key; the rest of the payload text is zeros.
    std::string prefix("\x00\x00\x00\x00\x00", 5);
    put_u32(&prefix, len - 9);
    std::string len_bytes;
    put_u32(&len_bytes, len);
    uint32_t crc = crc32(prefix, crc32(len_bytes));
    const std::string zeros(1 << 20, '\0');
    // Over the limit the checksum is never looked at; skip the 4 GiB case.
    for (uint64_t left = len <= kMaxPayloadLen + 1 ? len - prefix.size() : 0; left > 0;) {
      const size_t n = std::min<uint64_t>(left, zeros.size());
      crc = crc32(std::string_view(zeros.data(), n), crc);
      left -= n;
    }
    std::string head;
    put_u32(&head, crc);
    write_log(kBinHeader + head + len_bytes + prefix);
    fs::resize_file(path_, 16 + file_payload);
  };

  write_frame(kMaxPayloadLen, kMaxPayloadLen);
  Replay r = replay();
  EXPECT_FALSE(r.result.corrupted);
  ASSERT_EQ(r.applied.size(), 1u);
  EXPECT_EQ(r.applied[0].get_if<E::Put>()->payload.size(), kMaxPayloadLen - 9);
  EXPECT_EQ(r.result.good_end, 16u + kMaxPayloadLen);
  r.applied.clear();

  struct Case {
    uint32_t len;
    uint64_t file_payload;
  } refused[] = {
      {kMaxPayloadLen + 1, kMaxPayloadLen + 1},
      {0xFFFFFFFFu, 100},
      {kMaxPayloadLen, kMaxPayloadLen - 1},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.len);
    write_frame(c.len, c.file_payload);
    auto reader = WalReader::open(path_);
    ASSERT_TRUE(reader.ok());
    ReplayContext ctx;
    size_t applied = 0;
    ctx.apply = [&](WalEntry&&) { ++applied; };
    g_max_alloc = 0;
    g_track_alloc = true;
    ReplayResult res = std::move(reader).value().replay_all(ctx);
    g_track_alloc = false;
    EXPECT_TRUE(res.corrupted);
    EXPECT_EQ(applied, 0u);
    EXPECT_EQ(res.good_end, 8u);
    EXPECT_LT(g_max_alloc.load(), 64u * 1024);
  }
}

TEST_F(WalFileTest, SaveTailKeepsTheBytesAndNeverOverwrites) {
  const std::string log = kBinHeader + "frame one|frame two|";
  write_log(log);
  auto first = save_tail(path_, 18, 1700000000000);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, tmp_.path() / "wal.log.damaged-1700000000000");
  EXPECT_EQ(velkora::testing::read_file(**first), "frame two|");

  // The same millisecond again: the next free name, the first file intact.
  auto second = save_tail(path_, 8, 1700000000000);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(**second, tmp_.path() / "wal.log.damaged-1700000000001");
  EXPECT_EQ(velkora::testing::read_file(**second), "frame one|frame two|");
  EXPECT_EQ(velkora::testing::read_file(**first), "frame two|");

  // Nothing behind the offset: no file.
  auto none = save_tail(path_, log.size(), 1700000000005);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(read_log(), log);
}

TEST_F(WalFileTest, FirstFrameInTheOtherFormIsAFormMismatch) {
  const std::vector<WalEntry> entries = {E::Put{"k/1", "{}"}, E::Remove{"k/1"}};
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary);
    make_log(entries, binary);
    std::string log = read_log();
    log[3] = binary ? 'J' : 'B';
    write_log(log);
    Replay r = replay();
    EXPECT_TRUE(r.result.form_mismatch);
    EXPECT_FALSE(r.result.corrupted);
    EXPECT_TRUE(r.applied.empty());
    // An undamaged header reads the same frames.
    log[3] = binary ? 'B' : 'J';
    write_log(log);
    r = replay();
    EXPECT_FALSE(r.result.form_mismatch);
    EXPECT_EQ(r.applied, entries);
  }
}

// Outside a transaction every frame's end is reported once what it holds is
// applied, with the digest of the frames so far: the mark that a replay of
// the log cut back there ends with.
TEST_F(WalFileTest, UnitEndsNameTheStateReplayed) {
  const WalEntry B = E::TxnBegin{}, End = E::TxnEnd{};
  const WalEntry A = E::Put{"a", "{}"}, Bb = E::Put{"b", "{}"}, C = E::Put{"c", "{}"};
  for (bool binary : {true, false}) {
    for (bool in_place : {true, false}) {
      SCOPED_TRACE(std::string(binary ? "binary" : "json") + (in_place ? ", puts in place" : ""));
      const auto offsets = make_log({C, B, A, Bb, End, E::Remove{"a"}, B, A}, binary);
      std::vector<std::pair<uint64_t, uint32_t>> seen;
      std::vector<size_t> applied_at;  // entries applied when each end was seen
      size_t applied = 0;
      auto reader = WalReader::open(path_);
      ASSERT_TRUE(reader.ok());
      ReplayContext ctx;
      ctx.apply = [&](WalEntry&&) { ++applied; };
      if (in_place) ctx.apply_put = [&](const PutView&) { ++applied; };
      ctx.at_unit_end = [&](uint64_t end, uint32_t digest) {
        seen.emplace_back(end, digest);
        applied_at.push_back(applied);
      };
      const ReplayResult res = std::move(reader).value().replay_all(ctx);
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(seen[0].first, offsets[1]);
      EXPECT_EQ(seen[1].first, offsets[5]);
      EXPECT_EQ(seen[2].first, offsets[6]);
      EXPECT_EQ(applied_at, (std::vector<size_t>{1, 3, 4}));
      EXPECT_EQ(seen[2], std::make_pair(res.append_offset(), res.append_digest()));
      // The log cut back to a reported end replays to that very mark.
      const std::string whole = velkora::testing::read_file(path_);
      for (const auto& [end, digest] : seen) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << whole.substr(0, end);
        Replay cut = replay();
        EXPECT_EQ(std::make_pair(cut.result.good_end, cut.result.digest), std::make_pair(end, digest));
      }
    }
  }
}


// A stamped log names its directory in one frame behind the header, in the
// log's own form; replay never hands it out as an entry, a writer reopened
// on the file keeps it, and a frame cut short names no directory.
TEST_F(WalFileTest, StampFrameNamesTheDirectoryAndIsNoEntry) {
  DirStamp stamp = DirStamp::fresh().at(7);
  const DirStamp other = DirStamp::fresh().at(9);
  for (bool binary : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "binary " << binary);
    fs::remove(path_);
    {
      auto w = WalWriter::open_with_format(path_, binary, stamp);
      ASSERT_TRUE(w.ok()) << w.error().message;
      ASSERT_TRUE(w->append(E::Remove{"x"}).ok());
    }
    {
      // An existing log keeps its own stamp, whatever the writer is given.
      auto w = WalWriter::open_with_format(path_, binary, other);
      ASSERT_TRUE(w.ok()) << w.error().message;
      ASSERT_TRUE(w->append(E::Remove{"y"}).ok());
    }
    const std::string bytes = read_log();
    EXPECT_EQ(bytes.substr(0, 8), binary ? kBinHeader : kJsonHeader);
    EXPECT_EQ(bytes.substr(8, stamp_frame(stamp, binary).size()), stamp_frame(stamp, binary));
    auto head = read_log_head(path_);
    ASSERT_TRUE(head.ok()) << head.error().message;
    EXPECT_EQ(head->binary, binary);
    EXPECT_EQ(head->stamp, stamp);
    EXPECT_EQ(head->start, log_start(stamp, binary));
    Replay r = replay();
    EXPECT_FALSE(r.result.corrupted);
    std::vector<std::string> slugs;
    for (const WalEntry& e : r.applied) slugs.push_back(e.get_if<E::Remove>()->slug);
    EXPECT_EQ(slugs, (std::vector<std::string>{"x", "y"}));

    // Cut inside the stamp frame: no stamp, no entry.
    write_log(bytes.substr(0, 8 + 6));
    head = read_log_head(path_);
    ASSERT_TRUE(head.ok()) << head.error().message;
    EXPECT_FALSE(head->stamp.has_value());
    EXPECT_TRUE(replay().applied.empty());

    // The other form's stamp behind this form's header names nobody.
    write_log(bytes.substr(0, 8) + stamp_frame(stamp, !binary));
    head = read_log_head(path_);
    ASSERT_TRUE(head.ok()) << head.error().message;
    EXPECT_FALSE(head->stamp.has_value());
  }
}

}  // namespace
}  // namespace velkora::storage::wal
