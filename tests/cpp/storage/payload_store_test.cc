#include "storage/payload_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "storage/compression.h"
#include "storage/vlbin.h"
#include "test_files.h"

namespace velkora::storage {
namespace {

class PayloadStoreTest : public ::testing::Test {
 protected:
  static uint64_t file_size(const std::string& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    return static_cast<uint64_t>(in.tellg());
  }

  velkora::testing::TempDir tmp_;
  std::string dir_ = tmp_.path().string();
  std::string path_ = dir_ + "/payloads.bin";
};

TEST_F(PayloadStoreTest, MemoryOffsetsAndRanges) {
  PayloadStore s;
  EXPECT_EQ(s.append("{}"), (PayloadLoc{0, 2}));
  EXPECT_EQ(s.append(R"({"a":1})"), (PayloadLoc{2, 7}));
  EXPECT_EQ(s.get_raw_at(2, 7), R"({"a":1})");
  // Length 0: empty bytes whatever the offset; get of it is none.
  EXPECT_EQ(s.get_raw_at(1'000'000, 0), "");
  EXPECT_EQ(s.get_raw(1'000'000, 0), "");
  EXPECT_FALSE(s.get(1'000'000, 0).has_value());
  // One byte past the end, and offsets that would overflow.
  EXPECT_FALSE(s.get_raw_at(2, 8).has_value());
  EXPECT_FALSE(s.get_raw_at(~uint64_t{0}, 2).has_value());
  auto v = s.get(2, 7);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], 1);
  ASSERT_TRUE(s.memory_bytes());
  EXPECT_EQ(*s.memory_bytes(), R"({}{"a":1})");
}

TEST_F(PayloadStoreTest, TextRecordsParseStrictly) {
  PayloadStore s;
  const auto ok = s.append(" {\"a\" : [1, 2]}\n ");
  const auto trailing = s.append("{} x");
  const auto broken = s.append("{\"a\":");
  EXPECT_EQ(s.get(ok.offset, ok.length)->dump(), R"({"a":[1,2]})");
  EXPECT_EQ(s.get_raw(ok.offset, ok.length), " {\"a\" : [1, 2]}\n ");  // as stored
  EXPECT_FALSE(s.get(trailing.offset, trailing.length).has_value());
  EXPECT_FALSE(s.get(broken.offset, broken.length).has_value());
}

TEST_F(PayloadStoreTest, AppendBatch) {
  PayloadStore s;
  s.append("{}");
  const std::vector<std::string> texts = {R"({"x":1})", "{}", R"({"y":"zz"})"};
  auto locs = s.append_batch(texts);
  EXPECT_EQ(locs, (std::vector<PayloadLoc>{{2, 7}, {9, 2}, {11, 10}}));
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(s.get_raw_at(locs[i].offset, locs[i].length), texts[i]);
  EXPECT_TRUE(s.append_batch(std::vector<std::string>{}).empty());
  EXPECT_EQ(s.memory_bytes()->size(), 21u);
}

TEST_F(PayloadStoreTest, MemoryBatchOfItsOwnRecordsAcrossGrowth) {
  // Each round appends, as one batch, views of the records the last round
  // stored: the store's own bytes, which a batch that grows the store
  // moves. Every copy lands as it was.
  PayloadStore s;
  std::vector<std::string> model;
  std::vector<PayloadLoc> locs;
  for (int i = 0; i < 200; ++i) {
    model.push_back(R"({"i":)" + std::to_string(i) + R"(,"pad":")" + std::string(100 + i, 'a' + i % 26) + "\"}");
    locs.push_back(s.append(model.back()));
  }
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string_view> views;
    for (const PayloadLoc& l : locs) views.push_back(s.memory_bytes()->substr(l.offset, l.length));
    const uint64_t end = s.end_offset();
    locs = s.append_batch(std::span<const std::string_view>(views));
    ASSERT_EQ(locs.size(), model.size());
    ASSERT_EQ(locs.front().offset, end);
    for (size_t k = 0; k < model.size(); ++k) {
      ASSERT_EQ(s.get_raw_at(locs[k].offset, locs[k].length), model[k]) << "round " << round << " record " << k;
    }
  }
  // One record from its own bytes.
  const PayloadLoc again = s.append(s.memory_bytes()->substr(locs[7].offset, locs[7].length));
  EXPECT_EQ(s.get_raw_at(again.offset, again.length), model[7]);
}

