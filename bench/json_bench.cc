// The JSON reader, validator and writer against nlohmann's parser.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "util/json.h"

namespace {

using velkora::json::Value;

// An array of `n` document-like objects.
std::string make_docs(int n) {
  std::mt19937_64 rng(42);
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += R"({"id":)" + std::to_string(rng() % 1000000) + R"(,"name":"user )" + std::to_string(i) +
           R"( caf\u00e9 na\u00efve","email":"user)" + std::to_string(i) +
           R"(@example.com","score":)" + std::to_string((rng() % 100000) / 7.0) +
           R"(,"active":true,"tags":["alpha","beta","gamma"],"loc":{"lat":52.52,"lon":13.405},)"
           R"("bio":"Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.",)"
           R"("vec":[0.12,-0.5,0.333,1e-7,42.0],"parent":null})";
  }
  // With n of 0 the loop adds nothing and the result is the valid empty array [].
  return out + "]";
}

const std::string& docs() {
  static const std::string s = make_docs(1000);
  return s;
}

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = velkora::json::parse(docs());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * docs().size());
}
BENCHMARK(BM_Parse);

void BM_ParseNlohmann(benchmark::State& state) {
  for (auto _ : state) {
    auto v = Value::parse(docs());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * docs().size());
}
BENCHMARK(BM_ParseNlohmann);

void BM_Validate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velkora::json::validate(docs()));
  state.SetBytesProcessed(state.iterations() * docs().size());
}
BENCHMARK(BM_Validate);

void BM_Write(benchmark::State& state) {
  // Parsed once ahead of the loop, so only the writing is timed.
  Value v = *velkora::json::parse(docs());
  std::string out;
  for (auto _ : state) {
    // The string is reused and write appends to it; without the clear, the output would grow with
    // each iteration and spoil the byte rate below.
    out.clear();
    velkora::json::write(v, &out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the bytes written, which may differ from the size of the source text; each iteration
  // writes the same value, so the last size stands for them all.
  state.SetBytesProcessed(state.iterations() * out.size());
}
BENCHMARK(BM_Write);

// Each iteration creates its own string, so allocation is part of the time here, unlike in
// BM_Write.
void BM_WriteNlohmann(benchmark::State& state) {
  Value v = *velkora::json::parse(docs());
  for (auto _ : state) {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteNlohmann);

void BM_WriteF64(benchmark::State& state) {
  std::mt19937_64 rng(1);
  double vals[256];
  // Dividing by the prime 997 leaves an endless fraction unless the draw is a multiple of it, so
  // nearly all values need many digits. They range from 0 to about 10030.09.
  for (double& d : vals) d = static_cast<double>(rng() % 10000000) / 997.0;
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double d : vals) velkora::json::write_f64(d, &out);
    benchmark::DoNotOptimize(out.data());
  }
  // One iteration writes the whole array, so the rate is per number.
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_WriteF64);

}  // namespace
