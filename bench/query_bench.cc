// Plain SELECTs over 100,000 in-memory documents of about 200 bytes: a
// filtered scan, a projection of three members with and without a filter,
// a sort, and a GROUP BY with aggregates. Each query is parsed, run and
// collected per iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/core_db.h"
#include "query/result_set.h"

namespace velkora::core {
namespace {

// Each benchmark passes one fixed SQL text to run(), which executes it repeatedly against a single
// shared database. That database is generated on the first call of db() and then only read, so the
// benchmarks do not affect each other. The generator has a fixed start value, which makes the row
// counts repeatable.
constexpr int kDocs = 100'000;
const char* const kCities[] = {"Oslo", "Rome", "Lima", "Pune", "Kobe", "Baku", "Riga", "Nice"};

const CoreDB& db() {
  static const CoreDB* d = [] {
    auto* out = new CoreDB;
    uint64_t s = 7;
    for (int i = 0; i < kDocs; ++i) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      // The low bits of such a generator repeat quickly, the lowest three every 8 steps, and r % 8
      // picks the city. Shifting by 33 keeps the upper 31 bits instead.
      const uint64_t r = s >> 33;
      const std::string text = R"({"_collection":"people","name":"person )" + std::to_string(i) +
                               R"(","age":)" + std::to_string(r % 90) + R"(,"city":")" + kCities[r % 8] +
                               R"(","score":)" + std::to_string((r % 1000) / 10.0) +
                               R"(,"tags":["a","b","c"],"address":{"street":"Main )" + std::to_string(r % 500) +
                               R"(","zip":")" + std::to_string(10000 + r % 80000) +
                               R"("},"bio":"lorem ipsum dolor sit amet, consectetur adipiscing elit"})";
      if (!out->put("people/" + std::to_string(i), text).ok()) std::abort();
    }
    return out;
  }();
  return *d;
}

void run(benchmark::State& state, const char* sql) {
  // Fetched ahead of the loop so that loading the documents is not timed.
  const CoreDB& d = db();
  size_t rows = 0;
  for (auto _ : state) {
    auto set = d.query(sql);
    if (!set.ok()) {
      state.SkipWithError("query refused");
      return;
    }
    rows = std::move(set).value().collect().size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
  // Counts documents held, not rows returned, so the rates of all five queries share one base.
  state.SetItemsProcessed(state.iterations() * kDocs);
}

// Age and city come from the same r, so Oslo, index 0, occurs only with even ages. That leaves 82,
// 84, 86 and 88, each with 1 in 360 documents: about 1,111 rows.
void BM_FilteredScan(benchmark::State& state) {
  run(state, "SELECT * FROM people WHERE age > 80 AND city = 'Oslo'");
}
void BM_ProjectThree(benchmark::State& state) { run(state, "SELECT name, age, city FROM people"); }
// Ages run from 0 to 89, so the filter keeps about half of the documents.
void BM_FilterProjectThree(benchmark::State& state) {
  run(state, "SELECT name, age, city FROM people WHERE age >= 45");
}
// Scores have 1,000 distinct values, so about 100 documents tie at the top score of 99.9 and
// compete for the ten rows.
void BM_OrderByLimit(benchmark::State& state) {
  run(state, "SELECT name FROM people ORDER BY score DESC LIMIT 10");
}
void BM_GroupBy(benchmark::State& state) {
  run(state, "SELECT city, COUNT(*), AVG(age), MAX(score) FROM people GROUP BY city");
}

BENCHMARK(BM_FilteredScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectThree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterProjectThree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderByLimit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupBy)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkora::core
