// What the binary document form buys: encoding, decoding and single-field
// extraction against parsing the same document as JSON text. Every
// benchmark reports throughput in bytes of the document's JSON text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "storage/field_table.h"
#include "storage/vlbin.h"
#include "storage/vlbin_field.h"
#include "util/json.h"

namespace velkora::storage::vlbin {
namespace {

// A typical node payload, with its system fields.
std::string small_doc() {
  return R"({"_collection":"users","_created_unix":1718000000123,"_id":"users/ada",)"
         R"("_key":"ada","_updated_unix":1718000000456,"active":true,"age":36,"city":"London",)"
         R"("email":"ada@example.com","name":"Ada Lovelace","score":97.25,)"
         R"("tags":["math","engines","poetry"]})";
}

// A larger payload: nested objects, arrays of records, long text.
std::string large_doc() {
  std::string s = R"({"_collection":"articles","_id":"articles/42","_key":"42",)"
                  R"("_created_unix":1718000000123,"_updated_unix":1718000000456,)"
                  R"("title":"On the analytical engine","body":")";
  for (int i = 0; i < 40; ++i) {
    s += "The engine weaves algebraic patterns as the loom weaves flowers and leaves. ";
  }
  s += R"(","authors":[)";
  for (int i = 0; i < 20; ++i) {
    if (i) s += ',';
    s += R"({"name":"author )" + std::to_string(i) + R"(","h_index":)" + std::to_string(i * 3) +
         R"(,"affiliation":{"org":"Society","country":"UK"},"weight":)" + std::to_string(0.05 * i) + "}";
  }
  s += R"(],"metrics":{"views":123456,"likes":789,"ratio":0.0639,"history":[)";
  for (int i = 0; i < 50; ++i) s += (i ? "," : "") + std::to_string(i * 37 % 1000);
  s += R"(]},"published":true,"zz_last":"end"})";
  return s;
}

// A row of bench_load.py as a directory stores it: short strings, numbers
// written as floats, a nine-digit fraction.
std::string row_doc() {
  return R"({"_collection":"items","_created_unix":1797438261974,"_id":"items/k123456","_key":"k123456",)"
         R"("_updated_unix":1797438261974,"flag":0.0,"n":91.0,"score":0.989220604,"title":"title 123456 lorem ipsum"})";
}

const std::string& doc_text(int which) {
  static const std::string docs[] = {small_doc(), large_doc(), row_doc()};
  return docs[which];
}

struct Fixture {
  std::string text;
  json::Value value;
  FieldTable table;
  std::string record;

  explicit Fixture(int which) : text(doc_text(which)), value(json::Value::parse(text)) {
    record = encode(value, &table, false);
  }
};

void set_throughput(benchmark::State& state, const Fixture& f) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
  state.counters["text_bytes"] = static_cast<double>(f.text.size());
  state.counters["record_bytes"] = static_cast<double>(f.record.size());
}

void BM_BinaryEncode(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string rec = encode(f.value, &f.table, false);
    benchmark::DoNotOptimize(rec);
  }
  set_throughput(state, f);
}

void BM_BinaryDecode(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = decode_record(f.record, f.table);
    benchmark::DoNotOptimize(v);
  }
  set_throughput(state, f);
}

// One top-level field: the first key in order, one in the middle, the last.
void BM_BinaryGetField(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const auto& obj = f.value.get_ref<const json::Value::object_t&>();
  auto it = obj.begin();
  if (state.range(1) == 1) std::advance(it, obj.size() / 2);
  if (state.range(1) == 2) it = std::prev(obj.end());
  const std::string name = it->first;
  state.SetLabel(name);
  for (auto _ : state) {
    auto v = get_field(f.record, name, f.table);
    benchmark::DoNotOptimize(v);
  }
  set_throughput(state, f);
}

void BM_JsonParseNlohmann(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = json::Value::parse(f.text);
    benchmark::DoNotOptimize(v);
  }
  set_throughput(state, f);
}

void BM_JsonParseOurs(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = json::parse(f.text);
    benchmark::DoNotOptimize(v);
  }
  set_throughput(state, f);
}

// The payload store's get_raw of a binary record: decode, then print.
void BM_BinaryDecodeToText(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = decode_record(f.record, f.table);
    std::string out;
    json::write(*v, &out);
    benchmark::DoNotOptimize(out);
  }
  set_throughput(state, f);
}

// Compaction's transcoding of a stored JSON text with the field table only
// read.
void BM_TextEncodeKnown(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    const bool ok = encode_text_known(f.text, f.table, "k123456", &out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
  set_throughput(state, f);
}

// Arg 0: 0 small document, 1 large document (2 a bench_load row where
// given).
BENCHMARK(BM_BinaryEncode)->Arg(0)->Arg(1);
BENCHMARK(BM_BinaryDecode)->Arg(0)->Arg(1);
BENCHMARK(BM_BinaryDecodeToText)->Arg(0)->Arg(1);
BENCHMARK(BM_BinaryGetField)->ArgsProduct({{0, 1}, {0, 1, 2}});
BENCHMARK(BM_JsonParseNlohmann)->Arg(0)->Arg(1);
BENCHMARK(BM_JsonParseOurs)->Arg(0)->Arg(1);
BENCHMARK(BM_TextEncodeKnown)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace velkora::storage::vlbin
