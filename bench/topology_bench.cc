// Stream-vbyte decode throughput, and build / decode time of the topology of
// a graph of one million edges.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "storage/stream_vbyte.h"
#include "storage/topology.h"
#include "util/seahash.h"

namespace velkora::storage {
namespace {

// Measures two layers on inputs drawn from fixed seeds, so repeated runs work on the same data.
// The codec half prepares 65,536 integers of a chosen width mix; the decoders unpack one encoded
// copy into a reused buffer, and the encoder is timed on its own. The graph half shares one graph,
// which build turns into a blob; it times either that call or reading the blob back. Inputs are
// made before each timed loop, and rates count values or edges.
constexpr size_t kValues = 1 << 16;

enum Mix { kOneByte, kAdjacencyDeltas, kAllWidths };

std::vector<uint64_t> make_values(Mix mix) {
  std::mt19937_64 rng(1);
  std::vector<uint64_t> v(kValues);
  if (mix == kAdjacencyDeltas) {
    // Sorted neighbour positions in a graph of a million nodes.
    for (auto& x : v) x = rng() % 1'000'000;
    std::sort(v.begin(), v.end());
    // Runs from the back so that v[i - 1] is still a position when it is subtracted: 3, 10, 12
    // becomes 3, 7, 2. Going forwards would subtract a gap already written and give 3, 7, 5.
    for (size_t i = v.size() - 1; i > 0; --i) v[i] -= v[i - 1];
    return v;
  }
  for (auto& x : v) {
    // The random shift makes 8, 16, 32 or 64 bits with equal chance. The right shift below then
    // stays within 0 to 56, never the undefined 64, and keeps the top bits of the draw.
    const unsigned bits = mix == kOneByte ? 8 : 8 << (rng() % 4);
    x = rng() >> (64 - bits);
  }
  return v;
}

template <bool kDelta>
void BM_SvbDecode(benchmark::State& state) {
  const std::vector<uint64_t> values = make_values(static_cast<Mix>(state.range(0)));
  std::string control, data;
  svb_encode(values, &control, &data);
  std::vector<uint64_t> out(values.size());
  for (auto _ : state) {
    const auto used = kDelta ? svb_decode_delta(control, data, values.size(), 0, out.data())
                             : svb_decode(control, data, values.size(), out.data());
    benchmark::DoNotOptimize(used);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
  // Bytes are those of the encoded streams, not the eight per value written out, so mixes that
  // pack differently show different byte rates at equal item rates.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (control.size() + data.size())));
}
BENCHMARK(BM_SvbDecode<false>)->ArgName("mix")->Arg(kOneByte)->Arg(kAdjacencyDeltas)->Arg(kAllWidths);
BENCHMARK(BM_SvbDecode<true>)->ArgName("mix")->Arg(kOneByte)->Arg(kAdjacencyDeltas)->Arg(kAllWidths);

void BM_SvbEncode(benchmark::State& state) {
  const std::vector<uint64_t> values = make_values(static_cast<Mix>(state.range(0)));
  std::string control, data;
  for (auto _ : state) {
    control.clear();
    data.clear();
    svb_encode(values, &control, &data);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_SvbEncode)->ArgName("mix")->Arg(kAdjacencyDeltas);

// 100,000 nodes in 4 collections, a million edges of 5 types, one in ten
// with metadata; sources skewed towards low positions.
struct Graph {
  std::vector<TopoNode> nodes;
  std::vector<TopoEdge> edges;
};

const Graph& million_edge_graph() {
  // A function-local static, so the first caller pays for the million edges and later benchmarks
  // reuse them. Callers fetch it before their loops to keep that cost out of the timing.
  static const Graph graph = [] {
    Graph g;
    std::mt19937_64 rng(7);
    const size_t n = 100'000;
    for (size_t i = 0; i < n; ++i) {
      TopoNode node;
      node.slug = "users/" + std::to_string(i);
      node.id = seahash(node.slug);
      node.collection = "coll" + std::to_string(i % 4);
      node.payload_offset = i * 200;
      node.payload_len = 200;
      g.nodes.push_back(std::move(node));
    }
    // Ids are hashes, so sorting scatters the slugs: from here an index into g.nodes is a rank by
    // id, not the user number.
    std::sort(g.nodes.begin(), g.nodes.end(), [](const TopoNode& a, const TopoNode& b) { return a.id < b.id; });
    std::exponential_distribution<double> skew(8.0);
    for (size_t e = 0; e < 1'000'000; ++e) {
      // The draw has mean 1/8, so the average source is near position 12,500 of 100,000. It has no
      // upper bound; about 0.03 % of draws reach 1 or more, and the clamp puts those on the last
      // node instead of past the end.
      const auto from = std::min<size_t>(n - 1, static_cast<size_t>(skew(rng) * n));
      TopoEdge edge{g.nodes[from].id, g.nodes[rng() % n].id, "type" + std::to_string(e % 5), std::nullopt};
      // Multiples of ten are also multiples of five, so metadata lands on type0 edges only.
      if (e % 10 == 0) edge.meta = "{\"weight\":" + std::to_string(e % 97) + "}";
      g.edges.push_back(std::move(edge));
    }
    return g;
  }();
  return graph;
}

void BM_TopologyBuild(benchmark::State& state) {
  const Graph& g = million_edge_graph();
  for (auto _ : state) {
    Result<TopologyBlob> blob = build(g.nodes, g.edges);
    benchmark::DoNotOptimize(blob.ok());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g.edges.size()));
}
BENCHMARK(BM_TopologyBuild)->Unit(benchmark::kMillisecond);

// What a loader does: the view, then every key, record and outgoing list.
void BM_TopologyDecode(benchmark::State& state) {
  const Graph& g = million_edge_graph();
  const TopologyBlob blob = build(g.nodes, g.edges).value();
  size_t edges = 0;
  for (auto _ : state) {
    Result<TopologyView> view =
        TopologyView::from_slices(blob.nodes, blob.adj_fwd, blob.adj_rev, blob.idx, blob.slugs, blob.dict);
    if (!view.ok()) {
      state.SkipWithError(view.error().message.c_str());
      break;
    }
    const uint64_t n = view->node_count();
    // Made anew in each pass, so growing the list is part of the measured time; BM_TopologyEdgesOf
    // keeps one list across passes.
    std::vector<EdgeRec> out;
    edges = 0;
    for (uint64_t i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(slug_in(blob.slugs, n, i).ok());
      benchmark::DoNotOptimize(view->node_record(i));
      if (!TopologyView::edges_of(blob.adj_fwd, i, n, &out).ok()) state.SkipWithError("damaged");
      edges += out.size();
    }
    benchmark::DoNotOptimize(edges);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * edges));
}
BENCHMARK(BM_TopologyDecode)->Unit(benchmark::kMillisecond);

// Decoding the outgoing lists alone.
void BM_TopologyEdgesOf(benchmark::State& state) {
  const Graph& g = million_edge_graph();
  const TopologyBlob blob = build(g.nodes, g.edges).value();
  const uint64_t n = g.nodes.size();
  std::vector<EdgeRec> out;
  size_t edges = 0;
  for (auto _ : state) {
    edges = 0;
    for (uint64_t i = 0; i < n; ++i) {
      // Called on the class with the raw slice, so no view is built and the cost of from_slices
      // stays out of this figure.
      if (!TopologyView::edges_of(blob.adj_fwd, i, n, &out).ok()) state.SkipWithError("damaged");
      edges += out.size();
    }
    benchmark::DoNotOptimize(edges);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * edges));
}
BENCHMARK(BM_TopologyEdgesOf)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkora::storage
