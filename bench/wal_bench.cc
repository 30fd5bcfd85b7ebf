// Log append and replay throughput, binary (arg 1) and JSON (arg 0) form.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/wal_file.h"

namespace velkora::storage::wal {
namespace {

namespace fs = std::filesystem;

// Measures writing a log entry by entry, writing it in batches, and reading it back. Each
// benchmark call makes its entries first and gets a directory of its own from TempLog, so it
// starts with no earlier log and leaves nothing behind. WalWriter fills the file in the form the
// argument picks; replay writes the log once, then opens a new reader per iteration and hands each
// entry to a callback.
class TempLog {
 public:
  TempLog() {
    std::string tmpl = (fs::temp_directory_path() / "wal_bench.XXXXXX").string();
    // mkdtemp overwrites the six X's in place, hence the writable local string.
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~TempLog() { fs::remove_all(dir_); }
  fs::path path() const { return dir_ / "wal.log"; }

 private:
  fs::path dir_;
};

// A mix shaped like a document workload: mostly puts of ~200-byte objects.
std::vector<WalEntry> workload(size_t n) {
  std::vector<WalEntry> v;
  v.reserve(n);
  const std::string payload =
      R"({"name":"Ada Lovelace","email":"ada@example.com","age":36,"tags":["math","engines"],)"
      R"("bio":"Wrote the first published algorithm for a machine.\nAnalyst, \"enchantress\" of numbers."})";
  for (size_t i = 0; i < n; ++i) {
    const std::string key = "users/" + std::to_string(i);
    // Of every ten entries one is a vector, one a link and eight are puts; entry 21, for example,
    // links users/21 to users/10.
    switch (i % 10) {
      case 0:
        v.push_back(WalEntry::PutVector{key, "emb", std::vector<float>(64, 0.123f * static_cast<float>(i % 7))});
        break;
      case 1:
        v.push_back(WalEntry::Link{key, "users/" + std::to_string(i / 2), "follows"});
        break;
      default:
        v.push_back(WalEntry::Put{key, payload});
    }
  }
  return v;
}

void BM_Append(benchmark::State& state) {
  const bool binary = state.range(0) != 0;
  const auto entries = workload(4096);
  // Declared before the writer, so it is destroyed after it: the directory goes only once the
  // writer is gone.
  TempLog log;
  auto w = WalWriter::open_with_format(log.path(), binary);
  if (!w.ok()) return state.SkipWithError(w.error().message.c_str());
  size_t i = 0;
  for (auto _ : state) {
    if (!w->append(entries[i++ % entries.size()]).ok()) return state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // The file grows over the whole loop, so its final size is already the total and is not
  // multiplied by the iterations, as BM_Replay must do.
  state.SetBytesProcessed(static_cast<int64_t>(fs::file_size(log.path())));
}
BENCHMARK(BM_Append)->Arg(1)->Arg(0);

void BM_AppendBatch(benchmark::State& state) {
  const bool binary = state.range(0) != 0;
  const auto entries = workload(256);
  TempLog log;
  auto w = WalWriter::open_with_format(log.path(), binary);
  if (!w.ok()) return state.SkipWithError(w.error().message.c_str());
  for (auto _ : state) {
    if (!w->append_batch(entries).ok()) return state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries.size()));
  state.SetBytesProcessed(static_cast<int64_t>(fs::file_size(log.path())));
}
BENCHMARK(BM_AppendBatch)->Arg(1)->Arg(0);

void BM_Replay(benchmark::State& state) {
  const bool binary = state.range(0) != 0;
  const auto entries = workload(100000);
  TempLog log;
  {
    // The inner scope destroys the writer before the first reader opens the file.
    auto w = WalWriter::open_with_format(log.path(), binary);
    if (!w.ok() || !w->append_batch(entries).ok()) return state.SkipWithError("cannot write the log");
  }
  size_t applied = 0;
  for (auto _ : state) {
    auto reader = WalReader::open(log.path());
    if (!reader.ok()) return state.SkipWithError(reader.error().message.c_str());
    ReplayContext ctx;
    // The count runs on across iterations, so it is reported below without multiplying.
    ctx.apply = [&](WalEntry&& e) { benchmark::DoNotOptimize(e); ++applied; };
    ReplayResult res = std::move(reader).value().replay_all(ctx);
    if (res.corrupted) return state.SkipWithError("corrupted");
  }
  state.SetItemsProcessed(static_cast<int64_t>(applied));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(log.path())));
}
BENCHMARK(BM_Replay)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkora::storage::wal
