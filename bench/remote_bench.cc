// Payload reads from a remote payloads.bin through the block cache, next to
// the same reads from the local file: warm from memory, warm from block
// files, and uncached (one ranged GET per read over a kept-alive
// connection).
//
// The object store, the object and its local copy come from the
// environment (VELKORA_BENCH_S3_ENDPOINT, VELKORA_BENCH_S3_URL,
// VELKORA_BENCH_LOCAL, VELKORA_BENCH_RECORDS, VELKORA_BENCH_RECORD_SIZE);
// bench_remote.py starts a loopback server, lays the file out and runs this
// program.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "engine/block_cache.h"
#include "engine/remote.h"
#include "engine/remote_payloads.h"
#include "storage/payload_store.h"

namespace velkora::engine {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

struct Setup {
  uint64_t records = std::stoull(env("VELKORA_BENCH_RECORDS"));
  uint32_t record_size = static_cast<uint32_t>(std::stoul(env("VELKORA_BENCH_RECORD_SIZE")));
  std::string local = env("VELKORA_BENCH_LOCAL");
  std::unique_ptr<RemoteSync> sync;
  Manifest manifest;

  Setup() {
    S3Credentials c = S3Credentials::make("bench", "bench", "us-east-1").with_endpoint(env("VELKORA_BENCH_S3_ENDPOINT"));
    c.allow_http = true;
    auto r = RemoteSync::from_url(env("VELKORA_BENCH_S3_URL"), c);
    if (!r.ok()) std::abort();
    sync = std::make_unique<RemoteSync>(std::move(r).value());
    auto m = sync->get_manifest();
    if (!m.ok() || !m->has_value()) std::abort();
    manifest = std::move(**m);
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void read_random(benchmark::State& state, const storage::PayloadStore& store) {
  const Setup& s = setup();
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    const uint64_t i = rng() % s.records;
    auto got = store.get_raw(i * s.record_size, s.record_size);
    if (!got) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got);
  }
}

void warm(const storage::PayloadStore& store) {
  const Setup& s = setup();
  for (uint64_t i = 0; i < s.records; ++i) (void)store.get_raw_at(i * s.record_size, s.record_size);
}

void BM_LocalFile(benchmark::State& state) {
  const Setup& s = setup();
  auto store = storage::PayloadStore::open_existing(s.local, s.records * s.record_size);
  if (!store.ok()) std::abort();
  read_random(state, *store);
}
BENCHMARK(BM_LocalFile);

void BM_RemoteWarmMemory(benchmark::State& state) {
  Setup& s = setup();
  auto store = open_remote_payloads(*s.sync, s.manifest, 1ull << 30, std::nullopt);
  if (!store.ok()) std::abort();
  warm(*store);
  read_random(state, *store);
}
BENCHMARK(BM_RemoteWarmMemory);

void BM_RemoteWarmDisk(benchmark::State& state) {
  Setup& s = setup();
  const std::string dir = s.local + ".cache";
  std::filesystem::remove_all(dir);
  auto cache = BlockCache::create(s.sync->store(), s.sync->prefix(), *s.manifest.find("payloads.bin"),
                                  s.manifest.created_unix, 1ull << 30);
  if (!cache.ok() || !(*cache)->with_cache_dir(dir).ok()) std::abort();
  (*cache)->set_ram_budget(0);  // every block but the newest is read from its file
  storage::PayloadStore store = storage::PayloadStore::remote(std::move(cache).value());
  warm(store);
  read_random(state, store);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RemoteWarmDisk);

void BM_RemoteUncached(benchmark::State& state) {
  Setup& s = setup();
  auto store = open_remote_payloads(*s.sync, s.manifest, 0, std::nullopt);
  if (!store.ok()) std::abort();
  read_random(state, *store);
}
BENCHMARK(BM_RemoteUncached)->Iterations(300);

}  // namespace
}  // namespace velkora::engine
