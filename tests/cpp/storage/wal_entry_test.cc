/*
 * Pins down the two payload encodings of a WAL entry, binary and JSON, by fixed examples, round
 * trips and refused input. The bool passed to encode_entry, encode_entry_to, decode_entry and
 * check_entry picks the form: true for binary, false for JSON. samples() feeds both round-trip
 * tests and the truncation test, while tables inside the other tests hold exact bytes, exact texts
 * and error messages. A change to a tag, a field order, a member name or a message wording shows
 * up here as a failed comparison. The tests share no mutable state and can run in any order.
 */
#include "storage/wal_entry.h"
#include "storage/wal_print.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace velkora::storage::wal {
namespace {

using E = WalEntry;

// Upper end of the range of now_ms. The JSON cases also try the next integer, 9223372036854775808,
// which must be refused.
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

// Builds a payload from raw byte values. The iterator range keeps zero bytes, which a plain C
// string literal would end at, and the braces reject constants above 255 at compile time.
std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// One entry of every kind, with the awkward values the forms must carry.
std::vector<WalEntry> samples() {
  // A new kind has to be added here by hand, or the round-trip and truncation tests pass without
  // covering it. Both puts and vectors with edge values are included, but no put with the
  // keep-place flag: cutting its last byte leaves a valid plain put, which the truncation test
  // would report as a failure.
  return {
      E::Put{"items/1", "{\"n\":1}"},
      E::Put{"q/\"\\", "{\"t\":\"a \\\"q\\\" \\\\ line\\nfeed\",\"u\":\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}"},
      E::Put{"ctl", std::string("\x01\x08\t\n\x0C\r\x1F/", 8)},
      E::Remove{"a/b"},
      E::Link{"a/1", "b/2", "knows"},
      E::LinkMeta{"a/1", "b/2", "knows", "{\"since\":2020}"},
      E::Unlink{"a/1", "b/2", "knows"},
      E::CreateTable{"users", "{\"collection\":\"users\",\"fields\":[]}"},
      E::PutVector{"docs/1", "emb", {0.1f, -2.5f, 0.0f, -0.0f, 1e-30f, 3.4e38f}},
      E::PutVector{"docs/2", "emb", {}},
      E::CreateIndex{"users", "btree", {"age", "name"}},
      E::CreateIndex{"users", "hash", {}},
      E::DropTable{"users"},
      E::DropIndex{"users", "gin", "bio"},
      E::AlterTable{"users", "{\"AddColumn\":{}}"},
      E::Update{"[{\"Collection\":\"users\"}]", "[[\"age\",3]]", -1},
      E::Update{"[]", "[]", kMaxI64},
      E::Update{"[]", "[]", std::numeric_limits<int64_t>::min()},
      E::RemoveVector{"docs/1", "emb"},
      E::TxnBegin{},
      E::TxnEnd{},
      E::Unknown{},
  };
}

// Layout shown by the cases: one tag byte, then the fields in order, with no padding. Texts and
// lists start with a 4-byte little-endian length or count, and now_ms takes 8 bytes, so -1 is
// eight 0xFF. Remove{"a/b"} is tag 1, length 3 as 03 00 00 00, then 61 2F 62. The float 1.0f is
// 0x3F800000, stored as 00 00 80 3F.
TEST(WalEntryBinary, ByteExamples) {
  struct Case {
    WalEntry entry;
    std::string expected;
  } cases[] = {
      {E::Remove{"a/b"}, bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x61, 0x2F, 0x62})},
      {E::TxnBegin{}, bytes({0x0B})},
      {E::TxnEnd{}, bytes({0x0C})},
      {E::Unknown{}, bytes({0xFF})},
      {E::Update{"", "", -1}, bytes({0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {E::CreateIndex{"t", "gin", {}}, bytes({0x07, 1, 0, 0, 0, 't', 3, 0, 0, 0, 'g', 'i', 'n', 0, 0, 0, 0})},
      {E::PutVector{"", "", {1.0f}}, bytes({0x06, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F})},
      {E::RemoveVector{"a/b", "e"}, bytes({0x0E, 3, 0, 0, 0, 'a', '/', 'b', 1, 0, 0, 0, 'e'})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(binary_encode(c.entry), c.expected) << ::testing::PrintToString(c.entry);
    // The checked encoder must give the same bytes as the direct one, so both routes are held to
    // the same expected value.
    auto enc = encode_entry(c.entry, true);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(*enc, c.expected);
  }
}

TEST(WalEntryBinary, RoundTripsEveryKind) {
  for (const WalEntry& e : samples()) {
    auto enc = encode_entry(e, true);
    ASSERT_TRUE(enc.ok());
    auto dec = decode_entry(*enc, true);
    ASSERT_TRUE(dec.ok()) << ::testing::PrintToString(e);
    EXPECT_EQ(*dec, e);
    // Bytes behind the last field are ignored.
    auto padded = binary_decode(*enc + std::string("\0junk", 5));
    // The padding begins with a zero byte on purpose. Right after a plain put, a byte of 1 would
    // be read as the keep-place flag and the entry would no longer compare equal. The explicit
    // length 5 keeps that leading zero in the string.
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(*padded, e);
  }
}

TEST(WalEntryBinary, EveryTruncationIsRefused) {
  // Lengths and counts come before their data, so a strict prefix always runs out of bytes
  // somewhere. Remove{"a/b"} takes 8 bytes; cut at 7, its length still says 3 but two bytes
  // follow. For one-byte entries such as TxnBegin the only cut is the empty payload, which is
  // refused too.
  for (const WalEntry& e : samples()) {
    const std::string enc = binary_encode(e);
    for (size_t n = 0; n < enc.size(); ++n) {
      auto dec = decode_entry(std::string_view(enc).substr(0, n), true);
      ASSERT_FALSE(dec.ok()) << ::testing::PrintToString(e) << " cut at " << n;
      EXPECT_EQ(dec.error().kind, ErrorKind::kInvalidData);
      EXPECT_EQ(dec.error().message, "bad binary WAL frame");
    }
  }
}

// Tags without a known kind decode to Unknown and their remaining bytes are not examined, whereas
// a known tag with bad contents is refused. C3 opens a two-byte UTF-8 sequence that 28 cannot
// continue, and ED A0 80 would be the surrogate U+D800. The count FF FF FF FF claims 4,294,967,295
// items while only four bytes follow it.
TEST(WalEntryBinary, DecodingCases) {
  struct Case {
    const char* name;
    std::string payload;
    std::optional<WalEntry> expected;  // none: refused
  } cases[] = {
      {"tag 15 is unknown", bytes({15, 1, 2, 3}), E::Unknown{}},
      {"tag 200 is unknown", bytes({200}), E::Unknown{}},
      {"tag 13 is update", binary_encode(E::Update{"s", "u", 7}), E::Update{"s", "u", 7}},
      {"invalid UTF-8 text", bytes({0x01, 2, 0, 0, 0, 0xC3, 0x28}), std::nullopt},
      {"surrogate in text", bytes({0x01, 3, 0, 0, 0, 0xED, 0xA0, 0x80}), std::nullopt},
      {"second text cut short", bytes({0x00, 1, 0, 0, 0, 'a', 5, 0, 0, 0, 'x', 'y'}), std::nullopt},
      // Counts larger than the bytes can bear fail without reserving for them.
      {"float count beyond bytes", bytes({0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}),
       std::nullopt},
      {"text count beyond bytes", bytes({0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}),
       std::nullopt},
      {"text length beyond bytes", bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = binary_decode(c.payload);
    // Asserted rather than expected, because the comparison below dereferences both optionals and
    // needs them to agree on holding a value.
    ASSERT_EQ(dec.has_value(), c.expected.has_value());
    if (dec) {
      EXPECT_EQ(*dec, *c.expected);
    }
  }
}

TEST(WalEntryBinary, NonFiniteComponentsKeepTheirBits) {
  // Two NaNs with different payload bits, both infinities and negative zero.
  const std::vector<uint32_t> bits = {0x7FC00001u, 0xFF800000u, 0x7F800000u, 0x80000000u, 0x7FBFFFFFu};
  E::PutVector v{"v/1", "emb", {}};
  for (uint32_t b : bits) v.data.push_back(std::bit_cast<float>(b));
  auto dec = binary_decode(binary_encode(v));
  ASSERT_TRUE(dec.has_value());
  const auto* got = dec->get_if<E::PutVector>();
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->data.size(), bits.size());
  // Bit patterns are compared because float equality would mislead here: a NaN never equals
  // itself, and -0.0 equals 0.0 even if the sign were lost.
  for (size_t i = 0; i < bits.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(got->data[i]), bits[i]);
}

// An entry over the frame limit is refused before it is produced, in both
// forms; one at the limit is accepted.
TEST(WalEntryLimits, PayloadOverFrameLimitIsRefused) {
  // Binary Put with an empty key: 1 + 4 + 4 + n bytes.
  std::string text(kMaxPayloadLen - 9, 'x');
  auto at_limit = encode_entry(E::Put{"", text}, true);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->size(), kMaxPayloadLen);
  // One more byte brings the payload to kMaxPayloadLen + 1, the smallest size that must fail.
  text.push_back('x');
  auto over = encode_entry(E::Put{"", text}, true);
  ASSERT_FALSE(over.ok());
  // Size is reported as kInvalidInput, unlike undecodable payloads and non-finite JSON floats,
  // which give kInvalidData.
  EXPECT_EQ(over.error().kind, ErrorKind::kInvalidInput);

  // JSON: {"op":"put","slug":"","payload":"..."} has 35 bytes around the text.
  text.resize(kMaxPayloadLen - 35);
  // The output starts non-empty to show that encoding appends: the 4 bytes of "keep" stay in
  // front, and they do not count towards the payload limit.
  std::string out = "keep";
  ASSERT_TRUE(encode_entry_to(E::Put{"", text}, false, &out).ok());
  EXPECT_EQ(out.size(), 4 + kMaxPayloadLen);
  // The text keeps its length, but the quote is written as a backslash and a quote, so the payload
  // is kMaxPayloadLen + 1. A limit check on the raw field lengths would let this through.
  text.back() = '"';  // escaping makes it one byte longer
  out = "keep";
  Status st = encode_entry_to(E::Put{"", text}, false, &out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(out, "keep");

  // Lists count too: 16,777,215 floats plus the head exceed the limit.
  E::PutVector big{"", "", std::vector<float>(kMaxPayloadLen / 4, 1.0f)};
  // The head is 13 bytes: the tag, two empty text lengths and the float count. Integer division
  // drops at most 3 bytes from the limit, so the total is over it by at least 10.
  EXPECT_EQ(encode_entry(big, true).error().kind, ErrorKind::kInvalidInput);
}

// A put that keeps its row's place carries one byte (binary) or member
// (JSON) more; a plain put is written as before, and readers that do not
// know the flag read the same put without it.
TEST(WalEntryPut, KeepPlaceIsCarriedOnlyWhenSet) {
  const WalEntry plain = E::Put{"k", "{}"};
  const WalEntry kept = E::Put{"k", "{}", true};
  const std::string plain_bin = binary_encode(plain);
  // The flag is a trailing byte, so the kept form is the plain form plus 01. Leaving it out for
  // plain puts keeps their bytes unchanged.
  EXPECT_EQ(binary_encode(kept), plain_bin + bytes({1}));
  EXPECT_EQ(*binary_decode(plain_bin + bytes({1})), kept);
  // Bytes after the flag are ignored, as they are after other last fields.
  EXPECT_EQ(*binary_decode(plain_bin + bytes({1, 7, 7})), kept);
  // Only the value 1 sets the flag; a different trailing byte counts as ignored padding and the
  // put reads as plain.
  EXPECT_EQ(*binary_decode(plain_bin + bytes({2})), plain);
  ASSERT_TRUE(check_entry(kept, true).ok());

  EXPECT_EQ(*encode_entry(plain, false), R"({"op":"put","slug":"k","payload":"{}"})");
  const std::string kept_json = *encode_entry(kept, false);
  EXPECT_EQ(kept_json, R"({"op":"put","slug":"k","payload":"{}","keep_place":true})");
  EXPECT_EQ(*decode_entry(kept_json, false), kept);
  EXPECT_EQ(*decode_entry(R"({"keep_place":true,"op":"put","payload":"{}","slug":"k"})", false), kept);
  EXPECT_EQ(*decode_entry(R"({"op":"put","slug":"k","payload":"{}","keep_place":false})", false), plain);
  // The JSON member must be a real boolean. The number 1 is refused, although the binary form uses
  // the byte 1 for the same flag.
  auto bad = decode_entry(R"({"op":"put","slug":"k","payload":"{}","keep_place":1})", false);
  ASSERT_FALSE(bad.ok());
  // Other kinds skip the member like any unknown one.
  EXPECT_EQ(*decode_entry(R"({"op":"remove","slug":"a","keep_place":true})", false), WalEntry(E::Remove{"a"}));
}

// ---- JSON form ----------------------------------------------------------------

TEST(WalEntryJson, ExactTexts) {
  struct Case {
    WalEntry entry;
    std::string expected;
  } cases[] = {
      {E::Put{"items/1", "{\"n\":1}"}, R"({"op":"put","slug":"items/1","payload":"{\"n\":1}"})"},
      {E::Remove{"a/b"}, R"({"op":"remove","slug":"a/b"})"},
      {E::LinkMeta{"a", "b", "t", "{}"}, R"({"op":"link_meta","from":"a","to":"b","edge_type":"t","meta":"{}"})"},
      {E::PutVector{"v", "f", {0.1f, -2.5f, 0.0f}}, R"({"op":"put_vector","slug":"v","field":"f","data":[0.1,-2.5,0.0]})"},
      {E::RemoveVector{"v", "f"}, R"({"op":"remove_vector","slug":"v","field":"f"})"},
      {E::CreateIndex{"c", "gin", {}}, R"({"op":"create_index","collection":"c","method":"gin","fields":[]})"},
      {E::CreateIndex{"c", "btree", {"a", "b"}},
       R"({"op":"create_index","collection":"c","method":"btree","fields":["a","b"]})"},
      {E::Update{"[]", "[]", -1}, R"({"op":"update","steps_json":"[]","updates_json":"[]","now_ms":-1})"},
      {E::Put{"k", std::string("\"\\\n\x01/\xC3\xA9", 7)}, "{\"op\":\"put\",\"slug\":\"k\",\"payload\":\"\\\"\\\\\\n\\u0001/\xC3\xA9\"}"},
      {E::TxnBegin{}, R"({"op":"txn_begin"})"},
      {E::TxnEnd{}, R"({"op":"txn_end"})"},
      {E::Unknown{}, R"({"op":"unknown"})"},
  };
  for (const auto& c : cases) {
    auto enc = encode_entry(c.entry, false);
    ASSERT_TRUE(enc.ok()) << enc.error().message;
    EXPECT_EQ(*enc, c.expected);
  }
}

TEST(WalEntryJson, RoundTripsEveryKind) {
  for (const WalEntry& e : samples()) {
    if (const auto* v = e.get_if<E::PutVector>()) {
      // -0.0 reads back as 0.0 from a JSON number; compare values.
      auto dec = decode_entry(*encode_entry(e, false), false);
      ASSERT_TRUE(dec.ok()) << dec.error().message;
      const auto* got = dec->get_if<E::PutVector>();
      ASSERT_NE(got, nullptr);
      // Vector equality compares floats by value, so the sample's -0.0 matches whichever zero sign
      // comes back.
      EXPECT_EQ(got->data, v->data);
      continue;
    }
    auto enc = encode_entry(e, false);
    ASSERT_TRUE(enc.ok());
    auto dec = decode_entry(*enc, false);
    ASSERT_TRUE(dec.ok()) << *enc << ": " << dec.error().message;
    EXPECT_EQ(*dec, e) << *enc;
  }
}

TEST(WalEntryJson, NonFiniteComponentsAreRefused) {
  // JSON has no number for NaN or infinity. The bad component comes second, after a valid 1.0f, so
  // a writer that had already appended the first part of the entry would be caught by the check
  // that the output is still "keep".
  for (float f : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity()}) {
    std::string out = "keep";
    Status st = encode_entry_to(E::PutVector{"v", "f", {1.0f, f}}, false, &out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::kInvalidData);
    EXPECT_EQ(out, "keep");
  }
}

TEST(WalEntryJson, DecodingCases) {
  struct Case {
    std::string text;
    std::optional<WalEntry> expected;
    // Empty for accepted texts, where it is not looked at.
    std::string error;  // start of the message when refused
  } cases[] = {
      {R"({"op":"remove","slug":"a/b"})", E::Remove{"a/b"}, ""},
      {R"({"slug":"a/b","op":"remove"})", E::Remove{"a/b"}, ""},
      {R"( {"x":[1,{"y":null}],"slug":"a/b","z":true,"op":"remove"} )" "\n\t\r", E::Remove{"a/b"}, ""},
      {R"({"op":"remove"})", std::nullopt, "missing field `slug`"},
      {R"({"op":"remove","slug":"a","slug":"b"})", std::nullopt, "duplicate field `slug`"},
      {R"({"slug":"a","slug":"b","op":"remove"})", std::nullopt, "duplicate field `slug`"},
      {R"({"op":"remove","slug":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"op":"frobnicate","slug":5,"op2":[]})", E::Unknown{}, ""},
      {R"({"slug":5,"op":"frobnicate"})", E::Unknown{}, ""},
      {R"({"op":5,"slug":"a"})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"op":"remove","slug":"a","op":"remove"})", std::nullopt, "duplicate field `op`"},
      {R"({"slug":"a","op":"remove","op":"remove"})", std::nullopt, "duplicate field `op`"},
      {R"({"op":"txn_end","op":"txn_end"})", std::nullopt, "duplicate field `op`"},
      {R"({"slug":"a"})", std::nullopt, "missing field `op`"},
      {R"({"op":"txn_begin","a":1,"b":{"c":[null,false]},"slug":3})", E::TxnBegin{}, ""},
      {R"({"op":"txn_end"} x)", std::nullopt, "trailing characters"},
      {R"({"op":"txn_end"}{})", std::nullopt, "trailing characters"},
      {R"("remove")", std::nullopt, "invalid type"},
      {R"(null)", std::nullopt, "invalid type"},
      {R"([])", std::nullopt, "invalid type"},
      {R"({"op":"remove","slug":"a")", std::nullopt, "EOF"},
      {"", std::nullopt, "EOF"},
      {R"({"op":"put_vector","slug":"v","field":"f","data":[1,-2,0.5,1e3]})",
       E::PutVector{"v", "f", {1.0f, -2.0f, 0.5f, 1000.0f}}, ""},
      {R"({"op":"put_vector","slug":"v","field":"f","data":[1,null]})", std::nullopt, "invalid type: null"},
      {R"({"op":"put_vector","slug":"v","field":"f","data":["1"]})", std::nullopt, "invalid type: string"},
      {R"({"op":"create_index","collection":"c","method":"m","fields":["a",1]})", std::nullopt,
       "invalid type: integer `1`"},
      {R"({"op":"update","steps_json":"[]","updates_json":"[]","now_ms":9223372036854775807})",
       E::Update{"[]", "[]", kMaxI64}, ""},
      {R"({"op":"update","steps_json":"[]","updates_json":"[]","now_ms":1.5})", std::nullopt,
       "invalid type: floating point `1.5`"},
      {R"({"op":"update","steps_json":"[]","updates_json":"[]","now_ms":9223372036854775808})", std::nullopt,
       "invalid value"},
      {R"({"op":"update","steps_json":"[]","updates_json":"[]"})", std::nullopt, "missing field `now_ms`"},
      {"{\"op\":\"remove\",\"slug\":\"\\u00e9\\n\"}", E::Remove{"\xC3\xA9\n"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dec = decode_entry(c.text, false);
    if (c.expected) {
      ASSERT_TRUE(dec.ok()) << dec.error().message;
      EXPECT_EQ(*dec, *c.expected);
    } else {
      ASSERT_FALSE(dec.ok());
      EXPECT_EQ(dec.error().kind, ErrorKind::kInvalidData);
      // Searching backwards from position 0 can only match at the start, so a result of 0 means
      // the message begins with the expected text. Whatever follows, such as the position, is left
      // open.
      EXPECT_EQ(dec.error().message.rfind(c.error, 0), 0u) << dec.error().message;
    }
  }
}

// Errors carry the reader's position, also for members met before "op".
TEST(WalEntryJson, ErrorsCarryPositions) {
  auto dec = decode_entry("{\"op\":\"remove\",\n\"slug\":7}", false);
  ASSERT_FALSE(dec.ok());
  EXPECT_NE(dec.error().message.find(" at line 2 column "), std::string::npos) << dec.error().message;
  dec = decode_entry("{\"slug\":\n\n7,\"op\":\"remove\"}", false);
  ASSERT_FALSE(dec.ok());
  EXPECT_NE(dec.error().message.find(" at line 3 column "), std::string::npos) << dec.error().message;
}

}  // namespace
}  // namespace velkora::storage::wal