TEST_F(PayloadStoreTest, BinaryRecordsDecodeOverTheFieldTable) {
  PayloadStore s;
  const std::string rec = vlbin::encode(json::Value::parse(R"({ "b" : 1, "a" : 2 })"), &s.field_table, false);
  const auto loc = s.append(rec);
  EXPECT_EQ(s.get_raw(loc.offset, loc.length), R"({"a":2,"b":1})");
  EXPECT_EQ(s.get(loc.offset, loc.length)->dump(), R"({"a":2,"b":1})");
  EXPECT_EQ(s.get_raw_at(loc.offset, loc.length), rec);
  // A bad checksum reads as missing through both decoding reads.
  std::string bad = rec;
  bad.back() ^= 1;
  const auto bad_loc = s.append(bad);
  EXPECT_FALSE(s.get(bad_loc.offset, bad_loc.length).has_value());
  EXPECT_FALSE(s.get_raw(bad_loc.offset, bad_loc.length).has_value());
  // So does an object whose names the table does not hold.
  PayloadStore empty_table;
  const auto l2 = empty_table.append(rec);
  EXPECT_FALSE(empty_table.get(l2.offset, l2.length).has_value());
}

TEST_F(PayloadStoreTest, CompressedRecords) {
  PayloadStore s;
  s.compress_records = true;
  std::string big = "{\"k\":\"";
  big.append(2000, 'a');
  big += "\"}";
  const auto loc = s.append(big);
  EXPECT_LT(loc.length, big.size());
  EXPECT_EQ(s.get_raw_at(loc.offset, 1), "\x01");
  EXPECT_EQ(s.get_raw(loc.offset, loc.length), big);
  EXPECT_EQ((*s.get(loc.offset, loc.length))["k"].get<std::string>().size(), 2000u);
  // Stored unchanged: too short to gain, not an object, too long.
  std::string array_text = "[\"" + std::string(2000, 'a') + "\"]";
  std::string too_long = "{\"k\":\"" + std::string(70000, 'a') + "\"}";
  for (const std::string& t : {std::string("{}"), array_text, too_long}) {
    const auto l = s.append(t);
    EXPECT_EQ(s.get_raw_at(l.offset, l.length), t);
  }
}

TEST_F(PayloadStoreTest, CompressedRecordOutputIsBounded) {
  PayloadStore s;
  auto record_of = [](const std::string& text) { return "\x01" + *zstd_compress(text, 3); };
  const std::string at_limit(kMaxRecordDecompressed, ' ');
  const std::string over_limit(kMaxRecordDecompressed + 1, ' ');
  const auto a = s.append(record_of(at_limit));
  const auto b = s.append(record_of(over_limit));
  const auto c = s.append("\x01not zstd");
  EXPECT_EQ(s.get_raw(a.offset, a.length)->size(), kMaxRecordDecompressed);
  EXPECT_FALSE(s.get_raw(b.offset, b.length).has_value());
  EXPECT_FALSE(s.get(b.offset, b.length).has_value());
  EXPECT_FALSE(s.get_raw(c.offset, c.length).has_value());
  // get_raw hands out decompressed bytes unchecked; get parses them.
  const auto d = s.append(record_of("not json"));
  EXPECT_EQ(s.get_raw(d.offset, d.length), "not json");
  EXPECT_FALSE(s.get(d.offset, d.length).has_value());
}

