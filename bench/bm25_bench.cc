// BM25 over a corpus file: loading with and without a declared BM25 index,
// a whole-index build, a single put under per-node upkeep and under a full
// rebuild, and top-10 queries through SQL and through the index alone.
//
// The corpus (one document text per line) and the queries (one per line)
// come from VELKORA_BM25_CORPUS and VELKORA_BM25_QUERIES; bench_bm25.py
// writes them and runs this program next to SQLite FTS5 and tantivy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bm25/index.h"
#include "core/core_db.h"
#include "query/result_set.h"

namespace velkora::core {
namespace {

std::vector<std::string> read_lines(const char* env) {
  const char* path = std::getenv(env);
  std::vector<std::string> out;
  if (path == nullptr) return out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

const std::vector<std::string>& corpus() {
  static const auto* c = new std::vector<std::string>(read_lines("VELKORA_BM25_CORPUS"));
  return *c;
}

const std::vector<std::string>& queries() {
  static const auto* q = new std::vector<std::string>(read_lines("VELKORA_BM25_QUERIES"));
  return *q;
}

std::string doc_json(const std::string& body) {
  json::Value v = json::Value::object();
  v["_collection"] = "docs";
  v["body"] = body;
  return json::to_string(v);
}

void declare(CoreDB& db) {
  sql::TableSchema& schema = db.schemas["docs"];
  schema.collection = "docs";
  schema.indexes.bm25.push_back("body");
  db.build_bm25_index("body");
}

void load(CoreDB& db) {
  const auto& docs = corpus();
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!db.put("docs/d" + std::to_string(i), doc_json(docs[i])).ok()) std::abort();
  }
}

// The loaded database with its index, shared by the query and put benchmarks.
CoreDB& indexed_db() {
  static CoreDB* d = [] {
    auto* out = new CoreDB;
    declare(*out);
    load(*out);
    return out;
  }();
  return *d;
}

bool have_corpus(benchmark::State& state) {
  if (!corpus().empty() && !queries().empty()) return true;
  state.SkipWithError("set VELKORA_BM25_CORPUS and VELKORA_BM25_QUERIES");
  return false;
}

void BM_LoadNoIndex(benchmark::State& state) {
  if (!have_corpus(state)) return;
  for (auto _ : state) {
    CoreDB db;
    load(db);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus().size()));
}

void BM_LoadWithIndex(benchmark::State& state) {
  if (!have_corpus(state)) return;
  for (auto _ : state) {
    CoreDB db;
    declare(db);
    load(db);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus().size()));
}

void BM_BuildIndex(benchmark::State& state) {
  if (!have_corpus(state)) return;
  CoreDB& db = indexed_db();
  for (auto _ : state) db.build_bm25_index("body");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus().size()));
}

// One overwrite of an indexed document: per-node upkeep (arg 0) or the
// whole-field rebuild that upkeep replaces (arg 1).
void BM_Put(benchmark::State& state) {
  if (!have_corpus(state)) return;
  CoreDB& db = indexed_db();
  const auto& docs = corpus();
  const bool rebuild = state.range(0) == 1;
  size_t i = 0;
  for (auto _ : state) {
    const size_t target = (i * 7919) % docs.size();
    if (!db.put("docs/d" + std::to_string(target), doc_json(docs[(target + 1) % docs.size()])).ok()) std::abort();
    if (rebuild) db.build_bm25_index("body");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QuerySql(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const CoreDB& db = indexed_db();
  std::vector<std::string> sql;
  for (const std::string& q : queries()) {
    sql.push_back("SELECT _key FROM docs WHERE BM25(body, '" + q + "') > 0 ORDER BY BM25(body, '" + q +
                  "') DESC LIMIT 10");
  }
  size_t i = 0;
  for (auto _ : state) {
    auto set = db.query(sql[i++ % sql.size()]);
    if (!set.ok()) {
      state.SkipWithError("query refused");
      return;
    }
    benchmark::DoNotOptimize(std::move(set).value().collect());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QueryIndex(benchmark::State& state) {
  if (!have_corpus(state)) return;
  const bm25::Bm25Index& index = *indexed_db().bm25_indexes.at("body");
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(index.search(queries()[i++ % queries().size()], 10));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LoadNoIndex)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadWithIndex)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildIndex)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Put)->Arg(0)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Put)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuerySql)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryIndex)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkora::core
