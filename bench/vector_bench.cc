// The vector graph and VECTOR_NEAR on clustered 128-d vectors.
//
//   vector_bench [--data=DIR] [benchmark flags]
//
// With --data, DIR holds base.f32 and queries.f32 (row-major float32, 128
// columns), as bench/bench_vector.py writes them; otherwise 100,000 base and
// 1,000 query vectors are made here. Benchmarks: building the graph (M 16,
// ef_construction 200) and the bands its searches by squared L2 and dot
// product walk, searching with k 10 and the query step's beam (ef 50; 100
// by dot product) by each measure, exact search by cosine, and a
// VECTOR_NEAR SELECT over a collection of those vectors without an index
// (exact over the candidates). Recall@10 of the graph against exact search
// by the same measure is reported as a counter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_db.h"
#include "query/result_set.h"
#include "storage/vector_store.h"
#include "util/json.h"
#include "util/seahash.h"
#include "vector/distance.h"
#include "vector/hnsw_bands.h"
#include "vector/hnsw_graph.h"
#include "../tests/cpp/vector/clustered_vectors.h"

namespace velkora {
namespace {

constexpr size_t kDim = 128;
constexpr size_t kK = 10;

std::string g_data_dir;

using Rows = std::vector<std::vector<float>>;

Rows read_rows(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  const size_t bytes = static_cast<size_t>(in.tellg());
  in.seekg(0);
  Rows rows(bytes / (4 * kDim), std::vector<float>(kDim));
  for (auto& r : rows) in.read(reinterpret_cast<char*>(r.data()), 4 * kDim);
  return rows;
}

Rows clustered(size_t n, uint32_t seed) { return vector::testing::clustered(n, seed); }

float measure(vector::SearchMetric metric, vector::VectorView q, vector::VectorView v) {
  switch (metric) {
    case vector::SearchMetric::kCosine: return vector::cosine_distance(q, v);
    case vector::SearchMetric::kL2: return vector::l2_squared(q, v);
    case vector::SearchMetric::kDot: return -vector::dot_product(q, v);
  }
  return 0.0f;
}

struct Data {
  Rows base;
  Rows queries;
  storage::VectorStore store;  // id i + 1 -> base[i]
  std::vector<uint64_t> order;
  std::vector<std::vector<uint64_t>> exact[3];  // per measure, the k nearest ids per query
};

std::vector<uint64_t> exact_knn(const storage::VectorStore& store, const std::vector<float>& q,
                                vector::SearchMetric metric = vector::SearchMetric::kCosine) {
  std::vector<std::pair<float, uint64_t>> all;
  all.reserve(store.size());
  for (const auto& [id, v] : store.iter()) all.emplace_back(measure(metric, q, v), id);
  std::partial_sort(all.begin(), all.begin() + kK, all.end());
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < kK; ++i) ids.push_back(all[i].second);
  return ids;
}

Data& data() {
  static Data* d = [] {
    auto* out = new Data;
    if (g_data_dir.empty()) {
      out->base = clustered(100000, 2);
      out->queries = clustered(1000, 3);
    } else {
      out->base = read_rows(g_data_dir + "/base.f32");
      out->queries = read_rows(g_data_dir + "/queries.f32");
    }
    for (size_t i = 0; i < out->base.size(); ++i) {
      if (!out->store.put(i + 1, out->base[i]).ok()) std::abort();
      out->order.push_back(i + 1);
    }
    for (int m = 0; m < 3; ++m) {
      for (const auto& q : out->queries) {
        out->exact[m].push_back(exact_knn(out->store, q, static_cast<vector::SearchMetric>(m)));
      }
    }
    return out;
  }();
  return *d;
}

const vector::HnswGraph& graph() {
  static const vector::HnswGraph* g = [] {
    const Data& d = data();
    return new vector::HnswGraph(vector::HnswGraph::build(16, 200, d.store, d.order));
  }();
  return *g;
}

void BM_GraphBuild(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    vector::HnswGraph g = vector::HnswGraph::build(16, 200, d.store, d.order);
    benchmark::DoNotOptimize(g.size());
  }
  state.counters["vectors"] = static_cast<double>(d.base.size());
}

