// Term dictionary look-ups: exact and fuzzy (distance 1 and 2) through the
// term map, exact through a plain sorted list of the same terms. Terms and
// queries come from VELKORA_TERMS_FILE (one term a line) and
// VELKORA_QUERIES_FILE ("<distance> <query>" a line) when set, as
// bench/bench_search.py does; otherwise 100,000 generated terms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "search/levenshtein.h"
#include "search/search_index.h"
#include "search/term_map.h"

namespace velkora::search {
namespace {

struct Data {
  std::vector<std::string> terms;  // sorted, distinct
  std::vector<std::string> exact;  // present terms to look up
  std::vector<std::string> fuzzy;  // queries with typos
  std::string map;
};

std::vector<std::string> read_lines(const char* path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string generated_word(std::mt19937& rng) {
  static const char* kSyllables[] = {"ka", "to", "ri", "ne", "sa", "lu", "mo", "pe", "di", "an",
                                     "er", "in", "on", "st", "tr", "ch", "ou", "ex", "al", "ve"};
  std::string w;
  const int n = 2 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) w += kSyllables[rng() % 20];
  if (rng() % 3 == 0) w += "ing";
  return w;
}

Data load() {
  Data d;
  std::mt19937 rng(7);
  if (const char* tf = ::getenv("VELKORA_TERMS_FILE")) {
    d.terms = read_lines(tf);
  } else {
    std::set<std::string> distinct;
    while (distinct.size() < 100000) distinct.insert(generated_word(rng));
    d.terms.assign(distinct.begin(), distinct.end());
  }
  std::sort(d.terms.begin(), d.terms.end());
  d.terms.erase(std::unique(d.terms.begin(), d.terms.end()), d.terms.end());
  if (const char* qf = ::getenv("VELKORA_QUERIES_FILE")) {
    for (const std::string& line : read_lines(qf)) d.fuzzy.push_back(line.substr(2));
  } else {
    for (int i = 0; i < 1000; ++i) {
      std::string q = d.terms[rng() % d.terms.size()];
      q[rng() % q.size()] = 'z';
      d.fuzzy.push_back(q);
    }
  }
  for (int i = 0; i < 1000; ++i) d.exact.push_back(d.terms[rng() % d.terms.size()]);
  TermMapBuilder b;
  for (size_t i = 0; i < d.terms.size(); ++i) (void)b.insert(d.terms[i], i * 40);
  d.map = b.finish();
  return d;
}

const Data& data() {
  static const Data d = load();
  return d;
}

void set_sizes(benchmark::State& state) {
  const Data& d = data();
  size_t list_bytes = 0;
  for (const std::string& t : d.terms) list_bytes += t.size() + 4;  // text and a u32 offset
  state.counters["terms"] = static_cast<double>(d.terms.size());
  state.counters["map_bytes"] = static_cast<double>(d.map.size());
  state.counters["list_bytes"] = static_cast<double>(list_bytes);
}

void BM_MapExact(benchmark::State& state) {
  const Data& d = data();
  auto map = TermMap::open(d.map);
  size_t i = 0, found = 0;
  for (auto _ : state) {
    found += map->get(d.exact[i++ % d.exact.size()]).has_value();
  }
  benchmark::DoNotOptimize(found);
  set_sizes(state);
}
BENCHMARK(BM_MapExact);

void BM_SortedListExact(benchmark::State& state) {
  const Data& d = data();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const std::string& q = d.exact[i++ % d.exact.size()];
    found += std::binary_search(d.terms.begin(), d.terms.end(), q);
  }
  benchmark::DoNotOptimize(found);
  set_sizes(state);
}
BENCHMARK(BM_SortedListExact);

// One fuzzy look-up: the automaton for the query, then the stream.
void BM_MapFuzzy(benchmark::State& state) {
  const Data& d = data();
  const auto distance = static_cast<uint32_t>(state.range(0));
  auto map = TermMap::open(d.map);
  size_t i = 0, found = 0;
  for (auto _ : state) {
    auto aut = LevenshteinAutomaton::build(d.fuzzy[i++ % d.fuzzy.size()], distance);
    (void)map->stream_fuzzy(*aut, [&](std::string_view, uint64_t) { ++found; });
  }
  benchmark::DoNotOptimize(found);
  // Matches over one pass of all queries, to compare with the peer.
  size_t all = 0;
  for (const std::string& q : d.fuzzy) {
    auto aut = LevenshteinAutomaton::build(q, distance);
    (void)map->stream_fuzzy(*aut, [&](std::string_view, uint64_t) { ++all; });
  }
  state.counters["matches_per_query"] = static_cast<double>(all) / static_cast<double>(d.fuzzy.size());
}
BENCHMARK(BM_MapFuzzy)->Arg(1)->Arg(2);

// The automaton alone, the fixed part of a fuzzy look-up.
void BM_AutomatonBuild(benchmark::State& state) {
  const Data& d = data();
  const auto distance = static_cast<uint32_t>(state.range(0));
  size_t i = 0, states = 0;
  for (auto _ : state) states += LevenshteinAutomaton::build(d.fuzzy[i++ % d.fuzzy.size()], distance)->state_count();
  benchmark::DoNotOptimize(states);
}
BENCHMARK(BM_AutomatonBuild)->Arg(1)->Arg(2);

// Building the map from the sorted terms.
void BM_MapBuild(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    TermMapBuilder b;
    for (size_t i = 0; i < d.terms.size(); ++i) (void)b.insert(d.terms[i], i * 40);
    benchmark::DoNotOptimize(b.finish());
  }
  state.counters["terms_per_s"] =
      benchmark::Counter(static_cast<double>(d.terms.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MapBuild)->Unit(benchmark::kMillisecond);

// A whole index: 20,000 documents of two fields, 12 and 40 words drawn
// from the terms.
void BM_IndexBuild(benchmark::State& state) {
  const Data& d = data();
  std::mt19937 rng(3);
  std::vector<SearchDoc> docs(20000);
  for (size_t i = 0; i < docs.size(); ++i) {
    for (int words : {12, 40}) {
      std::string text;
      for (int w = 0; w < words; ++w) text += d.terms[rng() % d.terms.size()] + " ";
      docs[i].texts.push_back(std::move(text));
    }
    docs[i].node_id = i;
  }
  for (auto _ : state) benchmark::DoNotOptimize(SearchIndex::build({"title", "body"}, docs));
}
BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkora::search
