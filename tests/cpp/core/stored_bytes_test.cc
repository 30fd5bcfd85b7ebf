// The bytes a workload leaves behind: stored texts, the log, payloads.bin
// and query rows. The digests were taken from a build known to be right;
// a change that moves only time or memory keeps them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/core_fixture.h"
#include "query/result_set.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;

using testing::FixedClock;
using testing::TempDir;
using velkora::testing::read_file;

// Member texts, some of them system fields, at the top level or nested,
// with odd spacing, escapes and repeats.
const char* const kMembers[] = {
    R"("name":"Ann")",
    R"("age":41)",
    R"("age":-0.0)",
    R"("age":null)",
    R"("age":"41")",
    R"("score":1.5e300)",
    R"("tags":["a","b",{"_id":"inner"}])",
    R"("o":{"_key":"nested","_updated_unix":1})",
    R"("_id":"own-id")",
    R"("_key":"own-key")",
    R"("_created_unix":12)",
    R"("_created_unix":"x")",
    R"("_updated_unix":77)",
    R"("_collection":"users")",
    R"("_collection":"staff")",
    R"("_collection":"")",
    R"("_collection":7)",
    R"("q\"uote\\d":"a\"b\\c\u00e9\n")",
    R"("unicode":"\u2603 snow")",
    R"(  "spaced"  :  [ 1 , 2 ]  )",
    R"("big":18446744073709551615)",
    R"("neg":-9223372036854775808)",
    R"("t":true)",
    R"("f":false)",
    R"("empty":{})",
};

// The array order is part of the digests: each draw picks a key by index, so adding, dropping or
// moving an entry changes the whole workload. The entries cover keys with and without a slash,
// nothing after the slash, quotes and backslashes, and a two-byte UTF-8 character.
const char* const kKeys[] = {"users/u1", "users/u2", "u3", "staff/", "a}b/c", "q\"x/y\\z", "users/\xC3\xA9", "k/1"};

const char* const kBadTexts[] = {"[1,2]", "\"text\"", "{\"a\":1", "{\"a\":1}x", "{\"a\":01}", "", "null",
                                 "{\"a\":\"\xFF\"}"};

// Every call to rng counts, the early return included: one draw more, fewer or in another order
// shifts all later steps and so the digests.
std::string random_text(std::mt19937& rng) {
  if (rng() % 23 == 0) return " { } ";
  const char* ws[] = {"", " ", "\n\t"};
  std::string text = ws[rng() % 3];
  text += "{";
  const size_t n = rng() % 6;
  const size_t coll_at = rng() % 8;  // mostly a collection, somewhere
  for (size_t i = 0; i < n; ++i) {
    if (i) text += ws[rng() % 3] + std::string(",");
    text += ws[rng() % 3];
    // Holds only when coll_at is below n: n = 3 with coll_at = 5 places no member here. An entry
    // of kMembers can still bring a "_collection", so a text may also hold it twice.
    if (i == coll_at) {
      text += rng() % 3 ? R"("_collection":"users")" : R"("_collection":"staff")";
    } else {
      text += kMembers[rng() % std::size(kMembers)];
    }
  }
  text += ws[rng() % 3];
  text += "}";
  text += ws[rng() % 3];
  return text;
}

// A fixed workload of puts, refused puts, overwrites and removals; the
// transcript of every answer and stored text.
std::vector<std::string> all_keys() {
  // The 8 fixed keys and 40 numbered ones make 48, few enough for 1500 steps to overwrite and
  // remove the same keys repeatedly. dump_state walks them in this order too.
  std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
  for (int i = 0; i < 40; ++i) keys.push_back("users/n" + std::to_string(i));
  return keys;
}