void BM_GraphSearch(benchmark::State& state) {
  const Data& d = data();
  const vector::HnswGraph& g = graph();
  const size_t ef = static_cast<size_t>(state.range(0));
  size_t found = 0, asked = 0, i = 0;
  for (auto _ : state) {
    const size_t qi = i++ % d.queries.size();
    const std::vector<uint64_t> got = g.search(d.queries[qi], d.store, kK, ef);
    state.PauseTiming();
    for (uint64_t id : d.exact[0][qi]) found += std::count(got.begin(), got.end(), id);
    asked += kK;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["recall"] = static_cast<double>(found) / static_cast<double>(std::max<size_t>(asked, 1));
}

// The graph searched by squared L2 (1) or the dot product (2): its bands for
// the measure, built before the timing starts (BM_BandsBuild times that).
void BM_GraphSearchBy(benchmark::State& state) {
  const Data& d = data();
  const vector::HnswGraph& g = graph();
  const auto metric = static_cast<vector::SearchMetric>(state.range(0));
  const size_t ef = static_cast<size_t>(state.range(1));
  const auto all = [](uint64_t) { return true; };
  g.search_by(d.queries[0], d.store, kK, ef, metric);
  size_t found = 0, asked = 0, i = 0;
  for (auto _ : state) {
    const size_t qi = i++ % d.queries.size();
    const auto got = g.search_where(d.queries[qi], d.store, kK, ef, metric, all, std::numeric_limits<size_t>::max());
    state.PauseTiming();
    for (uint64_t id : d.exact[state.range(0)][qi]) {
      found += std::count_if(got->begin(), got->end(), [id](const vector::Cand& c) { return c.id == id; });
    }
    asked += kK;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["recall"] = static_cast<double>(found) / static_cast<double>(std::max<size_t>(asked, 1));
}

// Building the bands that searches by squared L2 (1) or the dot product (2)
// walk, as the first such search builds them.
void BM_BandsBuild(benchmark::State& state) {
  const Data& d = data();
  const auto metric = static_cast<vector::SearchMetric>(state.range(0));
  const size_t bands = metric == vector::SearchMetric::kL2 ? 1 : vector::NormBands::bands_for(d.order.size());
  for (auto _ : state) {
    vector::NormBands b = vector::NormBands::build(16, d.store, d.order, bands);
    benchmark::DoNotOptimize(b.size());
  }
  state.counters["bands"] = static_cast<double>(bands);
}

void BM_ExactSearch(benchmark::State& state) {
  const Data& d = data();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(exact_knn(d.store, d.queries[i++ % d.queries.size()]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

const core::CoreDB& select_db() {
  static const core::CoreDB* db = [] {
    auto* out = new core::CoreDB;
    const Data& d = data();
    for (size_t i = 0; i < d.base.size(); ++i) {
      const std::string key = "items/" + std::to_string(i);
      if (!out->put(key, R"({"_collection":"items","n":)" + std::to_string(i) + "}").ok()) std::abort();
      if (!out->put_vector(key, "emb", d.base[i]).ok()) std::abort();
    }
    return out;
  }();
  return *db;
}

void BM_VectorNearSelect(benchmark::State& state) {
  const Data& d = data();
  const core::CoreDB& db = select_db();
  std::vector<json::Value> params;
  for (const auto& q : d.queries) params.push_back(json::Value(q));
  size_t i = 0, rows = 0;
  for (auto _ : state) {
    auto set = db.query_params("SELECT * FROM items WHERE VECTOR_NEAR(emb, $1, 10)", {params[i++ % params.size()]});
    if (!set.ok()) {
      state.SkipWithError("query refused");
      return;
    }
    rows = std::move(set).value().collect().size();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_GraphBuild)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_GraphSearch)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->Arg(50);
BENCHMARK(BM_GraphSearchBy)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->Args({1, 50})->Args({2, 100});
BENCHMARK(BM_BandsBuild)->Unit(benchmark::kSecond)->Iterations(1)->Arg(1)->Arg(2);
BENCHMARK(BM_ExactSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorNearSelect)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkora

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("--data=")) {
      velkora::g_data_dir = std::string(arg.substr(7));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
