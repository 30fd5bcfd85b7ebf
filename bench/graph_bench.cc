// Edge writes and shortest-path search on a generated graph of one million
// edges whose degrees follow a power law (preferential attachment: half of
// all endpoints are drawn uniformly, half copied from earlier edges).
//
// The graph is deterministic. With VELKORA_GRAPH_BENCH_OUT=<prefix> set, the
// benchmark also writes "<prefix>.edges" (one "from to" pair of node numbers
// per line, in link order; node n has the key "n<n>") and "<prefix>.queries"
// (the start and target of each timed search), so that another graph
// library can be timed on the same graph and the same searches.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

constexpr uint32_t kNodes = 200'000;
constexpr size_t kEdges = 1'000'000;
constexpr size_t kQueries = 64;

// splitmix64: small, fast and the same everywhere.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

struct Graph {
  std::vector<std::string> keys;                    // node number -> key
  std::vector<std::pair<uint32_t, uint32_t>> edges;  // in link order
  std::vector<std::pair<uint32_t, uint32_t>> queries;
};

const Graph& graph() {
  static const Graph* g = [] {
    auto* out = new Graph;
    out->keys.reserve(kNodes);
    for (uint32_t i = 0; i < kNodes; ++i) out->keys.push_back("n" + std::to_string(i));
    Rng rng{42};
    std::vector<uint32_t> endpoints;
    endpoints.reserve(2 * kEdges);
    auto pick = [&] {
      const uint64_t r = rng.next();
      if (endpoints.empty() || (r & 1)) return static_cast<uint32_t>((r >> 1) % kNodes);
      return endpoints[(r >> 1) % endpoints.size()];
    };
    out->edges.reserve(kEdges);
    for (size_t i = 0; i < kEdges; ++i) {
      const uint32_t from = pick();
      const uint32_t to = pick();
      endpoints.push_back(from);
      endpoints.push_back(to);
      out->edges.emplace_back(from, to);
    }
    for (size_t i = 0; i < kQueries; ++i) {
      out->queries.emplace_back(static_cast<uint32_t>(rng.next() % kNodes),
                                static_cast<uint32_t>(rng.next() % kNodes));
    }
    if (const char* prefix = std::getenv("VELKORA_GRAPH_BENCH_OUT")) {
      std::ofstream e(std::string(prefix) + ".edges");
      for (const auto& [f, t] : out->edges) e << f << ' ' << t << '\n';
      std::ofstream q(std::string(prefix) + ".queries");
      for (const auto& [f, t] : out->queries) q << f << ' ' << t << '\n';
    }
    return out;
  }();
  return *g;
}

void link_all(CoreDB& db, const Graph& g) {
  for (const auto& [f, t] : g.edges) db.link(g.keys[f], g.keys[t], "e");
}

// Links every edge of the graph into a fresh in-memory database.
void BM_Link(benchmark::State& state) {
  const Graph& g = graph();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<CoreDB>();
    state.ResumeTiming();
    link_all(*db, g);
    benchmark::DoNotOptimize(db->edge_count());
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEdges));
}
BENCHMARK(BM_Link)->Unit(benchmark::kMillisecond)->Iterations(3);

// As above, each edge carrying a typed attribute and a bag member.
void BM_LinkMeta(benchmark::State& state) {
  const Graph& g = graph();
  constexpr size_t kMetaEdges = 200'000;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<CoreDB>();
    state.ResumeTiming();
    for (size_t i = 0; i < kMetaEdges; ++i) {
      const auto& [f, t] = g.edges[i];
      benchmark::DoNotOptimize(db->link_meta(g.keys[f], g.keys[t], "e", R"({"w":1.5,"tag":"x"})").ok());
    }
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMetaEdges));
}
BENCHMARK(BM_LinkMeta)->Unit(benchmark::kMillisecond)->Iterations(3);

// The database of the search benchmarks; every node is stored so that any
// node may start a search.
CoreDB& search_db() {
  const Graph& g = graph();
  static CoreDB* db = [&] {
    auto* d = new CoreDB;
    for (const std::string& k : g.keys) (void)d->put(k, "{}");
    link_all(*d, g);
    return d;
  }();
  return *db;
}

// One search per iteration, cycling through the query pairs, over the flat
// copy of the lists (args 0: built when due, 1: always, built before the
// timing, 2: never).
void BM_ShortestPath(benchmark::State& state) {
  const Graph& g = graph();
  CoreDB* db = &search_db();
  db->path_graph.set_use(static_cast<FlatUse>(state.range(0)));
  (void)db->bfs_shortest_path(seahash(g.keys[0]), seahash(g.keys[1]));  // builds the copy (always)
  size_t i = 0, found = 0, hops = 0;
  for (auto _ : state) {
    const auto& [f, t] = g.queries[i++ % g.queries.size()];
    auto p = db->bfs_shortest_path(seahash(g.keys[f]), seahash(g.keys[t]));
    if (p) {
      ++found;
      hops += p->length;
    }
    benchmark::DoNotOptimize(p);
  }
  db->path_graph.set_use(FlatUse::kAuto);
  state.counters["found"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
  state.counters["hops"] = benchmark::Counter(static_cast<double>(hops), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ShortestPath)->Unit(benchmark::kMicrosecond)->Iterations(kQueries * 32 * 8)->Arg(0)->Arg(1)->Arg(2);

// Building the flat copy of the lists, and its size.
void BM_FlatAdjacencyBuild(benchmark::State& state) {
  const CoreDB& db = search_db();
  size_t bytes = 0;
  for (auto _ : state) {
    auto flat = FlatAdjacency::build(db.edge_store, [&db](uint64_t id) { return db.node_data(id) != nullptr; });
    bytes = flat->memory_bytes();
    benchmark::DoNotOptimize(flat);
  }
  state.counters["bytes_per_edge"] = static_cast<double>(bytes) / static_cast<double>(db.edge_store.edge_count());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_FlatAdjacencyBuild)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace velkora::core
