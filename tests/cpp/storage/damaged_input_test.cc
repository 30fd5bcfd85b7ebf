// Every decoder of stored bytes, fed truncated and bit-flipped input. With
// the checksum repaired after the damage the decoders themselves are
// exercised; none may crash, read out of bounds or reserve wildly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/compression.h"
#include "storage/field_table.h"
#include "storage/payload_store.h"
#include "storage/vlbin.h"
#include "storage/vlbin_field.h"
#include "util/coding.h"
#include "util/crc32.h"

namespace velkora::storage {
namespace {

using json::Value;

const char* kDocs[] = {
    R"({"a":1})",
    R"({"name":"Ada","age":36,"tags":["x","y"],"nested":{"k":[1.5,-2,null,true]},)"
    R"("big":18446744073709551615})",
    R"([{"a":{}},[],"",0,-9223372036854775808])",
};

// Re-stamps the checksum of a binary record after its body was changed.
void fix_record_crc(std::string* rec) {
  if (rec->size() < 5) return;
  const uint32_t crc = crc32(std::string_view(*rec).substr(5));
  std::memcpy(rec->data() + 1, &crc, 4);
}

void fix_frame_crc(std::string* frame) {
  if (frame->size() < 9) return;
  const uint32_t crc = crc32(std::string_view(*frame).substr(9));
  std::memcpy(frame->data() + 5, &crc, 4);
}

// Runs every binary-document decoder over `rec` and checks that they agree
// where they must.
void probe_record(const std::string& rec, const FieldTable& table) {
  auto doc = vlbin::decode_record(rec, table);
  auto body = vlbin::record_body(rec);
  if (!body) {
    EXPECT_FALSE(doc.has_value());
    for (const auto& name : table.names) EXPECT_FALSE(vlbin::get_field(rec, name, table).has_value());
    return;
  }
  size_t dpos = 0, spos = 0;
  auto v = vlbin::dec_value(*body, &dpos, table);
  const bool skipped = vlbin::skip_value(*body, &spos);
  EXPECT_EQ(v.has_value(), doc.has_value());
  // Skipping checks less than decoding, so it succeeds whenever decoding
  // does, and ends at the same place.
  if (v) {
    EXPECT_TRUE(skipped);
    EXPECT_EQ(spos, dpos);
    EXPECT_LE(dpos, body->size());
  }
  // On a decodable object without repeated keys, single fields agree with
  // the full decode.
  if (doc && doc->is_object()) {
    size_t pos = 1;
    const auto pairs = vlbin::get_uv(*body, &pos);
    ASSERT_TRUE(pairs.has_value());
    if (*pairs != doc->size()) return;
    for (const auto& name : table.names) {
      auto f = vlbin::get_field(rec, name, table);
      if (doc->contains(name)) {
        ASSERT_TRUE(f.has_value()) << name;
        EXPECT_EQ(f->dump(), (*doc)[name].dump());
      } else {
        EXPECT_FALSE(f.has_value()) << name;
      }
    }
  } else {
    for (const auto& name : table.names) (void)vlbin::get_field(rec, name, table);
  }
}

TEST(DamagedInput, BinaryRecordsTruncated) {
  for (const char* text : kDocs) {
    FieldTable table;
    const std::string rec = vlbin::encode(Value::parse(text), &table, false);
    for (size_t n = 0; n < rec.size(); ++n) {
      std::string cut = rec.substr(0, n);
      EXPECT_FALSE(vlbin::decode_record(cut, table).has_value()) << n;
      probe_record(cut, table);
      // With a repaired checksum a strict prefix of a document still never
      // decodes.
      fix_record_crc(&cut);
      if (n > 5) EXPECT_FALSE(vlbin::decode_record(cut, table).has_value()) << n;
      probe_record(cut, table);
    }
  }
}

TEST(DamagedInput, BinaryRecordsBitFlipped) {
  for (const char* text : kDocs) {
    for (bool compress : {false, true}) {
      FieldTable table;
      Value doc = Value::parse(text);
      if (compress) doc = Value::array({doc, std::string(300, 'w')});
      const std::string rec = vlbin::encode(doc, &table, compress);
      for (size_t bit = 0; bit < rec.size() * 8; ++bit) {
        std::string flipped = rec;
        flipped[bit / 8] ^= static_cast<char>(1 << (bit % 8));
        EXPECT_FALSE(vlbin::decode_record(flipped, table).has_value()) << bit;
        probe_record(flipped, table);
        fix_record_crc(&flipped);
        probe_record(flipped, table);
      }
    }
  }
}

TEST(DamagedInput, FieldTableFrames) {
  FieldTable t;
  for (const char* n : {"alpha", "b", "\xC3\xA9t\xC3\xA9", "", "delta"}) t.intern(n);
  const std::string frame = t.to_frame();
  for (size_t n = 0; n < frame.size(); ++n) {
    std::string cut = frame.substr(0, n);
    EXPECT_FALSE(FieldTable::from_frame(cut).has_value()) << n;
    fix_frame_crc(&cut);
    if (n > 9) EXPECT_FALSE(FieldTable::from_frame(cut).has_value()) << n;
  }
  for (size_t bit = 0; bit < frame.size() * 8; ++bit) {
    std::string flipped = frame;
    flipped[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    EXPECT_FALSE(FieldTable::from_frame(flipped).has_value()) << bit;
    fix_frame_crc(&flipped);
    if (auto got = FieldTable::from_frame(flipped)) {
      EXPECT_EQ(got->names.size() >= got->ids.size(), true);
    }
  }
}

TEST(DamagedInput, CompressedPayloadRecords) {
  PayloadStore s;
  s.compress_records = true;
  std::string text = R"({"text":")" + std::string(3000, 'r') + R"(","n":[1,2,3]})";
  const auto loc = s.append(text);
  const std::string rec = *s.get_raw_at(loc.offset, loc.length);
  ASSERT_EQ(rec[0], '\x01');
  PayloadStore damaged;
  for (size_t n = 1; n < rec.size(); ++n) {
    const auto l = damaged.append(rec.substr(0, n));
    EXPECT_FALSE(damaged.get_raw(l.offset, l.length).has_value()) << n;
    EXPECT_FALSE(damaged.get(l.offset, l.length).has_value()) << n;
  }
  for (size_t bit = 8; bit < rec.size() * 8; ++bit) {
    std::string flipped = rec;
    flipped[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    const auto l = damaged.append(flipped);
    if (auto raw = damaged.get_raw(l.offset, l.length)) EXPECT_LE(raw->size(), kMaxRecordDecompressed);
    (void)damaged.get(l.offset, l.length);
  }
}

TEST(DamagedInput, PayloadStoreOverDamagedBinaryRecords) {
  PayloadStore s;
  const std::string rec = vlbin::encode(Value::parse(kDocs[1]), &s.field_table, false);
  for (size_t bit = 0; bit < rec.size() * 8; ++bit) {
    std::string flipped = rec;
    flipped[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    fix_record_crc(&flipped);
    const auto l = s.append(flipped);
    auto raw = s.get_raw(l.offset, l.length);
    auto doc = s.get(l.offset, l.length);
    // Both decoding reads agree on whether the record is readable, unless
    // the flip left the first byte telling another kind.
    if (static_cast<uint8_t>(flipped[0]) == 0x02) {
      EXPECT_EQ(raw.has_value(), doc.has_value()) << bit;
    }
  }
}

}  // namespace
}  // namespace velkora::storage
