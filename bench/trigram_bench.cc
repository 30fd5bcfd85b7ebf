// LIKE/ILIKE over 100,000 in-memory one-field documents, through a GIN
// index, a GiST index and no index. Each query is parsed, run and collected
// per iteration. bench/bench_trigram.py runs this beside PostgreSQL's
// pg_trgm on the same strings: it passes them in the file named by
// VELKORA_BENCH_CORPUS (one string a line); without it the strings are
// generated here.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "query/result_set.h"
#include "util/json.h"

namespace velkora::core {
namespace {

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  if (const char* path = std::getenv("VELKORA_BENCH_CORPUS")) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  uint64_t s = 11;
  auto next = [&s] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 33;
  };
  for (int i = 0; i < 100'000; ++i) {
    std::string text;
    const uint64_t words = 3 + next() % 4;
    for (uint64_t w = 0; w < words; ++w) {
      if (w > 0) text.push_back(' ');
      const uint64_t len = 3 + next() % 6;
      for (uint64_t c = 0; c < len; ++c) {
        const char ch = static_cast<char>('a' + next() % 26);
        text.push_back(next() % 8 == 0 ? static_cast<char>(ch - 32) : ch);
      }
    }
    out.push_back(std::move(text));
  }
  return out;
}

enum Kind { kNone = 0, kGin = 1, kGist = 2 };

CoreDB& db() {
  static CoreDB* d = [] {
    auto* out = new CoreDB;
    const std::vector<std::string> texts = corpus();
    for (size_t i = 0; i < texts.size(); ++i) {
      std::string quoted;
      json::write_string(texts[i], &quoted);
      if (!out->put("docs/" + std::to_string(i), R"({"_collection":"docs","t":)" + quoted + "}").ok()) std::abort();
    }
    return out;
  }();
  return *d;
}

void use(CoreDB& d, int kind) {
  d.gin_indexes.clear();
  d.gist_indexes.clear();
  if (kind == kGin) d.build_gin_index("t");
  if (kind == kGist) d.rebuild_text_indexes();
}

void run(benchmark::State& state, const char* sql) {
  CoreDB& d = db();
  use(d, static_cast<int>(state.range(0)));
  size_t rows = 0;
  for (auto _ : state) {
    auto set = d.query(sql);
    if (!set.ok()) {
      state.SkipWithError("query refused");
      return;
    }
    // The rows as DB.query hands them out.
    rows = std::move(set).value().collect(velkora::query::Set::TextRows::kKeep).size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_IlikeInner(benchmark::State& state) { run(state, "SELECT * FROM docs WHERE t ILIKE '%abc%'"); }
// The same match counted: the filter alone, without rows.
void BM_IlikeInnerCount(benchmark::State& state) { run(state, "SELECT COUNT(*) FROM docs WHERE t ILIKE '%abc%'"); }
void BM_IlikeLong(benchmark::State& state) { run(state, "SELECT * FROM docs WHERE t ILIKE '%abcd%'"); }
void BM_LikeTwoPieces(benchmark::State& state) { run(state, "SELECT * FROM docs WHERE t LIKE '%abc%xyz%'"); }
void BM_IlikePrefix(benchmark::State& state) { run(state, "SELECT * FROM docs WHERE t ILIKE 'abc%'"); }

void BM_GinBuild(benchmark::State& state) {
  CoreDB& d = db();
  for (auto _ : state) d.build_gin_index("t");
}

BENCHMARK(BM_IlikeInner)->Arg(kNone)->Arg(kGin)->Arg(kGist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IlikeInnerCount)->Arg(kGin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IlikeLong)->Arg(kNone)->Arg(kGin)->Arg(kGist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LikeTwoPieces)->Arg(kNone)->Arg(kGin)->Arg(kGist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IlikePrefix)->Arg(kNone)->Arg(kGin)->Arg(kGist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GinBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velkora::core