TEST_F(PayloadStoreTest, DiskStoreReadsMappedAndLaterRecords) {
  {
    auto s = PayloadStore::open_file(path_);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->append("{}"), (PayloadLoc{0, 2}));
    EXPECT_EQ(s->append_batch(std::vector<std::string_view>{R"({"a":1})", R"({"b":2})"}),
              (std::vector<PayloadLoc>{{2, 7}, {9, 7}}));
    EXPECT_EQ(s->get_raw_at(2, 7), R"({"a":1})");  // no map: positional read
    EXPECT_EQ(s->disk_map(), nullptr);
  }
  const uint64_t len = file_size(path_);
  ASSERT_EQ(len, 16u);
  auto s = PayloadStore::open_existing(path_, len);
  ASSERT_TRUE(s.ok());
  ASSERT_NE(s->disk_map(), nullptr);
  EXPECT_EQ(s->disk_map()->size(), 16u);
  const auto later = s->append(R"({"c":3})");
  EXPECT_EQ(later, (PayloadLoc{16, 7}));
  EXPECT_EQ(s->get_raw_at(9, 7), R"({"b":2})");        // from the map
  EXPECT_EQ(s->get_raw_at(16, 7), R"({"c":3})");       // after the map
  EXPECT_EQ(s->get(16, 7)->dump(), R"({"c":3})");
  EXPECT_EQ(s->get_raw_at(14, 4), R"(2}{")");          // straddles the map's end
  EXPECT_FALSE(s->get_raw_at(16, 8).has_value());      // one byte past the end
  // A damaged length reads as missing without sizing a buffer from it.
  EXPECT_FALSE(s->get_raw_at(0, 0xFFFFFFFFu).has_value());
}

// Held writes: the same file bytes as direct ones, every record readable
// while held (also across the written and held parts), batches in order.
TEST_F(PayloadStoreTest, HeldWritesReadAndLandInOrder) {
  const std::string direct_path = dir_ + "/direct.bin";
  auto direct = PayloadStore::open_file(direct_path);
  auto held = PayloadStore::open_file(path_);
  ASSERT_TRUE(direct.ok() && held.ok());
  held->hold_writes();
  std::vector<std::pair<PayloadLoc, std::string>> written;
  for (int i = 0; i < 2000; ++i) {
    // Records of up to ~9 KiB: the held run is written out now and then.
    const std::string text = "{\"i\":" + std::to_string(i) + ",\"s\":\"" + std::string(i * 37 % 9000, 'x') + "\"}";
    if (i % 100 == 99) {
      const std::vector<std::string_view> batch = {text, "{}"};
      EXPECT_EQ(held->append_batch(batch), direct->append_batch(batch));
      continue;
    }
    const PayloadLoc loc = held->append(text);
    EXPECT_EQ(loc, direct->append(text));
    written.emplace_back(loc, text);
    ASSERT_EQ(held->get_raw_at(loc.offset, loc.length), text) << i;
  }
  for (const auto& [loc, text] : written) ASSERT_EQ(held->get_raw_at(loc.offset, loc.length), text);
  const PayloadLoc last = written.back().first;
  // A range over the written part and the held one.
  EXPECT_EQ(held->get_raw_at(last.offset - 3, last.length + 3), direct->get_raw_at(last.offset - 3, last.length + 3));
  EXPECT_FALSE(held->get_raw_at(last.offset, 1u << 30).has_value());

  held->release_writes();
  held->remap();
  ASSERT_NE(held->disk_map(), nullptr);
  EXPECT_EQ(velkora::testing::read_file(path_), velkora::testing::read_file(direct_path));
  for (const auto& [loc, text] : written) ASSERT_EQ(held->get_raw_at(loc.offset, loc.length), text);
  // Later appends are written at once and read past the map.
  const PayloadLoc after = held->append(R"({"z":1})");
  EXPECT_EQ(held->get_raw_at(after.offset, after.length), R"({"z":1})");
  EXPECT_EQ(file_size(path_), after.offset + after.length);
}

