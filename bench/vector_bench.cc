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
// by the same measure is reported as a counter. Then the graph's upkeep,
// its bands included, timed by the thread's CPU time: removing a share of
// its nodes (20 or 80 %, in a fixed random order) and giving a tenth of the
// nodes new vectors, each with the recall@10 by every measure afterwards
// (on the first 200 queries, against exact search over what is left); and
// searching the graph 80 % of whose nodes were removed.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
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
using vector::MemoryVectors;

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

// The graph with its bands for squared L2 and the dot product, as a field's
// graph holds them once searches by those measures asked.
const vector::HnswGraph& graph_with_bands() {
  static const vector::HnswGraph* g = [] {
    const Data& d = data();
    auto* out = new vector::HnswGraph(graph());
    out->search_by(d.queries[0], d.store, kK, 50, vector::SearchMetric::kL2);
    out->search_by(d.queries[0], d.store, kK, 100, vector::SearchMetric::kDot);
    return out;
  }();
  return *g;
}

// The ids in the order they are removed or moved.
const std::vector<uint64_t>& change_order() {
  static const std::vector<uint64_t> order = [] {
    std::vector<uint64_t> out = data().order;
    std::shuffle(out.begin(), out.end(), std::mt19937(9));
    return out;
  }();
  return order;
}

MemoryVectors base_vectors() {
  MemoryVectors out;
  const Data& d = data();
  for (size_t i = 0; i < d.base.size(); ++i) out.put(i + 1, d.base[i]);
  return out;
}

// Recall@10 by `metric` (its query step's beam) of `g` over `vecs` on the
// first 200 queries.
double recall_over(const vector::HnswGraph& g, const MemoryVectors& vecs, vector::SearchMetric metric) {
  const Data& d = data();
  const size_t queries = std::min<size_t>(200, d.queries.size());
  const size_t ef = metric == vector::SearchMetric::kDot ? 100 : 50;
  size_t found = 0, asked = 0;
  std::vector<std::pair<float, uint64_t>> all;
  for (size_t qi = 0; qi < queries; ++qi) {
    all.clear();
    for (const auto& [id, v] : vecs.map()) all.emplace_back(measure(metric, d.queries[qi], v), id);
    const size_t k = std::min(kK, all.size());
    std::partial_sort(all.begin(), all.begin() + k, all.end());
    const std::vector<vector::Cand> got = g.search_by(d.queries[qi], vecs, kK, ef, metric);
    for (size_t i = 0; i < k; ++i) {
      found += std::any_of(got.begin(), got.end(), [&](const vector::Cand& c) { return c.id == all[i].second; });
    }
    asked += k;
  }
  return static_cast<double>(found) / static_cast<double>(std::max<size_t>(asked, 1));
}

void recall_counters(benchmark::State& state, const vector::HnswGraph& g, const MemoryVectors& vecs) {
  state.counters["recall_cos"] = recall_over(g, vecs, vector::SearchMetric::kCosine);
  state.counters["recall_l2"] = recall_over(g, vecs, vector::SearchMetric::kL2);
  state.counters["recall_dot"] = recall_over(g, vecs, vector::SearchMetric::kDot);
}

// A copy of the graph with its bands, a given percentage of whose nodes
// were removed (with their vectors): the time per removal.
struct Removed {
  vector::HnswGraph graph;
  MemoryVectors vecs;
};

// The CPU time of the calling thread, in seconds: the removals and moves
// are timed by it, as wall-clock time grows with the load of others.
double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Removed remove_share(int share, double* seconds) {
  Removed r{graph_with_bands(), base_vectors()};
  const std::vector<uint64_t>& order = change_order();
  const size_t k = order.size() * static_cast<size_t>(share) / 100;
  const double start = thread_seconds();
  for (size_t i = 0; i < k; ++i) {
    r.vecs.erase(order[i]);
    r.graph.remove(order[i], &r.vecs);
  }
  *seconds = thread_seconds() - start;
  return r;
}

const Removed& removed_share(int share) {
  static std::map<int, std::unique_ptr<Removed>> made;
  auto& slot = made[share];
  if (!slot) {
    double seconds = 0;
    slot = std::make_unique<Removed>(remove_share(share, &seconds));
  }
  return *slot;
}

void BM_GraphRemove(benchmark::State& state) {
  const int share = static_cast<int>(state.range(0));
  size_t removed = 0;
  for (auto _ : state) {
    double seconds = 0;
    Removed r = remove_share(share, &seconds);
    state.SetIterationTime(seconds);
    removed += change_order().size() - r.vecs.size();
    state.PauseTiming();
    recall_counters(state, r.graph, r.vecs);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(removed));
}

// A tenth of the nodes given new vectors (inserted again), in the graph
// and its bands.
void BM_GraphMove(benchmark::State& state) {
  const std::vector<uint64_t>& order = change_order();
  const size_t k = order.size() / 10;
  const Rows fresh = clustered(k, 10);
  size_t moved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vector::HnswGraph g = graph_with_bands();
    MemoryVectors vecs = base_vectors();
    state.ResumeTiming();
    const double start = thread_seconds();
    for (size_t i = 0; i < k; ++i) {
      vecs.put(order[i], fresh[i]);
      g.insert_node(order[i], vecs, 200);
    }
    state.SetIterationTime(thread_seconds() - start);
    moved += k;
    state.PauseTiming();
    recall_counters(state, g, vecs);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(moved));
}

// Searches by each measure (0 cosine, 1 L2, 2 dot) of the graph 80 % of
// whose nodes were removed.
void BM_GraphSearchAfterRemoval(benchmark::State& state) {
  const Data& d = data();
  const auto metric = static_cast<vector::SearchMetric>(state.range(0));
  const size_t ef = metric == vector::SearchMetric::kDot ? 100 : 50;
  const Removed& r = removed_share(80);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.graph.search_by(d.queries[i++ % d.queries.size()], r.vecs, kK, ef, metric));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["recall"] = recall_over(r.graph, r.vecs, metric);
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
BENCHMARK(BM_GraphRemove)->Unit(benchmark::kMicrosecond)->Iterations(1)->UseManualTime()->Arg(20)->Arg(80);
BENCHMARK(BM_GraphMove)->Unit(benchmark::kMicrosecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GraphSearchAfterRemoval)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->Arg(0)->Arg(1)->Arg(2);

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