std::string run_workload(CoreDB& db, FixedClock& clock) {
  const std::vector<std::string> keys = all_keys();
  // The standard fixes the output of mt19937 for a given seed, and plain remainders keep the picks
  // alike across standard libraries, which distributions would not.
  std::mt19937 rng(2024);
  std::string log;
  for (int step = 0; step < 1500; ++step) {
    // Time comes from the step alone, so stamps repeat from run to run; the last step, 1499, sets
    // 1700000010493.
    clock.set(1700000000000 + step * 7);
    const std::string& key = keys[rng() % keys.size()];
    // 0 removes, 1 puts a text from kBadTexts, and 2 to 9 put a random one.
    const uint32_t op = rng() % 10;
    if (op == 0) {
      db.remove(key);
      log += "remove " + key + "\n";
      continue;
    }
    const std::string text = op == 1 ? kBadTexts[rng() % std::size(kBadTexts)] : random_text(rng);
    auto st = db.put(key, text);
    // A refusal logs its message, so rewording an error changes the transcript digest.
    log += "put " + key + " " + text + " -> " + (st.ok() ? "ok" : st.error().message) + "\n";
  }
  return log;
}

std::string dump_state(const CoreDB& db) {
  std::string out;
  for (const std::string& key : all_keys()) {
    out += key;
    out += " = ";
    out += db.get(key).value_or("<none>");
    out += "\n";
  }
  for (const char* coll : {"users", "staff"}) {
    if (const MemberList* m = db.collection_members(seahash(coll))) {
      // Ids are written in list order, which makes the order of members part of the state digest.
      for (NodeId id : *m) out += std::to_string(id) + " ";
    }
    out += "\n";
  }
  for (const char* sql : {"SELECT * FROM users", "SELECT * FROM users WHERE age > 3 LIMIT 2",
                          "SELECT COUNT(*) FROM users WHERE age > 3", "SELECT name, _key, age FROM staff",
                          "SELECT * FROM staff LIMIT 1", "SELECT * FROM users WHERE age IS NULL"}) {
    auto set = db.query(sql);
    out += std::string(sql) + ":";
    if (!set.ok()) {
      // The message is left out here, so only the fact of failure counts.
      out += " error\n";
      continue;
    }
    for (const Hit& h : std::move(set).value().collect()) {
      out += " " + h.slug + "=" + (h.payload ? h.payload->dump() : "<none>");
    }
    out += "\n";
  }
  return out;
}

std::string hex(uint64_t v) {
  // Sixteen digits and the closing null; zero padding turns 1 into 0000000000000001.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

TEST(StoredBytes, InMemoryWorkload) {
  FixedClock clock(0);
  CoreDB db;
  const std::string transcript = run_workload(db, clock);
  const std::string state = dump_state(db);
  EXPECT_EQ(hex(seahash(transcript)), "238dc840e8bf05ce") << transcript;
  EXPECT_EQ(hex(seahash(state)), "3d4e1abe4d1f1dca") << state;
}

TEST(StoredBytes, DirectoryWorkloadAndReopen) {
  FixedClock clock(0);
  TempDir tmp;
  std::string state;
  {
    // This handle lives only in the inner block, so the first database is destroyed before its
    // files are read and the directory is opened again.
    auto db = CoreDB::open(tmp.path());
    ASSERT_TRUE(db.ok());
    (*db)->batch_mode = true;  // one sync at the end; the bytes are the same
    run_workload(**db, clock);
    (*db)->wal_flush();
    state = dump_state(**db);
  }
  // The same digest as in InMemoryWorkload: storing to a directory must not change any answer.
  EXPECT_EQ(hex(seahash(state)), "3d4e1abe4d1f1dca");
  EXPECT_EQ(hex(seahash(velkora::testing::without_stamp(read_file(tmp.path() / "wal.log")))), "cff0306919ca459d");
  EXPECT_EQ(hex(seahash(velkora::testing::without_head(read_file(tmp.path() / "payloads.bin")))), "c89db1dd05caf45f");

  auto db = CoreDB::open(tmp.path());
  ASSERT_TRUE(db.ok());
  // Replay keeps the logged stamps, so the state reads the same.
  EXPECT_EQ(dump_state(**db), state);
  // Checked again because opening and replaying must leave the payload bytes behind the head as
  // they were.
  EXPECT_EQ(hex(seahash(velkora::testing::without_head(read_file(tmp.path() / "payloads.bin")))), "c89db1dd05caf45f");
}

}  // namespace
}  // namespace velkora::core