// A batch whose texts lie back to back in one buffer is written from it:
// the same locations and file bytes as the texts given one by one, after
// the head of an empty file, with held bytes first and empty texts between.
TEST_F(PayloadStoreTest, DiskBatchFromOneRunLandsAsSeparateTexts) {
  const std::string apart_path = dir_ + "/apart.bin";
  auto run = PayloadStore::open_file(path_);
  auto apart = PayloadStore::open_file(apart_path);
  ASSERT_TRUE(run.ok() && apart.ok());
  run->set_head("HEAD");
  apart->set_head("HEAD");
  for (int round = 0; round < 3; ++round) {
    if (round == 1) {
      run->hold_writes();
      apart->hold_writes();
      EXPECT_EQ(run->append(R"({"held":1})"), apart->append(R"({"held":1})"));
    }
    std::vector<std::string> texts = {"", R"({"a":1})", "", R"({"b":"two"})", R"({"c":[3]})", ""};
    texts.push_back(std::string(3000 * (round + 1), 'x'));
    std::string joined;
    for (const std::string& t : texts) joined += t;
    std::vector<std::string_view> views;
    size_t at = 0;
    for (const std::string& t : texts) {
      views.emplace_back(joined.data() + at, t.size());
      at += t.size();
    }
    const std::vector<PayloadLoc> locs = run->append_batch(std::span<const std::string_view>(views));
    ASSERT_EQ(locs, apart->append_batch(texts)) << round;
    for (size_t i = 0; i < texts.size(); ++i) {
      ASSERT_EQ(run->get_raw_at(locs[i].offset, locs[i].length), texts[i]) << round << " " << i;
    }
  }
  run->release_writes();
  apart->release_writes();
  EXPECT_EQ(velkora::testing::read_file(path_), velkora::testing::read_file(apart_path));
  EXPECT_TRUE(velkora::testing::read_file(path_).starts_with("HEAD"));
}

TEST_F(PayloadStoreTest, OpeningFiles) {
  {
    std::ofstream(path_) << "old bytes";
  }
  auto s = PayloadStore::open_file(path_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(file_size(path_), 0u);
  EXPECT_FALSE(PayloadStore::open_existing(dir_ + "/missing.bin", 0).ok());
  EXPECT_FALSE(PayloadStore::open_file(dir_ + "/no/dir/payloads.bin").ok());
  // Empty existing file: no map.
  auto e = PayloadStore::open_existing(path_, 0);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->disk_map(), nullptr);
}

// A length larger than the file maps only what the file holds; reading the
// rest is a miss, not a fault.
TEST_F(PayloadStoreTest, OpenExistingNeverMapsPastTheFile) {
  {
    std::ofstream(path_) << R"({"a":1})";
  }
  auto s = PayloadStore::open_existing(path_, 100000);
  ASSERT_TRUE(s.ok());
  ASSERT_NE(s->disk_map(), nullptr);
  EXPECT_EQ(s->disk_map()->size(), 7u);
  EXPECT_EQ(s->get_raw_at(0, 7), R"({"a":1})");
  EXPECT_FALSE(s->get_raw_at(5000, 10).has_value());
}

TEST_F(PayloadStoreTest, FailedWritesAreFatalAndKeepTheTail) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // A store is only opened on a regular file; its writes then go to a full
  // device through the same descriptor.
  EXPECT_EQ(PayloadStore::open_existing("/dev/full", 0).error().message,
            "/dev/full is not a regular file");
  const std::string path = (tmp_.path() / "full.bin").string();
  velkora::testing::write_file(path, "");
  auto s = PayloadStore::open_existing(path, 0);
  ASSERT_TRUE(s.ok());
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_GE(::dup2(full, std::get<PayloadStore::Disk>(s->inner()).file.fd()), 0);
  ::close(full);
  try {
    s->append("{}");
    FAIL() << "no fatal failure";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message().rfind("velkora: payload disk write failed: ", 0), 0u) << e.message();
  }
  try {
    s->append_batch(std::vector<std::string>{"{}", "{}"});
    FAIL() << "no fatal failure";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message().rfind("velkora: payload batch write failed: ", 0), 0u) << e.message();
  }
  EXPECT_EQ(std::get<PayloadStore::Disk>(s->inner()).tail, 0u);
}

}  // namespace
}  // namespace velkora::storage

