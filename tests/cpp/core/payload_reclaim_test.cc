// The payload reclaim of in-memory databases against a map of what each key
// last received: random puts, removals, multi-row INSERTs (a key may come
// twice in one statement), spliced UPDATEs, DELETEs and column renames, with
// payloads from a few bytes to more than a megabyte, so that the dead bytes
// cross the reclaim threshold many times and in the middle of batch writes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "query/result_set.h"

namespace velkora::core {
namespace {

using json::Value;

class PayloadReclaimModel {
 public:
  explicit PayloadReclaimModel(uint32_t seed) : rng_(seed) {
    EXPECT_TRUE(db_.execute("CREATE TABLE c (pad JSON, other JSON)").ok());
  }

  void step(int n) {
    const uint32_t r = rng_() % 100;
    if (r < 35) {
      put(n);
    } else if (r < 55) {
      insert_rows(n);
    } else if (r < 75) {
      update(n);
    } else if (r < 85) {
      const std::string k = key();
      db_.remove("c/" + k);
      model_.erase(k);
    } else if (r < 92) {
      const std::string k = key();
      exec("DELETE FROM c WHERE _key = $1", {Value(k)});
      model_.erase(k);
    } else {
      // Every document holding the member is rewritten, twice.
      exec("ALTER TABLE c RENAME COLUMN pad TO moved", {});
      exec("ALTER TABLE c RENAME COLUMN moved TO pad", {});
    }
  }

  void check_all(int n) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string k = "k" + std::to_string(i);
      auto it = model_.find(k);
      const std::optional<std::string> got = db_.get("c/" + k);
      ASSERT_EQ(db_.contains("c/" + k), it != model_.end()) << "step " << n << " key " << k;
      ASSERT_EQ(got.has_value(), it != model_.end()) << "step " << n << " key " << k;
      if (!got) continue;
      ASSERT_NE(got->find("\"pad\":\"" + it->second + "\""), std::string::npos)
          << "step " << n << " key " << k << " holds " << got->size() << " bytes, wants " << it->second.size();
    }
  }

  void check_scan() {
    auto set = db_.query("SELECT * FROM c");
    ASSERT_TRUE(set.ok());
    std::vector<Hit> hits = std::move(set).value().collect();
    ASSERT_EQ(hits.size(), model_.size());
    for (const Hit& h : hits) {
      ASSERT_TRUE(h.payload.has_value()) << h.slug;
      const std::string k = h.slug.substr(2);
      ASSERT_TRUE(model_.contains(k)) << h.slug;
      auto pad = h.payload->find("pad");
      ASSERT_NE(pad, h.payload->end()) << h.slug;
      EXPECT_EQ(pad->get<std::string>(), model_.at(k)) << h.slug;
    }
  }

  uint64_t store_bytes() const { return db_.payload_store.memory_bytes()->size(); }
  uint64_t live_bytes() const {
    uint64_t n = 0;
    for (const auto& [k, pad] : model_) n += pad.size();
    return n;
  }

 private:
  static constexpr int kKeys = 6;

  std::string key() { return "k" + std::to_string(rng_() % kKeys); }

  // A pad from a few bytes to 1.3 MB, told apart from the others by its
  // letter and length.
  std::string pad(int n) {
    static constexpr size_t kSizes[] = {5, 300, 70000, 1000000, 1300000};
    const size_t top = kSizes[rng_() % std::size(kSizes)];
    const size_t len = top / 2 + rng_() % (top / 2 + 1);
    return std::string(len, static_cast<char>('a' + n % 26));
  }

  void exec(const std::string& sql, std::vector<Value> params) {
    auto r = db_.execute_params(sql, std::move(params));
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }

  void put(int n) {
    const std::string k = key();
    std::string p = pad(n);
    ASSERT_TRUE(db_.put("c/" + k, R"({"_collection":"c","_key":")" + k + R"(","pad":")" + p + "\"}").ok());
    model_[k] = std::move(p);
  }

  void insert_rows(int n) {
    const size_t rows = 1 + rng_() % 4;
    std::string sql = "INSERT INTO c (_key, pad) VALUES ";
    std::vector<Value> params;
    for (size_t i = 0; i < rows; ++i) {
      if (i > 0) sql += ", ";
      sql += "($" + std::to_string(2 * i + 1) + ", $" + std::to_string(2 * i + 2) + ")";
      const std::string k = key();
      std::string p = pad(n + static_cast<int>(i));
      params.emplace_back(k);
      params.emplace_back(p);
      model_[k] = std::move(p);
    }
    exec(sql, std::move(params));
  }

  void update(int n) {
    std::string p = pad(n);
    if (rng_() % 3 == 0) {
      exec("UPDATE c SET pad = $1", {Value(p)});
      for (auto& [k, v] : model_) v = p;
      return;
    }
    const std::string k = key();
    exec("UPDATE c SET pad = $1 WHERE _key = $2", {Value(p), Value(k)});
    if (auto it = model_.find(k); it != model_.end()) it->second = std::move(p);
  }

  std::mt19937 rng_;
  CoreDB db_;
  std::map<std::string, std::string> model_;
};

TEST(PayloadReclaim, EveryWritePathKeepsEveryLocation) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    PayloadReclaimModel m(seed);
    for (int n = 0; n < 120; ++n) {
      m.step(n);
      ASSERT_NO_FATAL_FAILURE(m.check_all(n));
      if (n % 20 == 19) ASSERT_NO_FATAL_FAILURE(m.check_scan());
    }
    // Dead records do not pile up: the store stays within a few times the
    // live bytes (plus the megabyte below which nothing is reclaimed).
    EXPECT_LE(m.store_bytes(), 3 * m.live_bytes() + (uint64_t{4} << 20));
  }
}

}  // namespace
}  // namespace velkora::core
