// Spatial queries over 1,000,000 in-memory points spread over the globe:
// ST_DWITHIN through the spatial grid at 10 and 100 km, and the grid's own
// candidate search without the SQL layer. The query centres cycle through
// a fixed list; each query is parsed, run and collected per iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "geo/measures.h"
#include "geo/spatial_grid.h"
#include "query/result_set.h"

namespace velkora::core {
namespace {

// Times distance queries at two levels over the same data: as SQL text that is parsed, run and
// collected, and as a bare search of the grid for candidates. Both benchmarks get the points from
// db(), which loads them and builds the grid on its first call, ahead of the timed loop, and keeps
// them for later calls. Both cycle through the same centres in the same order.
constexpr int kPoints = 1'000'000;

const CoreDB& db() {
  static const CoreDB* d = [] {
    auto* out = new CoreDB;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> lon(-180, 180), lat(-90, 90);
    for (int i = 0; i < kPoints; ++i) {
      const std::string text = R"({"_collection":"pts","loc":{"type":"Point","coordinates":[)" +
                               std::to_string(lon(rng)) + "," + std::to_string(lat(rng)) + "]}}";
      if (!out->put("pts/" + std::to_string(i), text).ok()) std::abort();
    }
    // BM_GridCandidates dereferences spatial_grid directly, so the grid has to be built before
    // db() hands out the database.
    out->rebuild_spatial_grid();
    return out;
  }();
  return *d;
}

// The fixed seed yields the same 1,024 centres on each call, so the benchmarks can build the list
// separately.
std::vector<std::pair<double, double>> centres() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lon(-180, 180), lat(-80, 80);
  std::vector<std::pair<double, double>> out(1024);
  for (auto& c : out) c = {lon(rng), lat(rng)};
  return out;
}

void BM_StDWithinSql(benchmark::State& state) {
  const CoreDB& d = db();
  const auto cs = centres();
  std::vector<std::string> sqls;
  for (const auto& [x, y] : cs) {
    sqls.push_back("SELECT * FROM pts WHERE ST_DWITHIN(loc, POINT(" + std::to_string(x) + " " + std::to_string(y) +
                   "), " + std::to_string(state.range(0)) + ")");
  }
  size_t i = 0, rows = 0;
  for (auto _ : state) {
    auto set = d.query(sqls[i++ % sqls.size()]);
    rows += std::move(set).value().collect().size();
  }
  // Mean result size. Near the equator 1,000,000 points over 360 by 180 degrees make about 15.4
  // per square degree; a 100 km circle covers about 2.5 square degrees and so holds about 39.
  state.counters["rows/query"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StDWithinSql)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_GridCandidates(benchmark::State& state) {
  const geo::SpatialGrid& g = *db().spatial_grid;
  const auto cs = centres();
  size_t i = 0, n = 0;
  for (auto _ : state) {
    const auto& [x, y] = cs[i++ % cs.size()];
    // distance_search_boxes takes latitude first, the reverse of the POINT text, hence y before x.
    n += g.candidates_in_bboxes(geo::distance_search_boxes(y, x, static_cast<double>(state.range(0)))).size();
  }
  state.counters["cands/query"] = static_cast<double>(n) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GridCandidates)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkora::core