namespace velkora::storage {
namespace {

// Reuse at replay: records equal to the file's bytes at the tail are taken
// where they lie; the first that differs cuts the file and is written, and
// bytes no record took are cut when reuse ends. `from` skips records that
// belong to others (a compacted part). Each case: the file before, the
// texts appended (one batch when `batch`), the file after and the offsets.
struct ReuseCase {
  const char* name;
  std::string before;
  uint64_t from;
  std::vector<std::string> texts;
  bool batch;
  std::string after;
  std::vector<uint64_t> offsets;
};

TEST_F(PayloadStoreTest, ReuseTakesMatchingRecordsAndCutsTheRest) {
  const std::vector<ReuseCase> cases = {
      {"all equal", "{a}{bb}{c}", 0, {"{a}", "{bb}", "{c}"}, false, "{a}{bb}{c}", {0, 3, 7}},
      {"all equal, batch", "{a}{bb}{c}", 0, {"{a}", "{bb}", "{c}"}, true, "{a}{bb}{c}", {0, 3, 7}},
      {"differs in the middle", "{a}{bb}{c}", 0, {"{a}", "{xx}", "{c}"}, false, "{a}{xx}{c}", {0, 3, 7}},
      {"differs, batch", "{a}{bb}{c}", 0, {"{a}", "{x}", "{c}"}, true, "{a}{x}{c}", {0, 3, 6}},
      {"longer than the rest", "{a}{b", 0, {"{a}", "{bb}"}, false, "{a}{bb}", {0, 3}},
      {"leftover bytes", "{a}{bb}{c}", 0, {"{a}"}, false, "{a}", {0}},
      {"nothing appended", "{a}{bb}", 0, {}, false, "", {}},
      {"more than the file", "{a}", 0, {"{a}", "{b}"}, false, "{a}{b}", {0, 3}},
      {"behind a kept part", "KEEP{a}{b}", 4, {"{a}", "{z}"}, false, "KEEP{a}{z}", {4, 7}},
      {"kept part only", "KEEP{a}", 4, {}, false, "KEEP", {}},
  };
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    velkora::testing::write_file(path_, c.before);
    auto opened = PayloadStore::open_existing(path_, c.before.size());
    ASSERT_TRUE(opened.ok());
    PayloadStore s = std::move(opened).value();
    s.reuse_from(c.from);
    std::vector<PayloadLoc> locs;
    if (c.batch) {
      locs = s.append_batch(std::span<const std::string>(c.texts));
    } else {
      for (const std::string& t : c.texts) locs.push_back(s.append(t));
    }
    s.end_reuse();
    EXPECT_EQ(velkora::testing::read_file(path_), c.after);
    EXPECT_EQ(s.end_offset(), c.after.size());
    ASSERT_EQ(locs.size(), c.offsets.size());
    for (size_t i = 0; i < locs.size(); ++i) {
      EXPECT_EQ(locs[i].offset, c.offsets[i]);
      EXPECT_EQ(s.get_raw_at(locs[i].offset, locs[i].length), c.texts[i]);
    }
    // Later appends go behind the records, not behind the old bytes.
    const PayloadLoc next = s.append("{n}");
    EXPECT_EQ(next.offset, c.after.size());
    EXPECT_EQ(s.get_raw_at(next.offset, next.length), "{n}");
  }
}

// Writes held during replay start where reuse stopped, and records behind
// them are written, not compared with bytes the cut dropped.
TEST_F(PayloadStoreTest, ReuseWithHeldWrites) {
  velkora::testing::write_file(path_, "{a}{b}{c}");
  PayloadStore s = std::move(PayloadStore::open_existing(path_, 9)).value();
  s.reuse_from(0);
  s.hold_writes();
  EXPECT_EQ(s.append("{a}").offset, 0u);
  EXPECT_EQ(s.append("{q}").offset, 3u);
  EXPECT_EQ(s.append("{c}").offset, 6u);
  s.end_reuse();
  s.release_writes();
  s.remap();
  EXPECT_EQ(velkora::testing::read_file(path_), "{a}{q}{c}");
  EXPECT_EQ(s.get_raw_at(3, 3), "{q}");
}

// A remote object served from memory, counting the reads.
class BytesReader : public BlockReader {
 public:
  explicit BytesReader(std::string bytes, int* reads) : bytes_(std::move(bytes)), reads_(reads) {}
  Result<std::string> read(uint64_t offset, uint32_t len) override {
    ++*reads_;
    if (offset > bytes_.size() || len > bytes_.size() - offset) return Error::invalid_data("past the end");
    return bytes_.substr(offset, len);
  }

