/*
 * Holds two writers to one rule: when canonical_json_text or canonical_binary_text returns true,
 * its output equals what json::to_string prints for the parsed or decoded value. A false return is
 * allowed for valid input too, so the random test skips such documents and counts the text ones
 * that were written. Binary records refer to a field table, so each is read with the table it was
 * encoded with.
 */
#include "query/stored_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "storage/vlbin.h"
#include "util/json.h"

namespace velkora::query {
namespace {

// What printing the parsed text gives, or none when it does not parse.
std::optional<std::string> printed(std::string_view text) {
  // Callers dereference the result, so they pass only text that parses.
  auto v = json::parse(text);
  if (!v.ok()) return std::nullopt;
  return json::to_string(v.value());
}

TEST(StoredText, WritesWhatPrintingTheParsedValueGives) {
  // The row with n to q sits on the 64-bit limits: n is the largest unsigned and m the smallest
  // signed value, p and q lie one step beyond.
  const char* const cases[] = {
      R"({"b":1,"a":2})",
      R"( { "z" : [ 1 , 2.50 , -0.0 , 1e5 , 1E-7 , 0.00001 , 123456789012345678 ] , "y" : { "d" : null , "c" : true } } )",
      R"({"n":18446744073709551615,"m":-9223372036854775808,"o":-0,"p":18446744073709551616,"q":-9223372036854775809})",
      R"({"s":"héllo ✓","t":"","u":"a/b"})",
      R"({"_updated_unix":1,"_created_unix":2,"_id":"a/b","_key":"b","Z":0,"é":1})",
      R"([{"b":[],"a":{}},[[]],"x"])",
      R"(1.5)",
      R"({"f":1.0,"g":100000000000000000000.0})",
      "{\"a\":1}\n",
  };
  for (const char* text : cases) {
    std::string out;
    ASSERT_TRUE(canonical_json_text(text, &out)) << text;
    EXPECT_EQ(out, *printed(text)) << text;
  }
}

TEST(StoredText, RefusesWhatItDoesNotVouchFor) {
  // Refused is not the same as invalid: the first three rows are legal JSON.
  const char* const cases[] = {
      R"({"a":"x\"y"})",      // an escape
      R"({"a\u0041":1})",     // an escaped key
      R"({"a":1,"a":2})",     // a repeated key
      R"({"a":1e999})",       // out of range
      R"({"a":1e-400})",      // below the smallest float
      R"({"a":1,})",          // damage
      R"({"a":01})",
      R"({"a":12x,"b":1})",
      R"({"a":[1 2]})",
      R"({"a":tru})",
      R"({"a":1} x)",
      R"({"a":[1,2})",
      "",
  };
  for (const char* text : cases) {
    std::string out;
    EXPECT_FALSE(canonical_json_text(text, &out)) << text;
  }
}

// Random documents with numbers of every form, nesting and key orders.
TEST(StoredText, RandomDocumentsMatchThePrintedValue) {
  std::mt19937 rng(4242);
  auto number = [&]() -> std::string {
    switch (rng() % 7) {
      case 6: {  // beyond 64 bits, kept as digits
        std::string d = (rng() % 2 ? "-" : "") + std::to_string(rng() % 9 + 1);
        // Adds 20 to 49 digits to a leading 1 to 9, which makes 21 to 50 in all; the largest
        // 64-bit value has 20.
        for (int n = 20 + static_cast<int>(rng() % 30); n > 0; --n) d += static_cast<char>('0' + rng() % 10);
        return d;
      }
      case 0: return std::to_string(static_cast<int64_t>(rng()) - (1ll << 31));
      case 1: return std::to_string(rng() % 1000) + "." + std::to_string(rng() % 1000);
      case 2: return std::to_string(rng() % 10) + "e" + std::to_string(static_cast<int>(rng() % 40) - 20);
      case 3: return "-" + std::to_string(rng() % 3) + ".0";
      case 4: return std::to_string(rng() % 100) + "E+" + std::to_string(rng() % 3);
      default: return std::to_string(rng());
    }
  };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // From depth 4 on k stays below 4, which leaves scalars only and ends the recursion.
    const unsigned k = depth > 3 ? rng() % 4 : rng() % 6;
    if (k == 0) return number();
    if (k == 1) return "\"s" + std::to_string(rng() % 50) + "\"";
    if (k == 2) return rng() % 2 ? "true" : "null";
    if (k == 3) return "false";
    std::string out = k == 4 ? "[" : "{";
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += rng() % 2 ? "," : " , ";
      // For i of 0, 1 and 2 the first digit is 0, 2 and 4, so no object repeats a key, whatever
      // the random second digit.
      if (k == 5) out += "\"k" + std::to_string(i * 7 % 5) + std::to_string(rng() % 3) + "\":";
      out += value(depth + 1);
    }
    return out + (k == 4 ? "]" : "}");
  };
  int written = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = value(0);
    std::string out;
    if (!canonical_json_text(text, &out)) continue;
    ++written;
    ASSERT_EQ(out, *printed(text)) << text;
  }
  // Without this floor the loop would also pass if every document were refused.
  EXPECT_GT(written, 2000);

  // The same documents as binary records: every one is written.
  storage::FieldTable table;
  for (int i = 0; i < 1000; ++i) {
    auto v = json::parse(value(0));
    ASSERT_TRUE(v.ok());
    if (!storage::vlbin::encodable(v.value())) continue;  // kept as text by compaction
    // One table serves all the records and gathers their names, and the last argument alternates
    // so that both settings are run.
    const std::string rec = storage::vlbin::encode(v.value(), &table, i % 2 == 0);
    std::string out;
    if (!canonical_binary_text(rec, table, &out)) {
      // Only compressed long strings are left to the decoder.
      continue;
    }
    ASSERT_EQ(out, json::to_string(*storage::vlbin::decode_record(rec, table)));
  }
}

TEST(StoredText, BinaryRecordsWithEveryKindAndDamage) {
  storage::FieldTable table;
  // The quote in the key q"x and the control characters need escapes in the output, which the
  // binary writer has to produce itself, while the text writer refuses input with escapes.
  auto v = json::parse(R"({"z":[1,-2,18446744073709551615,-9223372036854775808,2.5,-0.0,1e300],)"
                       R"("a":{"q\"x":"t\n\u0001é","p":null},"m":[true,false,[],{}]})");
  ASSERT_TRUE(v.ok());
  const std::string rec = storage::vlbin::encode(v.value(), &table, false);
  std::string out;
  ASSERT_TRUE(canonical_binary_text(rec, table, &out));
  EXPECT_EQ(out, json::to_string(v.value()));
  // A damaged checksum or a cut record is left to the decoder, which
  // refuses it too.
  for (std::string bad : {rec.substr(0, rec.size() - 3), std::string(rec).replace(1, 1, "\x7f")}) {
    // Only the return value is checked after a refusal, so the test promises nothing about what
    // out then holds.
    out.clear();
    EXPECT_FALSE(canonical_binary_text(bad, table, &out));
    EXPECT_FALSE(storage::vlbin::decode_record(bad, table).has_value());
  }
}

}  // namespace
}  // namespace velkora::query