 private:
  std::string bytes_;
  int* reads_;
};

// With a record check, every record a read touches is decoded whole and
// held against it: the record read, the one a part is read of, each one of
// a run. A refusal fails the read and is kept as the read failure.
TEST(PayloadStoreRecordCheck, HoldsEveryRecordAReadTouches) {
  const std::vector<std::string> texts = {R"({"n":0})", R"({"n":1,"s":"abc"})", R"({"n":2})", "{\"n\":"};
  std::string file;
  std::vector<PayloadLoc> locs;
  for (const std::string& t : texts) {
    locs.push_back({file.size(), static_cast<uint32_t>(t.size())});
    file += t;
  }
  int reads = 0;
  PayloadStore s = PayloadStore::remote(std::make_unique<BytesReader>(file, &reads));
  std::vector<size_t> checked;
  s.check_records({locs, [&](size_t i, std::string_view, const std::optional<json::Value>& doc) -> std::optional<Error> {
                     checked.push_back(i);
                     if (!doc) return Error::invalid_data("record " + std::to_string(i) + " cannot be decoded");
                     if ((*doc)["n"] != static_cast<int>(i)) return Error::invalid_data("not record " + std::to_string(i));
                     return std::nullopt;
                   }});
  struct Case {
    uint64_t offset;
    uint32_t len;
    std::vector<size_t> checked;
    int reads;
  };
  const Case cases[] = {
      {locs[1].offset, locs[1].length, {1}, 1},                              // one record
      {locs[1].offset + 2, 3, {1}, 2},                                       // part of one: read whole too
      {0, locs[0].length + locs[1].length, {0, 1}, 1},                       // a run
      {locs[0].offset + 1, locs[1].length + locs[0].length - 1, {0, 1}, 2},  // a run from inside one
      {locs[2].offset, 0, {}, 0},                                            // nothing
  };
  for (const Case& c : cases) {
    checked.clear();
    reads = 0;
    EXPECT_EQ(s.get_raw_at(c.offset, c.len), file.substr(c.offset, c.len)) << c.offset << "+" << c.len;
    EXPECT_EQ(checked, c.checked) << c.offset << "+" << c.len;
    EXPECT_EQ(reads, c.reads) << c.offset << "+" << c.len;
    EXPECT_FALSE(s.has_read_failure());
  }
  // A record that does not decode fails every read that touches it.
  for (auto [offset, len] : {std::pair<uint64_t, uint32_t>{locs[3].offset, locs[3].length},
                             {locs[2].offset, locs[2].length + 2},
                             {locs[3].offset + 1, 1}}) {
    EXPECT_FALSE(s.get_raw_at(offset, len).has_value());
    std::optional<Error> failure = s.take_read_failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, "record 3 cannot be decoded");
  }
  EXPECT_FALSE(s.get(locs[3].offset, locs[3].length).has_value());
  EXPECT_TRUE(s.take_read_failure().has_value());
  // Nothing for the other kinds.
  PayloadStore mem;
  mem.check_records({locs, [](size_t, std::string_view, const std::optional<json::Value>&) -> std::optional<Error> {
                       return Error::invalid_data("never");
                     }});
  const PayloadLoc at = mem.append("{}");
  EXPECT_EQ(mem.get_raw(at.offset, at.length), "{}");
}

}  // namespace
}  // namespace velkora::storage
